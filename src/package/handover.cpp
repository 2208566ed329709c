#include "package/handover.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <sys/stat.h>

#include "fetch/progress.h"
#include "flash/profile.h"
#include "package/relocate.h"
#include "run/exec.h"
#include "run/fsafe.h"
#include "run/log.h"
#include "run/paths.h"

static constexpr char kLogModule[] = "update";

namespace {

// The progress value published before the tool is started.
constexpr uint32_t kHandOverRate = 20;

// "/tmp", with or without its trailing slash.
bool IsTmpDir(std::string_view dir) {
    std::string_view tmp(kTmpDir);
    return dir == tmp ||
           (dir.size() == tmp.size() + 1 && dir.starts_with(tmp) && dir.back() == '/');
}

} // namespace

bool UPDATE_PackageNamedLast(const char* package) {
    const char* at = std::strstr(package, kPackageName);
    return at != nullptr && std::strcmp(at, kPackageName) == 0 && (at == package || at[-1] == '/');
}

int UPDATE_LaunchUpdate(const char* dir, const char* para) {
    Text<64> tool;
    tool.format("%s update", kPackageToolPath);
    Text<512> cmd;
    int n = cmd.format("chmod +x %s; %s -local %s %s -loop", kPackageToolPath, tool.c_str(),
                       FUNC_Quote(dir).c_str(), para);
    if (n < 0 || static_cast<std::size_t>(n) > cmd.kCapacity) {
        UPDATE_REPORT("Launch update cmd refused: it would be %d characters long, at most %zu", n,
                      cmd.kCapacity);
        return -1;
    }
    UPDATE_LOG("%s\n", cmd.c_str());
    UPDATE_REPORT("Launch update cmd (%s)\n", cmd.c_str());
    std::fflush(stdout);
    // The launched tool is the update command itself: it asks its own
    // questions (the boot loader's) on the console, so it runs with the
    // console's input, and it runs under the instance lock this process holds
    // (an inherited lock is its own). It has no deadline of its own: it is
    // an installation whose every tool runs under its deadline.
    int r = FUNC_System(cmd.c_str(), kRunOnConsole, kNoDeadline);
    if (r != 0) {
        UPDATE_REPORT("Launch update cmd (%s) failed\n", cmd.c_str());
    }
    return r;
}

int UPDATE_HandOverRun(const UPDATE_JOB_S& job, PACKAGE_LINK_S& link) {
    FILE_STRUCT_S tool =
        UPDATE_GetSubImage(*job.FileStruct, FLASH_GetImageIndex(SLOT_WEB) + kToolAfterWeb);
    int r = UPDATE_ReplaceUpdate(tool, job.PackagePath);
    if (r != 0) {
        return r;
    }

    uint32_t bits = job.Flags & ~static_cast<uint32_t>(UPDATE_TYPE_UPDATE);
    UpdatePara para;
    UPDATE_EncodeType(bits, 0, para);
    UPDATE_EncodeFlags(job.Request->ForceFlag, 0, para);
    UPDATE_REPORT("after encode, szUpdatePara: %s", para.c_str());

    // The tool is given the directory only: a package whose name occurs
    // earlier in its path (".../Program.bin.old/Program.bin") would be taken
    // for another file there, so it is relocated like one out of memory.
    PackageDir dir;
    bool elsewhere = std::strstr(job.PackagePath, kPackageName) != nullptr &&
                     !UPDATE_PackageNamedLast(job.PackagePath);
    if (elsewhere || UPDATE_NeedRelocate(job.PackagePath) == 1) {
        UPDATE_REPORT("update relocate %s -> %s", job.PackagePath, kPackagePath);
        // Copied into a private folder of this run and renamed into place: a
        // link at "/tmp/Program.bin" is replaced, never written through.
        PRIVATE_DIR_S landing;
        SafePath copy;
        if (FUNC_MakePrivateDir(landing, kPrivateDirPrefix) != 0 ||
            FUNC_PrivatePath(landing, kPackageName, copy) != 0) {
            UPDATE_REPORT("update relocate failed: no folder for the copy (%s)",
                          std::strerror(errno));
            return -1;
        }
        Text<512> cmd;
        int n = cmd.format("cp -f %s %s", FUNC_Quote(job.PackagePath).c_str(), copy.c_str());
        if (n < 0 || static_cast<std::size_t>(n) > cmd.kCapacity) {
            UPDATE_REPORT("update relocate refused: the package path %s is too long",
                          job.PackagePath);
            return -1;
        }
        r = FUNC_System(cmd.c_str());
        if (r != 0) {
            UPDATE_LOG("relocate cmd %s failed.", cmd.c_str());
            return r;
        }
        if (FUNC_RenameOver(copy.c_str(), kPackagePath) != 0) {
            UPDATE_REPORT("update relocate failed: %s not put in place (%s)", kPackagePath,
                          std::strerror(errno));
            return -1;
        }
        dir.set(kTmpDir);
    } else if (UPDATE_GetBinDir(job.PackagePath, dir) != 0) {
        return -1;
    }

    // A name cut to fit would link, and later move, another file.
    int linkLen = link.LinkPath.format("%s/ln%s", dir.c_str(), job.Name);
    int packageLen = link.PackagePath.format("%s/%s", dir.c_str(), kPackageName);
    if (linkLen < 0 || static_cast<std::size_t>(linkLen) > link.LinkPath.kCapacity ||
        packageLen < 0 || static_cast<std::size_t>(packageLen) > link.PackagePath.kCapacity) {
        UPDATE_REPORT("update refused: the package directory %s is too long for its link",
                      dir.c_str());
        link.LinkPath.clear();
        link.PackagePath.clear();
        return -1;
    }
    // In "/tmp" the second name is the run's own: whatever another user put
    // there is cleared first (a link is made anew, never through an entry).
    if (IsTmpDir(dir.view()) && FUNC_RemoveEntry(link.LinkPath.c_str()) != 0) {
        UPDATE_LOG("failed to remove %s, error: %s\n", link.LinkPath.c_str(), std::strerror(errno));
    }
    struct stat st = {};
    if (lstat(link.LinkPath.c_str(), &st) != 0) {
        if (UPDATE_LinkPackage(link) != 0) {
            return -1;
        }
        link.Linked = 1;
    }

    UPDATE_SetRate(kHandOverRate);
    return UPDATE_LaunchUpdate(dir.c_str(), para.c_str());
}
