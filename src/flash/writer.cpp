/*
 * Plans and runs the erase and write commands that put one image on its flash device. The two
 * public write functions fill a job from the bound profile, the file's size and the root file
 * system, then hand it to FLASH_PlanWrite and the resulting plan to FLASH_RunPlan. Planning picks
 * the tool from the flash kind, the slot's device path and the root kind, and checks lengths,
 * ranges and command words. Running repeats failed attempts, with state carried between them that
 * says whether an erase is due and whether the write command was shown. The board profile must be
 * bound before a write or an unlock.
 */
#include "flash/writer.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bootenv/nvram.h"
#include "flash/mtd.h"
#include "flash/profile.h"
#include "flash/readback.h"
#include "run/exec.h"
#include "run/log.h"
#include "run/text.h"
#include "version/identity.h"

static constexpr char kLogModule[] = "update";

namespace {

// The command line as its own message, in the log and on the console.
void Echo(const FlashCommand& cmd) {
    // The line goes through "%s" so that a percent sign in a path is not taken as a format.
    UPDATE_REPORT("%s", cmd.c_str());
}

// A slot number out of range, a slot without a device and a null device all give false, so two
// nulls do not count as a match.
bool IsSlotDevice(const BOARD_PROFILE_S& profile, int slot, const char* device) {
    const char* own = slot >= 0 && slot < kProfileSlots ? profile.Slots[slot].Device : nullptr;
    return own != nullptr && device != nullptr && std::strcmp(own, device) == 0;
}

// Whether FUNC_ExecCmd will run the line as the words it was built from: each
// path one word (no blank or tab in it, at most kExecMaxWordLen characters),
// at most kExecMaxWords words, at most kExecMaxLine characters. A line it would
// split differently or refuse is refused here, before anything has run.
bool CheckCommand(const FlashCommand& cmd, int formatted, const char* device, const char* file,
                  Text<512>& why) {
    for (const char* path : {device, file}) {
        // Erase commands name no file and pass null for it.
        if (path == nullptr) {
            continue;
        }
        if (std::strpbrk(path, " \t") != nullptr) {
            why.format("Path \"%s\" holds a blank, nothing written.", path);
            return false;
        }
        if (std::strlen(path) > static_cast<std::size_t>(kExecMaxWordLen)) {
            why.format("Path %s is longer than %d characters, nothing written.", path,
                       kExecMaxWordLen);
            return false;
        }
    }
    // formatted is what the Format function returned; a negative or too large value is refused
    // before the text is split into words.
    if (formatted < 0 || formatted > kExecMaxLine) {
        why.format("Command for %s is longer than %d characters, nothing written.", device,
                   kExecMaxLine);
        return false;
    }
    int words = 0;
    // Each turn skips blanks and then measures one word. Trailing blanks leave a length of 0,
    // which ends the count without adding a word.
    for (const char* p = cmd.c_str(); *p != '\0';) {
        p += std::strspn(p, " \t");
        std::size_t len = std::strcspn(p, " \t");
        if (len == 0) {
            break;
        }
        if (++words > kExecMaxWords || len > static_cast<std::size_t>(kExecMaxWordLen)) {
            why.format("Command for %s does not split into at most %d words of at most %d "
                       "characters, nothing written.",
                       device, kExecMaxWords, kExecMaxWordLen);
            return false;
        }
        p += len;
    }
    return true;
}

int FormatEraseAll(FlashCommand& cmd, const char* tool, const char* device) {
    return cmd.format("%s flash_eraseall %s", tool, device);
}

// The source range comes from the file and the -o value from the record. A record of {4096, 1000,
// 65536} gives "-g 4096 -l 1000 -o 65536", then the file and the device.
int FormatFlashcp(FlashCommand& cmd, const char* tool, const FLASH_RECORD_S& record,
                  const char* file, const char* device) {
    return cmd.format("%s flashcp -g %lu -l %lu -o %lu %s %s", tool,
                      static_cast<unsigned long>(record.FileOffset),
                      static_cast<unsigned long>(record.FileLength),
                      static_cast<unsigned long>(record.FlashOffset), file, device);
}

// FlashOffset is not passed on: on NAND the device named is the partition itself, not the whole
// chip.
int FormatNandwrite(FlashCommand& cmd, bool programMode, const char* device,
                    const FLASH_RECORD_S& record, const char* file) {
    return cmd.format("%s %s %s -g %lu -l %lu -m %s", kNandwritePath, programMode ? "-o" : "-p",
                      device, static_cast<unsigned long>(record.FileOffset),
                      static_cast<unsigned long>(record.FileLength), file);
}

// The record must hold something and lie inside its file; on the NOR method
// of a package update it must also lie inside its slot's layout region, since
// it is copied into the whole chip, where nothing else bounds it.
bool CheckRecord(const FLASH_JOB_S& job, bool wholeChip, Text<512>& why) {
    const FLASH_RECORD_S& r = job.Record;
    if (r.FileLength == 0) {
        why.format("Image for %s has length 0, nothing written.", job.Device);
        return false;
    }
    // Must come before the cast below, where -1 would turn into a huge unsigned size and let every
    // range pass.
    if (job.FileSize < 0) {
        why.format("Cannot read the size of %s, nothing written.", job.File);
        return false;
    }
    // Added in 64 bits, since a 32-bit sum could wrap: offset 0xFFFFFF00 with length 0x200 would
    // end at 0x100 and seem to lie inside the file.
    uint64_t end = uint64_t{r.FileOffset} + r.FileLength;
    if (end > static_cast<uint64_t>(job.FileSize)) {
        why.format("Image for %s (%lu bytes at %lu) lies outside %s (%lld bytes), nothing "
                   "written.",
                   job.Device, static_cast<unsigned long>(r.FileLength),
                   static_cast<unsigned long>(r.FileOffset), job.File,
                   static_cast<long long>(job.FileSize));
        return false;
    }
    if (!wholeChip) {
        return true;
    }
    int region = FLASH_SlotRegion(job.Slot);
    const FLASH_REGION_S* layout = job.Profile != nullptr ? job.Profile->Layout : nullptr;
    // A region of size 0 counts as missing. The region index needs no upper check, as
    // FLASH_SlotRegion returns at most 16 and a layout has kLayoutRegions (18) records.
    if (region < 0 || layout == nullptr || layout[region].Size == 0) {
        why.format("No flash region for %s, nothing written.", job.Device);
        return false;
    }
    const FLASH_REGION_S& area = layout[region];
    // Both ends are tested. For a region of 0x10000 bytes at 0x40000, an image of 0x9000 bytes at
    // 0x48000 ends at 0x51000, past 0x50000, and is refused.
    uint64_t flashEnd = uint64_t{r.FlashOffset} + r.FileLength;
    if (r.FlashOffset < area.Offset || flashEnd > uint64_t{area.Offset} + area.Size) {
        why.format("Image for %s (%lu bytes at 0x%lx) does not fit region %s (0x%lx bytes at "
                   "0x%lx), nothing written.",
                   job.Device, static_cast<unsigned long>(r.FileLength),
                   static_cast<unsigned long>(r.FlashOffset), area.Name,
                   static_cast<unsigned long>(area.Size), static_cast<unsigned long>(area.Offset));
        return false;
    }
    return true;
}

// A plan that runs nothing and reports why.
FLASH_PLAN_S Refused(const FLASH_PLAN_S& planned) {
    // Starts from an empty plan so that commands, marker and flags already filled in before the
    // refusal are dropped; just the reason and the flash method are carried over.
    FLASH_PLAN_S plan;
    plan.Refusal = planned.Refusal;
    plan.Nor = planned.Nor;
    return plan;
}

// The size of the slot's partition, or 0 when the layout does not give it.
uint64_t PartitionSize(const FLASH_JOB_S& job) {
    int region = FLASH_SlotRegion(job.Slot);
    const FLASH_REGION_S* layout = job.Profile != nullptr ? job.Profile->Layout : nullptr;
    return region >= 0 && layout != nullptr ? layout[region].Size : 0;
}

} // namespace

