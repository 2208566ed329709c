// The install decision: is this board in the package's compatible-board list,
// and is the package's public version newer than the installed one.
#pragma once

#include <cstdint>
#include <string_view>

#include "run/text.h"
#include "version/identity.h"

// At most this many list entries are consulted, each over at most this many
// characters.
constexpr int kCompatibleEntries = 64;
constexpr std::size_t kCompatibleEntryKept = 19;

// Copies made while deciding, read later by the boot-environment decisions:
// the installed public and inner versions and the package's public version.
extern Text<129> UpdateLocalPubVersion;
extern Text<129> UpdateLocalInnerVersion;
extern Text<129> UpdateImagePubVersion;

// 0 when the board type equals one of the first 64 "$"-separated entries
// (over at most 19 characters, case-sensitive), -1 otherwise.
int UPDATE_CheckBoardCompatible(std::string_view boardList, const char* boardType);

// 0 when the package may be installed, -2 when the installed version is
// unreadable or not older, -3 when the board is not compatible. The board
// test is always made; the version test is skipped when forceFlag is 1. The
// head's crcSum, when it has one, is stored in *expectedCrc (otherwise
// *expectedCrc keeps the caller's value). The head and the list are the
// package's first 256 and next 1792 bytes; they are not modified.
int UPDATE_CheckUpdateValid(int forceFlag, std::string_view versionHead, std::string_view boardList,
                            uint32_t* expectedCrc, const IDENTITY_SOURCES_S& sources = {});
