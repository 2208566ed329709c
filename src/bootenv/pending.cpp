/*
 * Converts the record of an unfinished installation between a struct and its text form and keeps
 * that text in one NVRAM entry. Reading ignores the parser's result, because the struct it fills
 * already tells whether a record is present.
 */
#include "bootenv/pending.h"

#include <cstdlib>
#include <string>

#include "bootenv/nvram.h"

bool UPDATE_ParsePending(std::string_view value, UPDATE_PENDING_S& out) {
    // Reset first, so that a value refused for its form cannot leave an earlier record in out.
    out = {};
    std::size_t space = value.find(' ');
    if (space == std::string_view::npos || space < 3 || value.substr(0, 2) != "0x" ||
        space + 1 >= value.size() || value.size() - space - 1 > Text<129>::kCapacity) {
        return false;
    }
    // At most eight digits are let through, so the conversion below fits 32 bits.
    std::string bits(value.substr(2, space - 2));
    if (bits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos || bits.size() > 8) {
        return false;
    }
    out.Components = static_cast<uint32_t>(std::strtoul(bits.c_str(), nullptr, 16));
    out.Version.set(value.substr(space + 1));
    // A zero mask counts as no record: "0x000 V1" has the right form but returns false.
    out.Present = out.Components != 0;
    return out.Present;
}

Text<1024> UPDATE_FormatPending(uint32_t components, std::string_view version) {
    Text<1024> value;
    value.format("0x%03x %.*s", components, static_cast<int>(version.size()), version.data());
    return value;
}

UPDATE_PENDING_S UPDATE_ReadPending() {
    UPDATE_PENDING_S out;
    NVRAM_ENTRY_S entry;
    entry.Name.set(kPendingNvramName);
    if (update_nvram_Find(entry) == 0) {
        UPDATE_ParsePending(entry.Value.view(), out);
    }
    return out;
}

int UPDATE_WritePending(uint32_t components, std::string_view version) {
    NVRAM_ENTRY_S entry;
    entry.Name.set(kPendingNvramName);
    entry.Value = UPDATE_FormatPending(components, version);
    return update_nvram_Set(entry);
}

int UPDATE_ClearPending() {
    NVRAM_ENTRY_S entry;
    entry.Name.set(kPendingNvramName);
    return update_nvram_Set(entry);
}
