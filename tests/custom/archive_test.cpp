/*
 * Checks which ZIP archives the custom loader accepts, using archives assembled byte by byte so
 * that sizes, names, counts and layout can contradict each other. Build turns a list of members
 * into a file image, each test writes it to a temporary folder, and UPDATE_CheckCustomArchive
 * returns a verdict with a reason and the member at fault. Two further tests hand refused archives
 * to UPDATE_LoadCustom and make sure that it prints the refusal and creates nothing.
 */
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "custom/custom.h"
#include "testutil.h"

namespace {

// A small ZIP writer (stored members) that can also make the archives no
// honest tool makes.
struct Member {
    // Goes into the directory record; the local header gets the same name unless localName is set.
    std::string name;
    std::string data = "data\n";
    uint32_t mode = S_IFREG | 0644; // upper half of the external attributes
    uint8_t host = 3;               // Unix
    std::string localName = {};     // empty: the same as name
    bool descriptor = false;        // sizes in a data descriptor after the data
    // A marker for "take it from the data", since 0 is a size a case may want to state.
    uint32_t size = 0xdeadbeef;     // 0xdeadbeef: the data's size
    uint16_t method = 0;            // 0 stored, 8 deflated (data given compressed)
    // Falls back to size after that has been settled, so a stored member needs neither field.
    uint32_t unpacked = 0xdeadbeef; // the size it unpacks to; 0xdeadbeef: size
};

// The members plus the places where an archive can be made inconsistent. Left at their defaults,
// the other fields add nothing and the records agree with each other.
struct Zip {
    std::vector<Member> members;
    std::string between = {};  // bytes after the first member's record
    std::string comment = {};  // archive comment
    std::string trailer = {};  // bytes after the end record
    uint16_t countDelta = 0;   // added to the member counts of the end record
    bool cutDirectory = false; // the file ends inside the directory
};

// Appends the low 16 bits with the lowest byte first, as ZIP stores its numbers: 0x031e becomes 1e
// 03. Higher bits are dropped.
void Put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
// Low half first, which together with Put16 gives four bytes in little-endian order. Build also
// uses it with 0 to fill two neighbouring 16-bit fields at once.
void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xffff);
    Put16(s, v >> 16);
}

// Writes each local record straight to the output and collects the matching directory record on
// the side, because the directory must follow all members but needs their offsets. The end record
// comes last and gives the place and size of the directory.
std::string Build(const Zip& zip) {
    std::string out;
    std::string directory;
    for (std::size_t i = 0; i < zip.members.size(); ++i) {
        const Member& m = zip.members[i];
        const std::string& local = m.localName.empty() ? m.name : m.localName;
        uint32_t size = m.size == 0xdeadbeef ? static_cast<uint32_t>(m.data.size()) : m.size;
        uint32_t unpacked = m.unpacked == 0xdeadbeef ? size : m.unpacked;
        // Has to be taken before the record is appended: the directory points at the start of the
        // local header.
        uint32_t offset = static_cast<uint32_t>(out.size());
        // Bit 3 of the flags says that the CRC and the sizes follow the data, which is why the
        // local header holds zeros for them in that case.
        uint16_t flags = m.descriptor ? 8 : 0;
        out += "PK\3\4";
        Put16(out, 10);
        Put16(out, flags);
        Put16(out, m.method);
        Put32(out, 0); // time, date
        // The CRC field holds the same fixed number wherever it appears, not the data's own sum,
        // so the cases turn on names, sizes and layout.
        Put32(out, m.descriptor ? 0 : 0x12345678);
        Put32(out, m.descriptor ? 0 : size);
        Put32(out, m.descriptor ? 0 : unpacked);
        Put16(out, static_cast<uint32_t>(local.size()));
        Put16(out, 0);
        out += local;
        out += m.data;
        if (m.descriptor) {
            // The escapes are octal: \10 is the byte 8, not a one followed by a zero.
            out += "PK\7\10";
            Put32(out, 0x12345678);
            Put32(out, size);
            Put32(out, unpacked);
        }
        // Bytes put here lie between the first two records. The next member's offset is read from
        // the output's length, so it stays right and the extra bytes are the one irregularity.
        if (i == 0) {
            out += zip.between;
        }
        directory += "PK\1\2";
        // The high byte names the host system and the low byte the version, 30 for 3.0. With host
        // 3 the field is 0x031e, and the mode below is then a Unix mode.
        Put16(directory, (static_cast<uint32_t>(m.host) << 8) | 30);
        Put16(directory, 10);
        Put16(directory, flags);
        Put16(directory, m.method);
        Put32(directory, 0);
        Put32(directory, 0x12345678);
        Put32(directory, size);
        Put32(directory, unpacked);
        Put16(directory, static_cast<uint32_t>(m.name.size()));
        Put32(directory, 0); // extra, comment
        Put32(directory, 0); // disk, internal attributes
        // The Unix mode occupies the upper 16 bits of the external attributes. A symbolic link
        // with 0777 is 0xa1ff and becomes 0xa1ff0000.
        Put32(directory, m.mode << 16);
        Put32(directory, offset);
        directory += m.name;
    }
    uint32_t cdOffset = static_cast<uint32_t>(out.size());
    // Half a directory with nothing behind it imitates a file whose end was lost; the end record
    // is missing too.
    out += zip.cutDirectory ? directory.substr(0, directory.size() / 2) : directory;
    if (zip.cutDirectory) {
        return out;
    }
    out += "PK\5\6";
    Put32(out, 0);
    // With countDelta 1 an archive of one member claims two, while the directory's size still
    // covers just one.
    uint32_t count = static_cast<uint32_t>(zip.members.size()) + zip.countDelta;
    // The same count twice: the entries on this disk and the entries in total.
    Put16(out, count);
    Put16(out, count);
    Put32(out, static_cast<uint32_t>(directory.size()));
    Put32(out, cdOffset);
    // Covers the comment alone. The trailer is not counted, so its bytes lie beyond the end that
    // the record announces.
    Put16(out, static_cast<uint32_t>(zip.comment.size()));
    return out + zip.comment + zip.trailer;
}