unsigned FLASH_ToolDeadline(int32_t flashKind, uint64_t bytes) {
    constexpr uint64_t kMiB = 1024 * 1024;
    const uint64_t perMiB =
        flashKind == FLASH_KIND_NOR ? kBuildFlashSecondsPerMiBNor : kBuildFlashSecondsPerMiBNand;
    // Rounds up to whole MiB, so 1.5 MiB is charged as 2 and 0 bytes add nothing to the fixed
    // part. The sum is kept in 64 bits and capped on return instead of wrapping to a short
    // deadline.
    const uint64_t total = kBuildFlashDeadline + perMiB * ((bytes + kMiB - 1) / kMiB);
    return total > UINT32_MAX ? UINT32_MAX : static_cast<unsigned>(total);
}

// The probes return 0 for a match and are asked in turn, the first match deciding. UBI has no
// probe of its own and is what remains.
FLASH_ROOT_E FLASH_ProbeRoot() {
    if (UPDATE_IsYaffs2Fs() == 0) {
        return FLASH_ROOT_YAFFS2;
    }
    if (UPDATE_IsJffs2Fs() == 0) {
        return FLASH_ROOT_JFFS2;
    }
    if (UPDATE_IsSquashFs() == 0) {
        return FLASH_ROOT_SQUASHFS;
    }
    return FLASH_ROOT_UBI;
}

