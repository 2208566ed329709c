/*
 * Checks a customisation archive, unpacks it in a private folder, moves the result into place as
 * one folder and hands its parts to external tools. UPDATE_LoadCustom leads: the archive check and
 * the size bound come before unzip runs, SettleUnpacked then fixes owners and modes, and the
 * rename comes last, so a refused archive never replaces OemDir. The four loaders after it read
 * from OemDir and so need that rename done. Command lines and paths go through the two builders at
 * the top, which fail rather than shorten.
 */
#include "custom/custom.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "custom/command.h"
#include "run/exec.h"
#include "run/fsafe.h"
#include "run/log.h"

static constexpr char kLogModule[] = "update";

bool CUSTOM_BuildCommand(CustomCmd& cmd, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = cmd.vformat(fmt, ap);
    va_end(ap);
    // A negative n is a formatting failure and is refused like a line that is too long.
    if (n >= 0 && static_cast<std::size_t>(n) <= CustomCmd::kCapacity) {
        return true;
    }
    // The program is the text up to the first space, or the whole text without one. The view
    // points into cmd, so the report has to come before the clear.
    std::string_view program = cmd.view().substr(0, cmd.view().find(' '));
    UPDATE_REPORT("command %.*s too long (%d characters, at most %zu), not run.",
                  static_cast<int>(program.size()), program.data(), n, CustomCmd::kCapacity);
    cmd.clear();
    return false;
}

bool CUSTOM_JoinPath(CustomPath& path, const char* dir, const char* name) {
    int n = path.format("%s/%s", dir, name);
    if (n >= 0 && static_cast<std::size_t>(n) <= CustomPath::kCapacity) {
        return true;
    }
    UPDATE_REPORT("path of %s in %s too long (%d characters, at most %zu).", name, dir, n,
                  CustomPath::kCapacity);
    path.clear();
    return false;
}

