// Placing package descriptions on the catalogue's board profiles: named
// components at each profile's positions, NOR flash offsets, images held to
// their partitions, and the warnings about positions a board does not read.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "flash/profile.h"
#include "pkgprofile.h"
#include "test_files.h"

namespace {

// Each test writes small input files into a temporary directory, parses a description that names
// them, places it on a numbered board profile and compares the result with exact values. Place
// does the parsing and placing and hands back everything both steps produced, and Image then finds
// one component in it. Placing fills in table positions and flash offsets, refuses what the
// profile cannot hold and collects warnings that do not stop it. The bound flash profile is
// process-wide state, so it is loaded again after each test.
class PlaceTest : public testing::Test {
  protected:
    // Later tests (in the same process) find the build's own board bound.
    void TearDown() override { FLASH_LoadProfile(); }

    TempDir dir;
};

// Outcome of one parse and placement. Error stays empty on success, and Desc is kept so that tests
// can read the positions and offsets that placing wrote into it.
struct Placed {
    bool Ok = false;
    std::string Error;
    std::vector<std::string> Warnings;
    PKG_DESC_S Desc;
};

// Every call starts from a new description, so nothing carries over between cases. The temporary
// directory is the base for the file names in the description, which is why tests write their
// inputs before calling this.
Placed Place(const TempDir& dir, const std::string& description, int32_t profile) {
    Placed p;
    EXPECT_TRUE(PKG_ParseDescription(description, dir.path.string(), p.Desc, p.Error)) << p.Error;
    p.Ok = PKG_PlaceOnProfile(p.Desc, profile, p.Warnings, p.Error);
    return p;
}

// The component is matched by the name in its section header. The returned reference points into
// p, so p must outlive it.
const PKG_IMAGE_S& Image(const Placed& p, const std::string& component) {
    auto it = std::find_if(p.Desc.Images.begin(), p.Desc.Images.end(),
                           [&](const PKG_IMAGE_S& i) { return i.Component == component; });
    EXPECT_NE(it, p.Desc.Images.end()) << component;
    return *it;
}

TEST_F(PlaceTest, ComponentsTakeEachProfilesPositions) {
    dir.write("x", "x");
    struct Case {
        int32_t Profile;
        const char* Component;
        int Position;
    };
    // One component can sit at different positions on different profiles: uboot is at 0 on profile
    // 7 and at 1 on profile 5. The update tool and the archive follow the web position: on profile
    // 7 web is 5, so tool is 5 + 3 = 8 and custom is 5 + 5 = 10.
    const Case cases[] = {
        {7, "uboot", 0},
        {7, "config", 2},
        {7, "kernel", 3},
        {7, "program", 4},
        {7, "web", 5},
        {7, "logo", 7},
        {7, "tool", 8},
        {7, "custom", 10},
        {7, "slave-uboot", 11},
        {7, "slave-kernel", 12},
        {7, "slave-program", 13},
        {3, "slave-program", 13},
        {5, "uboot", 1},
        {5, "logo", 7},
        {5, "slave-kernel", 14},
        {6, "tvconfig", 14},
        {1, "tool", 3}, // profile 1 has no web slot: 0 + 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.Profile) + " " + c.Component);
        Placed p = Place(dir, std::string("[image ") + c.Component + "]\nfile = x\n", c.Profile);
        ASSERT_TRUE(p.Ok) << p.Error;
        EXPECT_EQ(Image(p, c.Component).Index, c.Position);
    }
}

TEST_F(PlaceTest, RefusesWhatTheBoardCannotTake) {
    dir.write("x", "x");
    struct Case {
        const char* name;
        const char* description;
        const char* message;
    };
    // These cases all run on profile 1. In the last one kernel resolves to position 3, which
    // [image 3] already holds; the error starts with the later section and gives the line of the
    // earlier one.
    const Case cases[] = {
        {"no web partition on profile 1", "[image web]\nfile = x\n",
         "line 1: [image web]: profile 1 has no web partition"},
        {"unknown component", "[image kernal]\nfile = x\n",
         "line 1: [image kernal]: no such component (the names: kernel, program, web, uboot, "
         "config, logo, tool, custom, slave-uboot, slave-kernel, slave-program, tvconfig)"},
        {"a name and a number at one position", "[image 3]\nfile = x\n[image kernel]\nfile = x\n",
         "line 3: [image kernel] and [image 3] (line 1) both lie at table position 3 on "
         "profile 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Placed p = Place(dir, c.description, 1);
        EXPECT_FALSE(p.Ok);
        EXPECT_EQ(p.Error, c.message);
    }
    // Profile 1 is fixed in the loop above, so the missing slave partition of profile 0 is tested
    // separately.
    Placed slave = Place(dir, "[image slave-kernel]\nfile = x\n", 0);
    EXPECT_FALSE(slave.Ok);
    EXPECT_EQ(slave.Error, "line 1: [image slave-kernel]: profile 0 has no slave-kernel partition");
}

TEST_F(PlaceTest, ImagesAreHeldToTheirPartitions) {
    dir.write("small", std::string(5000, 's'));
    dir.write("kernel3", std::string(0x300001, 'k')); // one byte over profile 3's kernel region
    struct Case {
        const char* Name;
        int32_t Profile;
        std::string Description;
        std::string Error; // empty: placed
    };
    // The limit is inclusive: 0x300000 = 3145728 bytes fit profile 3's kernel region and one more
    // is refused. For offsets the end counts too: 5000 bytes are 0x1388, so an image at 0x16df000
    // ends at 0x16e0388, past the region's end at 0x16e0000 although it starts inside.
    const Case cases[] = {
        {"larger than the NOR kernel region", 3, "[image kernel]\nfile = kernel3\n",
         "line 1: [image kernel] is 3145729 bytes; the kernel partition /dev/mtd4 of profile 3 "
         "holds 3145728"},
        {"the same image fits the NAND kernel partition", 7, "[image kernel]\nfile = kernel3\n",
         ""},
        {"by number too", 3, "[image 3]\nfile = kernel3\n",
         "line 1: [image 3] is 3145729 bytes; the kernel partition /dev/mtd4 of profile 3 holds "
         "3145728"},
        {"a claimed length counts, not the input", 7,
         "[image 3]\nfile = small\nlength = 0x800001\n",
         "line 1: [image 3] is 8388609 bytes; the kernel partition /dev/mtd4 of profile 7 holds "
         "8388608"},
        {"NOR flash offset outside the region", 3, "[image program]\nfile = small\nflash = 0x100\n",
         "line 1: [image program] at flash 0x100-0x1488 lies outside the region of the program "
         "partition /dev/mtd5 of profile 3 (0x570000-0x14c0000)"},
        {"NOR image running past its region's end", 3,
         "[image web]\nfile = small\nflash = 0x16df000\n",
         "line 1: [image web] at flash 0x16df000-0x16e0388 lies outside the region of the web "
         "partition /dev/mtd6 of profile 3 (0x14e0000-0x16e0000)"},
        {"NAND ignores the flash offset", 7, "[image program]\nfile = small\nflash = 0x100\n", ""},
        {"unchecked builds it anyway", 3,
         "[image kernel]\nfile = kernel3\n[layout]\nfit = unchecked\n", ""},
        {"the configuration is never written", 3, "[image config]\nfile = kernel3\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Placed p = Place(dir, c.Description, c.Profile);
        // Success and an empty error must go together, so a refusal without a message fails here
        // as well.
        EXPECT_EQ(p.Ok, c.Error.empty());
        EXPECT_EQ(p.Error, c.Error);
    }
}

TEST_F(PlaceTest, NorComponentsDefaultToTheirRegionsOffset) {
    dir.write("x", "x");
    Placed p = Place(dir,
                     "[image kernel]\nfile = x\n[image program]\nfile = x\nflash = 0x600000\n"
                     "[image 5]\nfile = x\n[image custom]\nfile = x\n",
                     3);
    ASSERT_TRUE(p.Ok) << p.Error;
    // Each offset is the start of that component's region on NOR profile 3. Kernel's 0x270000 plus
    // its 0x300000 bytes ends at 0x570000, where the program region begins.
    EXPECT_EQ(Image(p, "kernel").FlashOffset, 0x270000u);
    EXPECT_EQ(Image(p, "program").FlashOffset, 0x600000u) << "an explicit offset stands";
    // Read by its order in the description, because this section has a number instead of a name to
    // search for.
    EXPECT_EQ(p.Desc.Images[2].FlashOffset, 0x14e0000u) << "a numbered component's too";
    EXPECT_EQ(Image(p, "custom").FlashOffset, 0u) << "the archive is not written to flash";
    // Profile 7 is NAND, where no default offset is filled in and the field stays 0.
    Placed nand = Place(dir, "[image kernel]\nfile = x\n", 7);
    EXPECT_EQ(Image(nand, "kernel").FlashOffset, 0u);
}

TEST_F(PlaceTest, WarnsAboutPositionsTheBoardReadsOtherwise) {
    dir.write("x", "x");
    struct Case {
        const char* Name;
        int32_t Profile;
        const char* Description;
        std::vector<std::string> Warnings;
    };
    // None of these stops the placement. On profile 1 kernel is at 3 and the tool at 0 + 3 = 3, so
    // one image would be read as both. Position 19 is the first one past the 0-18 that profile 7
    // reads.
    const Case cases[] = {
        {"a position of no component",
         7,
         "[image 9]\nfile = x\n",
         {"line 1: [image 9]: position 9 is read as no component on profile 7: the recorder "
          "ignores it"}},
        {"past the positions read",
         7,
         "[image 19]\nfile = x\n",
         {"line 1: [image 19]: the recorder reads positions 0-18 on profile 7, never this one"}},
        {"two components at one position",
         1,
         "[image kernel]\nfile = x\n",
         {"line 1: [image kernel]: position 3 is read as kernel and tool on profile 1"}},
        {"the configuration",
         7,
         "[image config]\nfile = x\n",
         {"line 1: [image config]: the configuration partition is erased at an update, this "
          "image is never written"}},
        {"an ordinary package", 7, "[image kernel]\nfile = x\n[image tool]\nfile = x\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Placed p = Place(dir, c.Description, c.Profile);
        EXPECT_TRUE(p.Ok) << p.Error;
        // The whole list is compared, so an extra warning fails too; the ordinary package must
        // give none.
        EXPECT_EQ(p.Warnings, c.Warnings);
    }
}

TEST_F(PlaceTest, UnplacedComponentsAreNotBuilt) {
    dir.write("x", "x");
    PKG_DESC_S desc;
    std::string error;
    ASSERT_TRUE(PKG_ParseDescription("[image kernel]\nfile = x\n", dir.path.string(), desc, error));
    // PKG_PlaceOnProfile is left out on purpose here. A named component has no table position
    // until it is placed, so the build has to refuse it.
    EXPECT_FALSE(PKG_Build(desc, dir.file("out.bin"), error));
    EXPECT_EQ(error, "[image kernel] names a component: the description must be placed on a "
                     "board profile first");
}

} // namespace
