/*
 * Reads what identifies the recorder and prints it on request. The version file is opened directly
 * and scanned by line prefix; the proc files are read as a single line through ReadFirstLine,
 * which ReadProcLine turns into a value and CmdlineNames searches for a name. The readers share no
 * state, so they can be called in any order.
 */
#include "version/identity.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "run/exec.h"
#include "run/fd.h"
#include "run/log.h"

static constexpr char kLogModule[] = "update";

namespace {

// The limit is passed separately from N because an identity keeps 127 characters, one less than
// Text<129> has room for.
template <std::size_t N> void SetCut(Text<N>& out, std::string_view s, std::size_t kept) {
    out.set(s.substr(0, kept));
}

bool IsBlank(char c) {
    // isspace is undefined for negative values, which a plain char above 0x7F may have, hence the
    // cast.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The next word of s (blanks before it skipped); s moves past it.
std::string_view NextWord(std::string_view& s) {
    std::size_t i = 0;
    while (i < s.size() && IsBlank(s[i])) {
        ++i;
    }
    std::size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) {
        ++i;
    }
    // When nothing but blanks is left, start equals i, so the word is empty and s is used up;
    // callers take the empty word as "not given".
    std::string_view word = s.substr(start, i - start);
    s.remove_prefix(i);
    return word;
}

// Moves s past the prefix only on a match, so the caller can try the next prefix on the same text.
// The match is case-sensitive and must be at the very start.
bool TakePrefix(std::string_view& s, std::string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) {
        return false;
    }
    s.remove_prefix(prefix.size());
    return true;
}

// The first line (at most 255 characters) of "cat PATH" run through a pipe,
// within the tools' deadline: a read that hangs does not hang the update.
bool ReadFirstLine(const char* path, Text<256>& line) {
    Text<512> cmd;
    // The path is quoted because it becomes part of a command line.
    cmd.format("cat %s", FUNC_Quote(path).c_str());
    return FUNC_ReadCommandLine(cmd.c_str(), line) == 1;
}

int ReadProcLine(const char* path, IdentityText& out) {
    Text<256> line;
    if (!ReadFirstLine(path, line)) {
        out.set("Unknown");
        return -1;
    }
    // Only the line end is dropped: a value without one is kept whole.
    std::string_view v = line.view();
    // A line holding nothing but its line end gives an empty value and result 0, not "Unknown".
    if (!v.empty() && v.back() == '\n') {
        v.remove_suffix(1);
    }
    SetCut(out, v, kIdentityKept);
    return 0;
}

int CmdlineNames(const char* path, const char* fs) {
    Text<256> line;
    if (!ReadFirstLine(path, line)) {
        return -1;
    }
    // A plain substring search: "squashfs" is found in "rootfstype=squashfs", but equally inside a
    // longer word. Text beyond the 255 characters read is not searched.
    return std::strstr(line.c_str(), fs) != nullptr ? 0 : -1;
}

} // namespace

int UPDATE_GetCurrentVersion(IdentityText& pubVersion, IdentityText& innerVersion,
                             BuildDateText& buildDate, BuildTimeText& buildTime, const char* path) {
    UniqueFile f(std::fopen(path, "re"));
    if (!f) {
        UPDATE_REPORT("open version file error");
        pubVersion.set("Unknown");
        innerVersion.set("Unknown");
        return -1;
    }
    // A line longer than the buffer arrives in 127-character pieces, each
    // handled as a line of its own.
    char buf[128];
    while (std::fgets(buf, sizeof buf, f.get()) != nullptr) {
        std::string_view s(buf);
        if (TakePrefix(s, "PUB:")) {
            std::string_view w = NextWord(s);
            if (!w.empty()) {
                // Overwriting on each match is what makes the last line of a kind win; a "PUB:"
                // without a word keeps the earlier value.
                SetCut(pubVersion, w, kIdentityKept);
            }
        } else if (TakePrefix(s, "INN:")) {
            std::string_view w = NextWord(s);
            if (!w.empty()) {
                SetCut(innerVersion, w, kIdentityKept);
            }
        } else if (TakePrefix(s, "BUILD:")) {
            // The order of the two calls matters, as each moves s on: "BUILD: 200102 103000" gives
            // date "200102" and time "103000". With one word, the time stays as it was.
            std::string_view date = NextWord(s);
            std::string_view time = NextWord(s);
            if (!date.empty()) {
                SetCut(buildDate, date, BuildDateText::kCapacity);
            }
            if (!time.empty()) {
                SetCut(buildTime, time, BuildTimeText::kCapacity);
            }
        }
    }
    // Also returned when no known line was found, so callers preset the texts to tell.
    return 0;
}

int UPDATE_GetBoardType(IdentityText& boardType, const char* path) {
    return ReadProcLine(path, boardType);
}

int UPDATE_GetUbootVersion(IdentityText& revision, const char* path) {
    return ReadProcLine(path, revision);
}

int UPDATE_IsYaffs2Fs(const char* path) {
    return CmdlineNames(path, "yaffs2");
}
int UPDATE_IsJffs2Fs(const char* path) {
    return CmdlineNames(path, "jffs2");
}
int UPDATE_IsSquashFs(const char* path) {
    return CmdlineNames(path, "squashfs");
}

void UPDATE_ShowVersion(int selector, const IDENTITY_SOURCES_S& sources) {
    // These presets are what gets printed when the version file opens but lacks a line; the date
    // and time have none.
    IdentityText pub("Unknown");
    IdentityText inner("Unknown");
    BuildDateText date;
    BuildTimeText time;
    IdentityText board("Unknown");
    IdentityText uboot("Unknown");
    // The results are not checked, because a reader that fails leaves "Unknown" in its text and
    // the report can still be printed.
    UPDATE_GetCurrentVersion(pub, inner, date, time, sources.VersionFile);
    UPDATE_GetBoardType(board, sources.BoardTypeFile);
    UPDATE_GetUbootVersion(uboot, sources.UbootRevFile);
    // Other selectors print nothing, though the sources have been read by then.
    if (selector == kShowInnerVersion) {
        UPDATE_CONSOLE("Inerversion: %s\n", inner.c_str());
    } else if (selector == kShowVersion) {
        UPDATE_CONSOLE("Current version: %s\n", pub.c_str());
        UPDATE_CONSOLE("Inerversion: %s\n", inner.c_str());
        UPDATE_CONSOLE("Board type: %s\n", board.c_str());
        UPDATE_CONSOLE("Uboot version: %s\n", uboot.c_str());
        UPDATE_CONSOLE("Build date: %s %s\n", date.c_str(), time.c_str());
    }
}
