/*
 * Checks how the slave's boot command is taken apart and how its load addresses are moved between
 * two memory layouts. The command is split into segments at semicolons, the segments into words,
 * and the addresses in the "sf read" and "bootm" parts are replaced according to a key. The first
 * tests call the two splitters alone; the later ones run the whole rewrite and look at the result,
 * the changed flag, the output text and the console. A refused command must leave the output as it
 * was.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "bootenv/update_nvram.h"

namespace {

template <typename F> std::string Console(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Gives the splitter a writable, zero-terminated copy and returns the segments as strings that do
// not depend on that buffer. A negative count becomes the single word "<refused>", so a refusal
// differs from an empty result: 34 segments are refused, while 1024 characters simply yield none.
std::vector<std::string> Split(std::string text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    std::array<char*, kSlaveMaxSegments> segments{};
    int n = update_nvram_SplitCmds(buf.data(), segments);
    std::vector<std::string> out;
    if (n < 0) {
        out.push_back("<refused>");
    }
    for (int i = 0; i < n; ++i) {
        out.emplace_back(segments[i]);
    }
    return out;
}

// Joins n copies with sep between them and none at the ends: 33 pieces joined by ";" hold 32
// semicolons and therefore split into 33 segments.
std::string Repeat(const std::string& piece, int n, const std::string& sep) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += (i ? sep : "") + piece;
    }
    return out;
}

using Words = std::vector<std::string>;

// A semicolon splits unless it is quoted, escaped or the first character of a segment, so "a;;b"
// gives "a" and ";b". In the escaped quote row the backslash keeps the first quote from opening,
// and the semicolon after it splits; the quote after b does open, finds no partner, and hides the
// last semicolon. A semicolon at the very end adds an empty segment.
TEST(SlaveBootCmd, SplitsAtUnquotedUnescapedSemicolons) {
    const struct {
        const char* name;
        std::string text;
        Words segments;
    } cases[] = {
        {"plain", "a;b c;d", {"a", "b c", "d"}},
        {"quoted", "echo 'x;y';b", {"echo 'x;y'", "b"}},
        {"escaped", "echo x\\;y;b", {"echo x\\;y", "b"}},
        {"escaped quote does not open", "a\\';b';c", {"a\\'", "b';c"}},
        {"first character of a segment", "a;;b", {"a", ";b"}},
        {"leading", ";a;b", {";a", "b"}},
        {"trailing", "a;b;", {"a", "b", ""}},
        {"blanks kept", " a ; b", {" a ", " b"}},
        {"unterminated quote", "a;'b;c", {"a", "'b;c"}},
        {"empty", "", {}},
        {"1023 characters", std::string(1023, 'x'), {std::string(1023, 'x')}},
        {"33 segments", Repeat("s", 33, ";"), Words(33, "s")},
        {"34 segments", Repeat("s", 34, ";"), {"<refused>"}},
        {"1024 characters", std::string(1024, ';'), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Split(c.text), c.segments);
    }
}

// Words are separated by runs of blanks and tabs. The 33rd word is dropped with a message and the
// count stays 32, whereas blanks after the 32nd word are no extra argument and print nothing.
TEST(SlaveBootCmd, SplitsArgumentsUpToThirtyTwo) {
    const struct {
        std::string text;
        int count;
        bool tooMany;
    } cases[] = {
        {"bootm 0x1 0x2", 3, false},
        {" \tbootm\t 0x1  ", 2, false},
        {"", 0, false},
        {Repeat("w", 32, " "), 32, false},
        {Repeat("w", 32, " ") + "  \t", 32, false},
        {Repeat("w", 33, " "), 32, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> buf(c.text.begin(), c.text.end());
        buf.push_back('\0');
        // One slot more than the maximum, so that the null after the last word has a place even
        // with 32 words.
        std::array<char*, kSlaveMaxArgs + 1> words{};
        int n = -1;
        std::string out = Console([&] { n = update_nvram_SplitArgs(buf.data(), words); });
        EXPECT_EQ(n, c.count);
        EXPECT_EQ(words[n], nullptr);
        EXPECT_EQ(out, c.tooMany ? "** Too many args (max. 32), parsed 32 **\n" : "");
    }
}

// Typical commands of the two layouts.
const std::string kOld4 = "sf probe 0;sf read 0x61000000 0x100000 0x300000;"
                          "sf read 0x62000000 0x400000 0x600000;bootm 0x61000000 0x62000000";
// A rewritten "sf read" address is followed by a blank of its own in front of the old rest of the
// segment, hence two blanks there. The "bootm" part is put together anew with single blanks.
const std::string kNew4 = "sf probe 0;sf read 0x91000000  0x100000 0x300000;"
                          "sf read 0x92000000  0x400000 0x600000;bootm 0x91000000 0x92000000";
const std::string kOld5 =
    "sf probe 0;sf read 0x61000000 0x100000 0x300000;"
    "sf read 0x62000000 0x400000 0x600000;sf read 0x63000000 0xa00000 0x10000;"
    "bootm 0x61000000 0x62000000 0x63000000";
const std::string kNew5 = "sf probe 0;sf read 0x91000000  0x100000 0x300000;"
                          "sf read 0x92000000  0x400000 0x600000;sf read 0x93000000  0xa00000 "
                          "0x10000;bootm 0x91000000 0x92000000 0x93000000";

// A four-segment command of exactly n characters whose first segment pads it.
std::string PaddedOld4(std::size_t n) {
    // Everything from the first semicolon on, 102 characters, stays as it is. "setenv pad " has 11
    // characters, so n = 1021 takes 908 letters p. n must be at least 113, or the unsigned
    // subtraction wraps around.
    std::string tail = kOld4.substr(kOld4.find(';'));
    return "setenv pad " + std::string(n - tail.size() - 11, 'p') + tail;
}

// One run of the rewrite. Key 1 asks for the 0x91000000 addresses and key 0 for the 0x61000000
// ones; changed tells whether a new command was produced, which is a separate matter from success.
struct ProcCase {
    const char* name;
    std::string value;
    int key;
    int result;
    int changed;
    std::string output;  // "" when nothing was written
    std::string message; // a line the console must show
};

// Accepts commands of four or five segments whose last one is "bootm" with two or three addresses.
// If one of these already equals the wanted value, with or without 0x, the command counts as
// correct and nothing is written. Otherwise each "sf read" segment must have the expected shape: a
// leading blank or a seven-digit address makes the whole rewrite fail. Of the key just the low
// byte counts, so 257 (0x101) acts as 1.
TEST(SlaveBootCmd, RewritesTheLoadAddresses) {
    const std::string kNothing = "nothing to fix up.";
    const std::string kDecode = "Failed to decode bootcmd\n";
    const std::string kParse = "Ooo, SlaveCmd Env (";
    const std::string kNotFixed = "not fixed up.";
    std::string padded1021 = PaddedOld4(1021);
    std::string padded1022 = PaddedOld4(1022);
    // The padded first segment is kept and the rest is the new layout's. The two "sf read"
    // segments gain one blank each, so 1021 characters become 1023, the longest command allowed,
    // and 1022 would become 1024.
    std::string fixed1021 =
        padded1021.substr(0, padded1021.find(';')) + kNew4.substr(kNew4.find(';'));
    const ProcCase cases[] = {
        {"4 segments to the new layout", kOld4, 1, 0, 1, kNew4,
         "SlaveCmd Env Is InCorrect, Need to fix up to newValue(0x91000000, 0x92000000, "
         "0x93000000)."},
        {"4 segments already on the old layout", kOld4, 0, 0, 0, "",
         "[update_nvram_ProcSlaveBootCmd]SlaveCmd Env Is Correct (0x61000000, 0x62000000, 0), "
         "nothing to fix up."},
        {"5 segments to the new layout", kOld5, 1, 0, 1, kNew5, "argc 5"},
        {"5 segments back to the old layout",
         "sf probe 0;sf read 0x91000000 0x100000 0x300000;sf read 0x92000000 0x400000 0x600000;"
         "sf read 0x93000000 0xa00000 0x10000;bootm 0x91000000 0x92000000 0x93000000",
         0, 0, 1,
         "sf probe 0;sf read 0x61000000  0x100000 0x300000;sf read 0x62000000  0x400000 "
         "0x600000;sf read 0x63000000  0xa00000 0x10000;bootm 0x61000000 0x62000000 0x63000000",
         "OK, SlaveCmd Env (bootm) argc 4 OK"},
        {"one matching address suffices",
         kOld4.substr(0, kOld4.rfind(';')) + ";bootm 0x91000000 0x1", 1, 0, 0, "", kNothing},
        {"the third address alone suffices",
         kOld5.substr(0, kOld5.rfind(';')) + ";bootm 1 2 93000000", 1, 0, 0, "", kNothing},
        {"addresses without 0x", kOld4.substr(0, kOld4.rfind(';')) + ";bootm 61000000 62000000", 1,
         0, 1, kNew4, "OK, SlaveCmd Env (bootm) argc 3 OK"},
        {"quoted and escaped semicolons stay in their segment",
         "setenv a 'x;y' b\\;c;" + kOld4.substr(kOld4.find(';') + 1), 1, 0, 1,
         "setenv a 'x;y' b\\;c;" + kNew4.substr(kNew4.find(';') + 1), "argc 4"},
        {"a leading semicolon belongs to the first segment", ";" + kOld4, 1, 0, 1, ";" + kNew4,
         "[update_nvram_ProcSlaveBootCmd]0. argv[0]=;sf probe 0, argc 4"},
        {"3 segments", "sf probe 0;sf read 0x61000000 0 1;bootm 0x61000000 0x62000000", 1, -1, 0,
         "", kDecode},
        {"6 segments", kOld5.substr(0, kOld5.find(';') + 1) + kOld5, 1, -1, 0, "", kDecode},
        {"34 segments", Repeat("s", 34, ";"), 1, -1, 0, "", kDecode},
        {"empty", "", 1, -1, 0, "", kDecode},
        {"bootm with one address", kOld4.substr(0, kOld4.rfind(';')) + ";bootm 0x61000000", 1, -1,
         0, "", kParse},
        {"bootm with four addresses", kOld4.substr(0, kOld4.rfind(';')) + ";bootm 1 2 3 4", 1, -1,
         0, "", kParse},
        {"key 2", kOld4, 2, -1, 0, "", "Failed to get img slave mem info\n"},
        {"key 257 is key 1", kOld4, 257, 0, 1, kNew4, "InCorrect"},
        {"an sf read segment of another shape",
         "sf probe 0; sf read 0x61000000 0 1;" + kOld4.substr(kOld4.find("sf read 0x62")), 1, -1, 0,
         "", kNotFixed},
        {"a short sf read address",
         "sf probe 0;sf read 0x6100000 0 1;" + kOld4.substr(kOld4.find("sf read 0x62")), 1, -1, 0,
         "", kNotFixed},
        {"an sf read segment without arguments after the address",
         "sf probe 0;sf read 0x61000000;sf read 0x62000000 0 1;bootm 0x61000000 0x62000000", 1, 0,
         1, "sf probe 0;sf read 0x91000000 ;sf read 0x92000000  0 1;bootm 0x91000000 0x92000000",
         "InCorrect"},
        {"1021 characters grow to 1023", padded1021, 1, 0, 1, fixed1021, "InCorrect"},
        {"1022 characters would grow past 1023", padded1022, 1, -1, 0, "",
         "after the fix-up, not fixed up."},
    };
    // Checks the lengths before the loop: if the sample commands were edited, the two limit rows
    // would no longer sit on the limit and would prove nothing.
    ASSERT_EQ(padded1022.size(), 1022u);
    ASSERT_EQ(fixed1021.size(), 1023u);
    for (const ProcCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker text shows whether the output was written at all; an empty start could be
        // mistaken for a cleared result.
        SlaveCmdText output("untouched");
        // Starts at a value no row expects, so the call has to set the flag itself, to 0 on
        // failure as well.
        int changed = -1;
        int r = -9;
        std::string out = Console(
            [&] { r = update_nvram_ProcSlaveBootCmd(c.value.c_str(), output, changed, c.key); });
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(changed, c.changed);
        EXPECT_EQ(output.view(), c.changed ? c.output : std::string("untouched"));
        // The console also carries progress lines, so the expected text is searched for within the
        // output.
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
}

// A value that is not zero-terminated within 1024 bytes is refused.
TEST(SlaveBootCmd, RefusesAnOverlongValue) {
    // 112 characters of a valid command, a semicolon and 1100 more make 1213, past the 1024 bytes
    // that are looked at.
    std::string value = kOld4 + ";" + std::string(1100, 'x');
    SlaveCmdText output("untouched");
    int changed = -1;
    std::string out = Console(
        [&] { EXPECT_EQ(update_nvram_ProcSlaveBootCmd(value.c_str(), output, changed, 1), -1); });
    // Compared as a whole: the value is refused before any progress line is printed.
    EXPECT_EQ(out, "Failed to decode bootcmd\n");
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(output.view(), "untouched");
}

} // namespace
