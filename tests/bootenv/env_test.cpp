/*
 * Checks when the boot environment has to be rewritten and in which block layout, by comparing the
 * ENV_ decisions for chosen version strings with an expected return value and the exact console
 * text. Most decision tests fill their inputs by hand; the last test goes through files and the
 * global version copies, which it sets first and clears at the end. The CRC tests work on blocks
 * in memory, storing a checksum in the first four bytes or making one block valid at two sizes.
 * Two helpers serve them: one captures the console, the other keeps temporary files for the length
 * of a test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bootenv/env.h"
#include "version/check.h"

namespace {

// Runs f once inside a stdout capture and returns what it printed. GoogleTest allows a single
// stdout capture at a time, so f must not call Console itself; return values come back through
// variables that the lambda captures by reference.
template <typename F> std::string Console(F&& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

struct CrcCase {
    const char* name;
    const char* inner;
    const char* imagePub;
    const char* ubootRev;
    const char* board;
    int expected;
    const char* message; // console output
};

TEST(EnvDecision, NeedCrcUpdate) {
    // The product match takes 15 characters: "WJDHA714K604C19" with a suffix counts, while the
    // same text cut to 14 characters makes the decision 0.
    constexpr const char* kInn = "WJDHA714K604C19-R3120P01";
    constexpr const char* kImage = "Image need to update env\n";
    constexpr const char* kLocal = "Local need to update env\n";
    // The rows change one input at a time. Characters 3-4 of the package version are the minor and
    // 6-7 the patch, so "R3122P14" gives 22 and 14 and still asks for the image update, while P15
    // leaves the choice to the loader. Characters 2-3 of the loader revision are then compared
    // with "58" as text: "UB57" gives "57" and "U2.57" gives ".5", both lower. Missing characters
    // rank lowest, which is why "B10", "R3122" and the loader "U" all end in 1. A kept board
    // matches by its whole name.
    const CrcCase cases[] = {
        {"other product, old package", "ABCDA714K604C19-R3120P01", "R3121P01", "UB50", "NVR", 0,
         ""},
        {"unknown inner version", "Unknown", "R3121P01", "UB50", "NVR", 0, ""},
        {"first 14 characters only", "WJDHA714K604C1", "R3121P01", "UB50", "NVR", 0, ""},
        {"second product", "PMQZA714K606C21", "R3121P01", "UB58", "NVR", 1, kImage},
        {"kept board 32", kInn, "R3121P01", "UB50", "DXS-M731-T58@32-H", 0, ""},
        {"kept board 64", kInn, "R3121P01", "UB50", "DXS-M731-T58@64-H", 0, ""},
        {"kept board followed by more", kInn, "R3121P01", "UB58", "DXS-M731-T58@64-HX", 1, kImage},
        {"kept board prefix", kInn, "R3121P01", "UB58", "DXS-M731-T58@64-", 1, kImage},
        {"minor 21", kInn, "R3121P99", "UB58", "NVR", 1, kImage},
        {"minor 22 patch 14", kInn, "R3122P14", "UB58", "NVR", 1, kImage},
        {"minor 22 without patch", kInn, "R3122", "UB58", "NVR", 1, kImage},
        {"package version too short", kInn, "B10", "UB58", "NVR", 1, kImage},
        {"minor 22 patch 15, loader 57", kInn, "R3122P15", "UB57", "NVR", 1, kLocal},
        {"minor 22 patch 15, loader 58", kInn, "R3122P15", "UB58", "NVR", 0, ""},
        {"minor 23, loader 57", kInn, "R3123P00", "U2.57", "NVR", 1, kLocal},
        {"minor 23, loader 61", kInn, "R3123P00", "UB61", "NVR", 0, ""},
        {"minor 23, loader unknown", kInn, "R3123P00", "Unknown", "NVR", 0, ""},
        {"minor 23, loader revision short", kInn, "R3123P00", "U", "NVR", 1, kLocal},
    };
    for (const CrcCase& c : cases) {
        SCOPED_TRACE(c.name);
        ENV_VERSIONS_S v;
        v.LocalInner.set(c.inner);
        v.LocalPub.set("R3120P01");
        v.ImagePub.set(c.imagePub);
        v.UbootRev.set(c.ubootRev);
        v.BoardType.set(c.board);
        // No row expects -9, so a result that was never assigned cannot pass for a real decision.
        int got = -9;
        EXPECT_EQ(Console([&] { got = ENV_DecideCrcUpdate(v); }), c.message);
        EXPECT_EQ(got, c.expected);
    }
}

// The size follows the same border as the image decision: minor 22 with patch 15 is the first
// version with 0x20000 blocks. "R3122" has no patch and stays at 0x80000, "R3123" needs none
// because its minor is already higher, and in "R3199L01" the letter before the patch plays no
// part.
TEST(EnvDecision, BlockSize) {
    const struct {
        const char* imagePub;
        uint32_t size;
    } cases[] = {
        {"R3121P99", 0x80000}, {"R3122P14", 0x80000}, {"R3122P15", 0x20000}, {"R3122P16", 0x20000},
        {"R3123P00", 0x20000}, {"R3123", 0x20000},    {"R3122", 0x80000},    {"B10", 0x80000},
        {"", 0x80000},         {"R3199L01", 0x20000}, {"R3109P99", 0x80000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.imagePub);
        IdentityText pub;
        pub.set(c.imagePub);
        EXPECT_EQ(ENV_BlockSize(pub), c.size);
    }
}

// Ties the two functions together: if the border moved in one and not in the other, an environment
// would be written in a size that does not fit the reason for writing it. The loader is "UB57" so
// that a package past the border still gives 1, by way of the local reason.
TEST(EnvDecision, ImageNeedGivesOldBlocksLocalNeedGivesNew) {
    ENV_VERSIONS_S v;
    v.LocalInner.set("WJDHA714K604C19");
    v.BoardType.set("NVR");
    v.UbootRev.set("UB57");
    for (const char* pub : {"R3121P00", "R3122P14", "R3122P15", "R3122P16", "R3130P00"}) {
        SCOPED_TRACE(pub);
        v.ImagePub.set(pub);
        std::string out = Console([&] { EXPECT_EQ(ENV_DecideCrcUpdate(v), 1); });
        uint32_t size = ENV_BlockSize(v.ImagePub);
        // The return value is 1 for both reasons, so the message is what tells them apart. For
        // "R3122P14" it names the image and the size must be 0x80000; for "R3122P15" it is the
        // local text and the size must be 0x20000.
        EXPECT_EQ(out == "Image need to update env\n" ? 0x80000u : 0x20000u, size) << out;
    }
}

// One pair of versions with the expected answers of both directions. At most one of the two flags
// is 1 in a row, since an update cannot cross the border both ways.
struct SlaveCase {
    const char* localPub;
    const char* imagePub;
    int toNew;
    int toOld;
};

// The border lies at minor 19, and a decision is 1 when the local and the image version stand on
// different sides of it. "R3118" to "R3125" compares 18 and 25 and goes to the new layout. The
// local version must also begin with the major "31": "R3218P01" has minor 18 as well, yet gives 0
// for both directions.
TEST(EnvDecision, SlaveLayout) {
    const SlaveCase cases[] = {
        {"R3118P01", "R3119P00", 1, 0}, // crosses to the new layout
        {"R3118", "R3125", 1, 0},       //
        {"R3119P01", "R3118P05", 0, 1}, // back to the old layout
        {"R3125", "R3100", 0, 1},       //
        {"R3218P01", "R3119P00", 0, 0}, // another local major
        {"R3219P01", "R3118P00", 0, 0}, //
        {"R3119P01", "R3120P00", 0, 0}, // both on the new layout
        {"R3118P01", "R3110P00", 0, 0}, // both on the old layout
        {"Unknown", "R3119P00", 0, 0},  //
        {"", "", 0, 0},                 //
        {"R31", "R3119", 1, 0},         // local minor missing: below "19"
    };
    for (const SlaveCase& c : cases) {
        SCOPED_TRACE(std::string(c.localPub) + " -> " + c.imagePub);
        IdentityText local, image;
        local.set(c.localPub);
        image.set(c.imagePub);
        int toNew = -9, toOld = -9;
        std::string outNew = Console([&] { toNew = ENV_DecideSlaveNew(local, image); });
        std::string outOld = Console([&] { toOld = ENV_DecideSlaveOld(local, image); });
        EXPECT_EQ(toNew, c.toNew);
        EXPECT_EQ(toOld, c.toOld);
        // Both directions print the same text, so the return values above are what shows which of
        // them was taken. A decision of 0 must print nothing.
        EXPECT_EQ(outNew, c.toNew ? "\nneed to update slave uboot\n" : "");
        EXPECT_EQ(outOld, c.toOld ? "\nneed to update slave uboot\n" : "");
    }
}

// The block CRC is the IEEE CRC-32 over bytes 4 on, stored little-endian.
TEST(EnvCrc, StandardCrcOverTheDataStoredLittleEndian) {
    // The nine digits are the usual check input for CRC-32, whose known result is 0xCBF43926. The
    // four zero bytes in front are the place of the stored CRC and do not enter the sum.
    std::vector<uint8_t> block = {0, 0, 0, 0, '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(ENV_BlockCrc(block.data(), block.size()), 0xCBF43926u);
    EXPECT_FALSE(ENV_BlockValid(block.data(), block.size()));
    // Lowest byte first: 0xCBF43926 is stored as 26 39 F4 CB.
    block[0] = 0x26;
    block[1] = 0x39;
    block[2] = 0xF4;
    block[3] = 0xCB;
    EXPECT_TRUE(ENV_BlockValid(block.data(), block.size()));
    // The same bytes are not valid over another length.
    EXPECT_FALSE(ENV_BlockValid(block.data(), block.size() - 1));

    // An erased block of the new size: CRC of 0x1fffc bytes of 0xff.
    std::vector<uint8_t> erased(0x20000, 0xff);
    EXPECT_EQ(ENV_BlockCrc(erased.data(), erased.size()), ENV_BlockCrc(erased.data(), 0x20000));
    // Sixteen bytes less of the same 0xff filling must change the sum, so the length passed in
    // counts even where the data looks alike.
    EXPECT_NE(ENV_BlockCrc(erased.data(), 0x20000), ENV_BlockCrc(erased.data(), 0x1fff0));
}

// A block made valid at both sizes: the CRC word is the small block's CRC,
// the large block's CRC comes out the same, and only the CRC word and the
// four tail bytes change. Variables that reach past the small block, or that
// have no end, are refused with the block unchanged.
TEST(EnvCrc, BlockValidAtBothSizes) {
    // What fills the bytes from kEnvBlockNew to the end of the large block before the call. The
    // repair has to work whatever stands there.
    enum Tail { kErased, kZero, kLeftover };
    struct Case {
        const char* name;
        std::string variables; // from byte 4 on, before the tail
        std::size_t endAt;     // where the variables must end; 0: nothing, a filler up to it
        Tail tail;
        bool made;
    };
    // The explicit length keeps the zeros inside the text: 17 characters and a zero, 25 characters
    // and a zero, then the zero of the closing empty string, 45 in all. Without it the string
    // would stop after "bootcmd=nand read".
    const std::string two("bootcmd=nand read\0ethaddr=00:11:22:33:44:55\0\0", 45);
    const Case cases[] = {
        {"variables, erased tail", two, 0, kErased, true},
        {"variables, zero tail", two, 0, kZero, true},
        {"variables, an old block's leftovers in the tail", two, 0, kLeftover, true},
        {"empty list", std::string(1, '\0'), 0, kErased, true},
        {"ending at the small block's last byte", "", kEnvBlockNew, kErased, true},
        {"ending one byte past the small block", "", kEnvBlockNew + 1, kErased, false},
        {"no terminating empty string", "", 0, kErased, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> block(kEnvBlockOld, 0xff);
        if (c.tail == kZero) {
            std::fill(block.begin() + kEnvBlockNew, block.end(), 0);
        } else if (c.tail == kLeftover) {
            // Gives a tail that is neither constant nor a plain repetition. As 131 is odd, i * 131
            // runs through all 256 byte values in 256 steps, and i >> 9 shifts that sequence by
            // one every 512 bytes.
            for (std::size_t i = kEnvBlockNew; i < block.size(); ++i) {
                block[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
            }
        }
        // Byte 4 is the first after the CRC word. For the rows with empty variables nothing is
        // copied and the block stays 0xff, so without endAt there is no zero byte that could end
        // the list.
        std::copy(c.variables.begin(), c.variables.end(), block.begin() + 4);
        if (c.endAt != 0) {
            // One long variable "x=yyy...", then the empty string ending at endAt.
            std::fill(block.begin() + 4, block.begin() + c.endAt - 2, 'y');
            block[4] = 'x';
            block[5] = '=';
            // The first zero ends the variable and the second is the closing empty string. With
            // endAt equal to kEnvBlockNew the last zero is the small block's final byte, which
            // still fits; one more puts it outside.
            block[c.endAt - 2] = 0;
            block[c.endAt - 1] = 0;
        }
        const std::vector<uint8_t> before = block;
        ASSERT_EQ(ENV_MakeBothSizes(block.data()), c.made ? 0 : -1);
        if (!c.made) {
            EXPECT_EQ(block, before);
            continue;
        }
        EXPECT_TRUE(ENV_BlockValid(block.data(), kEnvBlockNew));
        EXPECT_TRUE(ENV_BlockValid(block.data(), kEnvBlockOld));
        // The small block's sum is compared with the one taken before the call, which shows that
        // its variables kept their values.
        EXPECT_EQ(ENV_BlockCrc(block.data(), kEnvBlockNew),
                  ENV_BlockCrc(before.data(), kEnvBlockNew));
        // Starts behind the CRC word, which may change, and checks up to kEnvBothSizesPatch. It
        // stops at the first difference so that a wrong block does not report thousands of bytes.
        for (std::size_t i = 4; i < block.size(); ++i) {
            if (i < kEnvBothSizesPatch && block[i] != before[i]) {
                ADD_FAILURE() << "byte 0x" << std::hex << i << " changed";
                break;
            }
        }
    }
}

// A private folder for one test, removed with its contents when the object goes out of scope.
struct ScratchFiles {
    std::filesystem::path dir;
    ScratchFiles() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string and not a
        // literal.
        std::string tmpl = (std::filesystem::path(testing::TempDir()) / "envtest.XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        EXPECT_NE(made, nullptr);
        dir = made ? made : tmpl;
    }
    ~ScratchFiles() {
        // The error_code form reports failure without throwing, which matters inside a destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string write(const std::string& name, const std::string& text) {
        std::string p = (dir / name).string();
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete when the path is returned.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
};

// The decision reads the version copies of the version check and the two
// proc files; unreadable files count as "Unknown".
TEST(EnvDecision, ReadsTheRecorderAndTheVersionCopies) {
    ScratchFiles files;
    IDENTITY_SOURCES_S src;
    std::string rev = files.write("uboot_rev", "UB57\nsecond line\n");
    // The newline has to be dropped on reading: kept boards match by their whole name, as the
    // "-HX" row of the table shows.
    std::string board = files.write("board_type", "DXS-M731-T58@64-H\n");
    std::string other = files.write("board_type2", "NVR-3536\n");
    std::string missing = (files.dir / "missing").string();
    UpdateLocalInnerVersion.set("WJDHA714K604C19-R3120P01");
    UpdateLocalPubVersion.set("R3120P01");
    UpdateImagePubVersion.set("R3122P15");

    // c_str() is valid as long as its string lives, hence the named path variables above instead
    // of temporaries.
    src.UbootRevFile = rev.c_str();
    src.BoardTypeFile = other.c_str();
    EXPECT_EQ(Console([&] { EXPECT_EQ(ENV_NeedCrcUpdate(src), 1); }), "Local need to update env\n");
    src.BoardTypeFile = board.c_str();
    EXPECT_EQ(Console([&] { EXPECT_EQ(ENV_NeedCrcUpdate(src), 0); }), "");
    // Without the board file the board is "Unknown", no kept board.
    src.BoardTypeFile = missing.c_str();
    EXPECT_EQ(Console([&] { EXPECT_EQ(ENV_NeedCrcUpdate(src), 1); }), "Local need to update env\n");
    // Without the revision file the loader is "Unknown": offsets 2-3 "kn".
    src.UbootRevFile = missing.c_str();
    // The board file is still the missing one, so the 0 here comes from the loader alone: "kn"
    // ranks above "58" because letters follow digits in ASCII.
    EXPECT_EQ(Console([&] { EXPECT_EQ(ENV_NeedCrcUpdate(src), 0); }), "");

    // These version copies are global and would otherwise carry over into later tests in the same
    // process.
    UpdateLocalInnerVersion.clear();
    UpdateLocalPubVersion.clear();
    UpdateImagePubVersion.clear();
}

} // namespace
