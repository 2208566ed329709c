#include "package/install.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

#include "bootenv/env.h"
#include "custom/custom.h"
#include "custom/language.h"
#include "fetch/progress.h"
#include "fetch/status.h"
#include "flash/jffs2.h"
#include "flash/profile.h"
#include "flash/writer.h"
#include "package/handover.h"
#include "package/relocate.h"
#include "package/trust.h"
#include "run/exec.h"
#include "run/fd.h"
#include "run/log.h"
#include "run/paths.h"
#include "run/services.h"
#include "version/identity.h"

static constexpr char kLogModule[] = "update";

namespace {

constexpr char kBootLogoName[] = "bootlogo_non.gz";
// The components that make the JFFS2 collectors stop before flash is written.
constexpr uint32_t kStopCollectorBits = 0x03f;

using Command = Text<512>;

// One component step of a run: when it runs, where its record and device
// come from, what it says, and what its failure does.
struct COMPONENT_STEP_S {
    const char* Name;       // for the messages of the checks
    uint32_t Bits;          // any of these bits in the run's flags
    int SlaveRegion;        // nonzero: runs only when that layout region has a size
    int Slot;               // record (ImageIndex) and device of this slot
    const char* Announce;   // reported before the write
    bool ReportRecord;      // the record line is reported, not only logged
    const char* FailureLog; // logged when the write fails
    uint32_t Progress;      // published after the step, 0 for none
    bool GoesOn = false;    // a failure does not stop the run; the run ends failed
    bool Loader = false;    // a boot loader: a failure leaves it not whole
};

constexpr COMPONENT_STEP_S kKernelStep = {
    "kernel", UPDATE_TYPE_UIMAGE,      0, SLOT_KERNEL, "update uImage......",
    true,     "update uImage failed.", 60};
constexpr COMPONENT_STEP_S kProgramStep = {
    "program", UPDATE_TYPE_PROGRAM,      0, SLOT_PROGRAM, "update program......",
    false,     "update program failed.", 65};
constexpr COMPONENT_STEP_S kTvConfigStep = {
    "tvconfig", UPDATE_TYPE_TVCONFIG,      0, SLOT_TVCONFIG, "update tvconfig......",
    false,      "update tvconfig failed.", 70};
// A failed web write ends the run as failed, after the boot loader has
// still been written.
constexpr COMPONENT_STEP_S kWebStep = {"web",
                                       UPDATE_TYPE_ACTIVEX,
                                       0,
                                       SLOT_WEB,
                                       "update web oem activex & logo......",
                                       false,
                                       "update web oem activex & logo failed.",
                                       80,
                                       true};
constexpr COMPONENT_STEP_S kUbootStep = {
    "uboot", UPDATE_TYPE_UBOOT,      0,  SLOT_UBOOT, "loading u-boot.bin....",
    false,   "update uboot failed.", 85, false,      true};
constexpr COMPONENT_STEP_S kSlaveKernelStep = {"slave kernel",
                                               UPDATE_TYPE_UIMAGE | UPDATE_TYPE_SLAVE_KERNEL,
                                               10,
                                               SLOT_SLAVE_KERNEL,
                                               "update slave uImage......",
                                               false,
                                               "update slave uImage failed.",
                                               90};
constexpr COMPONENT_STEP_S kSlaveProgramStep = {"slave program",
                                                UPDATE_TYPE_PROGRAM | UPDATE_TYPE_SLAVE_PROGRAM,
                                                11,
                                                SLOT_SLAVE_PROGRAM,
                                                "update slave program......",
                                                false,
                                                "update slave program failed.",
                                                95};
constexpr COMPONENT_STEP_S kSlaveUbootStep = {"slave uboot",
                                              UPDATE_TYPE_UBOOT | UPDATE_TYPE_SLAVE_UBOOT,
                                              9,
                                              SLOT_SLAVE_UBOOT,
                                              "loading slave u-boot.bin....",
                                              false,
                                              "update uboot failed.",
                                              0,
                                              false,
                                              true};

// Every step that writes a component, in the order a run takes them.
constexpr const COMPONENT_STEP_S* kWriteSteps[] = {
    &kKernelStep, &kProgramStep,     &kTvConfigStep,     &kWebStep,
    &kUbootStep,  &kSlaveKernelStep, &kSlaveProgramStep, &kSlaveUbootStep};

bool StepRuns(const COMPONENT_STEP_S& step, uint32_t flags) {
    if ((flags & step.Bits) == 0) {
        return false;
    }
    return step.SlaveRegion == 0 || FLASH_GetRegionSize(step.SlaveRegion) != 0;
}

FILE_STRUCT_S RecordOfSlot(const UPDATE_JOB_S& job, int slot) {
    return UPDATE_GetSubImage(*job.FileStruct, FLASH_GetImageIndex(slot));
}

int WebIndex() {
    return FLASH_GetImageIndex(SLOT_WEB);
}

void LogRecord(const FILE_STRUCT_S& r, bool report) {
    if (report) {
        UPDATE_REPORT("read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d",
                      r.FileName.c_str(), static_cast<int>(r.FileLength),
                      static_cast<int>(r.FileOffset), static_cast<int>(r.FlashOffset));
    } else {
        UPDATE_LOG("read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d",
                   r.FileName.c_str(), static_cast<int>(r.FileLength),
                   static_cast<int>(r.FileOffset), static_cast<int>(r.FlashOffset));
    }
}

// Writes one component, when the run asks for it, and publishes the step's
// progress value whether or not it ran. A component the package does not
// carry (length 0) is not written: the run goes on without it. 0, or the
// writer's failure (kFailLoaderNotWhole for a boot loader).
int RunStep(const UPDATE_JOB_S& job, const COMPONENT_STEP_S& step) {
    if (StepRuns(step, job.Flags)) {
        UPDATE_REPORT("%s", step.Announce);
        FILE_STRUCT_S record = RecordOfSlot(job, step.Slot);
        LogRecord(record, step.ReportRecord);
        const char* device = FLASH_GetDevice(step.Slot);
        if (record.FileLength == 0 || device == nullptr) {
            UPDATE_REPORT("the package carries no %s image: %s left as it is", step.Name,
                          device != nullptr ? device : "its partition");
        } else {
            if (UPDATE_CheckCancel(step.Announce) != 0) {
                return -1;
            }
            if (step.Loader) {
                UPDATE_NoteLoaderWrite(device);
            }
            STATUS_Writing(step.Name, device, record.FileLength);
            int r = FLASH_WriteComponent(device, job.PackagePath, FLASH_GetFlashKind(),
                                         record.FileOffset, record.FileLength, record.FlashOffset);
            if (r != 0) {
                if (step.GoesOn) {
                    UPDATE_REPORT("%s", step.FailureLog);
                } else {
                    UPDATE_LOG("%s", step.FailureLog);
                }
                if (step.Loader) {
                    UPDATE_WarnLoaderNotWhole();
                    return kFailLoaderNotWhole;
                }
                if (step.Progress != 0 && step.GoesOn) {
                    UPDATE_SetRate(step.Progress);
                }
                return r;
            }
            STATUS_Written();
            if (step.Loader) {
                UPDATE_NoteLoaderWhole();
            }
        }
    }
    if (step.Progress != 0) {
        UPDATE_SetRate(step.Progress);
    }
    return 0;
}

// Makes sure "/tmp/busybox" is a runnable copy of the update tool, for the
// flash writer's applets. It is put in place under a temporary name and
// renamed over, so a half-copied tool is never run.
int ProvideBusybox() {
    if (access(kPackageToolPath, R_OK | X_OK) == 0) {
        return 0;
    }
    Text<64> temp;
    temp.format("%s.new", kPackageToolPath);
    Command cmd;
    if (access(kLocalToolPath, R_OK | X_OK) == 0) {
        cmd.format("rm -f %s; ln -s %s %s", temp.c_str(), kLocalToolPath, temp.c_str());
    } else {
        Text<64> self;
        int err = FUNC_ReadSelfPath(self);
        if (err != 0) {
            UPDATE_REPORT("read update link failed, error: %s", std::strerror(err));
            return -1;
        }
        cmd.format("cp  -f %s %s", FUNC_Quote(self.view()).c_str(), temp.c_str());
    }
    int r = FUNC_System(cmd.c_str());
    if (r == 0 && (chmod(temp.c_str(), 0755) != 0 && errno != ENOENT)) {
        r = -1;
    }
    if (r == 0 && rename(temp.c_str(), kPackageToolPath) != 0) {
        r = -1;
    }
    if (r != 0) {
        UPDATE_REPORT("exec cmd %s failed", cmd.c_str());
        unlink(temp.c_str());
    }
    return r;
}

// Copies the boot logo and the customisation archive out of the package and
// loads them. 0, or the failure that stops the run.
int CarryCustomisation(const UPDATE_JOB_S& job) {
    FILE_STRUCT_S logo = RecordOfSlot(job, SLOT_BOOTLOGO);
    Text<128> logoPath;
    logoPath.format("%s/%s", kTmpDir, kBootLogoName);
    int r = UPDATE_UnpackFile(job.PackagePath, logo.FileOffset, logo.FileLength, logoPath.c_str());
    if (r != 0) {
        UPDATE_LOG("update unpack custom file failed.");
        return r;
    }
    if (UPDATE_CheckCancel("The boot logo") != 0) {
        return -1;
    }
    Command cmd;
    cmd.format("flash_tool w %s", logoPath.c_str());
    int status = FUNC_System(cmd.c_str());
    if (status != 0) {
        UPDATE_LOG("UPDATE_LoadLogoFile %s failed.", kBootLogoName);
        return status;
    }
    UPDATE_LOG("update custom file.");
    FILE_STRUCT_S archive = UPDATE_GetSubImage(*job.FileStruct, WebIndex() + kCustomAfterWeb);
    r = UPDATE_UnpackFile(job.PackagePath, archive.FileOffset, archive.FileLength,
                          kCustomArchivePath);
    if (r != 0) {
        UPDATE_LOG("update unpack custom file failed.");
        return r;
    }
    UPDATE_LOG("update UPDATE_LoadCustom.");
    if (UPDATE_LoadCustom(kCustomArchivePath) != 0) {
        UPDATE_LOG("load custom failed.");
    }
    return 0;
}

// Resets the configuration: the configuration file system is remounted read
// only, then the partition is erased (the writer decides how). 0, or the
// writer's failure.
int ResetConfig(const UPDATE_JOB_S& job) {
    UPDATE_REPORT("remount config mtd as read-only");
    Command cmd;
    if (UPDATE_IsYaffs2Fs() == 0) {
        cmd.format("mount -o remount,ro -t yaffs2 %s %s", kConfigBlockDevicePath, kRuntimeDir);
    } else if (UPDATE_IsJffs2Fs() == 0 || UPDATE_IsSquashFs() == 0) {
        cmd.format("mount -o remount,ro -t jffs2 %s %s", kConfigBlockDevicePath, kRuntimeDir);
    }
    if (cmd.empty()) {
        UPDATE_REPORT("remount nothing");
    } else {
        FUNC_System(cmd.c_str()); // its result is not looked at
    }
    UPDATE_REPORT("loading config....");
    FILE_STRUCT_S record = RecordOfSlot(job, SLOT_CONFIG);
    LogRecord(record, false);
    const char* device = FLASH_GetDevice(SLOT_CONFIG);
    if (device == nullptr) {
        return 0;
    }
    if (UPDATE_CheckCancel("loading config....") != 0) {
        return -1;
    }
    STATUS_Writing("config", device, 0);
    int r = FLASH_WriteComponent(device, job.PackagePath, FLASH_GetFlashKind(), record.FileOffset,
                                 record.FileLength, record.FlashOffset);
    if (r != 0) {
        UPDATE_REPORT("update config failed.");
    }
    return r;
}

// Whether the package carries an update tool to hand a run over to.
bool HandsOver(const UPDATE_JOB_S& job) {
    return UPDATE_GetSubImage(*job.FileStruct, WebIndex() + kToolAfterWeb).FileLength != 0;
}

// 0 when the step's component, if the package carries it, can be written:
// it fits its partition, and the writer's own checks (inside the package, the
// command line, on NOR the component's place in its region) pass.
int CheckFits(const UPDATE_JOB_S& job, const COMPONENT_STEP_S& step, FLASH_ROOT_E root,
              int64_t packageSize) {
    FILE_STRUCT_S record = RecordOfSlot(job, step.Slot);
    const char* device = FLASH_GetDevice(step.Slot);
    if (record.FileLength == 0 || device == nullptr) {
        return 0;
    }
    uint32_t size = FLASH_GetRegionSize(FLASH_SlotRegion(step.Slot));
    if (size != 0 && record.FileLength > size) {
        UPDATE_REPORT("update refused: the %s image (%u bytes) is larger than its partition "
                      "(%u bytes)",
                      step.Name, record.FileLength, size);
        return -1;
    }
    FLASH_JOB_S write;
    write.Profile = &FLASH_Profile();
    write.FlashKind = FLASH_GetFlashKind();
    write.Slot = step.Slot;
    write.Device = device;
    write.File = job.PackagePath;
    write.FileSize = packageSize;
    write.Record = {record.FileOffset, record.FileLength, record.FlashOffset};
    write.Root = root;
    FLASH_PLAN_S plan = FLASH_PlanWrite(write);
    if (!plan.Refusal.empty()) {
        UPDATE_REPORT("update refused: %s", plan.Refusal.c_str());
        return -1;
    }
    return 0;
}

int64_t PackageSize(const char* path) {
    struct stat st = {};
    return stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

} // namespace

int UPDATE_CheckRunFits(const UPDATE_JOB_S& job) {
    if ((job.Flags & UPDATE_TYPE_UPDATE) && HandsOver(job)) {
        return 0; // the package's own tool installs this run, and checks it
    }
    const FLASH_ROOT_E root = FLASH_ProbeRoot();
    const int64_t size = PackageSize(job.PackagePath);
    for (const COMPONENT_STEP_S* step : kWriteSteps) {
        if (StepRuns(*step, job.Flags) && CheckFits(job, *step, root, size) != 0) {
            return -1;
        }
    }
    return 0;
}

int UPDATE_LoadImages(UPDATE_JOB_S& job, PACKAGE_LINK_S& link) {
    link.Linked = 0;
    job.FailedGoingOn = false;
    // The checksum is tested on every run, forced or not: forcing skips the
    // version test only, and a damaged package must never reach flash.
    // On a recorder with trusted keys the same pass judges the signature, and
    // the table this run writes by must be the one it covers.
    int r = UPDATE_CheckPackage(job.CrcNum, job.PackagePath,
                                PACKAGE_HELD_S{nullptr, nullptr, job.FileStruct});
    if (r == kFailSignature) {
        UPDATE_CleanTmp();
        return kFailSignature;
    }
    if (r != 0) {
        UPDATE_REPORT("update check crc failed.");
        UPDATE_CleanTmp();
        return kFailChecksum;
    }
    UPDATE_LOG("rm oem ");
    Command cmd;
    cmd.format("rm -rf %s", kOemDir);
    r = FUNC_System(cmd.c_str());
    if (r != 0) {
        UPDATE_LOG("rm oem : %s failed.", cmd.c_str());
        return r;
    }
    if ((job.Flags & UPDATE_TYPE_UPDATE) && HandsOver(job)) {
        r = UPDATE_HandOverRun(job, link);
        if (r != 0 && (r & 0xff) == (kFailLoaderNotWhole & 0xff)) {
            // The package's tool left a boot loader not whole (and did not
            // reboot); nor does this process.
            UPDATE_NoteLoaderWrite(nullptr);
            return kFailLoaderNotWhole;
        }
        return r;
    }

    UPDATE_LoadLanguageCfg();
    r = ProvideBusybox();
    if (r != 0) {
        return r;
    }
    FILE_STRUCT_S archive = UPDATE_GetSubImage(*job.FileStruct, WebIndex() + kCustomAfterWeb);
    UPDATE_LOG("customization length: %d.", static_cast<int>(archive.FileLength));
    if (archive.FileLength != 0 && (job.Flags & UPDATE_TYPE_UBOOT) == 0) {
        r = CarryCustomisation(job);
        if (r != 0) {
            return r;
        }
    }
    if (job.Flags & kStopCollectorBits) {
        FLASH_KillJffs2Gc();
    }
    // A step that goes on after a failure (the web, the configuration) ends
    // the run as failed once every later step was made.
    int failed = 0;
    for (const COMPONENT_STEP_S* step :
         {&kKernelStep, &kProgramStep, &kTvConfigStep, &kWebStep, &kUbootStep}) {
        r = RunStep(job, *step);
        if (r != 0 && !step->GoesOn) {
            return r;
        }
        if (failed == 0) {
            failed = r;
        }
    }
    if (job.Flags & UPDATE_TYPE_CONFIG) {
        r = ResetConfig(job);
        if (failed == 0) {
            failed = r;
        }
    }
    if (ENV_NeedSlaveNew() == 1) {
        // The secondary boot loader joins the run: it must fit before the
        // environment is changed for it.
        if (CheckFits(job, kSlaveUbootStep, FLASH_ProbeRoot(), PackageSize(job.PackagePath)) != 0) {
            return -1;
        }
        job.Flags |= UPDATE_TYPE_SLAVE_UBOOT;
        r = UPDATE_FixSlaveBootEnv(1);
        if (r != 0) {
            return r;
        }
    }
    r = UPDATE_LoadSlaveImages(job);
    if (r != 0) {
        return r;
    }
    job.FailedGoingOn = failed != 0;
    return failed;
}

int UPDATE_LoadSlaveImages(const UPDATE_JOB_S& job) {
    for (const COMPONENT_STEP_S* step : {&kSlaveKernelStep, &kSlaveProgramStep, &kSlaveUbootStep}) {
        int r = RunStep(job, *step);
        if (r != 0) {
            return r;
        }
    }
    return 0;
}
