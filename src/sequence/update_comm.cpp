#include "sequence/update_comm.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "flash/profile.h"
#include "run/exec.h"
#include "run/log.h"
#include "run/paths.h"
#include "run/text.h"

static constexpr char kLogModule[] = "update_comm";

extern char** environ;

namespace {

// Whether the link of the running executable names one of the two copies in
// "/tmp". A copy that was replaced after this process started from it reads
// as the name followed by " (deleted)": that is still this process's copy.
bool IsTmpCopy(std::string_view self) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (self.size() > kDeleted.size() && self.substr(self.size() - kDeleted.size()) == kDeleted) {
        self.remove_suffix(kDeleted.size());
    }
    return self == kRamCopyPath || self == kPackageToolPath;
}

} // namespace

int UPDATE_RunFromRam(char** argv) {
    char self[64];
    ssize_t n = readlink(kSelfExePath, self, sizeof self);
    if (n < 0 || n >= static_cast<ssize_t>(sizeof self)) {
        UPDATE_REPORT("read update link failed, error: %s\n",
                      std::strerror(n < 0 ? errno : ENAMETOOLONG));
        return -1;
    }
    self[n] = '\0';
    if (IsTmpCopy(std::string_view(self, static_cast<std::size_t>(n)))) {
        return 0;
    }
    // The copy is written under a name of its own and then renamed into
    // place: whoever runs from "/tmp/memupdate" keeps the file it started
    // from, and nobody ever starts from a half-written copy.
    Text<512> cmd;
    cmd.format("cp  -f %s %s", FUNC_Quote(self).c_str(), kRamCopyTmpPath);
    int r = FUNC_System(cmd.c_str());
    if (r != 0) {
        UPDATE_LOG("failed to exec cmd %s, iRet %d\n", cmd.c_str(), r);
        return r;
    }
    if (rename(kRamCopyTmpPath, kRamCopyPath) != 0) {
        UPDATE_REPORT("failed to rename %s to %s, error: %s\n", kRamCopyTmpPath, kRamCopyPath,
                      std::strerror(errno));
        return -1;
    }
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