namespace {

// The private folder's name in TmpDir (as the run's other private folders).
constexpr char kPrivateDirName[] = "update.run.";
// How deep the unpacked folders may nest.
constexpr int kUnpackedDepth = 16;

// A name that cannot be looked up, such as a dangling link, counts as absent; the loaders then
// return 0 without running a tool.
bool Exists(const char* path) {
    return access(path, F_OK) == 0;
}

// Bytes free in the folder's file system (0 when it cannot be told).
uint64_t FreeSpace(const char* folder) {
    struct statvfs fs = {};
    // f_bavail leaves out the blocks reserved for root, and f_frsize is the unit it counts in:
    // 1000 blocks of 4096 give 4096000 bytes. A result of 0 makes BoundArchive refuse every
    // archive whose members hold data.
    return statvfs(folder, &fs) == 0 ? static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize : 0;
}

// Refuses (in the verdict) an archive whose members take more than the bound
// or the free space of TmpDir.
void BoundArchive(ARCHIVE_VERDICT_S& verdict, uint64_t bound, uint64_t room) {
    // When both limits are passed the bound is the one named: 300 bytes against a bound of 200 and
    // room for 250 reports "the bound (200 bytes)". A size equal to a limit is accepted.
    const bool overBound = verdict.Bytes > bound;
    if (overBound || verdict.Bytes > room) {
        verdict.Safe = false;
        verdict.Reason.format("its members take %llu bytes, more than %s (%llu bytes)",
                              static_cast<unsigned long long>(verdict.Bytes),
                              overBound ? "the bound" : "the free space of the folder",
                              static_cast<unsigned long long>(overBound ? bound : room));
    }
}

struct UNPACKED_S {
    uint64_t Bytes = 0;
};

// Walks what the unpacker made below path (a folder of the private folder):
// only folders and regular files, each made the command's user's and writable
// by nobody else (folders 0755, files without group or other write bits, no
// set-id bits), their sizes summed. 0, or -1 with the reason in wrong.
int SettleUnpacked(const char* path, int depth, UNPACKED_S& seen, Text<160>& wrong) {
    // The caller starts at depth 1 for the top folder, so depth 16 is still read and 17 is
    // refused. Each level keeps its DIR open while it recurses, so this also caps the open folders
    // at 16.
    if (depth > kUnpackedDepth) {
        wrong.format("its folders nest deeper than %d", kUnpackedDepth);
        return -1;
    }
    DIR* dir = opendir(path);
    if (dir == nullptr) {
        wrong.format("%s cannot be read (%s)", path, std::strerror(errno));
        return -1;
    }
    int result = chmod(path, 0755);
    while (result == 0) {
        struct dirent* entry = readdir(dir);
        if (entry == nullptr) {
            break;
        }
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        CustomPath inner;
        struct stat st = {};
        // lstat does not follow a link, so a symbolic link ends in the last branch and is refused
        // instead of having its target changed.
        if (!CUSTOM_JoinPath(inner, path, entry->d_name) || lstat(inner.c_str(), &st) != 0) {
            wrong.format("a member cannot be examined");
            result = -1;
        } else if (S_ISDIR(st.st_mode)) {
            result = SettleUnpacked(inner.c_str(), depth + 1, seen, wrong);
        } else if (S_ISREG(st.st_mode)) {
            seen.Bytes += static_cast<uint64_t>(st.st_size);
            // The mask drops set-id, sticky and group or other write bits: 04777 becomes 0755 and
            // 0666 becomes 0644. The first failure ends the whole walk.
            result = (chown(inner.c_str(), geteuid(), getegid()) == 0 &&
                      chmod(inner.c_str(), st.st_mode & 0755) == 0)
                         ? 0
                         : -1;
        } else {
            wrong.format("it unpacked to something that is neither a file nor a folder");
            result = -1;
        }
    }
    closedir(dir);
    if (result == 0 && chown(path, geteuid(), getegid()) != 0) {
        result = -1;
    }
    // A reason already set, here or by a deeper level, is kept. So wrong is never empty when -1 is
    // returned, which UPDATE_LoadCustom relies on.
    if (result != 0 && wrong.empty()) {
        wrong.format("what it unpacked cannot be made root's (%s)", std::strerror(errno));
    }
    return result;
}

} // namespace

