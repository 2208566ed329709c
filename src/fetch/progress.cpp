#include "fetch/progress.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "fetch/download.h"
#include "fetch/status.h"
#include "run/exec.h"
#include "run/fd.h"
#include "run/fsafe.h"
#include "run/lock.h"
#include "run/log.h"
#include "run/paths.h"
#include "run/services.h"
#include "run/text.h"

static constexpr char kLogModule[] = "update";

UPDATE_PROGRESS_S UpdateProgress = {};
pthread_mutex_t ProgressLock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Signalled under ProgressLock whenever the record changes.
MonotonicCond g_progressChanged;
// Under ProgressLock: the failure in the record is the -1 of a published 101
// (the download's status merged into the progress), not yet the code of the
// step that failed; and whether the publisher (the update thread) has ended.
bool g_failureWithoutCode = false;
bool g_publisherEnded = false;

// UPDATE_SetProgress; withoutCode marks a failure published as the rate 101.
void SetProgress(int32_t error, int32_t percent, int32_t done, bool withoutCode) {
    Locked hold(ProgressLock);
    if (error != 0) {
        UpdateProgress.ErrorCode = error;
        g_failureWithoutCode = withoutCode;
    } else {
        UpdateProgress.Percent = percent;
        UpdateProgress.Done = done;
    }
    g_progressChanged.broadcast();
}

} // namespace

void UPDATE_ResetProgress() {
    Locked hold(ProgressLock);
    UpdateProgress = {};
    g_failureWithoutCode = false;
    g_publisherEnded = false;
}

void UPDATE_EndPublishing() {
    Locked hold(ProgressLock);
    g_publisherEnded = true;
    g_progressChanged.broadcast();
}

void UPDATE_SetProgress(int32_t error, int32_t percent, int32_t done) {
    SetProgress(error, percent, done, false);
}

namespace {

void WriteRateFile(uint32_t value) {
    Text<16> text;
    text.format("%u", value);
    // Rewritten in place only when the file is the command's own; a link or
    // another user's file at the name is replaced by a file made anew.
    UniqueFd fd = FUNC_OpenForRewrite(kRateFilePath, 0644);
    if (!fd.ok()) {
        UPDATE_LOG("failed to open %s fd %d ", kRateFilePath, fd.get());
        return;
    }
    if (ftruncate(fd.get(), 0) != 0) {
        return;
    }
    FUNC_WriteFull(fd.get(), text.c_str(), text.size());
}

} // namespace

void UPDATE_ReportFail(int32_t code) {
    WriteRateFile(kRateFailed);
    // The status file says why before the watch learns of the failure.
    STATUS_Failed(code);
    UPDATE_SetProgress(code != 0 ? UPDATE_ExitCode(code) : -1, 0, 0);
}

void UPDATE_ReadDownloadStat(uint32_t& rate, uint32_t& stat) {
    // Only the command's own status file is read: a link, a FIFO or another
    // user's file at the name counts as a file that cannot be opened.
    UniqueFd fd;
    FILE_TRUST_E trust = FUNC_OpenTrusted(kDownloadStatPath, O_RDONLY, fd);
    if (trust == TRUST_ABSENT) {
        stat = kDownloadFailed;
        rate = 0;
        return;
    }
    if (trust != TRUST_OK) {
        UPDATE_REPORT_NOEOL("failed to open");
        return;
    }
    // The whole file, as a stream reader would see it; a read error ends it.
    std::string text;
    char chunk[256];
    ssize_t n;
    while ((n = FUNC_ReadFull(fd.get(), chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    UPDATE_ParseDownloadStat(text, rate, stat);
}

void UPDATE_ParseDownloadStat(std::string_view text, uint32_t& rate, uint32_t& stat) {
    std::string record(text.substr(0, text.find('\0')));
    unsigned s = 0;
    unsigned r = 0;
    int fields = std::sscanf(record.c_str(), "Stat:%u,DownladRate:%u", &s, &r);
    // A file without a status (empty, or not of this form) tells nothing
    // about a download: it does not count as one in progress.
    stat = fields >= 1 ? s : kDownloadUnreadable;
    rate = fields >= 2 ? r : 0;
}

void UPDATE_MergeDownloadRate(uint32_t& value) {
    uint32_t stat = kDownloadUnreadable;
    uint32_t rate = 0;
    UPDATE_ReadDownloadStat(rate, stat);
    if (stat == kDownloadBusy || stat == kDownloadPrepared) {
        // A rate out of its range must not push the progress past 100.
        value = (value + (rate > 100 ? 100 : rate)) / 2;
        return;
    }
    UPDATE_REPORT("Download failed err is[%u]", stat);
    // Removed without following a link or descending into a planted folder.
    FUNC_RemoveEntry(kPackagePath);
    FUNC_RemoveEntry(kDownloadStatPath);
    value = kRateFailed;
}

void UPDATE_SetRate(uint32_t value) {
    bool cloud;
    {
        Locked hold(ProgressLock);
        cloud = !DownloadStat.Url.empty();
    }
    if (value <= 100 && cloud) {
        UPDATE_MergeDownloadRate(value);
    }
    WriteRateFile(value);
    STATUS_Progress(value);
    if (value == kRateFailed) {
        SetProgress(-1, 0, 0, true);
    } else {
        UPDATE_SetProgress(0, static_cast<int32_t>(value), 0);
    }
}

int UPDATE_Watch(unsigned periodMillis, unsigned stallLimit, unsigned codeWaitMillis) {
    UPDATE_REPORT("Begin to start watch!");
    const int64_t period = periodMillis > 0 ? static_cast<int64_t>(periodMillis) * 1000000 : 1;
    int32_t highest = 0;
    int64_t lastRise = MonotonicNanos();
    Locked hold(ProgressLock);
    for (;;) {
        if (UpdateProgress.ErrorCode != 0) {
            // A failed download is published as 101 (-1) a moment before the
            // update thread publishes its own code: the run ends with that
            // code, so it is waited for while the thread still runs.
            const int64_t until = MonotonicNanos() + static_cast<int64_t>(codeWaitMillis) * 1000000;
            while (g_failureWithoutCode && !g_publisherEnded &&
                   g_progressChanged.waitUntil(ProgressLock, until)) {
            }
            int result = UpdateProgress.ErrorCode;
            hold.unlock();
            UPDATE_REPORT("err:%d!\n", result);
            return result;
        }
        if (UpdateProgress.Done == 1 || UpdateProgress.Percent >= 100) {
            return 0;
        }
        int64_t now = MonotonicNanos();
        if (UpdateProgress.Percent > highest) {
            highest = UpdateProgress.Percent;
            lastRise = now;
        }
        // Whole periods without a rise; more than the limit is a stall.
        int64_t stalled = (now - lastRise) / period;
        if (stalled > static_cast<int64_t>(stallLimit)) {
            return kFailStalled;
        }
        if (!g_progressChanged.waitUntil(ProgressLock, lastRise + (stalled + 1) * period)) {
            // A quiet period: the status file follows a fetch's bytes.
            hold.unlock();
            STATUS_Tick();
            hold.lock();
        }
    }
}
