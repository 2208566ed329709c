#include "sequence/update_comm.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "flash/profile.h"
#include "run/exec.h"
#include "run/fd.h"
#include "run/fsafe.h"
#include "run/log.h"
#include "run/paths.h"
#include "run/text.h"
#include "version/identity.h"

static constexpr char kLogModule[] = "update_comm";

extern char** environ;

namespace {

// Whether the link of the running executable names one of the two copies in
// "/tmp". A copy that was replaced after this process started from it reads
// as the name followed by " (deleted)": that is still this process's copy.
bool IsTmpCopy(std::string_view self) {
    return FUNC_SelfPathIs(self, kRamCopyPath) || FUNC_SelfPathIs(self, kPackageToolPath);
}

} // namespace

namespace {

// A failure of the RAM copy is said on the console and in the log: the log
// is not open yet at this point of a run, so it is opened for it.
void OpenLogForFailure() {
    if (!LOG_IsOpen()) {
        LOG_Open(kLogPath);
    }
}

// Why "cp" could not make the copy, as far as can be told from here.
Text<256> WhyNoCopy(const char* self, int status) {
    Text<256> why;
    struct stat st = {};
    UniqueFd in(open(self, O_RDONLY | O_CLOEXEC));
    struct statvfs fs = {};
    if (!in.ok() || fstat(in.get(), &st) != 0) {
        why.format("%s cannot be read: %s", self, std::strerror(errno));
    } else if (statvfs(kTmpDir, &fs) == 0 && static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize <
                                                 static_cast<uint64_t>(st.st_size)) {
        why.format("%s has %llu bytes free, the copy needs %lld", kTmpDir,
                   static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize,
                   static_cast<long long>(st.st_size));
    } else {
        why.format("cp ended with status %d", status);
    }
    return why;
}

} // namespace

int UPDATE_RunFromRam(char** argv) {
    Text<64> self;
    int err = FUNC_ReadSelfPath(self);
    if (err != 0) {
        OpenLogForFailure();
        UPDATE_REPORT("read update link failed, error: %s\n", std::strerror(err));
        return -1;
    }
    if (IsTmpCopy(self.view())) {
        return 0;
    }
    // The copy is written in a private folder of this run, where nobody else
    // can put a link for it to be written through or swap it before it is
    // started, and then renamed into place: whoever runs from
    // "/tmp/memupdate" keeps the file it started from, and nobody ever starts
    // from a half-written copy.
    PRIVATE_DIR_S dir;
    SafePath copy;
    if (FUNC_MakePrivateDir(dir, kPrivateDirPrefix) != 0 ||
        FUNC_PrivatePath(dir, "memupdate", copy) != 0) {
        int dirErr = errno;
        OpenLogForFailure();
        UPDATE_REPORT("failed to make a folder for %s, error: %s\n", kRamCopyPath,
                      std::strerror(dirErr));
        return -1;
    }
    Text<512> cmd;
    cmd.format("cp  -f %s %s", FUNC_Quote(self).c_str(), copy.c_str());
    int r = FUNC_System(cmd.c_str());
    if (r != 0) {
        OpenLogForFailure();
        UPDATE_LOG("failed to exec cmd %s, iRet %d\n", cmd.c_str(), r);
        UPDATE_REPORT("failed to copy %s to %s to run from RAM: %s", self.c_str(), copy.c_str(),
                      WhyNoCopy(self.c_str(), r).c_str());
        return r;
    }
    if (chmod(copy.c_str(), 0755) != 0 || FUNC_RenameOver(copy.c_str(), kRamCopyPath) != 0) {
        int renameErr = errno;
        OpenLogForFailure();
        UPDATE_REPORT("failed to rename %s to %s, error: %s\n", copy.c_str(), kRamCopyPath,
                      std::strerror(renameErr));
        return -1;
    }
    FUNC_RemovePrivateDir(dir);
    execve(kRamCopyPath, argv, environ);
    int execErr = errno;
    OpenLogForFailure();
    UPDATE_LOG("failed to start progress %s \n", kRamCopyPath);
    UPDATE_REPORT("failed to start %s: %s", kRamCopyPath, std::strerror(execErr));
    return -1;
}

void UPDATE_ShowResult(const UpdateRequest& req) {
    static const struct {
        uint32_t Bit;
        const char* Name;
    } kResultNames[] = {
        {UPDATE_TYPE_UIMAGE, "uImage"},
        {UPDATE_TYPE_PROGRAM, "program"},
        {UPDATE_TYPE_UBOOT, "uboot"},
        {UPDATE_TYPE_CONFIG, "config"},
        {UPDATE_TYPE_BOOTLOGO, "bootlogo"},
        {UPDATE_TYPE_ACTIVEX, "activex"},
        {UPDATE_TYPE_OEM, "oem"},
        {UPDATE_TYPE_SLAVE_UBOOT, "slave_uboot"},
        {UPDATE_TYPE_SLAVE_KERNEL, "slave_kernel"},
        {UPDATE_TYPE_SLAVE_PROGRAM, "slave_program"},
    };
    if (req.UpdateType & UPDATE_TYPE_UPDATE) {
        return;
    }
    if (((req.UpdateType ^ FLASH_GetCapabilityMask()) & UPDATE_TYPE_ALL) == 0) {
        UPDATE_REPORT("update all success!");
        return;
    }
    for (const auto& entry : kResultNames) {
        if (req.UpdateType & entry.Bit) {
            UPDATE_REPORT("update %s success!\n", entry.Name);
        }
    }
}