int UPDATE_LoadCustom(const char* archive, const CUSTOM_PATHS_S& paths) {
    // The free space is read once and used for both the measuring limit and BoundArchive. An
    // archive over the limit comes back from the check with its data unmeasured, so the bound must
    // refuse it by the same figures: with MaxBytes 200 and room 150, 180 bytes are not inflated
    // and then refused.
    const uint64_t room = FreeSpace(paths.TmpDir);
    ARCHIVE_VERDICT_S verdict =
        UPDATE_CheckCustomArchive(archive, std::min<uint64_t>(paths.MaxBytes, room));
    if (verdict.Safe) {
        BoundArchive(verdict, paths.MaxBytes, room);
    }
    if (!verdict.Safe) {
        if (verdict.Member.empty()) {
            UPDATE_REPORT("custom archive %s refused: %s; nothing of it is loaded.", archive,
                          verdict.Reason.c_str());
        } else {
            UPDATE_REPORT("custom archive %s refused: %s \"%s\"; nothing of it is loaded.", archive,
                          verdict.Reason.c_str(), verdict.Member.c_str());
        }
        UPDATE_LOG("tar file %s failed.", archive);
        return -1;
    }
    // Unpacked where no other user can reach, then moved into place whole.
    PRIVATE_DIR_S work;
    CustomPath prefix;
    CustomPath unpacked;
    // The order matters: the prefix is needed to make the private folder, and work.Path is read
    // only once that has succeeded.
    if (!CUSTOM_JoinPath(prefix, paths.TmpDir, kPrivateDirName) ||
        FUNC_MakePrivateDir(work, prefix.c_str()) != 0 ||
        !CUSTOM_JoinPath(unpacked, work.Path.c_str(), kOemFolderName)) {
        UPDATE_REPORT("custom archive %s not unpacked: no private folder (%s).", archive,
                      std::strerror(errno));
        UPDATE_LOG("tar file %s failed.", archive);
        return -1;
    }
    CustomCmd cmd;
    // The check requires each member to begin with the oem folder, so unzipping into work.Path
    // fills exactly the folder named by unpacked. With ";" the shell's status is that of unzip,
    // not of mkdir.
    if (!CUSTOM_BuildCommand(cmd, "mkdir -p %s;unzip %s -d %s", FUNC_Quote(unpacked).c_str(),
                             FUNC_Quote(archive).c_str(), FUNC_Quote(work.Path).c_str())) {
        UPDATE_LOG("tar file %s failed.", archive);
        return -1;
    }
    int rc = FUNC_System(cmd.c_str());
    if (rc != 0) {
        UPDATE_LOG("tar file %s failed.", archive);
        return rc;
    }
    UNPACKED_S seen;
    Text<160> wrong;
    // The walk's total is held against the directory's sum once more: 1200 bytes found for 1000
    // promised is refused. An empty wrong afterwards means the walk succeeded and only the size
    // failed.
    if (SettleUnpacked(unpacked.c_str(), 1, seen, wrong) != 0 || seen.Bytes > verdict.Bytes) {
        if (wrong.empty()) {
            wrong.format("it unpacked to %llu bytes, more than its members' %llu",
                         static_cast<unsigned long long>(seen.Bytes),
                         static_cast<unsigned long long>(verdict.Bytes));
        }
        UPDATE_REPORT("custom archive %s refused: %s; nothing of it is loaded.", archive,
                      wrong.c_str());
        UPDATE_LOG("tar file %s failed.", archive);
        return -1;
    }
    if (FUNC_RenameOver(unpacked.c_str(), paths.OemDir) != 0) {
        UPDATE_REPORT("custom archive %s not put in place at %s: %s.", archive, paths.OemDir,
                      std::strerror(errno));
        UPDATE_LOG("tar file %s failed.", archive);
        return -1;
    }
    // This has to follow the rename, as the unpacked folder lived inside the private one until
    // then.
    FUNC_RemovePrivateDir(work);

    // From here the new folder is in place, so a failing step is only logged, the next ones still
    // run and the result stays 0.
    CustomPath file;
    if (!CUSTOM_JoinPath(file, paths.OemDir, "manuinfo.txt") ||
        UPDATE_LoadManuInfo(file.c_str(), paths) != 0) {
        UPDATE_LOG("UPDATE_LoadManuInfo failed.");
    }
    if (!CUSTOM_JoinPath(file, paths.OemDir, "cfginfo.txt") ||
        UPDATE_LoadCfgInfo(file.c_str()) != 0) {
        UPDATE_LOG("UPDATE_LoadCfgInfo failed.");
    }
    if (UPDATE_LoadLogoFile(kBootLogoName, paths) != 0) {
        UPDATE_LOG("UPDATE_LoadLogoFile %s failed.", kBootLogoName);
    }
    if (UPDATE_LoadResFile(kResName, paths) != 0) {
        UPDATE_LOG("UPDATE_LoadLogoFile %s failed.", kResName);
    }
    return 0;
}

int UPDATE_LoadManuInfo(const char* file, const CUSTOM_PATHS_S& paths) {
    UPDATE_LOG("UPDATE_LoadManuInfo file : %s.", file);
    if (!Exists(file)) {
        return 0;
    }
    // The tool is given the adapted copy in OemDir, not the file that came with the archive.
    CustomPath adapted;
    if (!CUSTOM_JoinPath(adapted, paths.OemDir, "manuinfoTmp.txt") ||
        UPDATE_AdaptManuInfo(file, adapted.c_str()) != 0) {
        UPDATE_LOG("UPDATE_AdaptManuInfo file failed: %s.", file);
        return -1;
    }
    CustomCmd cmd;
    if (!CUSTOM_BuildCommand(cmd, "loadtools %s ManuInfo", FUNC_Quote(adapted).c_str())) {
        return -1;
    }
    UPDATE_LOG("%s", cmd.c_str());
    return FUNC_System(cmd.c_str());
}

