#include "sequence/update_comm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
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

int UPDATE_RunFromRam(char** argv) {
    Text<64> self;
    int err = FUNC_ReadSelfPath(self);
    if (err != 0) {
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
        UPDATE_REPORT("failed to make a folder for %s, error: %s\n", kRamCopyPath,
                      std::strerror(errno));
        return -1;
    }
    Text<512> cmd;
    cmd.format("cp  -f %s %s", FUNC_Quote(self).c_str(), copy.c_str());
    int r = FUNC_System(cmd.c_str());
    if (r != 0) {
        UPDATE_LOG("failed to exec cmd %s, iRet %d\n", cmd.c_str(), r);
        return r;
    }
    if (chmod(copy.c_str(), 0755) != 0 || FUNC_RenameOver(copy.c_str(), kRamCopyPath) != 0) {
        UPDATE_REPORT("failed to rename %s to %s, error: %s\n", copy.c_str(), kRamCopyPath,
                      std::strerror(errno));
        return -1;
    }
    FUNC_RemovePrivateDir(dir);
    execve(kRamCopyPath, argv, environ);
    UPDATE_LOG("failed to start progress %s \n", kRamCopyPath);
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

int UPDATE_LoadComponents(UPDATE_JOB_S& job) {
    // A request that could not be completed is refused whole, before its
    // first run writes anything: every record the runs use lies inside the
    // package, and every component fits its partition.
    if (UPDATE_CheckPackageRecords(*job.FileStruct, job.PackagePath, job.Request->UpdateType) !=
        0) {
        return -1;
    }
    int r = ForEachRun(job, [&](uint32_t flags, const char* name) {
        UPDATE_JOB_S run = job;
        run.Flags = RunFlags(job, flags);
        run.Name = name;
        return UPDATE_CheckRunFits(run);
    });
    if (r != 0) {
        return r;
    }
    return ForEachRun(job, [&](uint32_t flags, const char* name) {
        job.Flags = flags;
        job.Name = name;
        int result = UPDATE_LoadComponent(job);
        if (result != 0) {
            UPDATE_REPORT("update %s failed! ulRet=%d\n", name, result);
        }
        return result;
    });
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
