#include "fetch/download.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>

#include "fetch/bounds.h"
#include "fetch/landing.h"
#include "fetch/progress.h"
#include "fetch/status.h"
#include "run/exec.h"
#include "run/fd.h"
#include "run/fsafe.h"
#include "run/lock.h"
#include "run/log.h"
#include "run/paths.h"

static constexpr char kLogModule[] = "update";

DOWNLOAD_STAT_S DownloadStat = {};

namespace {

constexpr long kLowSpeedLimit = 1; // bytes per second
constexpr long kLowSpeedTime = 30; // seconds
constexpr long kMaxRedirects = 3;
constexpr char kProtocols[] = "http,https";
constexpr char kSecureOnly[] = "https";
// The status file: root's, readable (and lockable) by everyone, written by
// nobody else.
constexpr mode_t kStatFileMode = 0644;
// libcurl's receive buffer, and the download's chunk: the download pauses
// 1 ms after every chunk it has written. libcurl hands what it reads to the
// write callback in pieces of at most 16 KiB, whatever its buffer; a pause
// after every piece would set the rate (16 KiB a millisecond: about 14 MB/s),
// not the line. The socket fills during a pause, and the next read takes what
// arrived, up to this size.
constexpr long kReceiveBuffer = 2L << 20;
const timespec kChunkPause = {0, 1000 * 1000};

// Transfer results after which the download goes on from the bytes it has,
// as long as the attempt received some: a stall (the low-speed rule) and a
// connection that was dropped or reset on the way.
bool Resumable(CURLcode res) {
    switch (res) {
    case CURLE_OPERATION_TIMEDOUT: // stalled: the low-speed rule
    case CURLE_PARTIAL_FILE:       // closed before the announced end
    case CURLE_GOT_NOTHING:        // closed before an answer
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: // reset
    case CURLE_HTTP2_STREAM:
        return true;
    default:
        return false;
    }
}

struct CurlCleanup {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using UniqueCurl = std::unique_ptr<CURL, CurlCleanup>;

// The state of one download, handed to libcurl's callbacks.
struct DOWNLOAD_CTX_S {
    DOWNLOAD_STAT_S* Stat;
    CURL* Handle;
    FILE* File;
    curl_off_t Offset;  // where this attempt's body goes in the file
    curl_off_t Written; // body bytes of this attempt written to the file
    bool Checked;       // the first body bytes of this attempt were looked at
    bool StartOver;     // the answer did not continue the file: ask for all of it
    bool RangeKnown;    // the last response carried a Content-Range
    curl_off_t RangeStart;
    const DOWNLOAD_BOUNDS_S* Bounds;
    int Refusal;           // a bound's failure code, once the download was refused
    curl_off_t SincePause; // body bytes written since the last pause
};

void SetStat(int32_t stat) {
    Locked hold(ProgressLock);
    DownloadStat.Stat = stat;
}

// Empties the file, so that the body that follows (or the next request) fills
// it from its first byte.
bool Restart(DOWNLOAD_CTX_S& ctx) {
    if (std::fflush(ctx.File) != 0 || ftruncate(fileno(ctx.File), 0) != 0 ||
        fseeko(ctx.File, 0, SEEK_SET) != 0) {
        UPDATE_REPORT("Fail to empty %s for a new download", kPackagePath);
        return false;
    }
    ctx.Offset = 0;
    return true;
}

// A resumed request must be answered with the rest of the file, from the bytes
// already received. Any other answer (the whole file from a server that ignored
// the range, a piece from another offset, an error page) would put a wrong
// piece into the file: the file is emptied and the next request asks for all.
void StartOver(DOWNLOAD_CTX_S& ctx, long code) {
    UPDATE_REPORT("The server did not resume at byte %lld (code %ld, from %lld), download "
                  "starts over.",
                  static_cast<long long>(ctx.Offset), code,
                  ctx.RangeKnown ? static_cast<long long>(ctx.RangeStart) : -1LL);
    if (Restart(ctx)) {
        ctx.StartOver = true;
    }
}

bool AcceptBody(DOWNLOAD_CTX_S& ctx) {
    if (ctx.Offset == 0) {
        return true;
    }
    long code = 0;
    curl_easy_getinfo(ctx.Handle, CURLINFO_RESPONSE_CODE, &code);
    if (code == 206 && ctx.RangeKnown && ctx.RangeStart == ctx.Offset) {
        return true;
    }
    StartOver(ctx, code);
    return false;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != prefix[i]) {
            return false;
        }
    }
    return true;
}