int UPDATE_LoadCfgInfo(const char* file) {
    CustomCmd cmd;
    // The command is built before the file is looked for, so a name too long for it gives -1 even
    // when the file is absent.
    if (!CUSTOM_BuildCommand(cmd, "loadtools %s CfgInfo", FUNC_Quote(file).c_str())) {
        return -1;
    }
    if (!Exists(file)) {
        return 0;
    }
    UPDATE_LOG("%s", cmd.c_str());
    return FUNC_System(cmd.c_str());
}

int UPDATE_LoadLogoFile(const char* name, const CUSTOM_PATHS_S& paths) {
    CustomPath source;
    if (!CUSTOM_JoinPath(source, paths.OemDir, name)) {
        return -1;
    }
    if (!Exists(source.c_str())) {
        return 0;
    }
    CustomPath target;
    if (!CUSTOM_JoinPath(target, paths.TmpDir, name)) {
        return -1;
    }
    CustomCmd move;
    CustomCmd store;
    // Both commands are built before anything is touched, so one that does not fit leaves the logo
    // where it was. The "/" after the target folder makes mv fail if that folder is missing,
    // rather than rename the logo to its name.
    if (!CUSTOM_BuildCommand(move, "mv %s %s/", FUNC_Quote(source).c_str(),
                             FUNC_Quote(paths.TmpDir).c_str()) ||
        !CUSTOM_BuildCommand(store, "flash_tool w %s", FUNC_Quote(target).c_str())) {
        return -1;
    }
    // The move renames over a link at the name (never through it); a folder
    // someone put there is cleared first.
    FUNC_RemoveEntry(target.c_str());
    FUNC_System(move.c_str());
    UPDATE_LOG("%s", store.c_str());
    return FUNC_System(store.c_str());
}

int UPDATE_LoadResFile(const char* name, const CUSTOM_PATHS_S& paths) {
    CustomPath source;
    if (!CUSTOM_JoinPath(source, paths.OemDir, name)) {
        return -1;
    }
    if (!Exists(source.c_str())) {
        return 0;
    }
    CustomPath packed;
    if (!CUSTOM_JoinPath(packed, paths.TmpDir, kResArchiveName)) {
        return -1;
    }
    // The packing's own status decides: a pack cut short (a full /tmp) is
    // removed and not stored.
    CustomCmd pack;
    CustomCmd store;
    // Changing folder first lets tar record the bare name instead of a full path, and "&&" keeps
    // it from packing anything when cd fails. Unlike the logo, the source stays in OemDir.
    if (!CUSTOM_BuildCommand(pack, "cd %s && tar zcvf %s %s", FUNC_Quote(paths.OemDir).c_str(),
                             FUNC_Quote(packed).c_str(), FUNC_Quote(name).c_str()) ||
        !CUSTOM_BuildCommand(store, "flash_tool w %s", FUNC_Quote(packed).c_str())) {
        return -1;
    }
    // tar writes into a file it opens by name: the file is made anew first,
    // root's in the sticky "/tmp", so the name cannot lead elsewhere.
    UniqueFd made = FUNC_CreateNew(packed.c_str(), 0644);
    if (!made.ok()) {
        UPDATE_LOG("pack %s into %s failed: %s.", name, packed.c_str(), std::strerror(errno));
        return -1;
    }
    // Only the fresh file at that name was wanted; the descriptor is closed before tar opens it by
    // name.
    made.reset();
    int rc = FUNC_System(pack.c_str());
    if (rc != 0) {
        unlink(packed.c_str());
        UPDATE_LOG("pack %s into %s failed: %d.", name, packed.c_str(), rc);
        return rc;
    }
    UPDATE_LOG("%s", store.c_str());
    return FUNC_System(store.c_str());
}
