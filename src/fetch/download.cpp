#include "fetch/download.h"

#include "run/log.h"

static constexpr char kLogModule[] = "update";

DOWNLOAD_STAT_S DownloadStat = {};

int UPDATE_HttpDownload(const char* url) {
    (void)url;
    UPDATE_REPORT("download version failed.");
    UPDATE_REPORT("UPDATE_HttpDownload is not available in this build");
    return -1;
}