// Keeps the start of the Content-Range of the response being received; each
// response (a redirect, the final answer) begins with its status line.
size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
    auto& ctx = *static_cast<DOWNLOAD_CTX_S*>(user);
    const size_t length = size * count;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        ctx.RangeKnown = false;
        return length;
    }
    constexpr std::string_view kName = "content-range:";
    if (!StartsWithNoCase(line, kName)) {
        return length;
    }
    line.remove_prefix(kName.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        line.remove_prefix(1);
    }
    constexpr std::string_view kUnit = "bytes ";
    if (!StartsWithNoCase(line, kUnit)) {
        return length;
    }
    line.remove_prefix(kUnit.size());
    long long start = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), start);
    if (ec == std::errc() && end < line.data() + line.size() && *end == '-') {
        ctx.RangeKnown = true;
        ctx.RangeStart = start;
    }
    return length;
}

struct CurlUrlCleanup {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextCleanup {
    void operator()(char* p) const { curl_free(p); }
};

// How long a status record waits for the readers' locks on the file; they
// hold them for one read.
constexpr int64_t kStatLockWait = 100 * 1000000; // nanoseconds

// Takes the exclusive lock on fd, waiting at most wait nanoseconds. false with
// errno (EWOULDBLOCK: still held by another).
bool LockWithin(int fd, int64_t wait) {
    const int64_t end = MonotonicNanos() + wait;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK || MonotonicNanos() >= end) {
            return false;
        }
        const timespec pause = {0, 2 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// The size of the whole file: the bytes in it before this answer and the rest
// the answer announces. A server may announce any length up to 2^63 - 1: the
// sum stops at the largest size instead of wrapping round to a negative one.
curl_off_t WholeSize(curl_off_t before, curl_off_t announced) {
    return announced > std::numeric_limits<curl_off_t>::max() - before
               ? std::numeric_limits<curl_off_t>::max()
               : before + announced;
}

int FormatRecord(Text<kDownloadStatRecordSize>& record, int32_t stat, uint32_t rate) {
    return record.format("Stat:%u,DownladRate:%u", static_cast<unsigned>(stat), rate);
}

} // namespace

const char* UPDATE_RedirectProtocols(const char* url) {
    // The scheme as the transfer will read it (libcurl's own parser, a
    // missing scheme guessed as it guesses). An address it cannot read gets
    // the stricter answer; its transfer fails anyway.
    std::unique_ptr<CURLU, CurlUrlCleanup> parsed(curl_url());
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, url, CURLU_GUESS_SCHEME) != CURLUE_OK) {
        return kSecureOnly;
    }
    char* raw = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) {
        return kSecureOnly;
    }
    std::unique_ptr<char, CurlTextCleanup> scheme(raw);
    return std::string_view(scheme.get()) == "http" ? kProtocols : kSecureOnly;
}

long UPDATE_TlsMinimum() {
    // libcurl 7.88 gives wolfSSL a TLS-1.2-only method for CURL_SSLVERSION_TLSv1_2,
    // which would leave TLS 1.3 out. Its default asks wolfSSL for the oldest
    // version compiled in, and the static build's wolfSSL has none below 1.2.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info != nullptr && info->ssl_version != nullptr &&
        std::string_view(info->ssl_version).starts_with("wolfSSL/")) {
        return CURL_SSLVERSION_DEFAULT;
    }
    return CURL_SSLVERSION_TLSv1_2;
}

void UPDATE_SetTransportPolicy(CURL* h, const char* url) {
    // The address comes from the command line and a redirect from the network:
    // neither may lead anywhere but to an HTTP(S) server, and a redirect
    // never from HTTPS back to plain HTTP.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, UPDATE_RedirectProtocols(url));
    curl_easy_setopt(h, CURLOPT_SSLVERSION, UPDATE_TlsMinimum());
}

