#include "fetch/fetch.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fetch/bounds.h"
#include "fetch/download.h"
#include "fetch/ftp.h"
#include "fetch/landing.h"
#include "fetch/status.h"
#include "run/exec.h"
#include "run/fd.h"
#include "run/log.h"
#include "run/services.h"

static constexpr char kLogModule[] = "update";

namespace {

constexpr int kTftpBlockSize = 8192;
constexpr int kFetchTries = 3;
// The TFTP client's deadline (a build setting).
constexpr unsigned kFetchClientDeadline = kBuildTftpDeadline;

} // namespace

namespace {

// Refuses a text that formatting would have cut: a cut path names another
// file, a cut command line runs another command.
bool Fits(int wanted, std::size_t capacity, const char* what) {
    if (wanted >= 0 && static_cast<std::size_t>(wanted) <= capacity) {
        return true;
    }
    UPDATE_REPORT("%s is too long: %d characters, at most %zu", what, wanted, capacity);
    return false;
}

} // namespace

int UPDATE_GetPackagePaths(const UpdateRequest& req, PackagePath& name, PackagePath& workPath) {
    const bool remote = req.TransType == TRANS_TFTP || req.TransType == TRANS_FTP;
    if (req.PathFlag == 1) {
        int n = name.format("%s/%s", req.Path.c_str(), kPackageName);
        if (!Fits(n, PackagePath::kCapacity, "The package path")) {
            name.clear();
            workPath.clear();
            return -1;
        }
        workPath.set(remote ? kPackagePath : name.c_str());
    } else if (req.TransType == TRANS_MYCLOUD) {
        name.set(kPackagePath);
        workPath.set(kPackagePath);
    } else {
        name.set(kPackageName);
        workPath.set(kPackagePath);
    }
    return 0;
}

int UPDATE_BuildGetCmd(uint16_t transType, const char* remote, const char* user,
                       const char* password, const char* packageName, const char* url,
                       FetchCmd& cmd, bool mask, const char* localFile) {
    // The client's complaints go to the log file whenever it can be appended
    // to, also where no log is open (the hand-over); otherwise they stay on
    // the console (a redirection into a missing folder would make the shell
    // refuse the whole command).
    Text<64> errors;
    if (LOG_IsOpen() || UPDATE_LogAppendable()) {
        errors.format(" 2>>%s", kLogPath);
    }
    int n = 0;
    switch (transType) {
    case TRANS_TFTP:
        n = cmd.format("mkdir -p %s;tftp -g -r %s -l %s %s -b %d%s", kTmpDir,
                       FUNC_Quote(packageName).c_str(), localFile, FUNC_Quote(remote).c_str(),
                       kTftpBlockSize, errors.c_str());
        break;
    case TRANS_FTP:
        n = cmd.format(
            "mkdir -p %s;ftpget -u %s -p %s %s %s %s%s", kTmpDir, FUNC_Quote(user).c_str(),
            mask ? kPasswordMask : FUNC_Quote(password).c_str(), FUNC_Quote(remote).c_str(),
            localFile, FUNC_Quote(packageName).c_str(), errors.c_str());
        break;
    case TRANS_MYCLOUD: {
        UPDATE_NotePackageFetched();
        int r = UPDATE_HttpDownload(url);
        if (r != 0) {
            UPDATE_REPORT("download version failed.");
        }
        return r;
    }
    default:
        return 0;
    }
    if (!Fits(n, FetchCmd::kCapacity, "The fetch command")) {
        cmd.clear();
        return -1;
    }
    return 0;
}

int UPDATE_CheckFetchFits(const UpdateRequest& req) {
    PackagePath name;
    PackagePath workPath;
    if (UPDATE_GetPackagePaths(req, name, workPath) != 0) {
        return -1;
    }
    if (req.TransType != TRANS_TFTP && req.TransType != TRANS_FTP) {
        return 0;
    }
    // The longest form of the command: the one with the error redirection,
    // writing into a private folder of the run.
    FetchCmd cmd;
    Text<64> errors;
    errors.format(" 2>>%s", kLogPath);
    SafePath local;
    UPDATE_LandingShape(kPackageName, local);
    int n = 0;
    if (req.TransType == TRANS_TFTP) {
        n = cmd.format("mkdir -p %s;tftp -g -r %s -l %s %s -b %d%s", kTmpDir,
                       FUNC_Quote(name).c_str(), local.c_str(), FUNC_Quote(req.Remote).c_str(),
                       kTftpBlockSize, errors.c_str());
    } else {
        n = cmd.format("mkdir -p %s;ftpget -u %s -p %s %s %s %s%s", kTmpDir,
                       FUNC_Quote(req.User).c_str(), FUNC_Quote(req.Password).c_str(),
                       FUNC_Quote(req.Remote).c_str(), local.c_str(), FUNC_Quote(name).c_str(),
                       errors.c_str());
    }
    return Fits(n, FetchCmd::kCapacity, "The fetch command") ? 0 : -1;
}

