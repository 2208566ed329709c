#include "flash/profile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "run/exec.h"
#include "run/fd.h"
#include "run/log.h"
#include "run/text.h"

static constexpr char kLogModule[] = "update";

namespace {

constexpr uint32_t kErase64K = 0x10000;
constexpr uint32_t kErase128K = 0x20000;

constexpr FLASH_REGION_S R(const char* name, uint32_t offset, uint32_t size, uint32_t erase,
                           uint32_t flag = 1) {
    FLASH_REGION_S r = {};
    for (int i = 0; i < 15 && name[i] != '\0'; ++i) {
        r.Name[i] = name[i];
    }
    r.Offset = offset;
    r.Size = size;
    r.EraseSize = erase;
    r.Flag = flag;
    return r;
}
constexpr FLASH_REGION_S None = {};

constexpr uint32_t E1 = kErase128K;
constexpr uint32_t E2 = kErase64K;

const FLASH_REGION_S Layout0[kLayoutRegions] = {R("chip", 0x0, 0x8000000, E1),
                                                R("uboot", 0x0, 0xc0000, E1),
                                                R("env", 0xc0000, 0x80000, E1),
                                                R("config", 0x200000, 0x800000, E1),
                                                R("kernel", 0xa00000, 0x800000, E1),
                                                R("program", 0x1200000, 0x6880000, E1),
                                                R("ActiveX", 0x7b00000, 0x500000, E1),
                                                R("backenv", 0x7aa0000, 0x20000, E1),
                                                R("custom", 0x7ac0000, 0x40000, E1),
                                                None,
                                                None,
                                                None,
                                                R("bootlogo_zh.gz", 0x1c0000, 0x40000, E1, 0),
                                                R("bootlogo_en.gz", 0x180000, 0x40000, E1, 0),
                                                R("bootlogo_non.gz", 0x140000, 0x40000, E1, 0),
                                                None,
                                                None,
                                                R("erasecnt", 0x7a80000, 0x20000, E1)};

const FLASH_REGION_S Layout1[kLayoutRegions] = {R("chip", 0x0, 0x8000000, E1),
                                                R("uboot", 0x0, 0xc0000, E1),
                                                R("env", 0xc0000, 0x80000, E1),
                                                R("config", 0x200000, 0xa00000, E1),
                                                R("kernel", 0xc00000, 0x800000, E1),
                                                R("program", 0x1400000, 0x5f80000, E1),
                                                R("ActiveX", 0x7400000, 0xc00000, E1),
                                                R("backenv", 0x73a0000, 0x20000, E1),
                                                R("custom", 0x73c0000, 0x40000, E1),
                                                None,
                                                None,
                                                None,
                                                R("bootlogo_zh.gz", 0x1c0000, 0x40000, E1, 0),
                                                R("bootlogo_en.gz", 0x180000, 0x40000, E1, 0),
                                                R("bootlogo_non.gz", 0x140000, 0x40000, E1, 0),
                                                None,
                                                None,
                                                R("erasecnt", 0x7380000, 0x20000, E1)};

const FLASH_REGION_S Layout2[kLayoutRegions] = {R("chip", 0x0, 0x1000000, E2),
                                                R("uboot", 0x0, 0x40000, E2),
                                                R("env", 0x40000, 0x10000, E2),
                                                R("config", 0x50000, 0x60000, E2),
                                                R("kernel", 0xb0000, 0x1b0000, E2),
                                                R("program", 0x260000, 0xc80000, E2),
                                                R("ActiveX", 0xf00000, 0x100000, E2),
                                                R("backenv", 0xee0000, 0x10000, E2),
                                                R("custom", 0xef0000, 0x10000, E2),
                                                None,
                                                None,
                                                None,
                                                R("bootlogo_zh.gz", 0x41000, 0x5000, E2, 0),
                                                R("bootlogo_en.gz", 0x46000, 0x5000, E2, 0),
                                                R("bootlogo_non.gz", 0x4b000, 0x5000, E2, 0),
                                                None,
                                                None,
                                                None};

const FLASH_REGION_S Layout3[kLayoutRegions] = {R("chip", 0x0, 0x2000000, E2),
                                                R("uboot", 0x0, 0x60000, E2),
                                                R("env", 0x60000, 0x10000, E2),
                                                R("config", 0xa0000, 0x1d0000, E2),
                                                R("kernel", 0x270000, 0x300000, E2),
                                                R("program", 0x570000, 0xf50000, E2),
                                                R("ActiveX", 0x14e0000, 0x200000, E2),
                                                R("backenv", 0x14c0000, 0x10000, E2),
                                                R("custom", 0x14d0000, 0x10000, E2),
                                                R("uboot_slave", 0x16e0000, 0x20000, E2),
                                                R("kernel_slave", 0x1700000, 0x300000, E2),
                                                R("program_slave", 0x1a00000, 0x600000, E2),
                                                R("bootlogo_zh.gz", 0x70000, 0x10000, E2),
                                                R("bootlogo_en.gz", 0x80000, 0x10000, E2),
                                                R("bootlogo_non.gz", 0x90000, 0x10000, E2),
                                                None,
                                                None,
                                                None};

const FLASH_REGION_S Layout4[kLayoutRegions] = {R("chip", 0x0, 0x800000, E2),
                                                R("uboot", 0x0, 0x40000, E2),
                                                R("env", 0x40000, 0x10000, E2),
                                                R("config", 0x50000, 0x60000, E2),
                                                R("kernel", 0xb0000, 0x150000, E2),
                                                R("program", 0x200000, 0x600000, E2),
                                                None,
                                                None,
                                                None,
                                                None,
                                                None,
                                                None,
                                                R("bootlogo_zh.gz", 0x41000, 0x5000, E2, 0),
                                                R("bootlogo_en.gz", 0x46000, 0x5000, E2, 0),
                                                R("bootlogo_non.gz", 0x4b000, 0x5000, E2, 0),
                                                None,
                                                None,
                                                None};

const FLASH_REGION_S Layout5[kLayoutRegions] = {R("ssd_or_emmc", 0x0, 0x0, E1),
                                                R("boot", 0x100000, 0x4000000, E1),
                                                R("env", 0x4100000, 0x100000, E1),
                                                R("cfg", 0x1c300000, 0x40000000, E1),
                                                R("kernel", 0x4200000, 0x8000000, E1),
                                                R("program", 0x80000000, 0x40000000, E1),
                                                R("ActiveX", 0x14300000, 0x8000000, E1),
                                                R("backenv", 0xc200000, 0x100000, E1),
                                                R("custom", 0x5c600000, 0x100000, E1, 0),
                                                None,
                                                R("kernel_slave", 0xc300000, 0x8000000, E1),
                                                None,
                                                R("bootlogo_zh.gz", 0x5c400000, 0x100000, E1, 0),
                                                R("bootlogo_en.gz", 0x5c300000, 0x100000, E1, 0),
                                                R("bootlogo_non.gz", 0x5c500000, 0x100000, E1, 0),
                                                None,
                                                None,
                                                None};

const FLASH_REGION_S Layout6[kLayoutRegions] = {R("chip", 0x1c0000, 0x7e40000, E1),
                                                R("uboot", 0x1c0000, 0x480000, E1),
                                                R("fenv", 0x840000, 0x80000, E1),
                                                R("config", 0xa40000, 0x800000, E1),
                                                R("kernel", 0x1240000, 0x1200000, E1),
                                                R("program", 0x2440000, 0x4500000, E1),
                                                R("ActiveX", 0x7400000, 0xc00000, E1),
                                                R("backenv", 0x6960000, 0x20000, E1),
                                                R("custom", 0x7380000, 0x80000, E1),
                                                None,
                                                None,
                                                None,
                                                R("bootlogo_zh.gz", 0x9c0000, 0x80000, E1, 0),
                                                R("bootlogo_en.gz", 0x940000, 0x80000, E1, 0),
                                                R("bootlogo_non.gz", 0x8c0000, 0x80000, E1, 0),
                                                R("env", 0x640000, 0x200000, E1),
                                                R("tvconfig", 0x6980000, 0xa00000, E1),
                                                R("erasecnt", 0x6940000, 0x20000, E1)};

const FLASH_REGION_S Layout7[kLayoutRegions] = {R("chip", 0x0, 0x8000000, E1),
                                                R("uboot", 0x0, 0xc0000, E1),
                                                R("env", 0xc0000, 0x80000, E1),
                                                R("config", 0x2c0000, 0xa00000, E1),
                                                R("kernel", 0xcc0000, 0x800000, E1),
                                                R("program", 0x14c0000, 0x55e0000, E1),
                                                R("ActiveX", 0x6ac0000, 0x800000, E1),
                                                R("backenv", 0x72c0000, 0x80000, E1),
                                                R("custom", 0x7340000, 0x100000, E1),
                                                R("uboot_slave", 0x7440000, 0x80000, E1),
                                                R("kernel_slave", 0x74c0000, 0x300000, E1),
                                                R("program_slave", 0x77c0000, 0x840000, E1),
                                                R("bootlogo_zh.gz", 0x140000, 0x80000, E1, 0),
                                                R("bootlogo_en.gz", 0x1c0000, 0x80000, E1, 0),
                                                R("bootlogo_non.gz", 0x240000, 0x80000, E1, 0),
                                                None,
                                                None,
                                                R("erasecnt", 0x6aa0000, 0x20000, E1)};

const FLASH_REGION_S Layout8[kLayoutRegions] = {R("chip", 0x0, 0x8000000, E1),
                                                R("uboot", 0x0, 0xc0000, E1),
                                                R("fenv", 0x140000, 0x80000, E1),
                                                R("config", 0x340000, 0xa00000, E1),
                                                R("kernel", 0xd40000, 0x800000, E1),
                                                R("program", 0x1ec0000, 0x6140000, E1),
                                                R("ActiveX", 0x1540000, 0x7e0000, E1),
                                                R("backenv", 0x1d40000, 0x80000, E1),
                                                R("custom", 0x1dc0000, 0x100000, E1),
                                                None,
                                                None,
                                                None,
                                                R("bootlogo_zh.gz", 0x1c0000, 0x80000, E1, 0),
                                                R("bootlogo_en.gz", 0x240000, 0x80000, E1, 0),
                                                R("bootlogo_non.gz", 0x2c0000, 0x80000, E1, 0),
                                                R("env", 0xc0000, 0x80000, E1),
                                                None,
                                                R("erasecnt", 0x1d20000, 0x20000, E1)};

constexpr PROFILE_SLOT_S N = {0, nullptr};
constexpr PROFILE_SLOT_S S(int32_t index, const char* device) {
    return {index, device};
}

// Slots 0 to 13 of each profile: {ImageIndex, Device}.
const BOARD_PROFILE_S Profile0 = {1,
                                  FLASH_KIND_NAND,
                                  0xff,
                                  {N, S(0, "/dev/mtd1"), S(1, "/dev/mtd2"), S(2, "/dev/mtd3"),
                                   S(3, "/dev/mtd4"), S(4, "/dev/mtd5"), S(5, "/dev/mtd6"),
                                   S(9, "/dev/mtd7"), N, N, N, N, N, N},
                                  nullptr};
const BOARD_PROFILE_S Profile1 = {1,
                                  FLASH_KIND_NAND,
                                  0x1f,
                                  {N, S(0, "/dev/mtd1"), S(1, "/dev/mtd2"), S(2, "/dev/mtd3"),
                                   S(3, "/dev/mtd4"), S(4, "/dev/mtd5"), N, S(9, "/dev/mtd6"), N, N,
                                   N, N, N, N},
                                  nullptr};
const BOARD_PROFILE_S Profile2 = {1,
                                  FLASH_KIND_NAND,
                                  0x1f,
                                  {N, S(0, "/dev/mtd1"), S(1, "/dev/mtd2"), S(2, "/dev/mtd3"),
                                   S(3, "/dev/mtd4"), S(4, "/dev/mtd5"), S(5, "/dev/mtd6"),
                                   S(9, "/dev/mtd7"), N, N, N, N, N, N},
                                  nullptr};
const BOARD_PROFILE_S Profile3 = {0,
                                  FLASH_KIND_NOR,
                                  0x7ff,
                                  {N, S(0, "/dev/mtd1"), S(1, "/dev/mtd2"), S(2, "/dev/mtd3"),
                                   S(3, "/dev/mtd4"), S(4, "/dev/mtd5"), S(5, "/dev/mtd6"),
                                   S(9, "/dev/mtd8"), S(1, "/dev/mtd2"), S(7, "/dev/mtd2"),
                                   S(11, "/dev/mtd9"), S(12, "/dev/mtd10"), S(13, "/dev/mtd11"), N},
                                  nullptr};
const BOARD_PROFILE_S Profile4 = {1,
                                  FLASH_KIND_NOR,
                                  0xff,
                                  {N, S(0, "/dev/mtd1"), S(1, "/dev/mtd2"), S(2, "/dev/mtd3"),
                                   S(3, "/dev/mtd4"), S(4, "/dev/mtd5"), S(5, "/dev/mtd7"),
                                   S(9, "/dev/mtd8"), S(1, "/dev/mtd2"), S(7, "/dev/mtd2"), N, N, N,
                                   N},
                                  nullptr};
const BOARD_PROFILE_S Profile5 = {
    1,
    FLASH_KIND_NOR,
    0x107f,
    {S(0, "/dev/parttable"), S(1, "/dev/sda1"), S(10, "/dev/bootlogo_zh"), S(2, "/dev/sda7"),
     S(3, "/dev/sda3"), S(4, "/dev/sda8"), S(5, "/dev/sda6"), N, S(6, "/dev/bootlogo_en"),
     S(7, "/dev/bootlogo_non"), N, S(14, "/dev/sda5"), N, N},
    nullptr};
const BOARD_PROFILE_S Profile6 = {1,
                                  FLASH_KIND_NAND,
                                  0x8ff,
                                  {N, S(0, "/dev/mtd1"), N, S(2, "/dev/mtd3"), S(3, "/dev/mtd4"),
                                   S(4, "/dev/mtd5"), S(5, "/dev/mtd6"), S(9, "/dev/mtd7"), N, N, N,
                                   N, N, S(14, "/dev/mtd9")},
                                  nullptr};
const BOARD_PROFILE_S Profile7 = {1,
                                  FLASH_KIND_NAND,
                                  0x7ff,
                                  {N, S(0, "/dev/mtd1"), S(1, "/dev/mtd2"), S(2, "/dev/mtd3"),
                                   S(3, "/dev/mtd4"), S(4, "/dev/mtd5"), S(5, "/dev/mtd6"),
                                   S(9, "/dev/mtd8"), S(1, "/dev/mtd2"), S(7, "/dev/mtd2"),
                                   S(11, "/dev/mtd9"), S(12, "/dev/mtd10"), S(13, "/dev/mtd11"), N},
                                  nullptr};
const BOARD_PROFILE_S Profile8 = {1,
                                  FLASH_KIND_NAND,
                                  0xff,
                                  {N, S(0, "/dev/mtd1"), S(1, "/dev/mtd2"), S(2, "/dev/mtd3"),
                                   S(3, "/dev/mtd4"), S(4, "/dev/mtd5"), S(5, "/dev/mtd6"),
                                   S(9, "/dev/mtd7"), N, N, N, N, N, N},
                                  nullptr};

// The bound profile: a copy of the catalogue entry with its layout filled in.
BOARD_PROFILE_S g_current = {};
bool g_bound = false;

} // namespace