STAT_WRITE_E UPDATE_WriteStatRecord(const char* path, const char* record, size_t length) {
    // The file is rewritten in place (a reader that locks it keeps seeing the
    // same file) only when it is the command's own; anything else at the
    // name (a link, another user's file) is replaced by a file made anew.
    UniqueFd fd = FUNC_OpenForRewrite(path, kStatFileMode, O_WRONLY | O_SYNC);
    if (!fd.ok()) {
        return STAT_OPEN_FAILED;
    }
    if (!LockWithin(fd.get(), kStatLockWait)) {
        if (errno != EWOULDBLOCK) {
            return STAT_LOCK_FAILED;
        }
        // Everyone who can read the file can lock it: a reader that keeps its
        // lock (a stuck tool, another user on purpose) must not hold the
        // download up. The record is written whole under a fresh name and
        // renamed over the file; that reader keeps the file it locked.
        return FUNC_WriteFresh(path, record, length, kStatFileMode) == 0 ? STAT_WRITTEN
                                                                         : STAT_WRITE_FAILED;
    }
    // Truncated only under the lock: an open with O_TRUNC would empty the
    // file while a reader holds it.
    STAT_WRITE_E result = STAT_WRITTEN;
    if (ftruncate(fd.get(), 0) != 0 || lseek(fd.get(), 0, SEEK_SET) != 0 ||
        FUNC_WriteFull(fd.get(), record, length) != 0) {
        result = STAT_WRITE_FAILED;
    }
    flock(fd.get(), LOCK_UN);
    return result;
}

int UPDATE_InitDownloadStat(DOWNLOAD_STAT_S& stat) {
    {
        Locked hold(ProgressLock);
        stat.Total = 0;
        stat.Now = 0;
        stat.Stat = DOWNLOAD_STAT_PREPARED;
        stat.Rate = 0;
        stat.Url.clear();
        stat.LocalPath.clear();
    }
    Text<kDownloadStatRecordSize> record;
    int length = FormatRecord(record, DOWNLOAD_STAT_PREPARED, 0);
    if (length < 0 || length >= kDownloadStatRecordSize) {
        UPDATE_REPORT_NOEOL("Invalid param, maxLen=%d, strLen=%d.", kDownloadStatRecordSize,
                            length);
        return -1;
    }
    switch (UPDATE_WriteStatRecord(kDownloadStatPath, record.c_str(), record.size())) {
    case STAT_WRITTEN:
        return 0;
    case STAT_OPEN_FAILED:
        UPDATE_REPORT_NOEOL("failed to open");
        return -1;
    default:
        UPDATE_REPORT_NOEOL("failed to write");
        return -1;
    }
}

int UPDATE_WriteDownloadStat() {
    int32_t stat;
    uint32_t rate;
    {
        Locked hold(ProgressLock);
        stat = DownloadStat.Stat;
        rate = DownloadStat.Rate;
    }
    Text<kDownloadStatRecordSize> record;
    FormatRecord(record, stat, rate);
    switch (UPDATE_WriteStatRecord(kDownloadStatPath, record.c_str(), record.size())) {
    case STAT_OPEN_FAILED:
        UPDATE_REPORT_NOEOL("failed to open");
        return -1;
    case STAT_WRITE_FAILED:
        UPDATE_REPORT_NOEOL("failed to write");
        return -1;
    default: // written, or skipped when the lock could not be had
        break;
    }
    UPDATE_SetRate(0);
    return 0;
}

