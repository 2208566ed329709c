// The download status record ("Stat:%u,DownladRate:%u") parsed from arbitrary
// text, against the stream reader it replaced, and round trips of records
// written by the downloader.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fetch/progress.h"
#include "fuzz_common.h"
#include "run/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    uint32_t rate = 7;
    uint32_t stat = 7;
    UPDATE_ParseDownloadStat(input, rate, stat);

    // The reader of the stream, on the same bytes.
    unsigned s = 0;
    unsigned r = 0;
    int fields = 0;
    if (size > 0) {
        std::string copy(input);
        FILE* f = ::fmemopen(copy.data(), copy.size(), "r");
        FUZZ_CHECK(f != nullptr);
        fields = std::fscanf(f, "Stat:%u,DownladRate:%u", &s, &r);
        std::fclose(f);
    }
    // A status that does not parse counts as unreadable, never as a
    // download in progress.
    FUZZ_CHECK(stat == (fields >= 1 ? s : static_cast<uint32_t>(kDownloadUnreadable)));
    FUZZ_CHECK(rate == (fields >= 2 ? r : 0u));
    if (input.substr(0, 5) != "Stat:") {
        FUZZ_CHECK(stat == static_cast<uint32_t>(kDownloadUnreadable) && rate == 0);
    }

    // A record as the downloader writes it reads back as written.
    if (size >= 8) {
        uint32_t wantStat;
        uint32_t wantRate;
        std::memcpy(&wantStat, data, 4);
        std::memcpy(&wantRate, data + 4, 4);
        char record[64];
        std::snprintf(record, sizeof record, "Stat:%u,DownladRate:%u", wantStat, wantRate);
        UPDATE_ParseDownloadStat(record, rate, stat);
        FUZZ_CHECK(stat == wantStat && rate == wantRate);
    }
    return 0;
}