const BOARD_PROFILE_ENTRY_S BoardProfileTable[kProfileCount] = {
    {0, &Profile0}, {1, &Profile1}, {2, &Profile2}, {3, &Profile3}, {4, &Profile4},
    {5, &Profile5}, {6, &Profile6}, {7, &Profile7}, {8, &Profile8}};

const FLASH_LAYOUT_ENTRY_S FlashLayoutTable[kProfileCount] = {
    {0, Layout0}, {1, Layout1}, {2, Layout2}, {3, Layout3}, {4, Layout4},
    {5, Layout5}, {6, Layout6}, {7, Layout7}, {8, Layout8}};

const BOARD_PROFILE_S* FLASH_FindProfile(int32_t number) {
    for (const auto& entry : BoardProfileTable) {
        if (entry.Number == number) {
            return entry.Profile;
        }
    }
    return nullptr;
}

const FLASH_REGION_S* FLASH_FindLayout(int32_t number) {
    for (const auto& entry : FlashLayoutTable) {
        if (entry.Number == number) {
            return entry.Layout;
        }
    }
    return nullptr;
}

int FLASH_LoadProfile() {
    return FLASH_BindProfile(kBuiltInProfile);
}

int FLASH_BindProfile(int32_t number) {
    const BOARD_PROFILE_S* profile = FLASH_FindProfile(number);
    if (profile == nullptr) {
        return -1;
    }
    const FLASH_REGION_S* layout = FLASH_FindLayout(number);
    if (layout == nullptr) {
        return -1;
    }
    g_current = *profile;
    g_current.Layout = layout;
    g_bound = true;
    return 0;
}

