#include <gtest/gtest.h>

#include "../package/test_files.h"
#include "run/log.h"
#include "version/ver_cmp.h"

namespace {

struct CompareCase {
    const char* image;
    const char* board;
    int expected;
};

// (image version, installed version, result): 1 install, 0 equal or invalid,
// -1 older or another product.
TEST(VerCmp, CompareVersion) {
    const CompareCase cases[] = {
        {"B1021", "B1020", 1},              // values 421000000 > 420000000
        {"B1021", "B1021", 0},              // equal
        {"B1020", "B1021", -1},             // older
        {"R1021", "B1021", 0},              // R and B are the same release digit
        {"E1016", "B1016", 1},              // release digit 5 over 4
        {"B2021", "B1021", -1},             // another product code
        {"B1021T", "G9", 1},                // a test build: installed, even over an invalid version
        {"G9", "B1021T", 1},                // a test build installed on the board
        {"B1021", "", 0},                   // no PUB: line: the board version is invalid
        {"", "B1021", 0},                   // an empty image version is invalid, not a test build
        {"A1099C00101", "A1099", 0},        // board value below 41600: short comparison
        {"B1016P01C00101", "B1016P01", -1}, // full comparison: types 10001 and 10000
        {"B1016P02", "B1016P01C00101", 1},  // board's C flag only: short comparison
        {"B1016P01", "B1016P01C00101", 0},  // ... equal in the short part
        {"B1016L01C00101", "B1016L01", -1}, // after L, the C flag stays 0: full comparison
        {"B1016P01L02", "B1016P01L01", 1},
        {"B1016P01", "B1016", 1},
        {"G1010", "B1010", 0},       // release letter outside the table
        {"B1016X", "B1010", 0},      // bad section marker
        {"B1016P01Q", "B1010", 0},   // bad character after a P section
        {"B1016L01P01", "B1010", 0}, // P may not follow L
        {"B1021", "B1016L01X", 0},   // bad character after an L section
        {"B10", "B10", 0},           // short versions compare what they have
    };
    for (const CompareCase& c : cases) {
        SCOPED_TRACE(std::string("image ") + c.image + ", board " + c.board);
        Console([&] { EXPECT_EQ(ver_cmp_CompareVersion(c.image, c.board), c.expected); });
    }
    EXPECT_EQ(ver_cmp_CompareVersion(nullptr, "B1021"), -1);
    EXPECT_EQ(ver_cmp_CompareVersion("B1021", nullptr), -1);
}

struct ParseCase {
    const char* version;
    int valid;
    const char* type;
    const char* value;
    int cflag;
};

TEST(VerCmp, ParseVersion) {
    const ParseCase cases[] = {
        {"B1020", 1, "10000", "420000000", 0},
        {"B10", 1, "10000", "4", 0}, // copies past the end end the texts
        {"D1016P01", 1, "10000", "016010000", 0},
        {"B1016P01C00101", 1, "10001", "416010001", 1},
        {"B1016C12345tail", 1, "10123", "416000045", 1},
        {"B1016L01C00101", 1, "10001", "416000101", 0},
        {"B1016P01L02C12345", 1, "10123", "416010245", 0},
        {"F1016P", 1, "10000", "516", 0},
        {"G1010", 0, nullptr, nullptr, 0},
        {"B1016X", 0, nullptr, nullptr, 0},
        {"B1016P01Q", 0, nullptr, nullptr, 0},
        {"", 0, nullptr, nullptr, 0},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.version);
        VerValue value;
        VerType type;
        int cflag = 0;
        EXPECT_EQ(ver_cmp_ParseVersion(c.version, value, type, cflag), c.valid);
        if (c.valid) {
            EXPECT_STREQ(type.c_str(), c.type);
            EXPECT_STREQ(value.c_str(), c.value);
            EXPECT_EQ(cflag, c.cflag);
        }
    }
}

TEST(VerCmp, MessagesCarryTheModule) {
    TempDir dir;
    std::string log = dir.file("update.log");
    ASSERT_TRUE(LOG_Open(log.c_str()));
    std::string out = Console([] {
        ver_cmp_CompareVersion("B1021", "B1020");
        ver_cmp_CompareVersion("B1021", "");
    });
    LOG_Close();
    const std::string compared = "Image version B1021 (Type 10000, Value 421000000, C 0), Board "
                                 "version B1020 (Type 10000, Value 420000000, C 0)\n";
    EXPECT_EQ(out, compared + "Invalid board version \n");
    std::string text = ReadAll(log);
    EXPECT_NE(text.find("[ver_cmp "), std::string::npos);
    EXPECT_NE(text.find("]" + compared), std::string::npos);
}

} // namespace
