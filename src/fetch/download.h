// The cloud download: the package over HTTP(S) into "/tmp/Program.bin", resumed
// after a stall from the bytes already received, and its status record, shared
// by the download and the progress publisher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <curl/curl.h>

#include "build_config.h"
#include "run/paths.h"
#include "run/text.h"

struct DOWNLOAD_STAT_S {
    double Total;        // bytes the current request is expected to deliver
    double Now;          // bytes of the current request received so far
    uint32_t Rate;       // percent of the current request received
    int32_t Stat;        // download status
    Text<256> Url;       // not empty while a cloud download is in use
    Text<128> LocalPath; // the file written
};

// One record for the whole process; changed under ProgressLock.
extern DOWNLOAD_STAT_S DownloadStat;

// Download status values.
constexpr int32_t DOWNLOAD_STAT_OK = 0;        // downloading, or done with a plausible size
constexpr int32_t DOWNLOAD_STAT_PREPARED = 1;  // nothing received yet
constexpr int32_t DOWNLOAD_STAT_TOO_SMALL = 2; // done, but the file is too small
constexpr int32_t DOWNLOAD_STAT_FAILED = 4;    // the transfer failed

// A package smaller than this is taken as no package at all.
constexpr int64_t kDownloadMinSize = 10240;
// The status record's text buffer.
constexpr int kDownloadStatRecordSize = 1000;

// Downloads the package over HTTP(S) into "/tmp/Program.bin". 0 the package is
// in place; 2 the file is too small; 4 the transfer failed; -1 the status could
// not be initialised, the file not created, or the transfer not started; a
// bound's code (fetch/bounds.h: too large for the board or for "/tmp", more
// received than either allows, the deadline passed) when it was refused.
// A stall or a dropped connection is resumed from the bytes already received
// while each attempt brings some.
// The whole download ends after deadlineSeconds.
int UPDATE_HttpDownload(const char* url, unsigned deadlineSeconds = kBuildDownloadDeadline);
// Clears the record, sets it prepared and writes the first status record.
int UPDATE_InitDownloadStat(DOWNLOAD_STAT_S& stat);
// Writes the record's stat and rate to the status file, then publishes
// progress 0 (which folds the download rate in). 0 or -1.
int UPDATE_WriteDownloadStat();
// The transfer itself; results as UPDATE_HttpDownload.
int UPDATE_CurlDownload(DOWNLOAD_STAT_S& stat, unsigned deadlineSeconds = kBuildDownloadDeadline);

// What a cloud download may speak: HTTP or HTTPS with TLS 1.2 or newer. A
// redirect from an https:// address may lead to https:// only (another host
// too, whose certificate is checked as the first one's was); one from an
// http:// address to either.
void UPDATE_SetTransportPolicy(CURL* h, const char* url);
// The protocols a redirect from url may lead to: "http,https" for an http://
// address (or one without a scheme, which libcurl takes as http), "https"
// for every other.
const char* UPDATE_RedirectProtocols(const char* url);
// The CURLOPT_SSLVERSION that keeps TLS below 1.2 out with the libcurl linked.
long UPDATE_TlsMinimum();

// libcurl's callbacks. The stream and the user data are the download's state
// (DOWNLOAD_CTX_S in download.cpp), which names the status record. The rate
// published is of the whole file, resumed parts included.
size_t UPDATE_CurlWriteCallback(char* data, size_t size, size_t count, void* stream);
int UPDATE_CurlProgressCallback(void* user, curl_off_t dlTotal, curl_off_t dlNow,
                                curl_off_t ulTotal, curl_off_t ulNow);

// Results of one status record write.
enum STAT_WRITE_E {
    STAT_WRITTEN = 0,
    STAT_OPEN_FAILED,
    STAT_LOCK_FAILED,
    STAT_WRITE_FAILED,
};
// Replaces the whole content of the status file at path with the record,
// under an exclusive flock, with synchronous writes: a reader that takes the
// same lock sees one whole record, never a part or a mix of two. A lock that
// a reader keeps for longer than a moment is not waited for: the record is
// then written under a fresh name and renamed over the file.
STAT_WRITE_E UPDATE_WriteStatRecord(const char* path, const char* record, size_t length);
