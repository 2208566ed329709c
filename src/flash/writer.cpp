#include "flash/writer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "bootenv/nvram.h"
#include "flash/mtd.h"
#include "flash/profile.h"
#include "run/exec.h"
#include "run/fd.h"
#include "run/log.h"
#include "run/text.h"
#include "version/identity.h"

static constexpr char kLogModule[] = "update";

namespace {

using CommandLine = Text<512>;

// The command line as its own message, in the log and on the console.
void Echo(const CommandLine& cmd) {
    UPDATE_REPORT("%s", cmd.c_str());
}

// Runs a NOR copy or erase until it succeeds, at most kFlashAttempts times
// with a one-second pause between attempts. 0, or -1 when every attempt failed.
int RunNor(const CommandLine& cmd) {
    for (int attempt = 0;; ++attempt) {
        int rc = FUNC_ExecCmd(cmd.c_str());
        if (rc == 0) {
            return 0;
        }
        UPDATE_REPORT("NOR flash write failed[%d] error [%d]", attempt, rc);
        if (attempt == kFlashAttempts - 1) {
            UPDATE_REPORT("NOR flash write final failed.");
            return -1;
        }
        sleep(1);
    }
}

// The same for a NAND or UBI write. After a successful update of the UBI volume
// the driver is told to resynchronise its mapping ("sync_mmap").
int RunNand(const CommandLine& cmd, bool syncMmap) {
    for (int attempt = 0;; ++attempt) {
        if (FUNC_ExecCmd(cmd.c_str()) == 0) {
            if (syncMmap) {
                NVRAM_ENTRY_S entry;
                entry.Name.set("sync_mmap");
                entry.Value.set("1");
                SetEnvToFlash(entry);
            }
            return 0;
        }
        UPDATE_REPORT("NAND flash write failed[%d].", attempt);
        if (attempt == kFlashAttempts - 1) {
            UPDATE_REPORT("NAND flash write final failed.");
            return -1;
        }
        sleep(1);
    }
}

// Erases a NAND partition with the flash_eraseall applet of the given tool,
// once. 0, or the erase command's result.
int EraseNand(const char* tool, const char* device) {
    CommandLine cmd;
    cmd.format("%s flash_eraseall %s", tool, device);
    Echo(cmd);
    int rc = FUNC_ExecCmd(cmd.c_str());
    if (rc != 0) {
        UPDATE_LOG("Erase flash failed, err=%d", rc);
        UPDATE_REPORT("Erase flash failed.");
    }
    return rc;
}

void FormatFlashcp(CommandLine& cmd, const char* tool, uint32_t fileOffset, uint32_t fileLength,
                   uint32_t flashOffset, const char* file, const char* device) {
    cmd.format("%s flashcp -g %lu -l %lu -o %lu %s %s", tool,
               static_cast<unsigned long>(fileOffset), static_cast<unsigned long>(fileLength),
               static_cast<unsigned long>(flashOffset), file, device);
}

void FormatNandwrite(CommandLine& cmd, bool programMode, const char* device, uint32_t fileOffset,
                     uint32_t fileLength, const char* file) {
    cmd.format("/usr/sbin/nandwrite %s %s -g %lu -l %lu -m %s", programMode ? "-o" : "-p", device,
               static_cast<unsigned long>(fileOffset), static_cast<unsigned long>(fileLength),
               file);
}

} // namespace

