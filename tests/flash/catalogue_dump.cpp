// Prints the compiled board catalogue as JSON, for the test that holds the
// virtual recorder's partition tables to it:
//
//     catalogue_dump
//
// {"profiles": [{"number", "board_flag", "flash_kind", "capability_mask",
//   "slots": [{"image_index", "device" (or null)} x 14],
//   "layout": [{"name", "offset", "size", "erase_size", "flag"} x 18]}, ...]}
#include <cstdio>

#include "flash/profile.h"

namespace {

// Writes a JSON string, or a bare null for a null pointer, which is how a slot without a device
// appears. Bytes from 0x80 up pass through unchanged, so the output is valid JSON only while the
// names are UTF-8.
void String(const char* s) {
    if (s == nullptr) {
        std::fputs("null", stdout);
        return;
    }
    std::putchar('"');
    for (; *s != '\0'; ++s) {
        // Where char is signed, a byte such as 0xc3 would be negative and fall into the control
        // character branch below.
        unsigned char c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\') {
            std::printf("\\%c", c);
        } else if (c < 0x20) {
            std::printf("\\u%04x", c);
        } else {
            std::putchar(c);
        }
    }
    std::putchar('"');
}

} // namespace

int main() {
    std::printf("{\"profiles\": [");
    for (int i = 0; i < kProfileCount; ++i) {
        const BOARD_PROFILE_ENTRY_S& entry = BoardProfileTable[i];
        const BOARD_PROFILE_S& p = *entry.Profile;
        // The layout is looked up by number, apart from the entry's profile pointer, and may be
        // null. The region loop tests for that and then leaves an empty array.
        const FLASH_REGION_S* layout = FLASH_FindLayout(entry.Number);
        std::printf("%s\n {\"number\": %d, \"board_flag\": %d, \"flash_kind\": %d, "
                    "\"capability_mask\": %u,\n  \"slots\": [",
                    i ? "," : "", entry.Number, p.BoardFlag, p.FlashKind, p.CapabilityMask);
        for (int s = 0; s < kProfileSlots; ++s) {
            std::printf("%s{\"image_index\": %d, \"device\": ", s ? ", " : "",
                        p.Slots[s].ImageIndex);
            String(p.Slots[s].Device);
            std::putchar('}');
        }
        std::printf("],\n  \"layout\": [");
        for (int r = 0; layout != nullptr && r < kLayoutRegions; ++r) {
            const FLASH_REGION_S& region = layout[r];
            // One byte longer than the field and zero-filled, so a name that fills the whole field
            // without a terminator still ends properly.
            char name[sizeof region.Name + 1] = {};
            for (std::size_t k = 0; k < sizeof region.Name && region.Name[k] != '\0'; ++k) {
                name[k] = region.Name[k];
            }
            std::printf("%s{\"name\": ", r ? ",\n   " : "");
            String(name);
            std::printf(", \"offset\": %u, \"size\": %u, \"erase_size\": %u, \"flag\": %u}",
                        region.Offset, region.Size, region.EraseSize, region.Flag);
        }
        std::printf("]}");
    }
    std::printf("\n]}\n");
    return 0;
}
