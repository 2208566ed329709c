#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "custom/custom.h"
#include "run/exec.h"
#include "testutil.h"

namespace {

// A command line that would not fit its buffer is refused whole, before
// anything runs: never cut into a shorter, different command.
TEST(CustomLoaders, CommandsThatWouldNotFitAreRefused) {
    testutil::TempDir dir;
    std::filesystem::path deep = dir.path;
    for (int i = 0; i < 3; ++i) {
        deep /= std::string(200, static_cast<char>('a' + i));
    }
    std::filesystem::create_directories(deep);
    // A safe, empty archive: only its path is too long for the unpack command.
    std::string archive = (deep / "custom.zip").string();
    testutil::WriteFile(archive, std::string("PK\5\6", 4) + std::string(18, '\0'));
    ASSERT_TRUE(UPDATE_CheckCustomArchive(archive.c_str()).Safe);
    std::string oem = dir / "oem";
    CUSTOM_PATHS_S paths{dir.path.c_str(), oem.c_str()};
    std::string cfg = (deep / "cfginfo.txt").string();

    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_LoadCustom(archive.c_str(), paths), -1);
    EXPECT_EQ(UPDATE_LoadCfgInfo(cfg.c_str()), -1);
    std::string console = testing::internal::GetCapturedStdout();
    auto word = [](const std::string& v) { return std::string(FUNC_Quote(v).c_str()); };
    // It unpacks into a private folder of the run (mkdtemp) in the folder.
    const std::string work = dir / "update.run.XXXXXX";
    const std::string unpack =
        "mkdir -p " + word(work + "/oem") + ";unzip " + word(archive) + " -d " + word(work);
    const std::string load = "loadtools " + word(cfg) + " CfgInfo";
    EXPECT_EQ(console, "command mkdir too long (" + std::to_string(unpack.size()) +
                           " characters, at most 511), not run.\n"
                           "command loadtools too long (" +
                           std::to_string(load.size()) + " characters, at most 511), not run.\n");
    struct stat st;
    EXPECT_NE(stat(oem.c_str(), &st), 0);
    // The private folder went with the refusal.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                            std::filesystem::directory_iterator()),
              1);
}

} // namespace