size_t UPDATE_CurlWriteCallback(char* data, size_t size, size_t count, void* stream) {
    auto& ctx = *static_cast<DOWNLOAD_CTX_S*>(stream);
    if (!ctx.Checked) {
        ctx.Checked = true;
        if (!AcceptBody(ctx)) {
            return 0;
        }
        // Refused before the first byte is written when the size is known.
        curl_off_t announced = -1;
        curl_easy_getinfo(ctx.Handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (announced >= 0) {
            ctx.Refusal = UPDATE_CheckAnnounced(*ctx.Bounds, WholeSize(ctx.Offset, announced));
            if (ctx.Refusal != 0) {
                return 0;
            }
        }
    }
    // A body without a length (or one longer than announced) is stopped
    // before the piece that would take the file past the bound.
    ctx.Refusal = UPDATE_CheckReceived(*ctx.Bounds, ctx.Offset + ctx.Written +
                                                        static_cast<curl_off_t>(size * count));
    if (ctx.Refusal != 0) {
        return 0;
    }
    size_t written = std::fwrite(data, size, count, ctx.File);
    std::fflush(ctx.File);
    ctx.Written += static_cast<curl_off_t>(written * size);
    // One pause per chunk: after every receive buffer's worth of the body.
    ctx.SincePause += static_cast<curl_off_t>(written * size);
    if (ctx.SincePause >= kReceiveBuffer) {
        ctx.SincePause = 0;
        nanosleep(&kChunkPause, nullptr);
    }
    return written;
}

int UPDATE_CurlProgressCallback(void* user, curl_off_t dlTotal, curl_off_t dlNow,
                                curl_off_t /*ulTotal*/, curl_off_t /*ulNow*/) {
    auto& ctx = *static_cast<DOWNLOAD_CTX_S*>(user);
    if (ctx.Refusal != 0) {
        return 1;
    }
    // The deadline covers the whole download, however slowly it trickles;
    // a run that was given up ends its download at once.
    if (UPDATE_DeadlinePassed(*ctx.Bounds)) {
        ctx.Refusal = UPDATE_ReportDeadline(*ctx.Bounds);
        return 1;
    }
    if (UPDATE_IsCancelled()) {
        return 1;
    }
    auto& stat = *ctx.Stat;
    {
        Locked hold(ProgressLock);
        stat.Stat = DOWNLOAD_STAT_OK;
        stat.Total = static_cast<double>(dlTotal);
        stat.Now = static_cast<double>(dlNow);
        // The rate is of the whole file: a resumed request delivers its rest,
        // after the bytes the file already holds. Until the rest's size is
        // known the rate stays where it was.
        const double before = static_cast<double>(ctx.Offset);
        if (stat.Total > 0) {
            stat.Rate = static_cast<uint32_t>((before + stat.Now) * 100 / (before + stat.Total));
        } else if (ctx.Offset == 0) {
            stat.Rate = 0;
        }
    }
    UPDATE_WriteDownloadStat();
    return 0;
}

int UPDATE_CurlDownload(DOWNLOAD_STAT_S& stat, unsigned deadlineSeconds) {
    UniqueFile file(std::fopen(stat.LocalPath.c_str(), "w+b"));
    if (!file) {
        UPDATE_REPORT("Fail to open file");
        return -1;
    }
    // Every chunk goes straight to the file.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    Text<256> url(stat.Url.c_str());
    UniqueCurl curl(curl_easy_init());
    if (!curl) {
        UPDATE_REPORT_NOEOL("NULL pointer");
        return -1;
    }
    CURL* h = curl.get();
    const DOWNLOAD_BOUNDS_S bounds = UPDATE_DownloadBounds(stat.LocalPath.c_str(), deadlineSeconds);
    DOWNLOAD_CTX_S ctx = {};
    ctx.Stat = &stat;
    ctx.Handle = h;
    ctx.File = file.get();
    ctx.Bounds = &bounds;

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, UPDATE_CurlWriteCallback);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimit);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedTime);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ctx);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, UPDATE_CurlProgressCallback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    UPDATE_SetTransportPolicy(h, url.c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, HeaderCallback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ctx);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);

    curl_off_t received = 0; // bytes in the file
    CURLcode res = CURLE_OK;
    for (;;) {
        if (UPDATE_DeadlinePassed(bounds)) {
            ctx.Refusal = UPDATE_ReportDeadline(bounds);
            break;
        }
        ctx.Offset = received;
        ctx.Written = 0;
        ctx.Checked = false;
        ctx.StartOver = false;
        ctx.RangeKnown = false;
        // No attempt outlives the deadline, even one that libcurl would not
        // ask about its progress (the deadline is taken up below).
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, UPDATE_DeadlineLeftMillis(bounds));
        res = curl_easy_perform(h);
        if (ctx.Refusal == 0 && res != CURLE_OK && UPDATE_DeadlinePassed(bounds)) {
            ctx.Refusal = UPDATE_ReportDeadline(bounds);
        }
        if (ctx.Refusal != 0) {
            break;
        }
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        if (res != CURLE_OK || code != 200) {
            UPDATE_REPORT("Http breakpoint transmission fails. err is %d/%d", static_cast<int>(res),
                          static_cast<int>(code));
        }
        curl_off_t announced = -1;
        curl_off_t got = 0;
        curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &got);
        // libcurl refuses a resumed answer that does not continue the file
        // before its body (a 200, a 206 from elsewhere); an answer that ended
        // without a body was never looked at.
        if (ctx.Offset > 0 && !ctx.StartOver &&
            (res == CURLE_RANGE_ERROR || (res == CURLE_OK && !ctx.Checked))) {
            ctx.Checked = true;
            StartOver(ctx, code);
        }
        if (ctx.StartOver) {
            received = 0;
            curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, received);
            continue;
        }
        received = ctx.Offset + ctx.Written;
        curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, received);
        if (!(Resumable(res) && got > 0 && got != (announced < 0 ? 0 : announced))) {
            break;
        }
    }

    if (ctx.Refusal != 0 || res != CURLE_OK) {
        // Nothing of a failed or refused package stays: the status shows the
        // failure, then the file and the status go.
        curl.reset();
        SetStat(DOWNLOAD_STAT_FAILED);
        file.reset();
        UPDATE_WriteDownloadStat();
        FUNC_RemoveEntry(stat.LocalPath.c_str());
        FUNC_RemoveEntry(kPackagePath); // neither followed nor descended into
        FUNC_RemoveEntry(kDownloadStatPath);
    }
    if (ctx.Refusal != 0) {
        return ctx.Refusal;
    }
    if (res != CURLE_OK) {
        UPDATE_REPORT_NOEOL("Fail to call curl_easy_perform, err:%d", static_cast<int>(res));
        return 4;
    }
    // The size of the whole file: the last request delivered its part from
    // where the file stood.
    curl_off_t announced = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    const curl_off_t fileSize = announced < 0 ? -1 : WholeSize(ctx.Offset, announced);
    int32_t result = DOWNLOAD_STAT_OK;
    if (fileSize >= kDownloadMinSize) {
        SetStat(DOWNLOAD_STAT_OK);
    } else {
        result = DOWNLOAD_STAT_TOO_SMALL;
        SetStat(DOWNLOAD_STAT_TOO_SMALL);
        UPDATE_WriteDownloadStat();
        UPDATE_REPORT_NOEOL("File too small, maybe no file on website.");
    }
    curl.reset();
    file.reset();
    return result;
}

