#include "custom/custom.h"

#include <cstdarg>
#include <unistd.h>

#include "custom/command.h"
#include "run/exec.h"
#include "run/log.h"

static constexpr char kLogModule[] = "update";

bool CUSTOM_BuildCommand(CustomCmd& cmd, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = cmd.vformat(fmt, ap);
    va_end(ap);
    if (n >= 0 && static_cast<std::size_t>(n) <= CustomCmd::kCapacity) {
        return true;
    }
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

bool Exists(const char* path) {
    return access(path, F_OK) == 0;
}

} // namespace

int UPDATE_LoadCustom(const char* archive, const CUSTOM_PATHS_S& paths) {
    ARCHIVE_VERDICT_S verdict = UPDATE_CheckCustomArchive(archive);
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
    CustomCmd cmd;
    if (!CUSTOM_BuildCommand(cmd, "mkdir -p %s;unzip %s -d %s", FUNC_Quote(paths.OemDir).c_str(),
                             FUNC_Quote(archive).c_str(), FUNC_Quote(paths.TmpDir).c_str())) {
        UPDATE_LOG("tar file %s failed.", archive);
        return -1;
    }
    int rc = FUNC_System(cmd.c_str());
    if (rc != 0) {
        UPDATE_LOG("tar file %s failed.", archive);
        return rc;
    }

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
    if (!CUSTOM_BuildCommand(move, "mv %s %s/", FUNC_Quote(source).c_str(),
                             FUNC_Quote(paths.TmpDir).c_str()) ||
        !CUSTOM_BuildCommand(store, "flash_tool w %s", FUNC_Quote(target).c_str())) {
        return -1;
    }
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
    if (!CUSTOM_BuildCommand(pack, "cd %s && tar zcvf %s %s", FUNC_Quote(paths.OemDir).c_str(),
                             FUNC_Quote(packed).c_str(), FUNC_Quote(name).c_str()) ||
        !CUSTOM_BuildCommand(store, "flash_tool w %s", FUNC_Quote(packed).c_str())) {
        return -1;
    }
    int rc = FUNC_System(pack.c_str());
    if (rc != 0) {
        unlink(packed.c_str());
        UPDATE_LOG("pack %s into %s failed: %d.", name, packed.c_str(), rc);
        return rc;
    }
    UPDATE_LOG("%s", store.c_str());
    return FUNC_System(store.c_str());
}