int FLASH_FindSlot(const BOARD_PROFILE_S& profile, const char* device) {
    // The order decides when two slots share a device: the one listed first wins. SLOT_BOOTLOGO is
    // absent, so a device known just for that slot gives -1.
    static constexpr int kWritten[] = {SLOT_UBOOT,        SLOT_CONFIG,        SLOT_KERNEL,
                                       SLOT_PROGRAM,      SLOT_WEB,           SLOT_SLAVE_UBOOT,
                                       SLOT_SLAVE_KERNEL, SLOT_SLAVE_PROGRAM, SLOT_TVCONFIG};
    for (int slot : kWritten) {
        if (IsSlotDevice(profile, slot, device)) {
            return slot;
        }
    }
    return -1;
}

int FLASH_SlotRegion(int slot) {
    // Slot and region numbers agree up to SLOT_WEB; the slave slots 10 to 12 map to regions 9 to
    // 11, and SLOT_TVCONFIG (13) to 16. Callers index the layout with the result, so a new case
    // must stay below kLayoutRegions.
    switch (slot) {
    case SLOT_UBOOT:
    case SLOT_CONFIG:
    case SLOT_KERNEL:
    case SLOT_PROGRAM:
    case SLOT_WEB:
        return slot;
    case SLOT_SLAVE_UBOOT:
    case SLOT_SLAVE_KERNEL:
    case SLOT_SLAVE_PROGRAM:
        return slot - 1;
    case SLOT_TVCONFIG:
        return 16;
    default:
        return -1;
    }
}

