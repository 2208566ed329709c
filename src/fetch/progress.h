// Progress of an update: the record that the update thread publishes and the
// main thread watches, the progress file "/tmp/update_rate.log", and the cloud
// download's own rate folded in. Everything that reads or writes the record
// lives here, behind these calls.
#pragma once

#include <cstdint>
#include <pthread.h>
#include <string_view>

constexpr uint32_t kRateFailed = 101;

struct UPDATE_PROGRESS_S {
    int32_t ErrorCode; // 0 while no failure was published, else the failure code
    int32_t Percent;   // the last progress value published
    int32_t Done;      // 1 when a check-only run ended successfully
};

// The record and its lock. ProgressLock also guards the download status
// record (fetch/download.h). Readers outside this module take the lock.
extern UPDATE_PROGRESS_S UpdateProgress;
extern pthread_mutex_t ProgressLock;

// Clears the record (process start).
void UPDATE_ResetProgress();
// The publisher (the update thread) has ended: whatever failure it left in
// the record is its last word.
void UPDATE_EndPublishing();
// Under the lock: a nonzero error is stored in ErrorCode; otherwise Percent
// and Done are stored. Wakes the watch.
void UPDATE_SetProgress(int32_t error, int32_t percent, int32_t done);
// Publishes the failure: the progress file shows 101, and ErrorCode becomes
// the code (-1 when the code is 0) in one step, so a reader never sees the
// failure without its code.
void UPDATE_ReportFail(int32_t code);

// Publishes one progress value (0 to 100, or 101 for failure).
void UPDATE_SetRate(uint32_t value);
// Replaces the value by its mean with the download rate, or by 101 when the
// download has failed.
void UPDATE_MergeDownloadRate(uint32_t& value);
// Reads the download status file; a missing file gives stat 4 and rate 0.
void UPDATE_ReadDownloadStat(uint32_t& rate, uint32_t& stat);
// The status record "Stat:%u,DownladRate:%u" read from the file's text (as
// scanf reads it, stopping at a zero byte); a field that does not parse is 0.
void UPDATE_ParseDownloadStat(std::string_view text, uint32_t& rate, uint32_t& stat);

// Watches the record until failure, completion or a stall: more than
// stallLimit whole periods of periodMillis without the progress rising above
// its best value. Wakes as soon as the record changes. 0, the update's
// ErrorCode, or -5. A failure that only the progress value 101 published
// (-1: a failed download merged into the progress) is held for at most
// codeWaitMillis, until the publisher reports its own code or ends.
int UPDATE_Watch(unsigned periodMillis = 1000, unsigned stallLimit = 600,
                 unsigned codeWaitMillis = 10000);
