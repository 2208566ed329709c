// Placing a package description on a board profile of the catalogue.
//
// A section may name its image by component ("[image kernel]") instead of by
// table position. Placing the description on a profile gives every named image
// the position that profile reads it from, gives each component on a NOR board
// its region's offset in the chip unless the section sets "flash", holds every
// image that the installation writes to its partition (on NOR: to its region),
// and warns about images the recorder would not read as the description may
// mean them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkgdesc.h"

// One thing a table position holds on a profile.
struct PKG_ROLE_S {
    const char* Name = nullptr;   // the component name a section uses: "kernel"
    int Position = -1;            // its table position on the profile
    const char* Device = nullptr; // the partition written, or null
    int Region = -1;              // the layout region of that partition, or -1
    bool Written = false;         // the installation writes the image into the partition
};

// Every component name a section may use, in the order the help lists them.
extern const char* const kPkgComponentNames[];
extern const int kPkgComponentCount;

// The roles of the profile now bound (FLASH_BindProfile), those the board has.
std::vector<PKG_ROLE_S> PKG_ProfileRoles();
// The roles of the bound profile read from one table position.
std::vector<PKG_ROLE_S> PKG_RolesAt(int position);

// Places the description on the catalogue's profile of that number (binding
// it): resolves named components, sets NOR flash offsets, and checks that each
// written image fits. False with a message on a fault; warnings are added for
// what builds but may not be meant.
bool PKG_PlaceOnProfile(PKG_DESC_S& desc, int32_t profile, std::vector<std::string>& warnings,
                        std::string& error);
