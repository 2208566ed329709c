#include <cstdio>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "custom/custom.h"
#include "run/fd.h"
#include "testutil.h"

namespace {

// The recorder's own lines, as "/proc/nvram" would give them, and the keys
// asked for.
struct FakeNvram {
    std::map<std::string, std::string> lines;
    std::vector<std::string> asked;
};

// A key mapped to "FAIL" cannot be asked (its command killed at its deadline).
int Lookup(const char* key, ManuLine& line, void* context) {
    auto* nvram = static_cast<FakeNvram*>(context);
    nvram->asked.push_back(key);
    auto it = nvram->lines.find(key);
    if (it == nvram->lines.end()) {
        return 0;
    }
    if (it->second == "FAIL") {
        return -1;
    }
    line.set(it->second);
    return 1;
}

// Runs the adapter on input; what it wrote, and its result.
std::string Adapt(const std::string& input, FakeNvram& nvram, int* result = nullptr) {
    UniqueFile in(fmemopen(const_cast<char*>(input.data()), input.size(), "r"));
    if (input.empty()) {
        in.reset(std::fopen("/dev/null", "re"));
    }
    UniqueFd out(memfd_create("adapted", MFD_CLOEXEC));
    MANU_SOURCE_S source{Lookup, &nvram};
    int rc = UPDATE_AdaptManuLines(in.get(), out.get(), source);
    if (result != nullptr) {
        *result = rc;
    }
    std::string written(static_cast<std::size_t>(lseek(out.get(), 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(out.get(), written.data(), written.size(), 0),
              static_cast<ssize_t>(written.size()));
    return written;
}

const std::map<std::string, std::string> kRecorder = {
    {"DEVICE_SERIAL_NUMBER", "DEVICE_SERIAL_NUMBER:REC-0001"},
    {"MAC_ADDRESS", "MAC_ADDRESS:00:11:22:33:44:55"},
    {"BOARD_SERIAL_NUMBER", "BOARD_SERIAL_NUMBER:BRD-77"},
};

struct AdaptCase {
    const char* name;
    std::string input;
    std::string output;
    std::vector<std::string> asked;
};

TEST(ManuInfo, AdapterTable) {
    const std::string longValue(700, 'v');
    const std::string piece(511, 'p');
    const AdaptCase cases[] = {
        {"protected lines take the recorder's values, the rest byte for byte",
         "MODEL:NVR-16\nMAC_ADDRESS:de:ad:be:ef:00:01\nVENDOR:Acme \t x\n"
         "DEVICE_SERIAL_NUMBER:OTHER\nBOARD_SERIAL_NUMBER:B\n",
         "MODEL:NVR-16\nMAC_ADDRESS:00:11:22:33:44:55\nVENDOR:Acme \t x\n"
         "DEVICE_SERIAL_NUMBER:REC-0001\nBOARD_SERIAL_NUMBER:BRD-77\n",
         {"MAC_ADDRESS", "DEVICE_SERIAL_NUMBER", "BOARD_SERIAL_NUMBER"}},
        {"a key the NVRAM does not know stays",
         "ACTIVE_CODE:1234\nX:y\n",
         "ACTIVE_CODE:1234\nX:y\n",
         {"ACTIVE_CODE"}},
        {"a key that begins with a protected key counts as it",
         "MAC_ADDRESS2:aa\n",
         "MAC_ADDRESS:00:11:22:33:44:55\n",
         {"MAC_ADDRESS"}},
        {"a line without a colon",
         "MAC_ADDRESS\nJUST TEXT\n",
         "MAC_ADDRESS:00:11:22:33:44:55\nJUST TEXT\n",
         {"MAC_ADDRESS"}},
        {"only the start of a line is a key",
         " MAC_ADDRESS:x\nmac_address:x\nX:MAC_ADDRESS\n",
         " MAC_ADDRESS:x\nmac_address:x\nX:MAC_ADDRESS\n",
         {}},
        // A replaced line ends as the recorder's line was read; the
        // archive's other lines keep theirs.
        {"carriage returns stay on copied lines only",
         "A:1\r\nMAC_ADDRESS:x\r\nB:2\r\n",
         "A:1\r\nMAC_ADDRESS:00:11:22:33:44:55\nB:2\r\n",
         {"MAC_ADDRESS"}},
        {"a last line without a line end",
         "A:1\nMAC_ADDRESS:x",
         "A:1\nMAC_ADDRESS:00:11:22:33:44:55\n",
         {"MAC_ADDRESS"}},
        {"zero bytes and no final line end are copied",
         std::string("A:\0b\n\0\0C", 9),
         std::string("A:\0b\n\0\0C", 9),
         {}},
        // Long lines go in 511-byte pieces, but a piece inside a line is no
        // line of its own.
        {"a long line's inner piece is not a key",
         piece + "MAC_ADDRESS:x\nB:1\n",
         piece + "MAC_ADDRESS:x\nB:1\n",
         {}},
        {"a long protected line is replaced whole",
         "MAC_ADDRESS:" + longValue + "\r\nB:1\n",
         "MAC_ADDRESS:00:11:22:33:44:55\nB:1\n",
         {"MAC_ADDRESS"}},
        {"a long protected line the NVRAM does not know stays whole",
         "ACTIVE_CODE:" + longValue + "\nB:1\n",
         "ACTIVE_CODE:" + longValue + "\nB:1\n",
         {"ACTIVE_CODE"}},
        {"carriage return ends a full piece",
         "MAC_ADDRESS:" + std::string(498, 'x') + "\r\nB\n",
         "MAC_ADDRESS:00:11:22:33:44:55\nB\n",
         {"MAC_ADDRESS"}},
        {"each key is looked up once",
         "MAC_ADDRESS:1\nACTIVE_CODE:2\nMAC_ADDRESS:3\nACTIVE_CODE:4\n",
         "MAC_ADDRESS:00:11:22:33:44:55\nACTIVE_CODE:2\nMAC_ADDRESS:00:11:22:33:44:55\nACTIVE_CODE:"
         "4\n",
         {"MAC_ADDRESS", "ACTIVE_CODE"}},
        {"empty file", "", "", {}},
    };
    for (const AdaptCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNvram nvram{kRecorder, {}};
        int rc = -1;
        EXPECT_EQ(Adapt(c.input, nvram, &rc), c.output);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(nvram.asked, c.asked);
    }
}

// The recorder's line is written as the lookup read it: its own line end
// kept, one added only where it has none.
TEST(ManuInfo, ReplacedLineEndsAsItWasRead) {
    const struct {
        const char* name;
        std::string own;
        std::string output;
    } cases[] = {
        {"read with a line end", "MAC_ADDRESS:00:11\n", "A:1\r\nMAC_ADDRESS:00:11\nB:2\r\n"},
        {"read with a carriage return", "MAC_ADDRESS:00:11\r\n",
         "A:1\r\nMAC_ADDRESS:00:11\r\nB:2\r\n"},
        {"read without a line end (cut)", "MAC_ADDRESS:00:11", "A:1\r\nMAC_ADDRESS:00:11\nB:2\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNvram nvram{{{"MAC_ADDRESS", c.own}}, {}};
        int rc = -1;
        EXPECT_EQ(Adapt("A:1\r\nMAC_ADDRESS:x\r\nB:2\r\n", nvram, &rc), c.output);
        EXPECT_EQ(rc, 0);
    }
}

TEST(ManuInfo, AdapterFailures) {
    FakeNvram nvram{kRecorder, {}};
    MANU_SOURCE_S source{Lookup, &nvram};
    // A source that cannot be read (a folder) and a destination that takes
    // nothing.
    testutil::TempDir dir;
    UniqueFile folder(std::fopen(dir.path.c_str(), "re"));
    ASSERT_TRUE(folder);
    UniqueFd sink(open("/dev/null", O_WRONLY | O_CLOEXEC));
    EXPECT_EQ(UPDATE_AdaptManuLines(folder.get(), sink.get(), source), 1);

    std::string input = "A:1\nMAC_ADDRESS:x\n";
    UniqueFile in(fmemopen(input.data(), input.size(), "r"));
    UniqueFd full(open("/dev/full", O_WRONLY | O_CLOEXEC));
    EXPECT_EQ(UPDATE_AdaptManuLines(in.get(), full.get(), source), 2);

    // A protected key the recorder could not be asked for fails the copy: the
    // package's line never stands in for the recorder's own value.
    FakeNvram unasked{{{"MAC_ADDRESS", "FAIL"}}, {}};
    int rc = 0;
    Adapt("A:1\nMAC_ADDRESS:package\nB:2\n", unasked, &rc);
    EXPECT_EQ(rc, 3);
    // A key that is not in the file is never asked.
    FakeNvram other{{{"ACTIVE_CODE", "FAIL"}}, {}};
    EXPECT_EQ(Adapt("A:1\nMAC_ADDRESS:package\n", other, &rc), "A:1\nMAC_ADDRESS:package\n");
    EXPECT_EQ(rc, 0);
}

TEST(ManuInfo, UnreadableSourceIsReported) {
    testutil::TempDir dir;
    std::string missing = dir / "manuinfo.txt";
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_AdaptManuInfo(missing.c_str(), (dir / "out.txt").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Read MaunInfoFile: " + missing + " failed\n");
}

// Touches the recorder's shell tools: runs inside the virtual recorder.
TEST(InRecorderManuInfo, DestinationThatCannotBeCreated) {
    SKIP_UNLESS_IN_RECORDER();
    testutil::TempDir dir;
    std::string source = dir / "manuinfo.txt";
    testutil::WriteFile(source, "A:1\n");
    std::string destination = dir / "no/folder/manuinfoTmp.txt";
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_AdaptManuInfo(source.c_str(), destination.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Write MaunInfoFile: " + destination + " failed\n");
}

} // namespace
