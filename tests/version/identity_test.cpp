/*
 * Checks how the identity of a device is read from small text files: versions and build date,
 * board type, boot loader version and the root file system named on a kernel command line. Each
 * case writes its own file into a temporary directory and passes the path, so no real system file
 * is read. The texts start out as "preset" where it matters whether a call wrote them. The last
 * test joins the readers and compares the complete printed report.
 */
#include <gtest/gtest.h>

#include "../package/test_files.h"
#include "version/identity.h"

namespace {

// A null pub marks the long-word case, whose expected texts are computed in the loop and not
// listed in the table.
struct VersionFileCase {
    const char* name;
    std::string content;
    const char* pub;
    const char* inner;
    const char* date;
    const char* time;
};

TEST(Identity, VersionFileForms) {
    const std::string longWord(200, 'w');
    const VersionFileCase cases[] = {
        {"plain", "PUB:B1021\nINN:V2.1.0.77\nBUILD:2024-05-01 12:30:45\n", "B1021", "V2.1.0.77",
         "2024-05-01", "12:30:45"},
        {"blanks after the prefix", "PUB:   \tB1021  trailing\nINN: V2 x\n", "B1021", "V2", "", ""},
        {"last line wins", "PUB:B1000\nPUB:B1021\nINN:old\nINN:new\n", "B1021", "new", "", ""},
        {"date cut to 10, time to 8", "BUILD:2024-05-01XYZ 12:30:45.123\n", "preset", "preset",
         "2024-05-01", "12:30:45"},
        {"no prefix at all", "Version B1021\n pub:B1\n PUB:B2\n", "preset", "preset", "", ""},
        {"prefix without a word", "PUB:\nINN:   \n", "preset", "preset", "", ""},
        {"no line end at the end", "INN:abc", "preset", "abc", "", ""},
        // A line longer than 127 characters is read in 127-character pieces,
        // each taken as a line: the word is what the first piece holds, and a
        // piece that starts with a prefix counts as a line of that kind.
        {"long word", "PUB:" + longWord + "\nINN:" + std::string(123, 'i') + "INN:x\n", nullptr,
         nullptr, "", ""},
    };
    for (const VersionFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.write("version", c.content);
        // Where a case expects "preset", the file had no usable line for that text and the call
        // must leave it alone. Date and time start empty, so "" stands for the same thing there.
        IdentityText pub("preset"), inner("preset");
        BuildDateText date;
        BuildTimeText time;
        EXPECT_EQ(UPDATE_GetCurrentVersion(pub, inner, date, time, path.c_str()), 0);
        if (c.pub != nullptr) {
            EXPECT_STREQ(pub.c_str(), c.pub);
            EXPECT_STREQ(inner.c_str(), c.inner);
        } else {
            // The first piece holds 127 characters, 4 of them "PUB:", which leaves 123 of the 200
            // letters.
            EXPECT_EQ(pub.view(), longWord.substr(0, 123));
            // "INN:" and 123 letters fill one piece exactly, so the "INN:x" after them starts the
            // next piece, and as the last line of its kind it wins.
            EXPECT_STREQ(inner.c_str(), "x");
        }
        EXPECT_STREQ(date.c_str(), c.date);
        EXPECT_STREQ(time.c_str(), c.time);
    }
}

// Without a file the two versions are overwritten with "Unknown", while date and time keep what
// the caller had in them.
TEST(Identity, MissingVersionFile) {
    TempDir dir;
    std::string path = dir.file("none");
    IdentityText pub("preset"), inner("preset");
    BuildDateText date("d");
    BuildTimeText time("t");
    std::string out = Console(
        [&] { EXPECT_EQ(UPDATE_GetCurrentVersion(pub, inner, date, time, path.c_str()), -1); });
    EXPECT_EQ(out, "open version file error\n");
    EXPECT_STREQ(pub.c_str(), "Unknown");
    EXPECT_STREQ(inner.c_str(), "Unknown");
    EXPECT_STREQ(date.c_str(), "d");
    EXPECT_STREQ(time.c_str(), "t");
}

// The value is a std::string because one case expects 127 repeated letters.
struct ProcLineCase {
    const char* name;
    std::string content;
    int result;
    std::string value;
};

// Board type and boot loader version must follow the same rules, so each file is read through both
// calls. A lone line end is a successful read of an empty text; a file without a byte is a failure
// that gives "Unknown".
TEST(Identity, BoardTypeLineEndings) {
    const ProcLineCase cases[] = {
        {"line end", "NVR-3536-A\n", 0, "NVR-3536-A"},
        {"two lines", "NVR-3536-A\nsecond\n", 0, "NVR-3536-A"},
        {"no line end: kept whole", "NVR-3536-A", 0, "NVR-3536-A"},
        {"line end only", "\n", 0, ""},
        {"carriage return is content", "NVR\r\n", 0, "NVR\r"},
        {"empty file", "", -1, "Unknown"},
        {"long line cut to 127", std::string(300, 'b') + "\n", 0, std::string(127, 'b')},
    };
    for (const ProcLineCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // A name the shell would split or unquote, so the command must quote it.
        std::string path = dir.write("board type's $(x)", c.content);
        IdentityText board("preset");
        EXPECT_EQ(UPDATE_GetBoardType(board, path.c_str()), c.result);
        EXPECT_EQ(board.view(), c.value);
        IdentityText uboot("preset");
        EXPECT_EQ(UPDATE_GetUbootVersion(uboot, path.c_str()), c.result);
        EXPECT_EQ(uboot.view(), c.value);
    }
    // A missing file must end like an empty one, with -1 and "Unknown".
    TempDir dir;
    IdentityText board("preset");
    EXPECT_EQ(UPDATE_GetBoardType(board, dir.file("missing").c_str()), -1);
    EXPECT_STREQ(board.c_str(), "Unknown");
}

// These probes answer 0 for yes and -1 for no, so a result used directly as a condition would read
// the wrong way round.
TEST(Identity, RootFileSystemProbes) {
    struct Case {
        const char* cmdline;
        int yaffs2, jffs2, squashfs;
    } cases[] = {
        {"mem=512M console=ttyAMA0 root=/dev/mtdblock4 rootfstype=yaffs2 rw\n", 0, -1, -1},
        {"root=/dev/mtdblock4 rootfstype=jffs2\n", -1, 0, -1},
        {"rootfstype=squashfs\n", -1, -1, 0},
        {"root=/dev/mmcblk0p2 rootfstype=ext4\n", -1, -1, -1},
        {"", -1, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmdline);
        TempDir dir;
        std::string path = dir.write("cmdline", c.cmdline);
        EXPECT_EQ(UPDATE_IsYaffs2Fs(path.c_str()), c.yaffs2);
        EXPECT_EQ(UPDATE_IsJffs2Fs(path.c_str()), c.jffs2);
        EXPECT_EQ(UPDATE_IsSquashFs(path.c_str()), c.squashfs);
    }
    // A command line that cannot be read counts as "not this file system".
    TempDir dir;
    EXPECT_EQ(UPDATE_IsYaffs2Fs(dir.file("missing").c_str()), -1);
}

TEST(Identity, ShowVersion) {
    TempDir dir;
    IDENTITY_SOURCES_S src;
    std::string version = dir.write("version", "PUB:B1021\nINN:V2.1\nBUILD:2024-05-01 12:30:45\n");
    std::string board = dir.write("board", "NVR-A\n");
    std::string uboot = dir.write("uboot", "2010.06-r3\n");
    src.VersionFile = version.c_str();
    src.BoardTypeFile = board.c_str();
    src.UbootRevFile = uboot.c_str();
    EXPECT_EQ(Console([&] { UPDATE_ShowVersion(kShowVersion, src); }),
              "Current version: B1021\nInerversion: V2.1\nBoard type: NVR-A\n"
              "Uboot version: 2010.06-r3\nBuild date: 2024-05-01 12:30:45\n");
    // The inner version alone gives one line, though the sources for the other lines are readable.
    EXPECT_EQ(Console([&] { UPDATE_ShowVersion(kShowInnerVersion, src); }), "Inerversion: V2.1\n");

    // Nothing readable: Unknown everywhere, the build date line with two
    // empty words.
    std::string none = dir.file("none");
    src.VersionFile = src.BoardTypeFile = src.UbootRevFile = none.c_str();
    // The error line stands once and comes first: only the version file reports a failed open,
    // while board type and boot loader version fall back to "Unknown" without a message. The blank
    // between date and time stays, hence the two blanks after "Build date:".
    EXPECT_EQ(Console([&] { UPDATE_ShowVersion(kShowVersion, src); }),
              "open version file error\nCurrent version: Unknown\nInerversion: Unknown\n"
              "Board type: Unknown\nUboot version: Unknown\nBuild date:  \n");
}

} // namespace
