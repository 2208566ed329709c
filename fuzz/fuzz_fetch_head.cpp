// The package head and compatible-board list as the fetch step reads them: a
// local package (the local transfer runs no command) written from the input.
#include <cstdint>
#include <string>
#include <string_view>

#include "fetch/fetch.h"
#include "fuzz_common.h"
#include "package/package.h"
#include "run/request.h"

namespace {

// The bytes a text keeps: up to its first zero byte.
std::string_view UpToZero(std::string_view s) {
    return s.substr(0, s.find('\0'));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    static const std::string package = fuzz::TempDir::File("Program.bin");
    fuzz::WriteFile(package, input);

    VersionHead head("stale head");
    BoardList boards("stale list");
    int r = UPDATE_GetPackageHead(TRANS_LOCAL, "", "", "", package.c_str(), "", head, boards);
    FUZZ_CHECK(r == 0);
    FUZZ_CHECK(head.size() <= kPackageHeadSize && boards.size() <= kPackageBoardListSize);
    // The head is the first 256 bytes, the list the next 1792, each as text.
    std::string_view wantHead = UpToZero(input.substr(0, kPackageHeadSize));
    std::string_view wantList =
        size > kPackageBoardListOffset
            ? UpToZero(input.substr(kPackageBoardListOffset, kPackageBoardListSize))
            : std::string_view();
    FUZZ_CHECK(head.view() == wantHead);
    FUZZ_CHECK(boards.view() == wantList);

    // A package that is not there is a failure, with the texts left empty.
    static bool missingTried = false;
    if (!missingTried) {
        missingTried = true;
        std::string missing = fuzz::TempDir::File("none/Program.bin");
        VersionHead h;
        BoardList b;
        FUZZ_CHECK(UPDATE_GetPackageHead(TRANS_LOCAL, "", "", "", missing.c_str(), "", h, b) == -1);
    }

    // The package step's own reader agrees.
    VersionHead head2;
    BoardList boards2;
    FUZZ_CHECK(UPDATE_ReadPackageHead(package.c_str(), head2, boards2) == 0);
    FUZZ_CHECK(head2.view() == head.view() && boards2.view() == boards.view());
    return 0;
}