FLASH_PLAN_S FLASH_PlanWrite(const FLASH_JOB_S& job) {
    FLASH_PLAN_S plan;
    // Stands in for a missing profile. Its device pointers are null, so no slot matches and the
    // job is planned as a plain write.
    static const BOARD_PROFILE_S kNoProfile = {};
    const BOARD_PROFILE_S& profile = job.Profile != nullptr ? *job.Profile : kNoProfile;
    const char* device = job.Device != nullptr ? job.Device : "";
    const char* file = job.File != nullptr ? job.File : "";
    bool nor = job.FlashKind == FLASH_KIND_NOR;
    const char* tool = job.SingleImage ? kSystemBusyboxPath : kPackageToolPath;
    // False for a single image, which therefore never gets the boot loader or UBI volume tool
    // chosen under bootMode.
    bool ubiMode = !job.SingleImage && job.Root == FLASH_ROOT_UBI;
    bool programDevice =
        IsSlotDevice(profile, SLOT_PROGRAM, device) || IsSlotDevice(profile, SLOT_WEB, device);
    // Selects nandwrite's "-o" form instead of "-p": for the program and web devices, on a YAFFS2
    // root or with a single image.
    bool programMode = programDevice && (job.SingleImage || job.Root == FLASH_ROOT_YAFFS2);
    bool uboot = IsSlotDevice(profile, SLOT_UBOOT, device);
    bool bootMode = ubiMode && (uboot || IsSlotDevice(profile, SLOT_TVCONFIG, device));
    // A single image sent to the configuration device is not a reset; it is written like other
    // images.
    bool config = !job.SingleImage && IsSlotDevice(profile, SLOT_CONFIG, device);
    plan.Nor = nor;

    // An erase covers the partition; a write (on NOR a copy that erases the
    // blocks it writes) the image.
    const uint64_t partition = PartitionSize(job) != 0 ? PartitionSize(job) : job.Record.FileLength;
    plan.EraseDeadline = FLASH_ToolDeadline(job.FlashKind, partition);
    // On NOR the configuration erase is stored in plan.Write, so the write deadline must then
    // cover the partition and not the record.
    plan.WriteDeadline =
        FLASH_ToolDeadline(job.FlashKind, config ? partition : job.Record.FileLength);

    if (config) {
        // The configuration is reset, never written.
        if (!nor && ubiMode) {
            // It lives in a file system mounted there; its partition is left alone.
            plan.ResetRuntime = true;
            return plan;
        }
        // On NOR the erase runs as the plan's single write command. On NAND it goes into Erase and
        // Write stays empty, which RunAttempt treats as done after the erase. The record is not
        // checked on this path, since nothing is copied from the file.
        FlashCommand& cmd = nor ? plan.Write : plan.Erase;
        int n = FormatEraseAll(cmd, tool, device);
        if (!CheckCommand(cmd, n, device, nullptr, plan.Refusal)) {
            return Refused(plan);
        }
        return plan;
    }

    // The region check applies to NOR package updates alone, the case that targets kWholeChipPath
    // below.
    if (!CheckRecord(job, nor && !job.SingleImage, plan.Refusal)) {
        return Refused(plan);
    }
    int n = 0;
    if (nor) {
        n = FormatFlashcp(plan.Write, tool, job.Record, file,
                          job.SingleImage ? device : kWholeChipPath);
    } else {
        int e = FormatEraseAll(plan.Erase, tool, device);
        // Checked on its own because the erase line and the write line differ in length and words;
        // either can be refused while the other passes.
        if (!CheckCommand(plan.Erase, e, device, nullptr, plan.Refusal)) {
            return Refused(plan);
        }
        const FLASH_RECORD_S& r = job.Record;
        if (bootMode && uboot) {
            n = plan.Write.format("%s -g %lu -l %lu -m %s", kNandwriteMbootPath,
                                  static_cast<unsigned long>(r.FileOffset),
                                  static_cast<unsigned long>(r.FileLength), file);
            plan.Marker = "MTD_BOOTLOAD";
            plan.EraseBeforeRetry = true;
            // Not read back: how the boot loader's own tool lays the image out
            // for the boot ROM (copies, spare-area layout) is the platform's,
            // so the partition need not hold the image's bytes page by page.
        } else if (bootMode) {
            // A UBI volume: the UBI layer erases what it rewrites.
            n = plan.Write.format("%s %s --skip %lu -s %lu %s", kUbiupdatevolPath, kUbiVolumePath,
                                  static_cast<unsigned long>(r.FileOffset),
                                  static_cast<unsigned long>(r.FileLength), file);
            plan.Marker = "MTD_BOOTLOAD";
            plan.SyncMmap = true;
        } else {
            n = FormatNandwrite(plan.Write, programMode, device, r, file);
            if (programMode && !job.SingleImage) {
                plan.Marker = "MTD_PROGRAM";
            }
            // NAND pages are programmed once between erases.
            plan.EraseBeforeRetry = true;
            // Read-back compares block by block from the partition's start, which fits the "-p"
            // layout; the build setting can turn it off.
            if (!programMode && kBuildNandReadBack) {
                plan.ReadBackFile = job.File;
            }
        }
        plan.ReadBackRange = r;
    }
    // Shared by the write forms above: n holds the length from whichever branch built the command.
    if (!CheckCommand(plan.Write, n, device, file, plan.Refusal)) {
        return Refused(plan);
    }
    return plan;
}

namespace {

// Runs the erase once. 0, or the erase command's result.
int RunErase(const FlashCommand& cmd, unsigned deadline) {
    Echo(cmd);
    int rc = FUNC_ExecCmd(cmd.c_str(), deadline);
    if (rc != 0) {
        UPDATE_LOG("Erase flash failed, err=%d", rc);
        UPDATE_REPORT("Erase flash failed.");
    }
    return rc;
}

// One attempt: the erase when one is due, then the write. 0, or nonzero
// when a command failed. A failed erase stays due for the next attempt.
int RunAttempt(const FLASH_PLAN_S& plan, const char* device, bool& eraseDue, bool& writeShown) {
    // eraseDue lives in the caller across attempts. A failed erase returns before it changes;
    // after a good one it takes the value of EraseBeforeRetry, so a nandwrite plan erases on each
    // attempt.
    if (eraseDue && !plan.Erase.empty()) {
        if (RunErase(plan.Erase, plan.EraseDeadline) != 0) {
            return -1;
        }
        eraseDue = plan.EraseBeforeRetry;
    }
    if (plan.Write.empty()) {
        return 0;
    }
    // Marker and command line appear once per plan, however many writes are tried. If the erase
    // fails first, they wait for the attempt that reaches the write.
    if (!writeShown) {
        if (plan.Marker != nullptr) {
            UPDATE_CONSOLE("%s", plan.Marker);
        }
        Echo(plan.Write);
        writeShown = true;
    }
    int rc = FUNC_ExecCmd(plan.Write.c_str(), plan.WriteDeadline);
    // Read-back runs after the tool has reported success; its -1 then makes this a failed attempt
    // like a failed write.
    if (rc != 0 || plan.ReadBackFile == nullptr) {
        return rc;
    }
    return FLASH_VerifyNand(device, plan.ReadBackFile, plan.ReadBackRange.FileOffset,
                            plan.ReadBackRange.FileLength);
}

} // namespace