int UPDATE_HttpDownload(const char* url, unsigned deadlineSeconds) {
    // A package already in place is taken as the download only when it may be
    // trusted (root's, written by nobody else); anything else at the name is
    // removed and the package is downloaded again.
    FILE_TRUST_E trust = FUNC_CheckTrusted(kPackagePath);
    if (trust == TRUST_OK) {
        return 0;
    }
    if (trust != TRUST_ABSENT) {
        UPDATE_REPORT("%s %s: not used, the package is downloaded again", kPackagePath,
                      FUNC_TrustText(trust));
        if (FUNC_RemoveEntry(kPackagePath) != 0) {
            UPDATE_REPORT("failed to remove %s: %s", kPackagePath, std::strerror(errno));
            return -1;
        }
    }
    int r = UPDATE_InitDownloadStat(DownloadStat);
    if (r != 0) {
        UPDATE_REPORT_NOEOL("failed to init download stat");
        return r;
    }
    // The download is written in a private folder of this run and renamed to
    // "/tmp/Program.bin" once it is complete.
    LANDING_S landing;
    if (UPDATE_OpenLanding(landing, kPackageName) != 0) {
        return -1;
    }
    STATUS_Fetching(landing.File.c_str());
    {
        Locked hold(ProgressLock);
        DownloadStat.Url.set(url);
        DownloadStat.LocalPath.set(landing.File.c_str());
    }
    r = UPDATE_CurlDownload(DownloadStat, deadlineSeconds);
    if (r == 0 && UPDATE_Land(landing, kPackagePath) != 0) {
        return -1;
    }
    return r;
}
