// The identity readers on files of the private directory: the version file,
// and the proc-file readers (board type, boot-loader revision, kernel command
// line) that read the first line of "cat FILE".
//
// Input: one control byte (which proc reader runs), then the parts separated
// by "\n--\n": version file, proc file. A missing part is empty.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.h"
#include "version/identity.h"

namespace {

bool HasBlank(std::string_view s) {
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            return true;
        }
    }
    return false;
}

// A value the version reader may have stored: its preset, or one word of the
// file no longer than the limit.
template <std::size_t N>
bool WordOrPreset(const Text<N>& value, std::string_view preset, std::string_view file,
                  std::string_view prefix) {
    std::string_view v = value.view();
    if (v == preset) {
        return true;
    }
    return !v.empty() && v.size() <= Text<N>::kCapacity && !HasBlank(v) &&
           file.find(v) != std::string_view::npos && file.find(prefix) != std::string_view::npos;
}

// The first line as a line reader of 255 characters sees it: up to and with
// its line end, then cut at a zero byte. False for an empty file.
bool FirstLine(std::string_view file, std::string_view& line) {
    if (file.empty()) {
        return false;
    }
    std::size_t end = file.find('\n');
    std::size_t n = end == std::string_view::npos ? file.size() : end + 1;
    line = file.substr(0, n < 255 ? n : 255);
    line = line.substr(0, line.find('\0'));
    return true;
}

void CheckProcLine(int r, const IdentityText& out, std::string_view file) {
    std::string_view line;
    if (!FirstLine(file, line)) {
        FUZZ_CHECK(r == -1 && out == "Unknown");
        return;
    }
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    FUZZ_CHECK(r == 0 && out.view() == line.substr(0, kIdentityKept));
}

void CheckNames(int r, std::string_view file, const char* fs) {
    std::string_view line;
    bool names = FirstLine(file, line) && line.find(fs) != std::string_view::npos;
    FUZZ_CHECK(r == (names ? 0 : -1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::RestartInterruptedCalls();
    if (size == 0) {
        return 0;
    }
    const uint8_t control = data[0];
    std::vector<std::string> parts =
        fuzz::Split(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), "\n--\n");
    parts.resize(2);
    static const std::string versionFile = fuzz::TempDir::File("version");
    static const std::string procFile = fuzz::TempDir::File("proc");
    fuzz::WriteFile(versionFile, parts[0]);
    fuzz::WriteFile(procFile, parts[1]);

    IdentityText pub("preset-pub");
    IdentityText inner("preset-inner");
    BuildDateText date("preset");
    BuildTimeText time("preset");
    FUZZ_CHECK(UPDATE_GetCurrentVersion(pub, inner, date, time, versionFile.c_str()) == 0);
    FUZZ_CHECK(WordOrPreset(pub, "preset-pub", parts[0], "PUB:"));
    FUZZ_CHECK(WordOrPreset(inner, "preset-inner", parts[0], "INN:"));
    FUZZ_CHECK(WordOrPreset(date, "preset", parts[0], "BUILD:"));
    FUZZ_CHECK(WordOrPreset(time, "preset", parts[0], "BUILD:"));

    static bool missingTried = false;
    if (!missingTried) {
        missingTried = true;
        std::string missing = fuzz::TempDir::File("none");
        IdentityText p("x");
        IdentityText i("x");
        FUZZ_CHECK(UPDATE_GetCurrentVersion(p, i, date, time, missing.c_str()) == -1);
        FUZZ_CHECK(p == "Unknown" && i == "Unknown");
        FUZZ_CHECK(UPDATE_GetBoardType(p, missing.c_str()) == -1 && p == "Unknown");
        FUZZ_CHECK(UPDATE_IsSquashFs(missing.c_str()) == -1);
    }

    // Each proc reader runs a command: one of them per input.
    IdentityText value("preset");
    switch (control % 6) {
    case 0:
        CheckProcLine(UPDATE_GetBoardType(value, procFile.c_str()), value, parts[1]);
        break;
    case 1:
        CheckProcLine(UPDATE_GetUbootVersion(value, procFile.c_str()), value, parts[1]);
        break;
    case 2:
        CheckNames(UPDATE_IsYaffs2Fs(procFile.c_str()), parts[1], "yaffs2");
        break;
    case 3:
        CheckNames(UPDATE_IsJffs2Fs(procFile.c_str()), parts[1], "jffs2");
        break;
    case 4:
        CheckNames(UPDATE_IsSquashFs(procFile.c_str()), parts[1], "squashfs");
        break;
    default: {
        IDENTITY_SOURCES_S sources;
        sources.VersionFile = versionFile.c_str();
        sources.BoardTypeFile = procFile.c_str();
        sources.UbootRevFile = procFile.c_str();
        sources.CmdlineFile = procFile.c_str();
        UPDATE_ShowVersion((control & 0x80) ? kShowVersion : kShowInnerVersion, sources);
        break;
    }
    }
    return 0;
}
