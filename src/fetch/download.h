// The cloud download's status record, shared by the download and the progress
// publisher.
#pragma once

#include <cstdint>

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

constexpr char kDownloadStatFile[] = "/tmp/download_stat.log";

// Downloads the package over HTTP(S) into "/tmp/Program.bin".
int UPDATE_HttpDownload(const char* url);
