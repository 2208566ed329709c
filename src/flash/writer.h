// Flash writer: puts one component image into its flash partition by running
// the erase and write tools as child processes (no shell), and unlocks a NOR
// chip once an update has ended.
#pragma once

#include <cstdint>

// Tools the writer runs. The package update uses the copy of this executable
// at "/tmp/busybox" for the flash applets; a single-image update uses the
// recorder's own BusyBox.
constexpr char kFlashAppletTool[] = "/tmp/busybox";
constexpr char kFlashSystemTool[] = "/bin/busybox";
constexpr char kFlashWholeChip[] = "/dev/mtd0";
constexpr char kFlashUbiVolume[] = "/dev/ubi0_0";
constexpr int kFlashAttempts = 10;

// Writes the range [fileOffset, fileOffset + fileLength) of the package to the
// device of a component slot. The NOR method copies it to the whole-chip device
// at flashOffset; the NAND method erases the device and writes it with the
// NAND or UBI tool that the root file system calls for. The configuration slot
// is erased (or, on a UBI system, its file system emptied), never written.
// 0 on success, otherwise -1 or the failing erase command's result.
int FLASH_WriteComponent(const char* device, const char* package, int32_t flashKind,
                         uint32_t fileOffset, uint32_t fileLength, uint32_t flashOffset);
// Writes a single image file to a device (single-image update), with the
// recorder's BusyBox. Same results.
int FLASH_WriteImage(const char* device, const char* image, int32_t flashKind, uint32_t fileOffset,
                     uint32_t fileLength, uint32_t flashOffset);
// Removes the write protection of the whole chip on a NOR board; does nothing
// on other boards. Failures are reported, not returned.
void FLASH_UnlockChip();
