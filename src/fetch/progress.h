// Publishing progress: the progress file "/tmp/update_rate.log" and the shared
// progress state, with the cloud download's own rate folded in.
#pragma once

#include <cstdint>

constexpr char kRateFile[] = "/tmp/update_rate.log";
constexpr uint32_t kRateFailed = 101;

// Publishes one progress value (0 to 100, or 101 for failure).
void UPDATE_SetRate(uint32_t value);
// Replaces the value by its mean with the download rate, or by 101 when the
// download has failed.
void UPDATE_MergeDownloadRate(uint32_t& value);
// Reads the download status file; a missing file gives stat 4 and rate 0.
void UPDATE_ReadDownloadStat(uint32_t& rate, uint32_t& stat);
