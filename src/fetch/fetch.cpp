#include "fetch/fetch.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "fetch/download.h"
#include "run/exec.h"
#include "run/fd.h"
#include "run/log.h"

static constexpr char kLogModule[] = "update";

namespace {

constexpr int kTftpBlockSize = 8192;
constexpr int kFetchTries = 3;

} // namespace

void UPDATE_GetPackagePaths(const UpdateRequest& req, PackagePath& name, PackagePath& workPath) {
    const bool remote = req.TransType == TRANS_TFTP || req.TransType == TRANS_FTP;
    if (req.PathFlag == 1) {
        name.format("%s/%s", req.Path.c_str(), kPackageName);
        workPath.set(remote ? kPackagePath : name.c_str());
    } else if (req.TransType == TRANS_MYCLOUD) {
        name.set(kPackagePath);
        workPath.set(kPackagePath);
    } else {
        name.set(kPackageName);
        workPath.set(kPackagePath);
    }
}

int UPDATE_BuildGetCmd(uint16_t transType, const char* remote, const char* user,
                       const char* password, const char* packageName, const char* url,
                       FetchCmd& cmd, bool mask) {
    switch (transType) {
    case TRANS_TFTP:
        cmd.format("mkdir -p %s;tftp -g -r %s -l %s %s -b %d 2>>%s", kTmpDir,
                   FUNC_Quote(packageName).c_str(), kPackagePath, FUNC_Quote(remote).c_str(),
                   kTftpBlockSize, kLogPath);
        return 0;
    case TRANS_FTP:
        cmd.format("mkdir -p %s;ftpget -u %s -p %s %s %s %s 2>>%s", kTmpDir,
                   FUNC_Quote(user).c_str(), mask ? kPasswordMask : FUNC_Quote(password).c_str(),
                   FUNC_Quote(remote).c_str(), kPackagePath, FUNC_Quote(packageName).c_str(),
                   kLogPath);
        return 0;
    case TRANS_MYCLOUD: {
        int r = UPDATE_HttpDownload(url);
        if (r != 0) {
            UPDATE_REPORT("download version failed.");
        }
        return r;
    }
    default:
        return 0;
    }
}

int UPDATE_GetRemoteFile(uint16_t transType, const char* remote, const char* user,
                         const char* password, const char* packageName, const char* url) {
    FetchCmd cmd;
    int r = UPDATE_BuildGetCmd(transType, remote, user, password, packageName, url, cmd);
    if (r != 0) {
        UPDATE_REPORT("Get remote bin file failed.");
        return r;
    }
    if (transType != TRANS_TFTP && transType != TRANS_FTP) {
        return 0;
    }
    FetchCmd shown;
    UPDATE_BuildGetCmd(transType, remote, user, password, packageName, url, shown, true);
    UPDATE_REPORT("loading Program.bin....");
    UPDATE_LOG("loading cmd: %s", shown.c_str());
    for (int attempt = 0; attempt < kFetchTries; ++attempt) {
        if (FUNC_System(cmd.c_str()) == 0) {
            UPDATE_REPORT("done!");
            return 0;
        }
        sleep(1);
    }
    UPDATE_REPORT("load bin file failed! please try again!");
    return -1;
}

int UPDATE_GetPackageHead(uint16_t transType, const char* remote, const char* user,
                          const char* password, const char* packageName, const char* url,
                          VersionHead& head, BoardList& boards) {
    int r = UPDATE_GetRemoteFile(transType, remote, user, password, packageName, url);
    if (r != 0) {
        UPDATE_REPORT("Get remote bin file failed.");
        return r;
    }
    const char* file =
        (transType == TRANS_TFTP || transType == TRANS_FTP) ? kPackagePath : packageName;
    UPDATE_LOG("open file:%s", file);
    UniqueFd fd(open(file, O_RDONLY));
    if (!fd.ok()) {
        UPDATE_REPORT("Get version failed (error %s)", std::strerror(errno));
        return -1;
    }
    // Full reads: an interrupted or partial read must not shift the board
    // list against the head. A package shorter than both is accepted as it is.
    if (FUNC_ReadFullText(fd.get(), head, kPackageHeadSize) < 0 ||
        FUNC_ReadFullText(fd.get(), boards, kPackageBoardListSize) < 0) {
        UPDATE_REPORT("Read version file failed!");
        return -1;
    }
    UPDATE_LOG("read head:%s, compatlist: %s", head.c_str(), boards.c_str());
    return 0;
}
