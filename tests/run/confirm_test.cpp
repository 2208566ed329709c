/*
 * Feeds keystrokes to FUNC_Confirm through a pseudo-terminal and to FUNC_ReadLine through a pipe,
 * then checks the result, the echo and the text that was kept. The rows of kAnswers become Confirm
 * tests, and RunConfirm plays the user for them from a second thread. RunConfirm replaces the
 * process's standard input for the duration of the call, so it has to put the old descriptor back
 * before the next test runs.
 */
#include "run/exec.h"

#include <chrono>
#include <cstring>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

struct Answer {
    const char* name;
    std::string keys;
    int result;
};

// Exactly "y" or "yes" in lower case gives 0. Editing comes first: in "x\by" the backspace takes
// the x away and leaves "y". The three bytes of a cursor key vanish together, while the A in "Ay"
// is an ordinary letter and spoils the answer.
const Answer kAnswers[] = {
    {"y", "y\r", 0},
    {"yes", "yes\r", 0},
    {"upper_Y", "Y\r", -1},
    {"ye", "ye\r", -1},
    {"yes_blank", "yes \r", -1},
    {"empty", "\r", -1},
    {"backspace", "x\by\r", 0},
    {"backspace_at_start", "\b\by\r", 0},
    {"cursor_key", "\x1b[Ay\r", 0},
    {"cursor_keys_between", "y\x1b[D\x1b[Ces\r", 0},
    {"bracket_alone_ignored", "[y\r", 0},
    {"letter_A_kept", "Ay\r", -1},
    {"control_ignored", "y\x01\x07\r", 0},
};

class Confirm : public ::testing::TestWithParam<Answer> {};

// Runs FUNC_Confirm with a pseudo-terminal as standard input; a second thread
// types the keys once the prompt has put the terminal in raw mode. Returns the
// result and everything printed on standard output.
int RunConfirm(const std::string& keys, std::string& printed, bool& echoRestored) {
    int master = -1;
    int slave = -1;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int savedStdin = dup(STDIN_FILENO);
    dup2(slave, STDIN_FILENO);
    bool sawRaw = false;
    std::thread typist([&] {
        struct termios t = {};
        // Up to 500 looks, 10 ms apart, give the prompt about 5 seconds. Keys sent earlier would
        // meet the terminal's line editing instead of the prompt's own.
        for (int i = 0; i < 500; ++i) {
            tcgetattr(master, &t);
            if (!(t.c_lflag & ICANON)) {
                sawRaw = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Typed even when raw mode was never seen, so the prompt cannot hang.
        ssize_t n = write(master, keys.data(), keys.size());
        (void)n;
    });
    testing::internal::CaptureStdout();
    int result = FUNC_Confirm();
    printed = testing::internal::GetCapturedStdout();
    // The join comes before sawRaw is read, as the typist thread writes it without a lock.
    typist.join();
    struct termios after = {};
    // Standard input is still the pseudo-terminal here, so this must run before the saved
    // descriptor returns.
    tcgetattr(STDIN_FILENO, &after);
    echoRestored = (after.c_lflag & ECHO) != 0;
    dup2(savedStdin, STDIN_FILENO);
    close(savedStdin);
    close(slave);
    close(master);
    EXPECT_TRUE(sawRaw) << "the prompt never switched the terminal to raw mode";
    return result;
}

TEST_P(Confirm, Answer) {
    std::string printed;
    bool echoRestored = false;
    EXPECT_EQ(RunConfirm(GetParam().keys, printed, echoRestored), GetParam().result);
    EXPECT_TRUE(echoRestored);
    EXPECT_NE(printed.find("please make sure the device will not be powered off or rebooted "
                           "while updating!"),
              std::string::npos);
    EXPECT_NE(printed.find("please confirm (y/n):"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Keys, Confirm, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadLine, EchoesAndEditsInPlace) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string keys = "ab\bc\x1b[Bd\r";
    ASSERT_EQ(write(fds[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    char buf[512];
    // The filler leaves no zero byte in the buffer, so a missing terminator would show in the
    // string comparison.
    std::memset(buf, 'z', sizeof buf);
    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_ReadLine(buf, fds[0]), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ab\b \bcd");
    EXPECT_STREQ(buf, "acd");
    close(fds[0]);
    close(fds[1]);
}

TEST(ReadLine, KeepsAtMost511Characters) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // 600 letters against a 512-byte buffer: 511 are kept and echoed, and the last byte holds the
    // terminator.
    std::string keys(600, 'k');
    keys += "\r";
    ASSERT_EQ(write(fds[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    char buf[512];
    testing::internal::CaptureStdout();
    FUNC_ReadLine(buf, fds[0]);
    EXPECT_EQ(testing::internal::GetCapturedStdout().size(), 511u);
    EXPECT_EQ(std::strlen(buf), 511u);
    close(fds[0]);
    close(fds[1]);
}

} // namespace
