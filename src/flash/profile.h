// Board profiles and flash layouts.
//
// A fixed catalogue of nine board profiles says, per kind of recorder board,
// how its flash is written, which update components it supports, which device
// and package entry belong to each component slot, and its flash layout. The
// built-in profile (a build setting, 7 by default) is bound once at start-up
// and read-only afterwards.
#pragma once

#include <cstdint>

#include "build_config.h"

constexpr int32_t FLASH_KIND_NOR = 1;
constexpr int32_t FLASH_KIND_NAND = 2;

constexpr int kProfileSlots = 14;
constexpr int kLayoutRegions = 18;
constexpr int kProfileCount = 9;

constexpr int32_t kBuiltInProfile = kBuildBoardProfile;

// Component slots.
enum ProfileSlot : int {
    SLOT_UBOOT = 1,
    SLOT_CONFIG = 3,
    SLOT_KERNEL = 4,
    SLOT_PROGRAM = 5,
    SLOT_WEB = 6,
    SLOT_BOOTLOGO = 9,
    SLOT_SLAVE_UBOOT = 10,
    SLOT_SLAVE_KERNEL = 11,
    SLOT_SLAVE_PROGRAM = 12,
    SLOT_TVCONFIG = 13,
};

struct PROFILE_SLOT_S {
    int32_t ImageIndex;
    const char* Device; // null when the slot has no device
};

struct FLASH_REGION_S {
    char Name[16];
    uint32_t Offset;
    uint32_t Size;
    uint32_t EraseSize;
    uint32_t Flag;
};

struct BOARD_PROFILE_S {
    int32_t BoardFlag;
    int32_t FlashKind;
    uint32_t CapabilityMask;
    PROFILE_SLOT_S Slots[kProfileSlots];
    const FLASH_REGION_S* Layout; // kLayoutRegions records once bound
};

struct BOARD_PROFILE_ENTRY_S {
    int32_t Number;
    const BOARD_PROFILE_S* Profile;
};
struct FLASH_LAYOUT_ENTRY_S {
    int32_t Number;
    const FLASH_REGION_S* Layout;
};

extern const BOARD_PROFILE_ENTRY_S BoardProfileTable[kProfileCount];
extern const FLASH_LAYOUT_ENTRY_S FlashLayoutTable[kProfileCount];

const BOARD_PROFILE_S* FLASH_FindProfile(int32_t number);
const FLASH_REGION_S* FLASH_FindLayout(int32_t number);
// Binds the built-in profile and its layout; 0, or -1 when either is missing.
int FLASH_LoadProfile();
// Binds the catalogue's profile and layout of that number (the built-in one at
// start-up; tools that model another board bind theirs).
int FLASH_BindProfile(int32_t number);

// Accessors of the current profile (valid after FLASH_LoadProfile).
const BOARD_PROFILE_S& FLASH_Profile();
int32_t FLASH_GetFlashKind();
uint32_t FLASH_GetCapabilityMask();
const char* FLASH_GetDevice(int slot);
int32_t FLASH_GetImageIndex(int slot);
uint32_t FLASH_GetRegionSize(int region);
// True when the slot has a device equal to the given path.
bool FLASH_IsSlotDevice(int slot, const char* device);