int UPDATE_FetchOnce(uint16_t transType, const char* remote, const char* user, const char* password,
                     const char* remoteName, const char* localPath, const char* tftpCmd,
                     const DOWNLOAD_BOUNDS_S& bounds) {
    if (transType == TRANS_FTP) {
        return UPDATE_FtpGet(remote, user, password, remoteName, localPath, bounds);
    }
    // The deadline of the whole download holds for every try.
    if (UPDATE_DeadlinePassed(bounds)) {
        unlink(localPath);
        return UPDATE_ReportDeadline(bounds);
    }
    // The TFTP client announces nothing: its file is bounded by the shell's
    // file-size limit, which ends the client at the bound.
    const int64_t bound = UPDATE_SizeBound(bounds);
    // A cancelled run kills the client at once; one that runs past its own
    // deadline is killed and counts as a failed try, and one that runs past
    // the download's deadline (the whole seconds left, rounded up) ends the
    // download.
    const int64_t leftSeconds =
        (static_cast<int64_t>(UPDATE_DeadlineLeftMillis(bounds)) + 999) / 1000;
    const unsigned deadline = leftSeconds < static_cast<int64_t>(kFetchClientDeadline)
                                  ? static_cast<unsigned>(leftSeconds)
                                  : kFetchClientDeadline;
    if (FUNC_SystemBounded(tftpCmd, bound, kRunCancellable, deadline) == 0) {
        return 0;
    }
    struct stat st = {};
    if (stat(localPath, &st) == 0 && st.st_size > 0 && st.st_size >= (bound / 512) * 512) {
        int r = UPDATE_CheckReceived(bounds, bound + 1);
        unlink(localPath);
        return r;
    }
    if (UPDATE_DeadlinePassed(bounds)) {
        unlink(localPath);
        return UPDATE_ReportDeadline(bounds);
    }
    return -1;
}

int UPDATE_GetRemoteFile(uint16_t transType, const char* remote, const char* user,
                         const char* password, const char* packageName, const char* url) {
    // TFTP and FTP clients write into a private folder of this run; only the
    // whole package is renamed to "/tmp/Program.bin".
    const bool client = transType == TRANS_TFTP || transType == TRANS_FTP;
    LANDING_S landing;
    if (client && UPDATE_OpenLanding(landing, kPackageName) != 0) {
        UPDATE_REPORT("Get remote bin file failed.");
        return -1;
    }
    if (client) {
        STATUS_Fetching(landing.File.c_str());
    }
    const char* local = client ? landing.File.c_str() : kPackagePath;
    FetchCmd cmd;
    int r =
        UPDATE_BuildGetCmd(transType, remote, user, password, packageName, url, cmd, false, local);
    if (r != 0) {
        UPDATE_REPORT("Get remote bin file failed.");
        return r;
    }
    if (!client) {
        return 0;
    }
    FetchCmd shown;
    UPDATE_BuildGetCmd(transType, remote, user, password, packageName, url, shown, true, local);
    UPDATE_REPORT("loading Program.bin....");
    UPDATE_LOG("loading cmd: %s", shown.c_str());
    UPDATE_NotePackageFetched();
    // The bounds hold for all tries together.
    const DOWNLOAD_BOUNDS_S bounds = UPDATE_DownloadBounds(local);
    for (int attempt = 0; attempt < kFetchTries && !UPDATE_IsCancelled(); ++attempt) {
        int got = UPDATE_FetchOnce(transType, remote, user, password, packageName, local,
                                   cmd.c_str(), bounds);
        if (got == 0) {
            if (UPDATE_Land(landing, kPackagePath) != 0) {
                break;
            }
            UPDATE_REPORT("done!");
            return 0;
        }
        // A refusal is the server's answer, not a fault that another try mends.
        if (got != -1) {
            return got;
        }
        if (UPDATE_IsCancelled()) {
            break;
        }
        FUNC_Sleep(1);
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
