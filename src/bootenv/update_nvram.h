// The secondary processor's boot command, the NVRAM value "slave_bootcmd":
// a chain of boot-loader commands separated by ";" that read the secondary
// processor's images into memory ("sf read ADDRESS ...") and boot them
// ("bootm A B [C]"). The fix-up rewrites the load addresses to those of a
// memory layout and keeps the rest of the command.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "run/text.h"

constexpr char kSlaveBootCmdName[] = "slave_bootcmd";
// Value texts: at most 1023 characters and the terminating zero.
constexpr std::size_t kSlaveCmdSize = 1024;
using SlaveCmdText = Text<kSlaveCmdSize>;

// Room of the segment table and of the word table.
constexpr int kSlaveMaxSegments = 33;
constexpr int kSlaveMaxArgs = 32;

// One memory layout of the secondary processor: the three load addresses.
struct SLAVE_MEM_S {
    uint8_t Key;
    uint32_t LoadAddr[3];
};

// Splits text in place at the ";" that end a segment (outside single quotes,
// not escaped by a backslash, not the segment's first character) and records
// each segment's start. Returns the number of segments; 0 for an empty text
// or one of 1024 characters or more; -1 (with nothing recorded past the
// table) for a text of more than kSlaveMaxSegments segments.
int update_nvram_SplitCmds(char* text, std::array<char*, kSlaveMaxSegments>& segments);
// Splits text in place at blanks and tabs into at most 32 words; returns the
// count.
int update_nvram_SplitArgs(char* text, std::array<char*, kSlaveMaxArgs + 1>& words);
// Reads the two or three addresses of a "bootm" segment (split in place).
// 0, or -1 unless the segment has 3 or 4 words.
int update_nvram_ParseBootm(char* segment, uint32_t addrs[3]);
// Append "sf read ADDRESS" and the rest of the old segment after its own
// address, then ";" / "bootm A B" or "bootm A B C" (count 5). False, with the
// output unchanged, when the piece would not fit.
bool update_nvram_MakeSfRead(const char* oldSegment, uint32_t address, SlaveCmdText& out);
bool update_nvram_MakeBootm(int count, const uint32_t addrs[3], SlaveCmdText& out);
// The layout whose Key equals the key's low 8 bits, or null.
const SLAVE_MEM_S* update_nvram_FindSlaveMem(int key);

// Computes the boot command for the layout of key from value. 0 (changed is
// 1 only when a new command was written into output), or -1.
int update_nvram_ProcSlaveBootCmd(const char* value, SlaveCmdText& output, int& changed, int key);
// Reads "slave_bootcmd", rewrites it for the layout of key when needed and
// stores it. 0 (also when nothing needed changing), or the failing step's
// nonzero result.
int update_nvram_FixupSlaveCmdEnv4Hi3536(int key);
