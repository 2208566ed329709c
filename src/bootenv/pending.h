// The record of an installation that has begun to write flash: the NVRAM
// value "update_pending" (which survives a reboot and which no installation
// step resets) holds the components being written and the package's inner
// version, "0xBITS VERSION". It is written before an installation's first
// flash write and cleared after its last. A run of a package of the recorded
// version finds an installation that did not end (power lost, a failed write)
// and makes it again, whatever version the recorder reports meanwhile.
//
// Only root can set NVRAM values; a record of another version is ignored,
// and a package of the recorded version is still refused when its checksum
// does not hold.
#pragma once

#include <cstdint>
#include <string_view>

#include "run/text.h"

constexpr char kPendingNvramName[] = "update_pending";

struct UPDATE_PENDING_S {
    bool Present = false;
    uint32_t Components = 0; // UpdateType bits
    Text<129> Version;       // the package's inner version
};

// The record's value; false when it holds none (empty, or not of the form).
bool UPDATE_ParsePending(std::string_view value, UPDATE_PENDING_S& out);
// The value of a record: "0x%03x %s".
Text<1024> UPDATE_FormatPending(uint32_t components, std::string_view version);

// The record in NVRAM (Present false when there is none or it cannot be read).
UPDATE_PENDING_S UPDATE_ReadPending();
// Writes the record, or clears it (an empty value). 0, or -2 after a report.
int UPDATE_WritePending(uint32_t components, std::string_view version);
int UPDATE_ClearPending();
