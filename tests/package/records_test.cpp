// Which records an update reads out of the package, and the refusal of a
// package whose used records do not lie inside the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <set>
#include <unistd.h>

#include "flash/profile.h"
#include "package/package.h"
#include "run/request.h"
#include "test_files.h"

namespace {

// Table positions of the built-in profile's components.
struct Positions {
    int Kernel = FLASH_GetImageIndex(SLOT_KERNEL);
    int Program = FLASH_GetImageIndex(SLOT_PROGRAM);
    int Web = FLASH_GetImageIndex(SLOT_WEB);
    int Uboot = FLASH_GetImageIndex(SLOT_UBOOT);
    int Config = FLASH_GetImageIndex(SLOT_CONFIG);
    int Logo = FLASH_GetImageIndex(SLOT_BOOTLOGO);
    int SlaveUboot = FLASH_GetImageIndex(SLOT_SLAVE_UBOOT);
    int SlaveKernel = FLASH_GetImageIndex(SLOT_SLAVE_KERNEL);
    int SlaveProgram = FLASH_GetImageIndex(SLOT_SLAVE_PROGRAM);
    int Tool = Web + 3;
    int Custom = Web + 5;
};

struct RecordsTest : testing::Test {
    TempDir dir;
    Positions at;

    // A package with a small sub-image at every component position, and the
    // update tool and the customisation archive when asked for.
    std::string Build(bool tool, bool custom) {
        dir.write("part.bin", std::string(3000, 'p'));
        std::set<int> positions = {at.Kernel,     at.Program,     at.Web,
                                   at.Uboot,      at.Config,      at.Logo,
                                   at.SlaveUboot, at.SlaveKernel, at.SlaveProgram};
        if (tool) {
            positions.insert(at.Tool);
        }
        if (custom) {
            positions.insert(at.Custom);
        }
        std::string text = "[head]\ninner = V1\npublic = B1021\n";
        for (int p : positions) {
            text += "[image " + std::to_string(p) + "]\nfile = part.bin\nname = part" +
                    std::to_string(p) + "\n";
        }
        return BuildPackage(dir, text);
    }

    // Rewrites the offset and length of the record at a position.
    static void SetRecord(const std::string& pkg, int position, uint32_t offset, uint32_t length) {
        uint8_t bytes[8];
        UPDATE_StoreLe32(bytes, length);
        UPDATE_StoreLe32(bytes + 4, offset);
        int fd = ::open(pkg.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes, 8, 2052 + 144 * position + 128), 8);
        ::close(fd);
    }

    static off_t Size(const std::string& pkg) { return static_cast<off_t>(ReadAll(pkg).size()); }

    int Check(const std::string& pkg, uint32_t type, std::string* out = nullptr) {
        SUB_IMAGE_TABLE_S table;
        Console([&] { table = UPDATE_GetFileStruct(pkg.c_str()); });
        EXPECT_TRUE(table);
        int r = 0;
        std::string text =
            Console([&] { r = UPDATE_CheckPackageRecords(table, pkg.c_str(), type); });
        if (out != nullptr) {
            *out = text;
        }
        EXPECT_EQ(r != 0, !text.empty()) << "a refusal is reported, an acceptance is silent";
        return r;
    }
};

struct BrokenCase {
    const char* name;
    int Positions::*broken; // the record that lies past the end of the file
    uint32_t type;          // the request's UpdateType
    bool tool, custom;      // the package holds the update tool, the archive
    bool refused;
};

