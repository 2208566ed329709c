/*
 * Builds small packages from text descriptions in a temporary directory and runs the package code
 * on them: the sub-image table, the version head, the checksum, unpacking, replacing the tool and
 * choosing whether to relocate. Offsets used throughout follow the file layout: the version head
 * at 0, the record count at 2048, records of 144 bytes from 2052, and data from 4096 in the small
 * packages. Later tests cover the package builder itself, its description syntax and the exact
 * text of its refusals. Console captures what a call prints, so results are assigned to variables
 * declared outside the lambda.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "flash/profile.h"
#include "package/package.h"
#include "package/relocate.h"
#include "run/log.h"
#include "test_files.h"
#include "version/head.h"

namespace {

// Two sub-images at table positions 0 and 2, position 1 left empty; more
// head keys and a layout section can be added.
std::string TwoImages(const std::string& head = "", const std::string& layout = "") {
    // The head text lands inside the [head] section, so it must be keys such as "crc = none". The
    // layout text comes last, so it may hold layout keys and then open further sections, as the
    // wild count test does with more images.
    return R"(
[head]
inner = V2.1.0.77
tag = build
public = B1021
)" + head + R"(
[boards]
NVR-A
[image 0]
file = kernel.bin
name = uImage
flash = 0x120000
reserved = 7
[image 2]
file = app.bin
[layout]
)" + layout;
}

struct PackageTest : testing::Test {
    TempDir dir;
    // 5003 bytes long; the ending differs from the filler, so a copy cut short or read from the
    // wrong offset is visible.
    std::string kernel = std::string(5000, 'k') + "END";
    std::string app = "application bytes";

    void SetUp() override {
        dir.write("kernel.bin", kernel);
        dir.write("app.bin", app);
    }

    // Changes one byte in place and keeps the file's length. A failed assertion here returns from
    // Patch only, not from the calling test.
    static void Patch(const std::string& path, off_t at, uint8_t value) {
        int fd = ::open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, &value, 1, at), 1);
        ::close(fd);
    }
};

TEST_F(PackageTest, TableIsReadByPositionLittleEndian) {
    std::string pkg = BuildPackage(dir, TwoImages());
    // The record's numbers lie little-endian at fixed offsets of the file.
    std::string bytes = ReadAll(pkg);
    // Checked first because substr throws when its start lies past the end of the string.
    ASSERT_GT(bytes.size(), 2052u + 144u);
    // The count is the highest position plus one, so it is 3 although only two images exist. The
    // explicit length of 4 keeps the zero bytes, at which a plain literal would end.
    EXPECT_EQ(bytes.substr(2048, 4), std::string("\x03\x00\x00\x00", 4));
    // 5003 is 0x138B, so the low byte 8B comes first, then 13. The length field starts 128 bytes
    // into the record.
    EXPECT_EQ(bytes.substr(2052 + 128, 4), std::string("\x8b\x13\x00\x00", 4)); // 5003
    EXPECT_EQ(bytes.substr(2052 + 136, 4), std::string("\x00\x00\x12\x00", 4)); // 0x120000

    SUB_IMAGE_TABLE_S table;
    std::string out = Console([&] { table = UPDATE_GetFileStruct(pkg.c_str()); });
    EXPECT_EQ(out, "sub image count 3\n");
    ASSERT_TRUE(table);
    EXPECT_EQ(table.Count, 3u);

    FILE_STRUCT_S k = UPDATE_GetSubImage(table, 0);
    // The record carries the name key when there is one; position 2 has none and gets its file
    // name instead.
    EXPECT_STREQ(k.FileName.c_str(), "uImage");
    EXPECT_EQ(k.FileLength, 5003u);
    EXPECT_EQ(k.FileOffset, 4096u);
    EXPECT_EQ(k.FlashOffset, 0x120000u);
    EXPECT_EQ(k.Reserved, 7u);
    EXPECT_EQ(bytes.substr(k.FileOffset, k.FileLength), kernel);

    FILE_STRUCT_S a = UPDATE_GetSubImage(table, 2);
    EXPECT_STREQ(a.FileName.c_str(), "app.bin");
    EXPECT_EQ(bytes.substr(a.FileOffset, a.FileLength), app);

    // An empty position, a position at or past the count and a negative one
    // are all absent sub-images.
    for (int64_t index : {1, 3, 4, 1000000, -1}) {
        // The index is signed and wide, so -1 stays negative instead of turning into a large valid
        // position. Callers recognise an absent sub-image by its zero length.
        FILE_STRUCT_S r = UPDATE_GetSubImage(table, index);
        EXPECT_EQ(r.FileLength, 0u) << index;
        EXPECT_EQ(r.FileOffset, 0u) << index;
        EXPECT_TRUE(r.FileName.empty()) << index;
    }
}

TEST_F(PackageTest, CountZeroAndMissingPackageAreRefused) {
    // The layout key overrides the count that the two images would give, so the records are in the
    // file but the count denies them.
    std::string zero = BuildPackage(dir, TwoImages("", "count = 0\n"));
    SUB_IMAGE_TABLE_S table;
    std::string out = Console([&] { table = UPDATE_GetFileStruct(zero.c_str()); });
    EXPECT_FALSE(table);
    EXPECT_EQ(out, "Read image file failed. BinFile:" + zero + "\n");

    std::string missing = dir.file("none.bin");
    // A file that cannot be opened has its own message, different from one that opens but has no
    // usable count.
    out = Console([&] { table = UPDATE_GetFileStruct(missing.c_str()); });
    EXPECT_FALSE(table);
    EXPECT_EQ(out, "Get patifition failed. BinFile:" + missing + "\n");

    // A file too short to hold the count.
    std::string stub = dir.write("stub.bin", std::string(2050, '\0'));
    out = Console([&] { table = UPDATE_GetFileStruct(stub.c_str()); });
    EXPECT_FALSE(table);
    EXPECT_EQ(out, "Read image file failed. BinFile:" + stub + "\n");
}

TEST_F(PackageTest, TableEndingInsideTheFileReadsMissingRecordsAsZero) {
    // The count promises 40 records; the file ends at 3000, inside record 6.
    std::string pkg = BuildPackage(dir, TwoImages("", "count = 40\nsize = 3000\n"));
    SUB_IMAGE_TABLE_S table;
    Console([&] { table = UPDATE_GetFileStruct(pkg.c_str()); });
    ASSERT_TRUE(table);
    // The count stays what the file claims, even though fewer records are held.
    EXPECT_EQ(table.Count, 40u);
    EXPECT_EQ(UPDATE_GetSubImage(table, 0).FileLength, 5003u);
    EXPECT_EQ(UPDATE_GetSubImage(table, 2).FileLength, app.size());
    // Position 6 is held in part, 7 and 39 are promised but not in the file, and 40 is past the
    // count. The caller gets the same answer for each.
    for (int64_t index : {6, 7, 39, 40}) {
        EXPECT_EQ(UPDATE_GetSubImage(table, index).FileLength, 0u) << index;
    }
    // Only what the file holds is kept in memory.
    EXPECT_EQ(table.Held, 7u);
}

TEST_F(PackageTest, AWildCountCostsNoMoreThanTheConsultedRecords) {
    // Positions up to the profile's highest ImageIndex + 5 can be consulted;
    // on the built-in profile that is 0 to 18.
    const uint32_t consulted = UPDATE_ConsultedRecords();
    // Starting at 0 means a slot with a negative index cannot lower the result.
    int32_t highest = 0;
    for (const PROFILE_SLOT_S& slot : FLASH_Profile().Slots) {
        highest = std::max(highest, slot.ImageIndex);
    }
    // Five positions past the highest index, plus one because positions start at 0: a highest
    // index of 13 gives positions 0 to 18, so 19 records.
    ASSERT_EQ(consulted, static_cast<uint32_t>(highest) + 6);
    ASSERT_GE(static_cast<int32_t>(consulted) - 1, FLASH_GetImageIndex(SLOT_WEB) + 5);
    // One image sits at the last position kept and another directly after it, so a limit that is
    // off by one in either direction fails below.
    const std::string last = "[image " + std::to_string(consulted - 1) + "]\nfile = app.bin\n";
    const std::string past = "[image " + std::to_string(consulted) + "]\nfile = app.bin\n";
    // The large image makes the file much longer than the kept records need, so the limit on Held
    // comes from the profile and not from the end of the file.
    dir.write("big.bin", std::string(300000, 'b'));
    const std::string big = "[image 3]\nfile = big.bin\n";

    // A file that holds far more than the consulted records, with a count
    // whose table almost reaches 4 GiB: only the consulted records are kept,
    // the count is still the file's.
    for (const char* count : {"", "count = 29826161\n"}) {
        SCOPED_TRACE(count);
        std::string pkg = BuildPackage(dir, TwoImages("", count) + last + past + big);
        SUB_IMAGE_TABLE_S table;
        std::string out = Console([&] { table = UPDATE_GetFileStruct(pkg.c_str()); });
        ASSERT_TRUE(table);
        // An empty override leaves the count to the builder: the image at position consulted is
        // the highest, which gives consulted + 1.
        EXPECT_EQ(table.Count, *count ? 29826161u : consulted + 1);
        EXPECT_EQ(out, "sub image count " + std::to_string(table.Count) + "\n");
        EXPECT_EQ(table.Held, consulted);
        EXPECT_EQ(UPDATE_GetSubImage(table, consulted - 1).FileLength, app.size());
        EXPECT_EQ(UPDATE_GetSubImage(table, 3).FileLength, 300000u);
        // A record past the consulted positions is absent even though the file
        // holds it.
        EXPECT_EQ(UPDATE_GetSubImage(table, consulted).FileLength, 0u);
        // The last position the wild count allows. It passes a check against Count, so only the
        // check against Held keeps the lookup inside memory.
        EXPECT_EQ(UPDATE_GetSubImage(table, 29826160).FileLength, 0u);
    }

    // A count whose table would not fit in 32 bits is refused.
    std::string huge = BuildPackage(dir, TwoImages("", "count = 29826162\n"), "huge.bin");
    SUB_IMAGE_TABLE_S table;
    std::string out = Console([&] { table = UPDATE_GetFileStruct(huge.c_str()); });
    EXPECT_FALSE(table);
    EXPECT_EQ(out, "sub image count 29826162\nmalloc pstFileStruct failed.\n");
}

// One version head and what splitting it must give. With fewer than four fields the expected
// checksum is taken as 0.
struct HeadCase {
    const char* head;
    const char* inner;
    const char* pub;
    int fields;
    uint32_t expected;
};

TEST(VersionHead, SplitAndExpectedChecksum) {
    // The separator splits even around empty fields, so "$$$" has four. Fields after the fourth
    // are counted but otherwise ignored. The number may have a leading blank and ends at the first
    // character that is not a digit, so " 12x" is 12; it wraps at 32 bits, so 4294967297 is 1.
    const HeadCase cases[] = {
        {"a$b$c$77", "a", "c", 4, 77},
        {"a$b$c", "a", "c", 3, 0},
        {"a$b$c$-1", "a", "c", 4, 0xFFFFFFFFu},
        {"a$$c$ 12x$more$fields", "a", "c", 6, 12},
        {"$$$", "", "", 4, 0},
        {"only", "only", "", 1, 0},
        {"a$b$c$4294967297", "a", "c", 4, 1},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.head);
        PACKAGE_HEAD_S h = UPDATE_SplitVersionHead(c.head);
        EXPECT_STREQ(h.InnerVersion.c_str(), c.inner);
        EXPECT_STREQ(h.PubVersion.c_str(), c.pub);
        EXPECT_EQ(h.FieldCount, c.fields);
        EXPECT_EQ(h.FieldCount >= 4 ? UPDATE_CrcSumValue(h.CrcSum.view()) : 0u, c.expected);
    }
    // Fields are cut to their kept lengths: 128, 32, 128 and 16 characters.
    std::string longHead = std::string(130, 'i') + "$" + std::string(40, 't') + "$" +
                           std::string(130, 'p') + "$" + std::string(20, '9');
    // Each field is longer than its limit. The excess is dropped and does not run into the next
    // field, which is why each result is checked by itself.
    PACKAGE_HEAD_S h = UPDATE_SplitVersionHead(longHead);
    EXPECT_EQ(h.InnerVersion.size(), 128u);
    EXPECT_EQ(h.Unnamed.size(), 32u);
    EXPECT_EQ(h.PubVersion.size(), 128u);
    EXPECT_EQ(h.CrcSum.view(), std::string(16, '9'));
}

TEST_F(PackageTest, ChecksumCoversEverythingFromOffset4096) {
    std::string pkg = BuildPackage(dir, TwoImages());
    VersionHead head;
    BoardList boards;
    ASSERT_EQ(UPDATE_ReadPackageHead(pkg.c_str(), head, boards), 0);
    EXPECT_STREQ(boards.c_str(), "NVR-A");
    // The expected value travels as decimal text in the fourth field of the head, so head reading,
    // splitting and number parsing have to agree before the checksum can match.
    uint32_t expected = UPDATE_CrcSumValue(UPDATE_SplitVersionHead(head.view()).CrcSum.view());
    EXPECT_EQ(UPDATE_CheckCrc(expected, pkg.c_str()), 0);

    // Bytes before 4096 (a record's FlashOffset, the last padding byte) do
    // not count; any byte from 4096 on does.
    Patch(pkg, 2052 + 136, 0x55);
    Patch(pkg, 4095, 0x55);
    EXPECT_EQ(UPDATE_CheckCrc(expected, pkg.c_str()), 0);
    // The first byte of the kernel image, a 'k' until now, so this is a real change.
    Patch(pkg, 4096, 'x');
    EXPECT_EQ(UPDATE_CheckCrc(expected, pkg.c_str()), -1);

    // The log line gives both numbers.
    std::string log = dir.file("update.log");
    // Opened only now, so the log holds just the two calls below. It is closed before the text is
    // read back.
    ASSERT_TRUE(LOG_Open(log.c_str()));
    UPDATE_CheckCrc(expected, pkg.c_str());
    UPDATE_CheckCrc(1, dir.file("missing.bin").c_str());
    LOG_Close();
    std::string text = ReadAll(log);
    // The search starts at the bracket that ends the line's prefix, so the prefix may change. The
    // computed number is not checked, because the test has no independent value for it.
    EXPECT_NE(text.find("]Read head crc: " + std::to_string(expected) + ", count file crc: "),
              std::string::npos);
    EXPECT_NE(text.find("]open file " + dir.file("missing.bin") + " failed!\n"), std::string::npos);
}

TEST_F(PackageTest, HeadVariantsAgainstTheChecksum) {
    // Three fields: expected checksum 0, which no real payload has.
    std::string three = BuildPackage(dir, TwoImages("crc = none\n"), "three.bin");
    PACKAGE_HEAD_S h3 = UPDATE_SplitVersionHead(ReadAll(three).substr(0, 256));
    EXPECT_EQ(h3.FieldCount, 3);
    EXPECT_EQ(UPDATE_CheckCrc(0, three.c_str()), -1);

    // The builder writes a checksum that does not fit the data. The claimed value is read back
    // from the head, so the mismatch comes from the package and not from the test.
    std::string wrong = BuildPackage(dir, TwoImages("crc = wrong\n"), "wrong.bin");
    uint32_t claimed =
        UPDATE_CrcSumValue(UPDATE_SplitVersionHead(ReadAll(wrong).substr(0, 256)).CrcSum.view());
    EXPECT_EQ(UPDATE_CheckCrc(claimed, wrong.c_str()), -1);

    // "-1" is 0xFFFFFFFF: the checksum of a package that ends at 4096.
    std::string empty = BuildPackage(dir,
                                     "[head]\ninner = a\npublic = B1021\ncrc = -1\n"
                                     "[layout]\ncount = 1\n",
                                     "empty.bin");
    EXPECT_EQ(ReadAll(empty).size(), 4096u);
    PACKAGE_HEAD_S he = UPDATE_SplitVersionHead(ReadAll(empty).substr(0, 256));
    EXPECT_EQ(UPDATE_CrcSumValue(he.CrcSum.view()), 0xFFFFFFFFu);
    EXPECT_EQ(UPDATE_CheckCrc(0xFFFFFFFFu, empty.c_str()), 0);
}

TEST_F(PackageTest, UnpackCopiesOneSubImage) {
    std::string pkg = BuildPackage(dir, TwoImages());
    std::string out = dir.file("kernel.out");
    ASSERT_EQ(UPDATE_UnpackFile(pkg.c_str(), 4096, 5003, out.c_str()), 0);
    EXPECT_EQ(ReadAll(out), kernel);
    struct stat st = {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // Only the owner's execute bit is checked, since the process's file mode mask may remove
    // others.
    EXPECT_NE(st.st_mode & S_IXUSR, 0u); // created 0777 before the mask

    // Over an existing, longer file: the whole content is replaced.
    std::string old = dir.write("old.out", std::string(100000, 'o'));
    // The old file is 100000 bytes long; without truncation, 99990 of them would remain after the
    // ten new ones.
    ASSERT_EQ(UPDATE_UnpackFile(pkg.c_str(), 4096, 10, old.c_str()), 0);
    EXPECT_EQ(ReadAll(old), kernel.substr(0, 10));

    // Past the end of the package: a shorter file, and success.
    std::string size = std::to_string(ReadAll(pkg).size());
    std::string tail = dir.file("tail.out");
    // Starts at the last three bytes of the kernel and asks for 1 MiB. The copy stops at the end
    // of the package and still returns 0, so a caller that needs the full length has to check it
    // separately.
    ASSERT_EQ(UPDATE_UnpackFile(pkg.c_str(), 4096 + 5000, 1u << 20, tail.c_str()), 0);
    EXPECT_EQ(ReadAll(tail), ReadAll(pkg).substr(4096 + 5000));
    // A start beyond the end counts as nothing to copy: the output is emptied and the call
    // succeeds.
    ASSERT_EQ(UPDATE_UnpackFile(pkg.c_str(), 1u << 30, 100, tail.c_str()), 0);
    EXPECT_EQ(ReadAll(tail), "");

    // Larger than the copy buffer.
    std::string big(700000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The shifted term changes every 512 bytes, so neighbouring blocks differ: byte 0 is 0 and
        // byte 512 is 1. A block written twice or skipped would show.
        big[i] = static_cast<char>(i * 131 + (i >> 9));
    }
    dir.write("big.bin", big);
    std::string bigPkg = BuildPackage(dir, "[head]\n[image 0]\nfile = big.bin\n", "bigpkg.bin");
    ASSERT_EQ(UPDATE_UnpackFile(bigPkg.c_str(), 4096, 700000, out.c_str()), 0);
    EXPECT_EQ(ReadAll(out), big);
}

// At a fixed name in a folder others write: a link there is replaced, never
// written through, and the name shows the old file or the whole new one.
TEST_F(PackageTest, UnpackAnewReplacesWhatIsAtTheName) {
    std::string pkg = BuildPackage(dir, TwoImages());
    std::string victim = dir.write("victim", "root's file");
    std::string out = dir.file("busybox");
    ASSERT_EQ(::symlink(victim.c_str(), out.c_str()), 0);
    ASSERT_EQ(UPDATE_UnpackFileAnew(pkg.c_str(), 4096, 5003, out.c_str(), 0755), 0);
    // Opening the name for writing would have followed the link and changed this file.
    EXPECT_EQ(ReadAll(victim), "root's file");
    EXPECT_EQ(ReadAll(out), kernel);
    struct stat st = {};
    // lstat describes the name itself; stat would follow a link that was still there and report a
    // regular file.
    ASSERT_EQ(::lstat(out.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The full mode is compared, unlike after UPDATE_UnpackFile, because the mode is passed in by
    // the caller and must come out exactly.
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // A failed copy leaves the name as it was, and no fresh file beside it.
    std::string missing = dir.file("missing.bin");
    // The package cannot be opened here, so the copy fails before there is anything to put at the
    // name.
    Console(
        [&] { EXPECT_EQ(UPDATE_UnpackFileAnew(missing.c_str(), 0, 1, out.c_str(), 0755), -1); });
    EXPECT_EQ(ReadAll(out), kernel);
    std::string nowhere = dir.file("no/such/dir/x.out");
    std::string console = Console(
        [&] { EXPECT_EQ(UPDATE_UnpackFileAnew(pkg.c_str(), 4096, 1, nowhere.c_str(), 0644), -1); });
    // The message gives the name the caller asked for, not that of an intermediate file.
    EXPECT_EQ(console, "open pszUnpackFileName file:" + nowhere + ". fail\n");
}

TEST_F(PackageTest, UnpackFailuresAreReported) {
    std::string pkg = BuildPackage(dir, TwoImages());
    std::string missing = dir.file("missing.bin");
    std::string out = dir.file("x.out");
    std::string console =
        Console([&] { EXPECT_EQ(UPDATE_UnpackFile(missing.c_str(), 0, 1, out.c_str()), -1); });
    // Shows which side failed: this text is for the package, the one further down for the output.
    EXPECT_EQ(console, "Get Binfile: " + missing + " failed\n");

    std::string nowhere = dir.file("no/such/dir/x.out");
    console =
        Console([&] { EXPECT_EQ(UPDATE_UnpackFile(pkg.c_str(), 4096, 1, nowhere.c_str()), -1); });
    EXPECT_EQ(console, "open pszUnpackFileName file:" + nowhere + ". fail\n");
}

TEST_F(PackageTest, ReplaceUpdateCopiesTheToolRecord) {
    std::string pkg = BuildPackage(dir, TwoImages());
    SUB_IMAGE_TABLE_S table;
    Console([&] { table = UPDATE_GetFileStruct(pkg.c_str()); });
    std::string tool = dir.file("busybox");
    // Position 2 stands in for the tool; the function works from the record it is given and does
    // not look up a position itself.
    ASSERT_EQ(UPDATE_ReplaceUpdate(UPDATE_GetSubImage(table, 2), pkg.c_str(), tool.c_str()), 0);
    EXPECT_EQ(ReadAll(tool), app);
    // The tool is going to be run, so correct content without execute permission would not be
    // enough.
    EXPECT_EQ(::access(tool.c_str(), X_OK), 0);

    std::string nowhere = dir.file("no/busybox");
    Console([&] {
        EXPECT_EQ(UPDATE_ReplaceUpdate(UPDATE_GetSubImage(table, 2), pkg.c_str(), nowhere.c_str()),
                  -1);
    });
}

TEST_F(PackageTest, ReplaceUpdateRenamesTheNewToolOverTheOld) {
    std::string pkg = BuildPackage(dir, TwoImages());
    SUB_IMAGE_TABLE_S table;
    Console([&] { table = UPDATE_GetFileStruct(pkg.c_str()); });
    std::string tool = dir.write("busybox", "old tool");
    // A process still running from the old tool keeps its file.
    int running = ::open(tool.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(running, 0);
    ASSERT_EQ(UPDATE_ReplaceUpdate(UPDATE_GetSubImage(table, 2), pkg.c_str(), tool.c_str()), 0);
    char old[16] = {};
    // Eight bytes is the length of the old content. The buffer is larger and zeroed, so the text
    // is terminated for the comparison.
    EXPECT_EQ(::pread(running, old, sizeof old, 0), 8);
    EXPECT_STREQ(old, "old tool");
    ::close(running);
    EXPECT_EQ(ReadAll(tool), app);
    struct stat st = {};
    ASSERT_EQ(::stat(tool.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // A record that the package does not hold leaves the tool in place and
    // no part-written copy beside it.
    FILE_STRUCT_S beyond = UPDATE_GetSubImage(table, 2);
    // The record now claims 1 MiB, more than the package holds. A plain unpack would write a
    // shorter file and return 0, but a cut tool must not replace a working one, so a failure is
    // required here.
    beyond.FileLength = 1u << 20;
    int result = 0;
    std::string said =
        Console([&] { result = UPDATE_ReplaceUpdate(beyond, pkg.c_str(), tool.c_str()); });
    EXPECT_NE(result, 0) << said;
    EXPECT_EQ(ReadAll(tool), app);
    for (const auto& entry : std::filesystem::directory_iterator(dir.file(""))) {
        // The dot matters: it matches a temporary name built from the tool's name, but not the
        // tool itself.
        EXPECT_EQ(entry.path().filename().string().find("busybox."), std::string::npos)
            << entry.path();
    }
}

// The size is what the function is told, which may be smaller than the real buffer, so limits can
// be tested without overrunning it.
struct BinDirCase {
    std::string path;
    std::size_t size;
    int result;
    std::string dir;     // on success
    std::string console; // on failure
};

TEST(Relocate, BinDir) {
    std::string deep = "/";
    // One slash and 511 letters make a directory of 512 characters, one more than a 512-byte
    // buffer can hold with its terminator.
    deep.append(511, 'd').append("Program.bin");
    // The directory is what stands before the first "Program.bin", and "." when nothing does.
    // "dir/" has four characters and a terminator, so size 5 is enough and size 4 is refused. A
    // size of 1 has no room for a path and is refused without a message.
    const BinDirCase cases[] = {
        {"/mnt/usb/Program.bin", 512, 0, "/mnt/usb/", ""},
        {"Program.bin", 512, 0, ".", ""},
        {"/a/Program.bin.old/Program.bin", 512, 0, "/a/", ""},
        {"dir/Program.bin", 5, 0, "dir/", ""},
        {"dir/Program.bin", 4, -1, "",
         "update invalid bin file dir/Program.bin (unexpected size 4, max 3).\n"},
        {deep, 512, -1, "",
         "update invalid bin file " + deep + " (unexpected size 512, max 511).\n"},
        {"/mnt/usb/fw.bin", 512, -1, "",
         "update invalid bin file /mnt/usb/fw.bin (no Program.bin).\n"},
        {"/mnt/usb/Program.bin", 1, -1, "", ""},
    };
    for (const BinDirCase& c : cases) {
        SCOPED_TRACE(c.path + " size " + std::to_string(c.size));
        char out[512] = "unchanged";
        int result = 0;
        std::string console =
            Console([&] { result = UPDATE_GetBinDir(c.path.c_str(), out, c.size); });
        EXPECT_EQ(result, c.result);
        // On failure the content of the buffer is not checked, so callers should not rely on it.
        if (c.result == 0) {
            EXPECT_EQ(std::string(out), c.dir);
        }
        EXPECT_EQ(console, c.console);
    }
}

TEST(Relocate, MemoryFileSystemsNeedNoCopy) {
    // The relocation target is never examined.
    EXPECT_EQ(UPDATE_NeedRelocate("/tmp/Program.bin"), 0);

    // The directory's name serves to make a distinct file name under /dev/shm; the directory also
    // supplies the missing path further down.
    TempDir shm;
    struct statfs st = {};
    // Where /dev/shm is absent or is another kind of file system, this part is skipped without
    // failing. The cast is there because the type of f_type differs between platforms.
    if (::statfs("/dev/shm", &st) == 0 && static_cast<unsigned long>(st.f_type) == kTmpfsMagic) {
        std::string onShm = "/dev/shm/" + shm.path.filename().string() + "-Program.bin";
        // The unnamed stream is closed at the end of the statement, so the file is complete before
        // it is examined.
        std::ofstream(onShm) << "x";
        EXPECT_EQ(UPDATE_IsRamFs(onShm.c_str()), 1);
        EXPECT_EQ(UPDATE_NeedRelocate(onShm.c_str()), 0);
        ::unlink(onShm.c_str());
    }

    std::string console = Console([] { EXPECT_EQ(UPDATE_IsRamFs("/proc/self/status"), 0); });
    EXPECT_EQ(console, "update file /proc/self/status in fs 0x9fa0 (neither 0x1021994 nor "
                       "0x858458f6).\n");
    // A file that is not on a memory file system has to be copied, which is reported as 1.
    console = Console([] { EXPECT_EQ(UPDATE_NeedRelocate("/proc/self/status"), 1); });

    std::string missing = shm.file("Program.bin");
    // When the file system cannot be determined the answer is also 1, the same as for a file that
    // needs the copy.
    console = Console([&] { EXPECT_EQ(UPDATE_NeedRelocate(missing.c_str()), 1); });
    EXPECT_EQ(console,
              "update check fs of file " + missing + " error No such file or directory.\n");
}

} // namespace

namespace {

// A description that must be refused and the exact message, so rewording a message in the builder
// means changing it here too.
struct RefusedCase {
    const char* name;
    std::string description;
    std::string message;
};

TEST(PackageTool, CommentsAndQuotedValues) {
    PKG_DESC_S desc;
    std::string error;
    // A hash starts a comment with or without a blank before it, but not inside quotes. Quotes
    // also keep outer blanks and allow escaped quotes and backslashes. An empty quoted board is an
    // entry of its own, unlike an empty line.
    ASSERT_TRUE(PKG_ParseDescription("# a package\n"
                                     "[head]   # the head\n"
                                     "inner = V2.1.0.77        # field 0\n"
                                     "public = B1021#no blank before the comment\n"
                                     "tag = \"a # b\"  # a quoted hash\n"
                                     "extra = \" x\\\"y\\\\z \"\n"
                                     "[boards]\n"
                                     "NVR-A   # one board\n"
                                     "\"\"\n"
                                     "\"NVR#B\"\n"
                                     "[image 4]  # kernel\n"
                                     "file = k.bin # input\n"
                                     "flash = 0x100000   # FlashOffset\n",
                                     "/base", desc, error))
        << error;
    EXPECT_EQ(desc.Inner, "V2.1.0.77");
    EXPECT_EQ(desc.Public, "B1021");
    EXPECT_EQ(desc.Tag, "a # b");
    EXPECT_EQ(desc.Extra, " x\"y\\z ");
    EXPECT_EQ(desc.Boards, (std::vector<std::string>{"NVR-A", "", "NVR#B"}));
    ASSERT_EQ(desc.Images.size(), 1u);
    EXPECT_EQ(desc.Images[0].Index, 4);
    // A relative file name is joined to the base directory. Parsing succeeds although the test
    // never creates this file, so a missing input is left for the build to report.
    EXPECT_EQ(desc.Images[0].File, "/base/k.bin");
    EXPECT_EQ(desc.Images[0].FlashOffset, 0x100000u);
}

TEST(PackageTool, RefusesAnOutputThatIsAnInput) {
    TempDir dir;
    const std::string input = dir.write("k.bin", "kernel bytes");
    const std::string descPath = dir.write("pkg.desc", "[image 0]\nfile = k.bin\n");
    // A second hard link has a different name but is the same file, so comparing path text would
    // miss it and the build would overwrite its own input.
    ASSERT_EQ(::link(input.c_str(), dir.file("alias.bin").c_str()), 0);
    PKG_DESC_S desc;
    std::string error;
    ASSERT_TRUE(PKG_ReadDescription(descPath, desc, error)) << error;
    for (const std::string& out : {input, dir.file("alias.bin"), descPath}) {
        SCOPED_TRACE(out);
        EXPECT_FALSE(PKG_Build(desc, out, error));
        // The message names the input as the description gives it, so for the alias it shows k.bin
        // and the user can see which two names clash.
        EXPECT_EQ(error, "the output " + out + " is the input " +
                             (out == descPath ? descPath : dir.path.string() + "/k.bin"));
    }
    EXPECT_EQ(ReadAll(input), "kernel bytes");
    EXPECT_EQ(ReadAll(descPath), "[image 0]\nfile = k.bin\n");
    // The same description still builds to a new name, so the refusals came from the output path
    // and left the description usable.
    EXPECT_TRUE(PKG_Build(desc, dir.file("Program.bin"), error)) << error;
}

TEST(PackageTool, RefusesBadDescriptions) {
    TempDir dir;
    dir.write("a.bin", std::string(1000, 'a'));
    dir.write("b.bin", std::string(100, 'b'));
    std::string manyBoards;
    for (int i = 0; i < 130; ++i) {
        // Each name has 19 characters, the longest accepted, so the length check passes and the
        // total is what fails: 130 × 19 = 2470, plus 129 separators, gives 2599.
        manyBoards += "NVR-3536-ABCDE-" + std::to_string(1000 + i) + "\n";
    }
    // Most cases break one rule each, just past its limit where it has one. The head of 269 bytes
    // is 128 + 128, three separators and a ten-digit checksum, with each field within its own
    // limit. The overlap arises because the first image ends at 4096 + 1000 = 5096, after 4200.
    // Line numbers start at 1 and point at the offending line; for an image without a file, that
    // is its section header.
    const RefusedCase cases[] = {
        {"missing input", "[image 4]\nfile = none.bin\n",
         "[image 4] file " + dir.file("none.bin") + ": No such file or directory"},
        {"board list overflow", "[boards]\n" + manyBoards,
         "130 boards take 2599 bytes; the board list holds 1792"},
        {"board longer than kept", "[boards]\nNVR-3536-ABCDEFGHIJK\n",
         "board \"NVR-3536-ABCDEFGHIJK\" is 20 characters; only the first 19 count"},
        {"public version too long", "[head]\npublic = " + std::string(129, 'p') + "\n",
         "public version is 129 characters; the package keeps at most 128"},
        {"field 1 too long", "[head]\ntag = " + std::string(33, 't') + "\n",
         "head field 1 (tag) is 33 characters; the package keeps at most 32"},
        {"crc text too long", "[head]\ncrc = 12345678901234567\n",
         "crc text is 17 characters; the package keeps at most 16"},
        {"separator in a field", "[head]\ninner = a$b\n",
         "inner version must not contain \"$\" (the field separator)"},
        {"head over 256 bytes",
         "[head]\ninner = " + std::string(128, 'i') + "\npublic = " + std::string(128, 'p') + "\n",
         "version head is 269 bytes; it holds at most 256"},
        {"overlap",
         "[image 4]\nfile = a.bin\noffset = 4096\n[image 5]\nfile = b.bin\noffset = 4200\n",
         "[image 5] (4200+100) overlaps [image 4] (4096+1000)"},
        {"offset inside the fixed part", "[image 0]\nfile = b.bin\noffset = 100\n",
         "[image 0] offset 100 lies in the head or the table (data starts at 4096)"},
        {"name too long", "[image 0]\nfile = b.bin\nname = " + std::string(129, 'n') + "\n",
         "[image 0] name is 129 characters; a record keeps at most 128"},
        {"position twice", "[image 1]\nfile = a.bin\n[image 1]\nfile = b.bin\n",
         "line 3: table position 1 is described twice (first at line 1)"},
        {"unknown key", "[image 1]\nfile = a.bin\nflsh = 1\n", "line 3: unknown key \"flsh\""},
        {"bad number", "[image 1]\nfile = a.bin\nflash = 12k\n",
         "line 3: flash: not a number up to 4294967295: \"12k\""},
        {"image without a file", "[image 2]\nname = x\n", "line 1: [image 2] has no file"},
        {"unclosed quote", "[head]\ninner = \"V1 # x\n", "line 2: unclosed quote"},
        {"text after the closing quote", "[head]\ninner = \"V1\" V2\n",
         "line 2: text after the closing quote: \"V1\" V2"},
        {"quote inside a bare value", "[head]\ninner = V\"1\"\n",
         "line 2: a quote must enclose the whole value: V\"1\""},
        {"quoted board left open", "[boards]\n\"NVR-A\\\"\n", "line 2: unclosed quote"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        PKG_DESC_S desc;
        std::string error;
        std::string out = dir.file("out.bin");
        // A parsing error stops here, before the build. The message may come from either stage,
        // and both report through the same string.
        bool ok = PKG_ParseDescription(c.description, dir.path.string(), desc, error) &&
                  PKG_Build(desc, out, error);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.message);
        EXPECT_NE(::access(out.c_str(), F_OK), 0) << "a refused build leaves no package";
    }
}

} // namespace
