/*
 * Turns the component names of a package description into table positions on one board profile and
 * checks the images against the partitions they are written to. A constant table says how each
 * component is looked up, and RoleOf applies that rule to the profile currently bound in the flash
 * code. PKG_PlaceOnProfile must bind first, because each later lookup reads that shared binding,
 * and the binding stays in force after it returns. It then resolves names, refuses two images at
 * one position, and last adds warnings, fills in NOR offsets and checks sizes.
 */
#include "pkgprofile.h"

#include <cinttypes>
#include <cstdio>
#include <sys/stat.h>

#include "flash/profile.h"
#include "flash/writer.h"
#include "package/package.h"

namespace {

// How a component's table position is found on a profile.
enum class Where {
    Slot,        // the slot's ImageIndex; the board has it when the slot has a device
    SlotIndex,   // the slot's ImageIndex, read whatever the slot's device
    WebRelative, // that many positions past the web component's
};

// A row holds the rule for finding a component, not a position: the position depends on the bound
// profile and is worked out at each lookup.
struct COMPONENT_DEF_S {
    const char* Name;
    Where How;
    int Slot;     // for Slot and SlotIndex
    int Past;     // for WebRelative
    bool Written; // the installation writes it into the slot's partition
};

// The configuration is erased at an update, never written; the boot logo is
// handed to the recorder's logo tool; the update tool and the customisation
// archive are read relative to the web component's position.
constexpr COMPONENT_DEF_S kComponents[] = {
    {"kernel", Where::Slot, SLOT_KERNEL, 0, true},
    {"program", Where::Slot, SLOT_PROGRAM, 0, true},
    {"web", Where::Slot, SLOT_WEB, 0, true},
    {"uboot", Where::Slot, SLOT_UBOOT, 0, true},
    {"config", Where::Slot, SLOT_CONFIG, 0, false},
    {"logo", Where::SlotIndex, SLOT_BOOTLOGO, 0, false},
    {"tool", Where::WebRelative, 0, kToolAfterWeb, false},
    {"custom", Where::WebRelative, 0, kCustomAfterWeb, false},
    {"slave-uboot", Where::Slot, SLOT_SLAVE_UBOOT, 0, true},
    {"slave-kernel", Where::Slot, SLOT_SLAVE_KERNEL, 0, true},
    {"slave-program", Where::Slot, SLOT_SLAVE_PROGRAM, 0, true},
    {"tvconfig", Where::Slot, SLOT_TVCONFIG, 0, true},
};

// The match is exact, including case. The result points into the constant table, so it stays valid
// and must not be freed.
const COMPONENT_DEF_S* FindComponent(const std::string& name) {
    for (const COMPONENT_DEF_S& def : kComponents) {
        if (name == def.Name) {
            return &def;
        }
    }
    return nullptr;
}

// The role of a component on the bound profile; false when the board has none.
bool RoleOf(const COMPONENT_DEF_S& def, PKG_ROLE_S& role) {
    // Clears what a reused role may still hold. For WebRelative and SlotIndex components Device
    // stays null and Region stays -1, which later means there is no partition to check.
    role = PKG_ROLE_S{};
    role.Name = def.Name;
    role.Written = def.Written;
    if (def.How == Where::WebRelative) {
        // With the web component at position 3 and Past 2 this gives position 5. The web slot's
        // device is not consulted.
        role.Position = FLASH_GetImageIndex(SLOT_WEB) + def.Past;
        return true;
    }
    role.Position = FLASH_GetImageIndex(def.Slot);
    if (def.How == Where::SlotIndex) {
        return true;
    }
    // Presence takes two tests: the slot needs a device, and if it maps to a layout region, that
    // region must have a size. A negative region leaves the decision to the device alone.
    role.Device = FLASH_GetDevice(def.Slot);
    role.Region = FLASH_SlotRegion(def.Slot);
    // A partition the layout does not have is never written (the secondary
    // processor's on most boards).
    return role.Device != nullptr && (role.Region < 0 || FLASH_GetRegionSize(role.Region) != 0);
}

// 24 bytes are enough: "0x", at most 16 digits and the terminator make 19.
std::string Hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, v);
    return text;
}