namespace {

// Package entry names of the component bits, from 0x001 up: the name of a
// run of that component alone.
constexpr const char* kEntryNames[] = {"uImage.bin",      "Program.bin",      "Uboot.bin",
                                       "Config.bin",      "Bootlog.bin",      "Activex.bin",
                                       "Update.bin",      "Oem.bin",          "SlaveUboot.bin",
                                       "SlaveKernel.bin", "SlaveProgram.bin", "TvConfig.bin"};
constexpr char kAllRunName[] = "All.bin";
// Bits that get runs of their own (0x800 never does).
constexpr uint32_t kLastRunBit = UPDATE_TYPE_SLAVE_PROGRAM;

bool AllRequested(uint32_t bits) {
    return ((bits ^ FLASH_GetCapabilityMask()) & UPDATE_TYPE_ALL) == 0;
}

} // namespace

// The bits a run installs with: the main set as the board has it, and the
// hand-over bit when the request carries it.
uint32_t RunFlags(const UPDATE_JOB_S& job, uint32_t flags) {
    if (flags == UPDATE_TYPE_ALL) {
        flags = FLASH_GetCapabilityMask() & UPDATE_TYPE_ALL;
    }
    if (job.Request->UpdateType & UPDATE_TYPE_UPDATE) {
        flags |= UPDATE_TYPE_UPDATE;
    }
    return flags;
}

// The runs of the request, in the order they are made: the main set first,
// then each further component in bit order. Calls fn(flags, name) for each
// until fn returns nonzero; that result, or 0.
template <class F> int ForEachRun(const UPDATE_JOB_S& job, F&& fn) {
    uint32_t pending = job.Request->UpdateType & ~static_cast<uint32_t>(UPDATE_TYPE_UPDATE);
    if (AllRequested(pending)) {
        pending &= ~static_cast<uint32_t>(UPDATE_TYPE_ALL);
        int r = fn(UPDATE_TYPE_ALL, kAllRunName);
        if (r != 0) {
            return r;
        }
    }
    int index = 0;
    for (uint32_t bit = 1; bit <= kLastRunBit; bit <<= 1, ++index) {
        if (pending & bit) {
            int r = fn(bit, kEntryNames[index]);
            if (r != 0) {
                return r;
            }
        }
    }
    return 0;
}

int UPDATE_LoadComponent(UPDATE_JOB_S& job) {
    PACKAGE_LINK_S link = {};
    job.Flags = RunFlags(job, job.Flags);
    int result = UPDATE_LoadImages(job, link);
    if (link.Linked == 1) {
        UPDATE_RestorePackage(link);
    }
    return result;
}

int UPDATE_CheckComponents(const UPDATE_JOB_S& job) {
    if (UPDATE_CheckPackageRecords(*job.FileStruct, job.PackagePath, job.Request->UpdateType) !=
        0) {
        return -1;
    }
    return ForEachRun(job, [&](uint32_t flags, const char* name) {
        UPDATE_JOB_S run = job;
        run.Flags = RunFlags(job, flags);
        run.Name = name;
        return UPDATE_CheckRunFits(run);
    });
}

int UPDATE_LoadComponents(UPDATE_JOB_S& job) {
    // A request that could not be completed is refused whole, before its
    // first run writes anything.
    int r = UPDATE_CheckComponents(job);
    if (r != 0) {
        return r;
    }
    // A run that failed but made its later steps (a failed web write) lets
    // the later runs be made as well (the boot loader's among them); the
    // update still ends with that failure.
    int failedGoingOn = 0;
    r = ForEachRun(job, [&](uint32_t flags, const char* name) {
        job.Flags = flags;
        job.Name = name;
        int result = UPDATE_LoadComponent(job);
        if (result != 0) {
            UPDATE_REPORT("update %s failed! ulRet=%d\n", name, result);
            if (job.FailedGoingOn) {
                if (failedGoingOn == 0) {
                    failedGoingOn = result;
                }
                return 0;
            }
        }
        return result;
    });
    return r != 0 ? r : failedGoingOn;
}

void UPDATE_WriteHistory(const char* packageInnerVersion) {
    IdentityText pub("Unknown");
    IdentityText inner("Unknown");
    BuildDateText date;
    BuildTimeText time;
    UPDATE_GetCurrentVersion(pub, inner, date, time);
    UniqueFile history(std::fopen(kHistoryPath, "w+e"));
    if (!history) {
        UPDATE_CONSOLE("Open recent update log file %s failed\n", kHistoryPath);
        return;
    }
    std::fprintf(history.get(), "Previous Verion: %s\n", inner.c_str());
    std::fprintf(history.get(), "Upgraded Verion: %s\n", packageInnerVersion);
    std::fflush(history.get());
    Text<128> cmd;
    cmd.format("date>>%s", kHistoryPath);
    FUNC_System(cmd.c_str());
}