int FLASH_WriteComponent(const char* device, const char* package, int32_t flashKind,
                         uint32_t fileOffset, uint32_t fileLength, uint32_t flashOffset) {
    bool yaffs2 = UPDATE_IsYaffs2Fs() == 0;
    bool ubiMode = !yaffs2 && UPDATE_IsJffs2Fs() != 0 && UPDATE_IsSquashFs() != 0;
    bool programMode = yaffs2 && (FLASH_IsSlotDevice(SLOT_PROGRAM, device) ||
                                  FLASH_IsSlotDevice(SLOT_WEB, device));
    bool bootMode = ubiMode && (FLASH_IsSlotDevice(SLOT_UBOOT, device) ||
                                FLASH_IsSlotDevice(SLOT_TVCONFIG, device));
    bool config = FLASH_IsSlotDevice(SLOT_CONFIG, device);

    UPDATE_REPORT("Begin write flash, mtd:%s", device);
    CommandLine cmd;
    if (flashKind == FLASH_KIND_NOR) {
        if (config) {
            cmd.format("%s flash_eraseall %s", kFlashAppletTool, device);
        } else {
            FormatFlashcp(cmd, kFlashAppletTool, fileOffset, fileLength, flashOffset, package,
                          kFlashWholeChip);
        }
        Echo(cmd);
        if (RunNor(cmd) != 0) {
            return -1;
        }
    } else {
        if (config && ubiMode) {
            // The configuration lives in a file system mounted there; its
            // partition is left alone.
            FUNC_System("rm -rf /var/runtime/*");
            UPDATE_REPORT("rm -rf /var/runtime/*.");
            return 0;
        }
        int rc = EraseNand(kFlashAppletTool, device);
        if (rc != 0) {
            return rc;
        }
        if (!config) {
            bool tvconfig = false;
            if (bootMode && FLASH_IsSlotDevice(SLOT_UBOOT, device)) {
                cmd.format("/usr/sbin/nandwrite_mboot -g %lu -l %lu -m %s",
                           static_cast<unsigned long>(fileOffset),
                           static_cast<unsigned long>(fileLength), package);
                UPDATE_CONSOLE("MTD_BOOTLOAD");
            } else if (bootMode) {
                cmd.format("/usr/sbin/ubiupdatevol %s --skip %lu -s %lu %s", kFlashUbiVolume,
                           static_cast<unsigned long>(fileOffset),
                           static_cast<unsigned long>(fileLength), package);
                UPDATE_CONSOLE("MTD_BOOTLOAD");
                tvconfig = true;
            } else {
                FormatNandwrite(cmd, programMode, device, fileOffset, fileLength, package);
                if (programMode) {
                    UPDATE_CONSOLE("MTD_PROGRAM");
                }
            }
            Echo(cmd);
            if (RunNand(cmd, tvconfig) != 0) {
                return -1;
            }
        }
    }
    UPDATE_REPORT("Write flash over.");
    return 0;
}

int FLASH_WriteImage(const char* device, const char* image, int32_t flashKind, uint32_t fileOffset,
                     uint32_t fileLength, uint32_t flashOffset) {
    bool programMode =
        FLASH_IsSlotDevice(SLOT_PROGRAM, device) || FLASH_IsSlotDevice(SLOT_WEB, device);

    UPDATE_REPORT("Begin write flash, mtd:%s", device);
    CommandLine cmd;
    if (flashKind == FLASH_KIND_NOR) {
        FormatFlashcp(cmd, kFlashSystemTool, fileOffset, fileLength, flashOffset, image, device);
        Echo(cmd);
        if (RunNor(cmd) != 0) {
            return -1;
        }
    } else {
        int rc = EraseNand(kFlashSystemTool, device);
        if (rc != 0) {
            return rc;
        }
        FormatNandwrite(cmd, programMode, device, fileOffset, fileLength, image);
        Echo(cmd);
        if (RunNand(cmd, false) != 0) {
            return -1;
        }
    }
    UPDATE_REPORT("Write flash over.");
    return 0;
}

void FLASH_UnlockChip() {
    if (FLASH_GetFlashKind() != FLASH_KIND_NOR) {
        return;
    }
    MTD_DEV_S chip;
    if (MTD_Open(kFlashWholeChip, O_RDWR, chip) != 0) {
        UPDATE_REPORT("failed to open %s, error %s!", kFlashWholeChip, std::strerror(errno));
        return;
    }
    if (MTD_ReadInfo(chip) != 0) {
        UPDATE_REPORT("failed to get mtd info, error %s", std::strerror(errno));
        return;
    }
    if (MTD_Unlock(chip, 0, chip.Info.Size) != 0) {
        UPDATE_REPORT("failed to unlock flash, error %s", std::strerror(errno));
        return;
    }
    UPDATE_REPORT("unlock flash success!");
}