const BOARD_PROFILE_S& FLASH_Profile() {
    if (!g_bound) {
        FLASH_LoadProfile();
    }
    return g_current;
}

int32_t FLASH_GetFlashKind() {
    return FLASH_Profile().FlashKind;
}
uint32_t FLASH_GetCapabilityMask() {
    return FLASH_Profile().CapabilityMask;
}

const char* FLASH_GetDevice(int slot) {
    if (slot < 0 || slot >= kProfileSlots) {
        return nullptr;
    }
    return FLASH_Profile().Slots[slot].Device;
}

int32_t FLASH_GetImageIndex(int slot) {
    if (slot < 0 || slot >= kProfileSlots) {
        return 0;
    }
    return FLASH_Profile().Slots[slot].ImageIndex;
}

uint32_t FLASH_GetRegionSize(int region) {
    const FLASH_REGION_S* layout = FLASH_Profile().Layout;
    if (layout == nullptr || region < 0 || region >= kLayoutRegions) {
        return 0;
    }
    return layout[region].Size;
}

bool FLASH_IsSlotDevice(int slot, const char* device) {
    const char* own = FLASH_GetDevice(slot);
    return own != nullptr && device != nullptr && std::strcmp(own, device) == 0;
}

int FLASH_CountMtd(const char* path) {
    UniqueFile f(std::fopen(path, "r"));
    if (!f) {
        UPDATE_REPORT("Failed to open %s", std::strerror(errno));
        return 0;
    }
    // Lines arrive in pieces of at most 511 characters; only a piece that
    // starts a line can start with "mtd".
    char piece[512];
    bool lineStart = true;
    int count = 0;
    while (std::fgets(piece, sizeof piece, f.get()) != nullptr) {
        if (lineStart && std::strncmp(piece, "mtd", 3) == 0) {
            ++count;
        }
        std::size_t n = std::strlen(piece);
        lineStart = n > 0 && piece[n - 1] == '\n';
    }
    return count;
}

void FLASH_KillJffs2Gc() {
    int n = FLASH_CountMtd();
    for (int i = 0; i < n; ++i) {
        Text<512> cmd;
        cmd.format("killall -9 jffs2_gcd_mtd%d", i);
        UPDATE_REPORT("kill cmd %s", cmd.c_str());
        FUNC_System(cmd.c_str());
    }
}