// Joins names as in a sentence: "a", "a and b", "a, b and c". The first-item test comes before the
// last-item test, so a single name gets no "and".
std::string Names(const std::vector<PKG_ROLE_S>& roles) {
    std::string out;
    for (std::size_t i = 0; i < roles.size(); ++i) {
        out += (i == 0 ? "" : i + 1 == roles.size() ? " and " : ", ") + std::string(roles[i].Name);
    }
    return out;
}

std::string AllNames() {
    std::string out;
    for (int i = 0; i < kPkgComponentCount; ++i) {
        out += (i ? ", " : "") + std::string(kPkgComponentNames[i]);
    }
    return out;
}

std::string At(const PKG_IMAGE_S& image) {
    return "line " + std::to_string(image.Line) + ": " + PKG_SectionName(image);
}

// The bytes the image's record will claim: its length, or its input's size
// (-1 when the input cannot be read; the build reports that).
int64_t RecordLength(const PKG_IMAGE_S& image) {
    // A length set in the description wins, even 0, and the input file is then not looked at.
    if (image.HasLength) {
        return image.Length;
    }
    struct stat st = {};
    if (::stat(image.File.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

// Whether a written image fits its partition and, on NOR, its region.
bool Fits(const PKG_IMAGE_S& image, const PKG_ROLE_S& role, int32_t profile, std::string& error) {
    const FLASH_REGION_S* layout = FLASH_Profile().Layout;
    // Without a region or a layout there is no size to compare with, so the image passes.
    if (role.Region < 0 || layout == nullptr) {
        return true;
    }
    const FLASH_REGION_S& region = layout[role.Region];
    const int64_t length = RecordLength(image);
    // An unknown length must leave here: cast to unsigned below, -1 would look like an enormous
    // image.
    if (length < 0) {
        return true;
    }
    const std::string where = "the " + std::string(role.Name) + " partition " + role.Device +
                              " of profile " + std::to_string(profile);
    // An image of exactly the partition's size still fits.
    if (static_cast<uint64_t>(length) > region.Size) {
        error = At(image) + " is " + std::to_string(length) + " bytes; " + where + " holds " +
                std::to_string(region.Size);
        return false;
    }
    if (FLASH_GetFlashKind() == FLASH_KIND_NOR) {
        const uint64_t start = image.FlashOffset;
        // Summed in 64 bits, since a 32-bit sum could wrap and seem to lie inside the region. Size
        // alone is not enough on NOR: in a region 0x100000-0x180000, an image of 0x50000 bytes at
        // 0x140000 ends at 0x190000 and is refused.
        const uint64_t end = start + static_cast<uint64_t>(length);
        if (start < region.Offset || end > uint64_t{region.Offset} + region.Size) {
            error = At(image) + " at flash " + Hex(start) + "-" + Hex(end) +
                    " lies outside the region of " + where + " (" + Hex(region.Offset) + "-" +
                    Hex(uint64_t{region.Offset} + region.Size) + ")";
            return false;
        }
    }
    return true;
}

} // namespace

// Kept apart from kComponents but in the same order. A new component needs an entry in both:
// lookups use kComponents, while the message for an unknown name lists these.
const char* const kPkgComponentNames[] = {
    "kernel", "program", "web",         "uboot",        "config",        "logo",
    "tool",   "custom",  "slave-uboot", "slave-kernel", "slave-program", "tvconfig",
};
const int kPkgComponentCount = sizeof kPkgComponentNames / sizeof kPkgComponentNames[0];

std::vector<PKG_ROLE_S> PKG_ProfileRoles() {
    std::vector<PKG_ROLE_S> roles;
    for (const COMPONENT_DEF_S& def : kComponents) {
        PKG_ROLE_S role;
        if (RoleOf(def, role)) {
            roles.push_back(role);
        }
    }
    return roles;
}

// May return several roles, as nothing stops two components from sharing a position, or none when
// the profile reads no component there.
std::vector<PKG_ROLE_S> PKG_RolesAt(int position) {
    std::vector<PKG_ROLE_S> roles;
    for (const PKG_ROLE_S& role : PKG_ProfileRoles()) {
        if (role.Position == position) {
            roles.push_back(role);
        }
    }
    return roles;
}

bool PKG_PlaceOnProfile(PKG_DESC_S& desc, int32_t profile, std::vector<std::string>& warnings,
                        std::string& error) {
    if (FLASH_BindProfile(profile) != 0) {
        error = "no board profile " + std::to_string(profile) + " (0-" +
                std::to_string(kProfileCount - 1) + ")";
        return false;
    }
    const std::string onProfile = " on profile " + std::to_string(profile);
    // Sections that gave a number keep their Index; only named ones are resolved. A failure here
    // returns with the earlier images already placed.
    for (PKG_IMAGE_S& image : desc.Images) {
        if (image.Component.empty()) {
            continue;
        }
        const COMPONENT_DEF_S* def = FindComponent(image.Component);
        if (def == nullptr) {
            error = At(image) + ": no such component (the names: " + AllNames() + ")";
            return false;
        }
        PKG_ROLE_S role;
        if (!RoleOf(*def, role)) {
            error = At(image) + ": profile " + std::to_string(profile) + " has no " +
                    image.Component + " partition";
            return false;
        }
        image.Index = role.Position;
    }
    // Has to follow the placement, because a numbered and a named section can only be seen to
    // clash then: "[image 4]" and "[image kernel]" collide on a profile whose kernel is at
    // position 4.
    for (std::size_t i = 0; i < desc.Images.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (desc.Images[i].Index == desc.Images[j].Index) {
                error = At(desc.Images[i]) + " and " + PKG_SectionName(desc.Images[j]) + " (line " +
                        std::to_string(desc.Images[j].Line) + ") both lie at table position " +
                        std::to_string(desc.Images[i].Index) + onProfile;
                return false;
            }
        }
    }

    const uint32_t consulted = UPDATE_ConsultedRecords();
    const bool nor = FLASH_GetFlashKind() == FLASH_KIND_NOR;
    for (PKG_IMAGE_S& image : desc.Images) {
        const std::vector<PKG_ROLE_S> roles = PKG_RolesAt(image.Index);
        // The cast also sends a negative index here, since it becomes a huge number. With 8
        // consulted records, positions 0-7 go on to the checks below and 8 gets the warning.
        if (static_cast<uint32_t>(image.Index) >= consulted) {
            warnings.push_back(At(image) + ": the recorder reads positions 0-" +
                               std::to_string(consulted - 1) + onProfile + ", never this one");
            continue;
        }
        if (roles.empty()) {
            warnings.push_back(At(image) + ": position " + std::to_string(image.Index) +
                               " is read as no component" + onProfile +
                               ": the recorder ignores it");
            continue;
        }
        if (roles.size() > 1) {
            warnings.push_back(At(image) + ": position " + std::to_string(image.Index) +
                               " is read as " + Names(roles) + onProfile);
        }
        for (const PKG_ROLE_S& role : roles) {
            // Name is a plain character pointer, so it is wrapped in a string to compare text
            // rather than addresses. The component is not marked Written, so the loop moves on
            // right after the warning.
            if (std::string(role.Name) == "config") {
                warnings.push_back(At(image) + ": the configuration partition is erased at an "
                                               "update, this image is never written");
            }
            if (!role.Written) {
                continue;
            }
            const FLASH_REGION_S* layout = FLASH_Profile().Layout;
            // Must come before Fits, which checks FlashOffset against the region. HasFlash stays
            // false, so placing the description on another NOR profile sets the offset anew.
            if (nor && !image.HasFlash && role.Region >= 0 && layout != nullptr) {
                image.FlashOffset = layout[role.Region].Offset;
            }
            // Each written role is checked, so an image at a shared position has to fit all the
            // partitions it goes to. The first misfit ends the placement; warnings gathered so far
            // remain in the list.
            if (!desc.Unchecked && !Fits(image, role, profile, error)) {
                return false;
            }
        }
    }
    return true;
}