TEST_F(RecordsTest, RefusesExactlyWhatTheRunsWillRead) {
    const bool slaveUboot = FLASH_GetRegionSize(9) != 0;
    const bool slaveKernel = FLASH_GetRegionSize(10) != 0;
    const bool slaveProgram = FLASH_GetRegionSize(11) != 0;
    const uint32_t all = UPDATE_TYPE_ALL & FLASH_GetCapabilityMask();
    const uint32_t handOver = UPDATE_TYPE_UPDATE;
    const BrokenCase cases[] = {
        {"kernel in all", &Positions::Kernel, all, false, false, true},
        {"kernel in all, handed over", &Positions::Kernel, all | handOver, true, false, true},
        {"kernel not asked for", &Positions::Kernel, UPDATE_TYPE_PROGRAM, false, false, false},
        {"program in all", &Positions::Program, all, false, false, true},
        {"web in all", &Positions::Web, all, false, false, true},
        {"boot loader in all", &Positions::Uboot, all, false, false, false},
        {"boot loader asked for", &Positions::Uboot, UPDATE_TYPE_UBOOT, false, false, true},
        {"configuration is erased, not read", &Positions::Config, UPDATE_TYPE_CONFIG, false, false,
         false},
        {"slave kernel with the kernel", &Positions::SlaveKernel, UPDATE_TYPE_UIMAGE, false, false,
         slaveKernel},
        {"slave kernel alone", &Positions::SlaveKernel, UPDATE_TYPE_SLAVE_KERNEL, false, false,
         slaveKernel},
        {"slave program in all", &Positions::SlaveProgram, all, false, false, slaveProgram},
        {"slave boot loader with the boot loader", &Positions::SlaveUboot, UPDATE_TYPE_UBOOT, false,
         false, slaveUboot},
        {"slave boot loader not in all", &Positions::SlaveUboot, all, false, false, false},
        {"slave boot loader renewed in an all run", &Positions::SlaveUboot,
         all | UPDATE_TYPE_SLAVE_UBOOT, false, false, slaveUboot},
        {"update tool of a hand-over", &Positions::Tool, all | handOver, true, false, true},
        {"update tool without a hand-over", &Positions::Tool, all, true, false, false},
        {"archive in all", &Positions::Custom, all, false, true, true},
        {"archive in a boot loader run", &Positions::Custom, UPDATE_TYPE_UBOOT, false, true, false},
        // Two runs: the kernel run carries the customisation, the boot loader
        // run does not.
        {"archive with kernel and boot loader", &Positions::Custom,
         UPDATE_TYPE_UIMAGE | UPDATE_TYPE_UBOOT, false, true, true},
        {"logo with the archive", &Positions::Logo, all, false, true, true},
        {"logo without an archive", &Positions::Logo, all, false, false, false},
        // A boot-logo run handed over asks the tool for all main components.
        {"boot logo run handed over", &Positions::Kernel, UPDATE_TYPE_BOOTLOGO | handOver, true,
         false, true},
        {"boot logo run in this process", &Positions::Kernel, UPDATE_TYPE_BOOTLOGO, false, false,
         false},
        // Without a tool in the package the run is installed here.
        {"no tool to hand over to", &Positions::Kernel, UPDATE_TYPE_PROGRAM | handOver, false,
         false, false},
    };
    for (const BrokenCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string pkg = Build(c.tool, c.custom);
        ASSERT_EQ(Check(pkg, c.type), 0) << "the intact package";
        SetRecord(pkg, at.*c.broken, static_cast<uint32_t>(Size(pkg)) - 100, 101);
        EXPECT_EQ(Check(pkg, c.type), c.refused ? -1 : 0);
    }
}

TEST_F(RecordsTest, EndOfFileBoundaryOverflowAndAbsentRecords) {
    std::string pkg = Build(false, false);
    const uint32_t size = static_cast<uint32_t>(Size(pkg));
    const uint32_t all = UPDATE_TYPE_ALL & FLASH_GetCapabilityMask();

    SetRecord(pkg, at.Kernel, size - 100, 100); // ends exactly at the end
    EXPECT_EQ(Check(pkg, all), 0);
    SetRecord(pkg, at.Kernel, size, 0); // absent, wherever it points
    EXPECT_EQ(Check(pkg, all), 0);
    SetRecord(pkg, at.Kernel, 0xFFFFFFFFu, 0);
    EXPECT_EQ(Check(pkg, all), 0);

    // An end that wraps around 32 bits to a small number is still past the
    // end of the file.
    SetRecord(pkg, at.Kernel, 0xFFFFFF00u, 0x200);
    std::string out;
    EXPECT_EQ(Check(pkg, all, &out), -1);
    EXPECT_EQ(out, "sub image " + std::to_string(at.Kernel) + " (part" + std::to_string(at.Kernel) +
                       ") lies outside the package: offset 4294967040 + length 512 = 4294967552, "
                       "file size " +
                       std::to_string(size) + ". BinFile:" + pkg + "\n");

    // Every record at fault is named, each once.
    SetRecord(pkg, at.Program, size, 1);
    EXPECT_EQ(Check(pkg, all, &out), -1);
    EXPECT_NE(out.find("sub image " + std::to_string(at.Kernel) + " "), std::string::npos);
    EXPECT_NE(out.find("sub image " + std::to_string(at.Program) + " "), std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);

    // A package that cannot be examined is refused.
    SUB_IMAGE_TABLE_S table;
    Console([&] { table = UPDATE_GetFileStruct(pkg.c_str()); });
    std::string missing = dir.file("gone.bin");
    out = Console([&] { EXPECT_EQ(UPDATE_CheckPackageRecords(table, missing.c_str(), all), -1); });
    EXPECT_EQ(out,
              "check sub images failed, cannot stat " + missing + ": No such file or directory\n");
}

// A package with no payload at all: its table promises sub-images, the file
// ends at offset 4096.
TEST_F(RecordsTest, APackageWithoutItsPayloadIsRefused) {
    dir.write("kernel.bin", std::string(5000, 'k'));
    std::string pkg = BuildPackage(dir, "[head]\ninner = V1\npublic = B1021\n[image " +
                                            std::to_string(at.Kernel) +
                                            "]\nfile = kernel.bin\n[layout]\nsize = 4096\n");
    ASSERT_EQ(Size(pkg), 4096);
    EXPECT_EQ(Check(pkg, UPDATE_TYPE_UIMAGE), -1);
    EXPECT_EQ(Check(pkg, UPDATE_TYPE_PROGRAM), 0);
}

} // namespace
