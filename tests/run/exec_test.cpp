#include "run/exec.h"

#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "run/lock.h"
#include "testutil.h"

namespace {

TEST(System, MapsShellStatus) {
    EXPECT_EQ(FUNC_System("true"), 0);
    EXPECT_EQ(FUNC_System("exit 1"), 1);
    EXPECT_EQ(FUNC_System("exit 200"), 200);
    EXPECT_EQ(FUNC_System("no-such-command-anywhere 2>/dev/null"), 127);
    EXPECT_EQ(FUNC_System("kill -9 $$"), -1);
}

// A line of exactly `len` characters: the program, short words, padding blanks.
std::string LineOf(const std::string& program, int words, int len) {
    std::string line = program;
    for (int i = 0; i < words; ++i) {
        line += " w";
    }
    line.resize(static_cast<std::size_t>(len), ' ');
    return line;
}

TEST(ExecCmd, Limits) {
    struct {
        std::string line;
        int result;
        std::string console;
    } cases[] = {
        {LineOf("/bin/true", 10, 511), 0, ""},
        {LineOf("/bin/true", 10, 512), -1, "Invalid argument: cmd len 512\n"},
        {LineOf("/bin/true", 29, 100), 0, ""},
        {LineOf("/bin/true", 30, 100), -1, "Invalid argument: arg num 30 arg len 1\n"},
        {"/bin/true " + std::string(63, 'a'), 0, ""},
        {"/bin/true x " + std::string(64, 'a'), -1, "Invalid argument: arg num 2 arg len 64\n"},
        {" \t/bin/sh\t -c \t exit\t ", 0, ""},
        {"/bin/false", 1, ""},
        {"/no/such/program", 1, "Failed to exe cmd No such file or directory\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(FUNC_ExecCmd(c.line.c_str()), c.result) << c.line;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.console) << c.line;
    }
}

TEST(ExecArgv, ReportsSignalsStopsAndContinues) {
    char sh[] = "/bin/sh";
    char dashC[] = "-c";
    char killed[] = "kill -9 $$";
    char* killArgv[] = {sh, dashC, killed, nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_ExecArgv(killArgv), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" killed by signal 9\n"), std::string::npos) << out;

    // The child stops itself; a helper it started continues it.
    char stopped[] = "(sleep 0.3; kill -CONT $$) & kill -STOP $$; sleep 0.3; exit 3";
    char* stopArgv[] = {sh, dashC, stopped, nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_ExecArgv(stopArgv), 3);
    out = testing::internal::GetCapturedStdout();
    auto stopAt = out.find(" stopped by signal 19\n");
    auto contAt = out.find(" continued by signal\n");
    EXPECT_NE(stopAt, std::string::npos) << out;
    EXPECT_NE(contAt, std::string::npos) << out;
    EXPECT_LT(stopAt, contAt);
}

// Whether a process runs (or is stopped): it exists and is no zombie.
bool Alive(const std::string& pid) {
    std::string stat = testutil::ReadFile("/proc/" + pid + "/stat");
    std::size_t end = stat.rfind(')');
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// A child still running at its deadline, stopped or not, is killed with
// its process group and counts as failed; one that ends in time gives its
// status. Both runners, the shell's and the word vector's.
TEST(Deadline, KillsTheChildAndItsGroup) {
    struct Case {
        const char* name;
        const char* script; // writes the pid of a process of its group to $1 first
        int result;
    };
    const Case cases[] = {
        {"runs on", "sleep 60 & echo $! > \"$1\"; wait", -1},
        {"stops itself", "echo $$ > \"$1\"; kill -STOP $$; exit 0", -1},
        {"ends in time", "echo $$ > \"$1\"; exit 4", 4},
    };
    for (bool viaShell : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (viaShell ? ", shell" : ", word vector"));
            testutil::TempDir dir;
            std::string pidFile = dir / "pid";
            std::string script = c.script;
            testing::internal::CaptureStdout();
            int64_t began = MonotonicNanos();
            int r = 0;
            if (viaShell) {
                std::string line = "/bin/sh -c '" + script + "' sh " + pidFile;
                r = FUNC_System(line.c_str(), 0, 1);
            } else {
                std::vector<std::string> words = {"/bin/sh", "-c", script, "sh", pidFile};
                std::vector<char*> argv;
                for (auto& w : words) {
                    argv.push_back(w.data());
                }
                argv.push_back(nullptr);
                r = FUNC_ExecArgv(argv.data(), 1);
            }
            double took = static_cast<double>(MonotonicNanos() - began) / 1e9;
            std::string out = testing::internal::GetCapturedStdout();
            EXPECT_EQ(r, c.result) << out;
            EXPECT_LT(took, 10.0);
            if (c.result == -1) {
                EXPECT_NE(out.find(" did not end within 1 seconds: killed"), std::string::npos)
                    << out;
                EXPECT_EQ(out.find("killed by signal"), std::string::npos) << out;
                // Nothing of its group runs on (a member whose parent was
                // killed with it may stay a zombie until it is reaped).
                std::string member = testutil::ReadFile(pidFile);
                member.erase(member.find_last_not_of('\n') + 1);
                for (int i = 0; i < 100 && Alive(member); ++i) {
                    usleep(10000); // SIGKILL takes effect asynchronously
                }
                EXPECT_FALSE(Alive(member)) << member;
            } else {
                EXPECT_EQ(out, "");
            }
        }
    }
}