int FLASH_RunPlan(const FLASH_PLAN_S& plan, const char* device) {
    UPDATE_REPORT("Begin write flash, mtd:%s", device);
    if (!plan.Refusal.empty()) {
        UPDATE_REPORT("%s", plan.Refusal.c_str());
        return -1;
    }
    if (plan.ResetRuntime) {
        Text<64> reset;
        reset.format("rm -rf %s/*", kRuntimeDir);
        // The "*" has to be expanded by a shell, while FUNC_ExecCmd takes a line as plain words.
        FUNC_System(reset.c_str());
        UPDATE_REPORT("%s.", reset.c_str());
        return 0;
    }
    // Every attempt erases (when the plan says so) and writes; a failure of
    // either is a failed attempt, tried again after a one-second pause, at
    // most kFlashAttempts times. A transient erase error costs one attempt.
    bool eraseDue = true;
    bool writeShown = false;
    for (int attempt = 0;; ++attempt) {
        int rc = RunAttempt(plan, device, eraseDue, writeShown);
        if (rc == 0) {
            break;
        }
        if (plan.Nor) {
            UPDATE_REPORT("NOR flash write failed[%d] error [%d]", attempt, rc);
        } else {
            UPDATE_REPORT("NAND flash write failed[%d].", attempt);
        }
        // Tested before the pause, so the last failure returns at once: with kFlashAttempts at 10,
        // attempts 0 to 9 run with at most nine pauses between them.
        if (attempt == kFlashAttempts - 1) {
            UPDATE_REPORT(plan.Nor ? "NOR flash write final failed."
                                   : "NAND flash write final failed.");
            return -1;
        }
        sleep(1);
    }
    // Reached after a successful attempt only, since refusals and final failures have returned, so
    // the variable is not set for a volume that was not written.
    if (plan.SyncMmap) {
        NVRAM_ENTRY_S entry;
        entry.Name.set("sync_mmap");
        entry.Value.set("1");
        SetEnvToFlash(entry);
    }
    UPDATE_REPORT("Write flash over.");
    return 0;
}

namespace {

// Returns -1 for a null path or a failed stat, which CheckRecord turns into a refusal.
int64_t FileSize(const char* path) {
    struct stat st = {};
    if (path == nullptr || stat(path, &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

int Write(const char* device, const char* file, int32_t flashKind, uint32_t fileOffset,
          uint32_t fileLength, uint32_t flashOffset, bool singleImage) {
    FLASH_JOB_S job;
    job.Profile = &FLASH_Profile();
    job.FlashKind = flashKind;
    // May be -1 for a device outside the profile. A NOR package write is then refused for lack of
    // a region, while a NAND write still goes ahead with a deadline based on the image's length.
    job.Slot = FLASH_FindSlot(*job.Profile, device);
    job.Device = device;
    job.File = file;
    job.FileSize = FileSize(file);
    job.Record = {fileOffset, fileLength, flashOffset};
    // A single image skips the probe; the value set here has no effect, because planning tests
    // SingleImage before it looks at Root.
    job.Root = singleImage ? FLASH_ROOT_UBI : FLASH_ProbeRoot();
    job.SingleImage = singleImage;
    return FLASH_RunPlan(FLASH_PlanWrite(job), device);
}

} // namespace

int FLASH_WriteComponent(const char* device, const char* package, int32_t flashKind,
                         uint32_t fileOffset, uint32_t fileLength, uint32_t flashOffset) {
    return Write(device, package, flashKind, fileOffset, fileLength, flashOffset, false);
}

int FLASH_WriteImage(const char* device, const char* image, int32_t flashKind, uint32_t fileOffset,
                     uint32_t fileLength, uint32_t flashOffset) {
    return Write(device, image, flashKind, fileOffset, fileLength, flashOffset, true);
}

void FLASH_UnlockChip() {
    if (FLASH_GetFlashKind() != FLASH_KIND_NOR) {
        return;
    }
    MTD_DEV_S chip;
    if (MTD_Open(kWholeChipPath, O_RDWR, chip) != 0) {
        UPDATE_REPORT("failed to open %s, error %s!", kWholeChipPath, std::strerror(errno));
        return;
    }
    // Must precede the unlock, which takes the length of its range from chip.Info.Size.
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
