#include "package/install.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>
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
#include "package/components.h"
#include "package/handover.h"
#include "package/relocate.h"
#include "package/trust.h"
#include "run/exec.h"
#include "run/fd.h"
#include "run/fsafe.h"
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
int RunStep(const UPDATE_JOB_S& job, const COMPONENT_STEP_S& step, bool writes) {
    if (writes) {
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

// Whether "/tmp/busybox" may be run as it is: a program of root's that nobody
// else can change, or the link to "/tmp/update" that an earlier run made
// (root's link to a program of root's).
bool BusyboxTrusted() {
    struct stat st = {};
    if (lstat(kPackageToolPath, &st) == 0 && S_ISLNK(st.st_mode)) {
        char target[64] = {};
        ssize_t n = readlink(kPackageToolPath, target, sizeof target - 1);
        return st.st_uid == geteuid() && n > 0 &&
               std::string_view(target, static_cast<std::size_t>(n)) == kLocalToolPath &&
               FUNC_CheckTrustedProgram(kLocalToolPath) == TRUST_OK &&
               access(kLocalToolPath, R_OK | X_OK) == 0;
    }
    FILE_TRUST_E trust = FUNC_CheckTrustedProgram(kPackageToolPath);
    if (trust == TRUST_OK) {
        return access(kPackageToolPath, R_OK | X_OK) == 0;
    }
    if (trust != TRUST_ABSENT) {
        UPDATE_LOG("%s %s: not run, replaced", kPackageToolPath, FUNC_TrustText(trust));
    }
    return false;
}

// Makes sure "/tmp/busybox" is a runnable copy of the update tool, for the
// flash writer's applets. It is made in a private folder of this run (where
// nobody else can put a link for the copy to be written through) and renamed
// over whatever is at the name, so a half-copied tool is never run and a
// planted one never stays. "/tmp/update" is linked to only when it may be
// trusted itself.
int ProvideBusybox() {
    if (BusyboxTrusted()) {
        return 0;
    }
    PRIVATE_DIR_S dir;
    SafePath temp;
    if (FUNC_MakePrivateDir(dir, kPrivateDirPrefix) != 0 ||
        FUNC_PrivatePath(dir, "busybox", temp) != 0) {
        UPDATE_REPORT("failed to make a folder for %s, error: %s", kPackageToolPath,
                      std::strerror(errno));
        return -1;
    }
    Command cmd;
    FILE_TRUST_E local = FUNC_CheckTrustedProgram(kLocalToolPath);
    if (local == TRUST_OK && access(kLocalToolPath, R_OK | X_OK) == 0) {
        cmd.format("ln -s %s %s", kLocalToolPath, temp.c_str());
    } else {
        if (local != TRUST_ABSENT) {
            UPDATE_LOG("%s %s: not linked", kLocalToolPath, FUNC_TrustText(local));
        }
        Text<64> self;
        int err = FUNC_ReadSelfPath(self);
        if (err != 0) {
            UPDATE_REPORT("read update link failed, error: %s", std::strerror(err));
            return -1;
        }
        cmd.format("cp  -f %s %s", FUNC_Quote(self.view()).c_str(), temp.c_str());
    }
    int r = FUNC_System(cmd.c_str());
    struct stat st = {};
    if (r == 0 && lstat(temp.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) &&
        chmod(temp.c_str(), 0755) != 0) {
        r = -1;
    }
    if (r == 0 && FUNC_RenameOver(temp.c_str(), kPackageToolPath) != 0) {
        r = -1;
    }
    if (r != 0) {
        UPDATE_REPORT("exec cmd %s failed", cmd.c_str());
    }
    return r;
}

// The boot logo and the archive copied out into "/tmp": root's, readable,
// written by nobody else.
constexpr mode_t kCopiedOutMode = 0644;

// Copies the boot logo and the customisation archive out of the package and
// loads them. 0, or the failure that stops the run.
int CarryCustomisation(const UPDATE_JOB_S& job) {
    FILE_STRUCT_S logo = RecordOfSlot(job, SLOT_BOOTLOGO);
    Text<128> logoPath;
    logoPath.format("%s/%s", kTmpDir, kBootLogoName);
    int r = UPDATE_UnpackFileAnew(job.PackagePath, logo.FileOffset, logo.FileLength,
                                  logoPath.c_str(), kCopiedOutMode);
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
    r = UPDATE_UnpackFileAnew(job.PackagePath, archive.FileOffset, archive.FileLength,
                              kCustomArchivePath, kCopiedOutMode);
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

} // namespace

INSTALL_PLAN_S UPDATE_PlanRun(const INSTALL_FACTS_S& facts) {
    INSTALL_PLAN_S plan;
    auto add = [&plan](INSTALL_STEP_E step, int component = -1, bool runs = true) {
        plan.Actions[plan.Count++] = {step, component, runs};
    };
    // A component step is taken when it writes or publishes a progress value.
    auto components = [&](int first, int last, uint32_t flags) {
        for (int c = first; c <= last; ++c) {
            bool writes = UPDATE_StepRuns(kComponentSteps[c], flags);
            if (writes || kComponentSteps[c].Progress != 0) {
                add(INSTALL_COMPONENT, c, writes);
            }
        }
    };
    add(INSTALL_CHECKSUM);
    add(INSTALL_REMOVE_OEM);
    if ((facts.Flags & UPDATE_TYPE_UPDATE) && facts.HasTool) {
        add(INSTALL_HAND_OVER);
        return plan;
    }
    add(INSTALL_LANGUAGE);
    add(INSTALL_PROVIDE_TOOL);
    add(INSTALL_CUSTOMISATION, -1,
        facts.HasCustomisation && (facts.Flags & UPDATE_TYPE_UBOOT) == 0);
    if (facts.Flags & kStopCollectorBits) {
        add(INSTALL_STOP_COLLECTORS);
    }
    components(COMPONENT_KERNEL, COMPONENT_UBOOT, facts.Flags);
    if (facts.Flags & UPDATE_TYPE_CONFIG) {
        add(INSTALL_CONFIG);
    }
    add(INSTALL_SLAVE_DECISION);
    uint32_t slaveFlags = facts.Flags;
    if (facts.SlaveNew) {
        add(INSTALL_SLAVE_ENV);
        slaveFlags |= UPDATE_TYPE_SLAVE_UBOOT;
    }
    components(COMPONENT_SLAVE_KERNEL, COMPONENT_SLAVE_UBOOT, slaveFlags);
    return plan;
}

int UPDATE_CheckRunFits(const UPDATE_JOB_S& job) {
    if ((job.Flags & UPDATE_TYPE_UPDATE) && HandsOver(job)) {
        return 0; // the package's own tool installs this run, and checks it
    }
    const FLASH_ROOT_E root = FLASH_ProbeRoot();
    const int64_t size = UPDATE_FileSize(job.PackagePath);
    for (const COMPONENT_STEP_S& step : kComponentSteps) {
        if (UPDATE_StepRuns(step, job.Flags) &&
            UPDATE_CheckComponentFits(*job.FileStruct, step, job.PackagePath, size, root) != 0) {
            return -1;
        }
    }
    return 0;
}

int UPDATE_LoadImages(UPDATE_JOB_S& job, PACKAGE_LINK_S& link) {
    link.Linked = 0;
    job.FailedGoingOn = false;
    // A step that goes on after a failure (the web, the configuration) ends
    // the run as failed once every later step was made.
    int failed = 0;
    FILE_STRUCT_S archive = UPDATE_GetSubImage(*job.FileStruct, WebIndex() + kCustomAfterWeb);
    INSTALL_FACTS_S facts = {job.Flags, HandsOver(job), archive.FileLength != 0, false};
    INSTALL_PLAN_S plan = UPDATE_PlanRun(facts);
    for (int i = 0; i < plan.Count; ++i) {
        const INSTALL_ACTION_S action = plan.Actions[i];
        int r = 0;
        switch (action.Step) {
        case INSTALL_CHECKSUM:
            // The checksum is tested on every run, forced or not: forcing
            // skips the version test only, and a damaged package must never
            // reach flash. On a recorder with trusted keys the same pass
            // judges the signature, and the table this run writes by must be
            // the one it covers.
            r = UPDATE_CheckPackage(job.CrcNum, job.PackagePath,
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
            break;
        case INSTALL_REMOVE_OEM: {
            UPDATE_LOG("rm oem ");
            // Removed in the process, through descriptors: a folder that
            // another user planted there is emptied without ever following
            // a link in it.
            Command cmd;
            cmd.format("rm -rf %s", kOemDir);
            if (FUNC_RemoveEntry(kOemDir) != 0) {
                UPDATE_LOG("rm oem : %s failed.", cmd.c_str());
                r = -1;
            }
            break;
        }
        case INSTALL_HAND_OVER:
            r = UPDATE_HandOverRun(job, link);
            if (r != 0 && (r & 0xff) == (kFailLoaderNotWhole & 0xff)) {
                // The package's tool left a boot loader not whole (and did
                // not reboot); nor does this process.
                UPDATE_NoteLoaderWrite(nullptr);
                return kFailLoaderNotWhole;
            }
            return r;
        case INSTALL_LANGUAGE:
            UPDATE_LoadLanguageCfg();
            break;
        case INSTALL_PROVIDE_TOOL:
            r = ProvideBusybox();
            break;
        case INSTALL_CUSTOMISATION:
            UPDATE_LOG("customization length: %d.", static_cast<int>(archive.FileLength));
            if (action.Runs) {
                r = CarryCustomisation(job);
            }
            break;
        case INSTALL_STOP_COLLECTORS:
            FLASH_KillJffs2Gc();
            break;
        case INSTALL_COMPONENT: {
            const COMPONENT_STEP_S& step = kComponentSteps[action.Component];
            r = RunStep(job, step, action.Runs);
            if (step.GoesOn) {
                failed = failed != 0 ? failed : r;
                r = 0;
            }
            break;
        }
        case INSTALL_CONFIG:
            r = ResetConfig(job);
            failed = failed != 0 ? failed : r;
            r = 0;
            break;
        case INSTALL_SLAVE_DECISION:
            if (ENV_NeedSlaveNew() == 1) {
                // The secondary boot loader joins the run: the steps so far
                // stay as they were, the rest follow the new plan.
                facts.SlaveNew = true;
                plan = UPDATE_PlanRun(facts);
            }
            break;
        case INSTALL_SLAVE_ENV:
            // It must fit before the environment is changed for it.
            if (UPDATE_CheckComponentFits(*job.FileStruct, kComponentSteps[COMPONENT_SLAVE_UBOOT],
                                          job.PackagePath, UPDATE_FileSize(job.PackagePath),
                                          FLASH_ProbeRoot()) != 0) {
                return -1;
            }
            job.Flags |= UPDATE_TYPE_SLAVE_UBOOT;
            r = UPDATE_FixSlaveBootEnv(1);
            break;
        }
        if (r != 0) {
            return r;
        }
    }
    job.FailedGoingOn = failed != 0;
    return failed;
}