// A null reason means that the archive must be accepted. A null member means that the reported
// name is not compared, as for faults that belong to the archive as a whole.
struct ArchiveCase {
    const char* name;
    Zip zip;
    const char* reason; // nullptr: safe
    const char* member;
};

// A complete local record for two bytes of stored data, with no directory record to go with it. An
// unpacker that walks the local headers would find it, one that goes by the directory would not,
// so the check has to notice the gap.
std::string LocalRecord(const std::string& name) {
    std::string s = "PK\3\4";
    Put16(s, 10);
    Put16(s, 0);
    Put16(s, 0);
    Put32(s, 0);
    Put32(s, 0);
    Put32(s, 2);
    Put32(s, 2);
    Put16(s, static_cast<uint32_t>(name.size()));
    Put16(s, 0);
    return s + name + "x\n";
}

// Each row builds one archive and names the verdict. Paths are compared after tidying, so "oem//a"
// repeats "oem/a" and "./oem/./a" is inside the folder, and a backslash separates components like
// a slash. A link is refused wherever it points and even if the host field says DOS. The length 7
// keeps the zero byte within "oem/a\0b", and the long name has 4 + 1020 = 1024 characters. Names
// are reported with control bytes as \x and two hex digits, so they cannot act on a terminal.
TEST(CustomArchive, MemberTable) {
    const uint32_t link = S_IFLNK | 0777;
    const ArchiveCase cases[] = {
        {"the usual archive",
         {{{"oem/", "", S_IFDIR | 0755}, {"oem/manuinfo.txt"}, {"oem/res.zip"}}},
         nullptr,
         nullptr},
        {"an empty archive", {}, nullptr, nullptr},
        {"a folder given only by its members", {{{"oem/sub/bootlogo_non.gz"}}}, nullptr, nullptr},
        {"dot components", {{{"./oem/./a"}}}, nullptr, nullptr},
        {"archive comment", {{{"oem/a"}}, {}, "made for test"}, nullptr, nullptr},
        {"sizes in a data descriptor",
         {{{"oem/a", "12345", S_IFREG | 0644, 3, {}, true}}},
         nullptr,
         nullptr},
        {"a DOS archive without modes", {{{"oem/a", "x", 0, 0}}}, nullptr, nullptr},
        {"parent component",
         {{{"oem/a"}, {"../escape.txt"}}},
         "member path with a \"..\" component",
         "../escape.txt"},
        {"parent component inside",
         {{{"oem/../../x"}}},
         "member path with a \"..\" component",
         "oem/../../x"},
        {"backslash separators",
         {{{"oem\\..\\..\\x"}}},
         "member path with a \"..\" component",
         "oem\\..\\..\\x"},
        {"absolute path", {{{"/tmp/oem/a"}}}, "member with an absolute path", "/tmp/oem/a"},
        {"beside the oem folder",
         {{{"oem/a"}, {"busybox"}}},
         "member outside the oem folder",
         "busybox"},
        {"a folder that only begins like oem",
         {{{"oemx/a"}}},
         "member outside the oem folder",
         "oemx/a"},
        {"oem as a file", {{{"oem"}}}, "member outside the oem folder", "oem"},
        {"symbolic link out of the folder",
         {{{"oem/"}, {"oem/link", "/etc", link}}},
         "symbolic link member",
         "oem/link"},
        {"symbolic link staying inside",
         {{{"oem/link", "a", link}}},
         "symbolic link member",
         "oem/link"},
        {"symbolic link mode from a DOS host",
         {{{"oem/link", "/etc", link, 0}}},
         "symbolic link member",
         "oem/link"},
        {"named pipe", {{{"oem/fifo", "", S_IFIFO | 0644}}}, "special file member", "oem/fifo"},
        {"the same member twice", {{{"oem/a"}, {"oem/a"}}}, "member given twice", "oem/a"},
        {"the same path spelt twice", {{{"oem/a"}, {"oem//a"}}}, "member given twice", "oem//a"},
        {"local name differs",
         {{{"oem/a", "x", S_IFREG | 0644, 3, "../a"}}},
         "local header differs from the directory",
         "oem/a"},
        {"a hidden record between members",
         {{{"oem/a"}, {"oem/b"}}, LocalRecord("../hidden")},
         "data between the archive's members",
         nullptr},
        {"data after the end record",
         {{{"oem/a"}}, {}, {}, "junk"},
         "data after the ZIP end record",
         nullptr},
        {"ZIP64 sizes",
         {{{"oem/a", "x", S_IFREG | 0644, 3, {}, false, 0xffffffff}}},
         "ZIP64 member",
         "oem/a"},
        {"directory cut short",
         {{{"oem/a"}, {"oem/b"}}, {}, {}, {}, 0, true},
         "not a ZIP archive (no end record)",
         nullptr},
        {"end record counts one member too many",
         {{{"oem/a"}}, {}, {}, {}, 1},
         "damaged ZIP directory",
         nullptr},
        {"zero byte in a name",
         {{{std::string("oem/a\0b", 7)}}},
         "member name holding a zero byte",
         "oem/a\\x00b"},
        {"name too long", {{{"oem/" + std::string(1020, 'n')}}}, "member name too long", nullptr},
        {"control characters are shown escaped",
         {{{"../\x1b[2J\n"}}},
         "member path with a \"..\" component",
         "../\\x1b[2J\\x0a"},
    };
    for (const ArchiveCase& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        std::string path = dir / "custom.zip";
        testutil::WriteFile(path, Build(c.zip));
        ARCHIVE_VERDICT_S v = UPDATE_CheckCustomArchive(path.c_str());
        EXPECT_EQ(v.Safe, c.reason == nullptr) << v.Reason.c_str();
        if (c.reason != nullptr) {
            EXPECT_STREQ(v.Reason.c_str(), c.reason);
            if (c.member != nullptr) {
                EXPECT_STREQ(v.Member.c_str(), c.member);
            }
        } else {
            // Folder entries count as members too: the usual archive has one folder and two files
            // and must report 3.
            EXPECT_EQ(v.Members, c.zip.members.size());
        }
    }
}

