#include "fetch/download.h"

#include "run/services.h"

DOWNLOAD_STAT_S DownloadStat = {};

int UPDATE_HttpDownload(const char* url) {
    (void)url;
    return UPDATE_NotAvailable("UPDATE_HttpDownload");
}
