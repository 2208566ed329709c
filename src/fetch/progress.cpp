#include "fetch/progress.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "fetch/download.h"
#include "run/exec.h"
#include "run/fd.h"
#include "run/log.h"
#include "run/text.h"
#include "sequence/thread.h"

static constexpr char kLogModule[] = "update";

void UPDATE_ReadDownloadStat(uint32_t& rate, uint32_t& stat) {
    if (access(kDownloadStatFile, F_OK) != 0) {
        stat = 4;
        rate = 0;
        return;
    }
    UniqueFile f(std::fopen(kDownloadStatFile, "r"));
    if (!f) {
        UPDATE_REPORT_NOEOL("failed to open");
        return;
    }
    unsigned s = 0;
    unsigned r = 0;
    int fields = std::fscanf(f.get(), "Stat:%u,DownladRate:%u", &s, &r);
    stat = fields >= 1 ? s : 0;
    rate = fields >= 2 ? r : 0;
}

void UPDATE_MergeDownloadRate(uint32_t& value) {
    uint32_t stat = 5;
    uint32_t rate = 0;
    UPDATE_ReadDownloadStat(rate, stat);
    if (stat == 0 || stat == 1) {
        value = (value + rate) / 2;
        return;
    }
    UPDATE_REPORT("Download failed err is[%u]", stat);
    FUNC_System("rm -rf /tmp/Program.bin /tmp/download_stat.log");
    value = kRateFailed;
}

void UPDATE_SetRate(uint32_t value) {
    if (value <= 100 && !DownloadStat.Url.empty()) {
        UPDATE_MergeDownloadRate(value);
    }
    Text<16> text;
    text.format("%u", value);
    UniqueFd fd(open(kRateFile, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!fd.ok()) {
        UPDATE_LOG("failed to open %s fd %d ", kRateFile, fd.get());
    } else {
        FUNC_WriteFull(fd.get(), text.c_str(), text.size());
    }
    if (value == kRateFailed) {
        UPDATE_SetProgress(-1, 0, 0);
    } else {
        UPDATE_SetProgress(0, static_cast<int32_t>(value), 0);
    }
}