// Four ways of not being an archive, each with its own reason. The text file is long enough to
// hold an end record and is searched for one, whereas the two bytes "PK" are refused for their
// length even though a ZIP record begins that way.
TEST(CustomArchive, NotAnArchive) {
    testutil::TempDir dir;
    testutil::WriteFile(dir / "text", "this is no ZIP archive, only some words of text\n");
    testutil::WriteFile(dir / "short", "PK");
    EXPECT_STREQ(UPDATE_CheckCustomArchive((dir / "text").c_str()).Reason.c_str(),
                 "not a ZIP archive (no end record)");
    EXPECT_STREQ(UPDATE_CheckCustomArchive((dir / "short").c_str()).Reason.c_str(),
                 "not a ZIP archive (too short)");
    EXPECT_STREQ(UPDATE_CheckCustomArchive((dir / "absent").c_str()).Reason.c_str(),
                 "archive cannot be opened");
    EXPECT_STREQ(UPDATE_CheckCustomArchive(dir.path.c_str()).Reason.c_str(), "not a regular file");
}

TEST(CustomArchive, TooManyMembers) {
    Zip zip;
    // The <= makes one member more than allowed. Taking the last one away afterwards leaves
    // exactly the maximum, which must pass, so both sides of the limit are covered.
    for (std::size_t i = 0; i <= kArchiveMaxMembers; ++i) {
        zip.members.push_back({"oem/" + std::to_string(i), ""});
    }
    testutil::TempDir dir;
    testutil::WriteFile(dir / "many.zip", Build(zip));
    EXPECT_STREQ(UPDATE_CheckCustomArchive((dir / "many.zip").c_str()).Reason.c_str(),
                 "more members than allowed");
    zip.members.pop_back();
    testutil::WriteFile(dir / "most.zip", Build(zip));
    EXPECT_TRUE(UPDATE_CheckCustomArchive((dir / "most.zip").c_str()).Safe);
}

