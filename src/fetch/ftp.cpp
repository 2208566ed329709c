/*
 * Downloads one file over FTP through libcurl and breaks the transfer off once a size bound or the
 * deadline is passed. UPDATE_FtpGet keeps an FTP_CTX_S on its stack and hands it to both
 * callbacks, which run inside curl_easy_perform and note there why they stopped. Afterwards that
 * record is read before libcurl's own result, which would only say that a callback gave up. Errors
 * go to the open log, or are appended to the log file while it is closed.
 */
#include "fetch/ftp.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <unistd.h>

#include <curl/curl.h>

#include "run/exec.h"
#include "run/fd.h"
#include "run/log.h"
#include "run/paths.h"
#include "run/text.h"

static constexpr char kLogModule[] = "update";

namespace {

struct CurlCleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using UniqueCurl = std::unique_ptr<CURL, CurlCleanup>;

struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// The state of one FTP transfer, handed to libcurl's callbacks.
struct FTP_CTX_S {
    CURL* Handle;
    const char* LocalPath;
    const DOWNLOAD_BOUNDS_S* Bounds;
    UniqueFd File;   // opened at the first byte
    int64_t Written; // bytes in the file
    bool Checked;    // the announced size was looked at
    bool WriteFailed;
    int WriteErrno;
    int Refusal; // a bound's failure code, once the file was refused
};

// The file is truncated by the first call alone; later chunks find it open and are added behind
// the earlier ones.
bool OpenFile(FTP_CTX_S& ctx) {
    if (ctx.File.ok()) {
        return true;
    }
    ctx.File = UniqueFd(open(ctx.LocalPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return ctx.File.ok();
}

// Returning less than length makes libcurl end the transfer, so each 0 below is an abort whose
// cause is already in ctx.
size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
    auto& ctx = *static_cast<FTP_CTX_S*>(user);
    const size_t length = size * count;
    if (!ctx.Checked) {
        ctx.Checked = true;
        curl_off_t announced = -1;
        curl_easy_getinfo(ctx.Handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced >= 0) {
            ctx.Refusal = UPDATE_CheckAnnounced(*ctx.Bounds, announced);
            if (ctx.Refusal != 0) {
                return 0;
            }
        }
    }
    // Checked before the write, on the total with this chunk: with 900 bytes in the file and 200
    // arriving, 1100 is judged, and a refusal leaves the file at 900.
    ctx.Refusal = UPDATE_CheckReceived(*ctx.Bounds, ctx.Written + static_cast<int64_t>(length));
    if (ctx.Refusal != 0) {
        return 0;
    }
    if (!OpenFile(ctx) || FUNC_WriteFull(ctx.File.get(), data, length) != 0) {
        ctx.WriteFailed = true;
        // Kept at once, since libcurl's own clean-up may change errno before the message is made.
        ctx.WriteErrno = errno;
        return 0;
    }
    ctx.Written += static_cast<int64_t>(length);
    return length;
}

// Called by libcurl also while no data comes, so a silent server cannot outlast the deadline;
// nonzero ends the transfer. A cancelled run leaves Refusal at 0 and so ends as a plain -1.
int ProgressCallback(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& ctx = *static_cast<FTP_CTX_S*>(user);
    if (ctx.Refusal != 0) {
        return 1;
    }
    if (UPDATE_DeadlinePassed(*ctx.Bounds)) {
        ctx.Refusal = UPDATE_ReportDeadline(*ctx.Bounds);
        return 1;
    }
    // A run that was given up ends its fetch at once, as it kills a client.
    return UPDATE_IsCancelled() ? 1 : 0;
}

} // namespace

bool UPDATE_LogAppendable() {
    if (access(kLogPath, W_OK) == 0) {
        return true;
    }
    if (errno != ENOENT) {
        return false;
    }
    std::string_view path(kLogPath);
    // A missing log can be made only in a writable folder: "/var/log/update.log" gives "/var/log",
    // and a file right under the root gives an empty text, taken as "/".
    std::string folder(path.substr(0, path.rfind('/')));
    return access(folder.empty() ? "/" : folder.c_str(), W_OK | X_OK) == 0;
}

void UPDATE_LogClientError(const char* text) {
    if (LOG_IsOpen()) {
        UPDATE_LOG("%s", text);
        return;
    }
    if (!UPDATE_LogAppendable()) {
        return;
    }
    UniqueFd fd(open(kLogPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd.ok()) {
        std::string line(text);
        line += '\n';
        FUNC_WriteFull(fd.get(), line.data(), line.size());
    }
}

int UPDATE_FtpGet(const char* remote, const char* user, const char* password,
                  const char* remoteName, const char* localPath, const DOWNLOAD_BOUNDS_S& bounds) {
    if (UPDATE_DeadlinePassed(bounds)) {
        return UPDATE_ReportDeadline(bounds);
    }
    UniqueCurl curl(curl_easy_init());
    if (!curl) {
        UPDATE_LogClientError("ftp: libcurl cannot start");
        return -1;
    }
    CURL* h = curl.get();
    // The name goes to the server as it is given (a path of the login folder
    // or an absolute one): escaped whole into the address, and with no CWD
    // asked for, libcurl hands it back unescaped to RETR.
    CurlText escaped(curl_easy_escape(h, remoteName, 0));
    if (!escaped) {
        UPDATE_LogClientError("ftp: no memory for the address");
        return -1;
    }
    std::string url = std::string("ftp://") + remote + "/" + escaped.get();

    FTP_CTX_S ctx = {};
    ctx.Handle = h;
    ctx.LocalPath = localPath;
    ctx.Bounds = &bounds;
    char errors[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(h, CURLOPT_USERNAME, user);
    curl_easy_setopt(h, CURLOPT_PASSWORD, password);
    curl_easy_setopt(h, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteCallback);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);
    // Without this libcurl never calls ProgressCallback.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, UPDATE_DeadlineLeftMillis(bounds));

    CURLcode res = curl_easy_perform(h);
    // libcurl's own timeout can fire before ProgressCallback sees the deadline; the caller still
    // gets the deadline's code.
    if (ctx.Refusal == 0 && res != CURLE_OK && UPDATE_DeadlinePassed(bounds)) {
        ctx.Refusal = UPDATE_ReportDeadline(bounds);
    }
    if (ctx.Refusal != 0) {
        ctx.File.reset();
        unlink(localPath);
        return ctx.Refusal;
    }
    if (res == CURLE_OK && !OpenFile(ctx)) {
        // An empty file is still created, as a client does.
        ctx.WriteFailed = true;
        ctx.WriteErrno = errno;
    }
    if (res != CURLE_OK || ctx.WriteFailed) {
        Text<CURL_ERROR_SIZE + 96> line;
        if (ctx.WriteFailed) {
            line.format("ftp: cannot write %s: %s", localPath, std::strerror(ctx.WriteErrno));
        } else {
            line.format("ftp: %s (libcurl error %d)",
                        errors[0] != 0 ? errors : curl_easy_strerror(res), static_cast<int>(res));
        }
        UPDATE_LogClientError(line.c_str());
        // Bytes already written stay at localPath here; a new call truncates them when its first
        // byte comes.
        return -1;
    }
    return 0;
}
