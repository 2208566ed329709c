// The applets' command-line handling and the checks made before any flash is
// touched. Device behaviour is covered end to end in the virtual recorder.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flash/applets.h"
#include "testutil.h"

namespace {

constexpr char kUsage[] = "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n";

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Calls an applet's main-style function inside the test process with its two output streams
// captured apart, so an applet that called exit would end the whole test run. Reading a captured
// stream also ends its capture. Both must therefore be read before the next call, since gtest
// allows one capture per stream at a time.
Outcome RunApplet(int (*applet)(int, char**), std::vector<std::string> words) {
    testutil::Argv args(std::move(words));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = applet(args.argc(), args.argv());
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, testing::internal::GetCapturedStderr()};
}

TEST(Flashcp, BadCommandLinesPrintTheUsageLine) {
    testutil::TempDir dir;
    testutil::WriteFile(dir / "image", "abc");
    const std::string file = dir / "image";
    // In the first three rows the two operands would be enough on their own, so the leading option
    // alone brings the usage line and status 1.
    const std::vector<std::vector<std::string>> cases = {
        {"flashcp", "-h", file, file},
        {"flashcp", "-v", file, file},
        {"flashcp", "-x", file, file},
        {"flashcp", file, file, "-g"},      // option without its value
        {"flashcp", "-o", "0x40000", file}, // one operand
        {"flashcp"},
    };
    for (const auto& words : cases) {
        Outcome r = RunApplet(FLASH_FlashcpMain, words);
        EXPECT_EQ(r.status, 1) << words.size();
        EXPECT_EQ(r.err, kUsage) << words.size();
        EXPECT_EQ(r.out, "") << words.size();
    }
    // A later scan in the same process starts afresh.
    Outcome again = RunApplet(FLASH_FlashcpMain, {"flashcp", "-h"});
    EXPECT_EQ(again.err, kUsage);
}

TEST(Flashcp, RefusesFilesThatAreNotMtdDevices) {
    testutil::TempDir dir;
    testutil::WriteFile(dir / "image", std::string(100, 'x'));
    testutil::WriteFile(dir / "plain", "");
    // The length of 0x10 is 16 bytes and lies within the 100-byte image, so the refusal can only
    // come from the target being a regular file.
    Outcome r =
        RunApplet(FLASH_FlashcpMain, {"flashcp", "-l", "0x10", dir / "image", dir / "plain"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: " + (dir / "plain") + " is not a MTD flash device\n");
    EXPECT_EQ(r.out, "");
    // Still empty, so no byte of the image was copied before the refusal.
    EXPECT_EQ(testutil::ReadFile(dir / "plain"), "");

    // Both files are wrong here, the source missing and the target a regular file. The message
    // must be the one about the source.
    Outcome missing = RunApplet(FLASH_FlashcpMain, {"flashcp", dir / "none", dir / "plain"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "update: can't open '" + (dir / "none") + "' (error No such file or directory)\n");
}

TEST(EraseAll, RefusesWhatIsNotACharDevice) {
    testutil::TempDir dir;
    testutil::WriteFile(dir / "plain", "data");
    Outcome plain = RunApplet(FLASH_EraseAllMain, {"flash_eraseall", dir / "plain"});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.err, "update: " + (dir / "plain") + ": not a char device\n");
    // The old contents survive, which shows that the refused file was neither truncated nor
    // overwritten.
    EXPECT_EQ(testutil::ReadFile(dir / "plain"), "data");

    // A path that can't be opened must give the system's error text, not the char device message.
    Outcome missing = RunApplet(FLASH_EraseAllMain, {"flash_eraseall", dir / "none"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err,
              "update: can't open '" + (dir / "none") + "' (error No such file or directory)\n");

    Outcome none = RunApplet(FLASH_EraseAllMain, {"flash_eraseall"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "Usage: flash_eraseall DEVICE\n");
}

} // namespace
