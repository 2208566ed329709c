// Flash writer: puts one component image into its flash partition by running
// the erase and write tools as child processes (no shell), and unlocks a NOR
// chip once an update has ended.
//
// A write is made in two steps. FLASH_PlanWrite turns what is to be written
// (board profile, component slot, package record, root file-system kind) into
// the commands that will run, or into the reason why nothing may run; it
// touches nothing. FLASH_RunPlan runs such a plan. Every check that can refuse
// a write is made while planning, so a refused write has erased nothing.
#pragma once

#include <cstdint>

#include "flash/profile.h"
#include "run/paths.h"
#include "run/text.h"

// Tools the writer runs. The package update uses the copy of this executable
// at "/tmp/busybox" for the flash applets; a single-image update uses the
// recorder's own BusyBox.
constexpr int kFlashAttempts = 10;

// The root file system the recorder booted with, as the kernel command line
// names it (UBI when it names none of the others or cannot be read).
enum FLASH_ROOT_E : int {
    FLASH_ROOT_YAFFS2,
    FLASH_ROOT_JFFS2,
    FLASH_ROOT_SQUASHFS,
    FLASH_ROOT_UBI,
};
FLASH_ROOT_E FLASH_ProbeRoot();

// Where a component lies: its range in the package (or image) file and, on a
// NOR board, its absolute offset in the whole chip.
struct FLASH_RECORD_S {
    uint32_t FileOffset = 0;
    uint32_t FileLength = 0;
    uint32_t FlashOffset = 0;
};

// One write to plan.
struct FLASH_JOB_S {
    const BOARD_PROFILE_S* Profile = nullptr; // with its layout bound
    int32_t FlashKind = FLASH_KIND_NAND;      // the method: FLASH_KIND_NOR or any other
    int Slot = -1;                            // the device's component slot, -1 for none
    const char* Device = nullptr;
    const char* File = nullptr; // the package, or the image of a single-image update
    int64_t FileSize = -1;      // its size in bytes, -1 when it could not be had
    FLASH_RECORD_S Record;
    FLASH_ROOT_E Root = FLASH_ROOT_UBI;
    bool SingleImage = false; // FLASH_WriteImage: the recorder's tools, the device written directly
};

using FlashCommand = Text<512>;

// The commands of one write.
struct FLASH_PLAN_S {
    Text<512> Refusal;             // not empty: nothing runs, this is reported
    bool ResetRuntime = false;     // only "rm -rf /var/runtime/*" runs
    FlashCommand Erase;            // run before the first write; empty for none
    FlashCommand Write;            // run after the erase; empty for none
    bool Nor = false;              // the NOR messages for failed attempts
    bool EraseBeforeRetry = false; // Erase runs again before each further write
    const char* Marker = nullptr;  // console line before the write command
    bool SyncMmap = false;         // "sync_mmap" set to "1" after a successful write
    // Not null: after each write the range of this file is read back from the
    // device (FLASH_VerifyNand); a difference fails the attempt. Set for the
    // NAND tools that lay the image out page by page from the partition's
    // start ("-p" and the boot loader's tool); the "-o" form and UBI volumes
    // lay it out their own way.
    const char* ReadBackFile = nullptr;
    FLASH_RECORD_S ReadBackRange;
    unsigned EraseDeadline = 0; // seconds each run of Erase may take
    unsigned WriteDeadline = 0; // seconds each run of Write may take
};

// The deadline of a flash tool that erases or writes that many bytes: the
// fixed part and the time per MiB (begun) of the flash kind (build settings).
unsigned FLASH_ToolDeadline(int32_t flashKind, uint64_t bytes);

FLASH_PLAN_S FLASH_PlanWrite(const FLASH_JOB_S& job);
// Runs a plan for the device: up to kFlashAttempts attempts, each the erase
// (before the first write, before every further one when EraseBeforeRetry,
// and again after an erase that failed), the write and its read-back. 0 on
// success, -1 when refused or every attempt failed.
int FLASH_RunPlan(const FLASH_PLAN_S& plan, const char* device);

// The first component slot of the profile whose device is this one (slots 1,
// 3 to 6 and 10 to 13, the ones that are written), or -1.
int FLASH_FindSlot(const BOARD_PROFILE_S& profile, const char* device);
// The layout region of a component slot, or -1 when the slot has none.
int FLASH_SlotRegion(int slot);

// Writes the range [fileOffset, fileOffset + fileLength) of the package to the
// device of a component slot. The NOR method copies it to the whole-chip device
// at flashOffset; the NAND method erases the device and writes it with the
// NAND or UBI tool that the root file system calls for. The configuration slot
// is erased (or, on a UBI system, its file system emptied), never written.
// 0 on success, otherwise -1.
int FLASH_WriteComponent(const char* device, const char* package, int32_t flashKind,
                         uint32_t fileOffset, uint32_t fileLength, uint32_t flashOffset);
// Writes a single image file to a device (single-image update), with the
// recorder's BusyBox. Same results.
int FLASH_WriteImage(const char* device, const char* image, int32_t flashKind, uint32_t fileOffset,
                     uint32_t fileLength, uint32_t flashOffset);
// Removes the write protection of the whole chip on a NOR board; does nothing
// on other boards. Failures are reported, not returned.
void FLASH_UnlockChip();
