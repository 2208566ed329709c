#include "fetch/download.h"

#include <atomic>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testutil.h"

namespace {

// Reads the whole file under a shared lock, as an outside reader of the status
// file does.
std::string ReadLocked(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return "<missing>";
    }
    flock(fd, LOCK_SH);
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<size_t>(n));
    }
    flock(fd, LOCK_UN);
    close(fd);
    return text;
}

TEST(DownloadStatRecord, ReplacesTheWholeContent) {
    testutil::TempDir dir;
    const std::string path = dir / "stat";
    const std::string longer = "Stat:0,DownladRate:100";
    const std::string shorter = "Stat:4,DownladRate:7";
    ASSERT_EQ(UPDATE_WriteStatRecord(path.c_str(), longer.data(), longer.size()), STAT_WRITTEN);
    ASSERT_EQ(UPDATE_WriteStatRecord(path.c_str(), shorter.data(), shorter.size()), STAT_WRITTEN);
    // No tail of the longer record, no line end.
    EXPECT_EQ(testutil::ReadFile(path), shorter);
    EXPECT_EQ(UPDATE_WriteStatRecord((dir / "no/such/dir").c_str(), "x", 1), STAT_OPEN_FAILED);
}

// A reader that takes the same lock sees only whole records while records of
// different lengths replace each other as fast as they can.
TEST(DownloadStatRecord, LockedReaderNeverSeesPartOfARecord) {
    // Synchronous writes are cheap on a memory file system.
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : testing::TempDir();
    const std::string path = base + "/dlstat-test." + std::to_string(getpid());
    const std::string records[] = {"Stat:1,DownladRate:0", "Stat:0,DownladRate:100",
                                   "Stat:0,DownladRate:55", "Stat:2,DownladRate:100"};
    ASSERT_EQ(UPDATE_WriteStatRecord(path.c_str(), records[0].data(), records[0].size()),
              STAT_WRITTEN);
    const std::set<std::string> whole(std::begin(records), std::end(records));
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (unsigned i = 0; !stop.load(); ++i) {
            const std::string& r = records[i % 4];
            UPDATE_WriteStatRecord(path.c_str(), r.data(), r.size());
        }
    });
    std::set<std::string> seen;
    bool broken = false;
    std::string bad;
    for (int i = 0; i < 20000 && !broken; ++i) {
        std::string text = ReadLocked(path);
        if (whole.count(text) == 0) {
            broken = true;
            bad = text;
        }
        seen.insert(text);
    }
    stop = true;
    writer.join();
    unlink(path.c_str());
    EXPECT_FALSE(broken) << "a reader saw \"" << bad << "\"";
    EXPECT_GE(seen.size(), 2u) << "the reader never saw the writer at work";
}

// Only an address that libcurl reads as plain HTTP may be redirected to
// plain HTTP; the scheme is read as the transfer reads it.
TEST(DownloadRedirects, FromHttpsOnlyToHttps) {
    const struct {
        const char* url;
        const char* allowed;
    } cases[] = {
        {"https://127.0.0.1/Program.bin", "https"},
        {"HTTPS://updates.example/Program.bin", "https"},
        {"hTtPs://[::1]:8443/a/Program.bin", "https"},
        {"http://127.0.0.1/Program.bin", "http,https"},
        {"HTTP://updates.example/Program.bin", "http,https"},
        {"http://user:secret@updates.example/Program.bin", "http,https"},
        {"127.0.0.1/Program.bin", "http,https"},  // no scheme: libcurl takes it as http
        {"ftp://127.0.0.1/Program.bin", "https"}, // not fetched here at all
        {"", "https"},
        {"https//127.0.0.1/Program.bin", "http,https"}, // a host named "https"
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(UPDATE_RedirectProtocols(c.url), c.allowed) << c.url;
    }
}

} // namespace