// A refused archive runs nothing and leaves nothing behind: the loader stops
// before its first command.
TEST(CustomArchive, RefusedArchiveLoadsNothing) {
    testutil::TempDir dir;
    std::string archive = dir / "custom.zip";
    // The first member is a proper one, so the test also shows that a single bad member refuses
    // the whole archive.
    testutil::WriteFile(archive, Build({{{"oem/manuinfo.txt"}, {"../escape.txt"}}}));
    std::string oem = dir / "oem";
    CUSTOM_PATHS_S paths{dir.path.c_str(), oem.c_str()};
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_LoadCustom(archive.c_str(), paths), -1);
    // The whole output is compared, so a line printed by any later loading step would make the
    // test fail.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "custom archive " + archive +
                  " refused: member path with a \"..\" component \"../escape.txt\"; nothing of "
                  "it is loaded.\n");
    struct stat st;
    EXPECT_NE(stat(oem.c_str(), &st), 0);
}

// Raw deflate data (as a ZIP member holds it) of text.
std::string Deflate(const std::string& text) {
    z_stream z = {};
    // Negative window bits make zlib write bare deflate data without its own header and checksum,
    // which is the form a ZIP member holds.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the worst case size, so one call with Z_FINISH can take all the input and
    // return Z_STREAM_END; with less room it would have to be called again.
    std::string out(deflateBound(&z, text.size()) + 16, '\0');
    // next_in is not a pointer to const by default, hence the cast; deflate reads from it and does
    // not write.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Cuts the unused rest of the buffer, which would otherwise become part of the member's data.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The members' data must keep to the sizes the directory gives: an unpacker
// writes what the data holds, and a bound taken from the sizes would
// otherwise mean nothing.
TEST(CustomArchive, MembersAreMeasured) {
    // One repeated letter packs to a small fraction of its 100000 bytes, so the packed size and
    // the unpacked size cannot be confused.
    const std::string text(100000, 'z');
    const std::string packed = Deflate(text);
    const uint32_t size = static_cast<uint32_t>(text.size());
    // The directory's unpacked size is set against what the data really gives. The text has 100000
    // bytes, so a stated 99999 is already too little. A stored member cannot change its length, so
    // five bytes with a stated 3 are refused. In the damaged row the first bits are all ones and
    // select a block type that deflate does not define.
    struct {
        const char* name;
        Member member;
        // The total of the stated sizes up to which members are inflated for measuring. A stated
        // 10 against a limit of 9 is past it, so that row passes here with 10 bytes reported,
        // although its data holds far more.
        uint64_t limit;
        const char* reason; // nullptr: safe
    } cases[] = {
        {"deflated, its size",
         {"oem/res.zip", packed, S_IFREG | 0644, 3, {}, false, 0xdeadbeef, 8, size},
         UINT64_MAX,
         nullptr},
        {"deflated, in a data descriptor",
         {"oem/res.zip", packed, S_IFREG | 0644, 3, {}, true, 0xdeadbeef, 8, size},
         UINT64_MAX,
         nullptr},
        {"deflated, larger than it says",
         {"oem/res.zip", packed, S_IFREG | 0644, 3, {}, false, 0xdeadbeef, 8, size - 1},
         UINT64_MAX,
         "member that unpacks to more than its size"},
        {"deflated, much larger than it says",
         {"oem/res.zip", packed, S_IFREG | 0644, 3, {}, false, 0xdeadbeef, 8, 10},
         UINT64_MAX,
         "member that unpacks to more than its size"},
        // Beyond the limit nothing is inflated: the caller refuses by the sizes.
        {"deflated, larger than it says, past the limit",
         {"oem/res.zip", packed, S_IFREG | 0644, 3, {}, false, 0xdeadbeef, 8, 10},
         9,
         nullptr},
        {"stored, its data longer than its size",
         {"oem/a", "12345", S_IFREG | 0644, 3, {}, false, 0xdeadbeef, 0, 3},
         UINT64_MAX,
         "stored member whose size differs from its data"},
        {"damaged deflate data",
         {"oem/a",
          std::string("\xff\xff\xff\xff", 4),
          S_IFREG | 0644,
          3,
          {},
          false,
          0xdeadbeef,
          8,
          100},
         UINT64_MAX,
         "member with damaged data"},
        {"another method (bzip2)",
         {"oem/a", "BZh9", S_IFREG | 0644, 3, {}, false, 0xdeadbeef, 12, 4},
         UINT64_MAX,
         "member neither stored nor deflated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir dir;
        std::string path = dir / "custom.zip";
        testutil::WriteFile(path, Build({{c.member}}));
        ARCHIVE_VERDICT_S v = UPDATE_CheckCustomArchive(path.c_str(), c.limit);
        EXPECT_EQ(v.Safe, c.reason == nullptr) << v.Reason.c_str();
        if (c.reason != nullptr) {
            EXPECT_STREQ(v.Reason.c_str(), c.reason);
            EXPECT_STREQ(v.Member.c_str(), c.member.name.c_str());
        } else {
            // With a single member the total equals the size stated for it, which is what callers
            // compare with their own bound.
            EXPECT_EQ(v.Bytes, c.member.unpacked);
        }
    }
}

// An archive whose members would take more than the bound, or more than the
// folder's file system has free, is refused before anything runs.
TEST(CustomArchive, ArchiveLargerThanTheBoundLoadsNothing) {
    testutil::TempDir dir;
    std::string archive = dir / "custom.zip";
    std::string oem = dir / "oem";
    // One byte of text in packed form, shared by the many members below: the archive stays small
    // on disk whatever sizes its directory states.
    const std::string small = Deflate("x");
    // In the first row 4 + 4096 = 4100 bytes stand against a bound of 4099, the smallest excess
    // there is. The second row has the highest possible bound, so the refusal must come from the
    // free space.
    struct {
        const char* name;
        std::vector<Member> members;
        uint64_t bound;
        std::string refusal;
    } cases[] = {
        {"over the bound",
         {{"oem/manuinfo.txt", "A:1\n"}, {"oem/res.zip", std::string(4096, 'r')}},
         4099,
         "its members take 4100 bytes, more than the bound (4099 bytes)"},
        // Sizes no file system here has room for (the data itself is small):
        // filled in below.
        {"over the free space",
         {},
         UINT64_MAX,
         "its members take 4398046494720 bytes, more than the free space of the folder"},
    };
    // Fills the second row by its position, so the order of the rows matters. Each member states
    // 0xfffffff0 bytes, just below the 0xffffffff that marks ZIP64. 1024 such members give the
    // 4398046494720 bytes in the expected text, which has to be changed along with
    // kArchiveMaxMembers.
    for (std::size_t i = 0; i < kArchiveMaxMembers; ++i) {
        cases[1].members.push_back({"oem/" + std::to_string(i),
                                    small,
                                    S_IFREG | 0644,
                                    3,
                                    {},
                                    false,
                                    0xdeadbeef,
                                    8,
                                    0xfffffff0});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Zip zip;
        zip.members = c.members;
        // Each case overwrites the same archive file. It lies in the folder where the loader would
        // work, so the single entry counted at the end is the archive itself.
        testutil::WriteFile(archive, Build(zip));
        CUSTOM_PATHS_S paths{dir.path.c_str(), oem.c_str(), c.bound};
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_LoadCustom(archive.c_str(), paths), -1);
        std::string console = testing::internal::GetCapturedStdout();
        // rfind with position 0 tests for a beginning. What follows the free space text depends on
        // the machine, so the middle of the message is left open and its ending is checked
        // separately.
        EXPECT_EQ(console.rfind("custom archive " + archive + " refused: " + c.refusal, 0), 0u)
            << console;
        EXPECT_NE(console.find("; nothing of it is loaded.\n"), std::string::npos) << console;
        // Nothing made: no oem folder, no private folder.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

} // namespace
