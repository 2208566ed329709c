// Version parser, version comparison and compatible-board test on arbitrary
// text. The input is split at its first line end: an image version and a
// board version (also used as a compatible-board list and a board type).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "version/check.h"
#include "version/ver_cmp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t nl = input.find('\n');
    std::string image = input.substr(0, nl);
    std::string board = nl == std::string::npos ? std::string() : input.substr(nl + 1);

    VerValue value;
    VerType type;
    int cflag = 0;
    int valid = ver_cmp_ParseVersion(image.c_str(), value, type, cflag);
    if ((valid != 0 && valid != 1) || (cflag != 0 && cflag != 1) || value.size() > 9 ||
        type.size() > 5) {
        std::abort();
    }
    int r = ver_cmp_CompareVersion(image.c_str(), board.c_str());
    if (r < -1 || r > 1) {
        std::abort();
    }
    // A version always equals itself unless it is invalid or a test build.
    int self = ver_cmp_CompareVersion(image.c_str(), image.c_str());
    std::size_t len = std::strlen(image.c_str()); // the text up to a zero byte
    bool test = len > 0 && image[len - 1] == 'T';
    if (valid && !test && self != 0) {
        std::abort();
    }
    int compatible = UPDATE_CheckBoardCompatible(board, image.c_str());
    if (compatible != 0 && compatible != -1) {
        std::abort();
    }
    return 0;
}
