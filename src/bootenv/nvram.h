// NVRAM access: named string values kept by the recorder's NVRAM driver
// ("/dev/hal_nvram"), read and written one record at a time. Every call opens
// the device, issues one request and closes it again.
#pragma once

#include <cstddef>

#include "run/paths.h"
#include "run/text.h"

// Driver requests; the argument is the record's address.
constexpr unsigned long NVRAM_IOC_GET = 0x40614;
constexpr unsigned long NVRAM_IOC_SET = 0x40615;

// The record exchanged with the driver: the value's name and the value, each
// zero-terminated with the rest of the field zero.
struct NVRAM_ENTRY_S {
    Text<64> Name;
    Text<1024> Value;
};
static_assert(sizeof(NVRAM_ENTRY_S) == 1088, "the driver's record is 1088 bytes");
static_assert(offsetof(NVRAM_ENTRY_S, Value) == 64, "the value follows the 64-byte name");

// Reads the value named by entry.Name into entry.Value. 0, or -2 on any failure.
int update_nvram_Get(NVRAM_ENTRY_S& entry);
// Stores the entry. 0, or -2 on any failure.
int update_nvram_Set(NVRAM_ENTRY_S& entry);
// update_nvram_Get for a value that may well be missing: 0 when read, -2
// otherwise, with a log line (nothing on the console) for a failure other
// than a missing value.
int update_nvram_Find(NVRAM_ENTRY_S& entry);
// Stores the entry, reporting failures on the console only (nothing goes to
// the log). 0, or -1 when the device cannot be opened or the request fails.
int SetEnvToFlash(NVRAM_ENTRY_S& entry);
