/*
 * Checks where each log macro writes: the report macros reach the console and the open log file,
 * the others just one of the two. The first test captures stdout, closes the log, then splits the
 * file back into entries of line number and message; the line written beforehand shows that
 * opening appends. The second test runs without an open log. Both act on the same process-wide
 * log, so each brings it into the state it needs.
 */
#include "run/log.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

static constexpr char kLogModule[] = "update";

namespace {

TEST(Log, PrefixLineEndsAndConsole) {
    testutil::TempDir dir;
    std::string path = dir / "update.log";
    testutil::WriteFile(path, "earlier line\n");
    ASSERT_TRUE(LOG_Open(path.c_str()));
    testing::internal::CaptureStdout();
    // Holds the source line of the very next statement, so nothing may be put between the two;
    // entries[0].line is compared with it.
    const int line = __LINE__ + 1;
    UPDATE_REPORT("load or update failed!");
    UPDATE_REPORT_NOEOL("Update success. System reboot now...");
    UPDATE_LOG("log only %d\n", 7);
    UPDATE_CONSOLE("console only");
    std::string console = testing::internal::GetCapturedStdout();
    LOG_Close();
    EXPECT_EQ(console,
              "load or update failed!\nUpdate success. System reboot now...console only\n");

    // Each line: "YYYY-MM-DD HH:MM:SS[update LINE]" and the message.
    std::string log = testutil::ReadFile(path);
    std::istringstream lines(log);
    std::string first;
    std::getline(lines, first);
    EXPECT_EQ(first, "earlier line");
    std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
    struct Entry {
        int line;
        std::string message;
    };
    std::vector<Entry> entries;
    std::size_t pos = 0;
    while (pos < rest.size()) {
        int y, mo, d, h, mi, sec, n = 0, consumed = 0;
        // sscanf does not count %n, so a full prefix gives 7, and consumed is the offset at which
        // the message starts.
        ASSERT_EQ(std::sscanf(rest.c_str() + pos, "%4d-%2d-%2d %2d:%2d:%2d[update %d]%n", &y, &mo,
                              &d, &h, &mi, &sec, &n, &consumed),
                  7)
            << rest.substr(pos);
        EXPECT_EQ(rest[pos + 4], '-');
        EXPECT_EQ(rest[pos + 10], ' ');
        pos += static_cast<std::size_t>(consumed);
        // The message runs to the next prefix (the unterminated one) or line end.
        std::size_t next = rest.find("\n", pos);
        // A report without a line end has the next prefix right behind it, so the year just parsed
        // marks the boundary: in "now...2030-01-01" the message ends before 2030.
        std::size_t stamp = rest.find(std::to_string(y) + "-", pos);
        std::size_t end = std::min(next == std::string::npos ? rest.size() : next + 1,
                                   stamp == std::string::npos ? rest.size() : stamp);
        entries.push_back({n, rest.substr(pos, end - pos)});
        pos = end;
    }
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].line, line);
    EXPECT_EQ(entries[0].message, "load or update failed!\n");
    EXPECT_EQ(entries[1].message, "Update success. System reboot now...");
    EXPECT_EQ(entries[2].message, "log only 7\n");
}

TEST(Log, ClosedLogReachesConsoleOnly) {
    LOG_Close();
    EXPECT_FALSE(LOG_IsOpen());
    testing::internal::CaptureStdout();
    UPDATE_REPORT("before the log is open");
    UPDATE_LOG("dropped");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "before the log is open\n");
    EXPECT_FALSE(LOG_Open("/nonexistent-dir/update.log"));
    EXPECT_FALSE(LOG_IsOpen());
}

} // namespace
