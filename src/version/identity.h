// The recorder's identity: installed versions and build stamp ("/.version"),
// board type, boot-loader revision and root file-system kind (proc files).
//
// Each reader reads afresh and writes only into the buffers it is given; a
// reader that finds nothing leaves the caller's preset. Every path has the
// recorder's own file as its default.
#pragma once

#include "run/paths.h"
#include "run/text.h"

// Versions, board type and boot-loader revision: at most 127 characters kept.
using IdentityText = Text<129>;
constexpr std::size_t kIdentityKept = 127;
using BuildDateText = Text<11>; // 10 characters
using BuildTimeText = Text<9>;  // 8 characters

// Where the identity is read from.
struct IDENTITY_SOURCES_S {
    const char* VersionFile = kVersionFilePath;
    const char* BoardTypeFile = kBoardTypePath;
    const char* UbootRevFile = kUbootRevPath;
    const char* CmdlineFile = kCmdlinePath;
};

// Lines "PUB:", "INN:" and "BUILD:" of the version file (first word after
// the prefix; date and time are the two words of "BUILD:"; the last line of
// a kind wins). 0, or -1 when the file cannot be opened: then both versions
// are "Unknown" and date and time are left alone.
int UPDATE_GetCurrentVersion(IdentityText& pubVersion, IdentityText& innerVersion,
                             BuildDateText& buildDate, BuildTimeText& buildTime,
                             const char* path = kVersionFilePath);
// First line of "cat /proc/board_type" without its line end. 0, or -1 with
// "Unknown".
int UPDATE_GetBoardType(IdentityText& boardType, const char* path = kBoardTypePath);
// The same for "cat /proc/uboot_rev".
int UPDATE_GetUbootVersion(IdentityText& revision, const char* path = kUbootRevPath);
// 0 when the kernel command line names that file system, -1 when it does not
// or cannot be read.
int UPDATE_IsYaffs2Fs(const char* path = kCmdlinePath);
int UPDATE_IsJffs2Fs(const char* path = kCmdlinePath);
int UPDATE_IsSquashFs(const char* path = kCmdlinePath);

constexpr int kShowInnerVersion = 0; // -innerversion
constexpr int kShowVersion = 20;     // -version
// Prints the identity on the console: the inner version (selector 0) or the
// full report (selector 20).
void UPDATE_ShowVersion(int selector, const IDENTITY_SOURCES_S& sources = {});
