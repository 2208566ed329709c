// The package-directory rule on hostile paths and output sizes: the output is
// an allocation of exactly the size given, so a write past it is caught.
//
// Input: two bytes of output size (taken modulo 601), then the path.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "package/relocate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    std::size_t outSize = (static_cast<std::size_t>(data[0]) | (data[1] << 8)) % 601;
    std::string path(reinterpret_cast<const char*>(data) + 2, size - 2);
    path = path.substr(0, path.find('\0'));

    std::unique_ptr<char[]> dir(new char[outSize]);
    std::memset(dir.get(), 'X', outSize);
    int r = UPDATE_GetBinDir(path.c_str(), dir.get(), outSize);
    FUZZ_CHECK(r == 0 || r == -1);

    std::size_t at = path.find(kPackageName);
    std::string want;
    if (at != std::string::npos) {
        want = at == 0 ? "." : path.substr(0, at);
    }
    bool fits = outSize > 1 && at != std::string::npos && at < outSize;
    FUZZ_CHECK((r == 0) == fits);
    if (r == 0) {
        FUZZ_CHECK(std::memchr(dir.get(), '\0', outSize) != nullptr);
        FUZZ_CHECK(dir.get() == want);
    }

    // The text form agrees with the buffer form.
    Text<64> small("stale");
    int rs = UPDATE_GetBinDir(path.c_str(), small);
    FUZZ_CHECK((rs == 0) == (at != std::string::npos && at < 64));
    FUZZ_CHECK(rs == 0 ? small.view() == want : small == "stale");
    Text<512> big;
    int rb = UPDATE_GetBinDir(path.c_str(), big);
    FUZZ_CHECK((rb == 0) == (at != std::string::npos && at < 512));
    if (rb == 0) {
        FUZZ_CHECK(big.view() == want);
    }
    return 0;
}