// The reads that stand in for popen and fgets: the first line as fgets gives
// it, and a command that hangs or writes without end still ends at its
// deadline, its output read and dropped rather than kept.
TEST(ReadCommandLine, FirstLineWithinTheDeadline) {
    struct Case {
        const char* name;
        const char* cmd;
        int result;
        const char* line;
    };
    const Case cases[] = {
        {"first of two lines", "printf 'a b\\nc\\n'", 1, "a b\n"},
        {"no line end", "printf abc", 1, "abc"},
        {"nothing", "true", 0, ""},
        {"failing command's line", "echo x; exit 3", 1, "x\n"},
        {"longer than the text", "printf '%020d\\n' 0", 1, "0000000"},
        {"after a pause", "sleep 0.2; echo late", 1, "late\n"},
        {"much output", "seq 1 200000", 1, "1\n"},
        {"endless output", "yes", -1, "y\n"},
        {"hangs", "echo first; sleep 60", -1, "first\n"},
        {"hangs in a pipeline", "sleep 60 | cat", -1, ""},
        {"killed", "kill -9 $$", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Text<8> line;
        testing::internal::CaptureStdout();
        int64_t began = MonotonicNanos();
        int r = FUNC_ReadCommandLine(c.cmd, line, 1);
        double took = static_cast<double>(MonotonicNanos() - began) / 1e9;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.result) << out;
        EXPECT_STREQ(line.c_str(), c.line);
        EXPECT_LT(took, 10.0);
    }
}

TEST(ExecArgv, PassesArgumentsUnchanged) {
    testutil::TempDir dir;
    std::string out = dir / "out";
    std::string script = "printf '%s|' \"$@\" > " + out;
    std::vector<std::string> words = {"/bin/sh", "-c", script, "sh", "a b", "'q'", "$(x);"};
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    EXPECT_EQ(FUNC_ExecArgv(argv.data()), 0);
    EXPECT_EQ(testutil::ReadFile(out), "a b|'q'|$(x);|");
}

TEST(Quote, ShellHandsTheValueOverUnchanged) {
    // Ordinary words and paths stand as they are; anything else is quoted.
    const struct {
        const char* value;
        const char* word;
    } cases[] = {
        {"plain", "plain"},
        {"/tmp/", "/tmp/"},
        {"-newopt", "-newopt"},
        {"a_b.c/d:e=f@g%h+i,j-k09", "a_b.c/d:e=f@g%h+i,j-k09"},
        {"with space", "'with space'"},
        {"it's", R"('it'\''s')"},
        {"'", R"(''\''')"},
        {"a;b|c&d", "'a;b|c&d'"},
        {"$(touch x)`y`", "'$(touch x)`y`'"},
        {"back\\slash", "'back\\slash'"},
        {"~root", "'~root'"},
        {"*", "'*'"},
        {"x\ny", "'x\ny'"},
        {"tab\t", "'tab\t'"},
        {"\xff\x80", "'\xff\x80'"},
        {"", "''"},
    };
    testutil::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::string word = FUNC_Quote(c.value).c_str();
        EXPECT_EQ(word, c.word);
        std::string out = dir / "out";
        std::string cmd = "printf %s " + word + " > " + out;
        EXPECT_EQ(FUNC_System(cmd.c_str()), 0);
        EXPECT_EQ(testutil::ReadFile(out), c.value);
    }
    EXPECT_FALSE(std::filesystem::exists("x"));
}

} // namespace
