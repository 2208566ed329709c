#include "version/ver_cmp.h"

#include <cstring>
#include <string_view>

#include "run/log.h"

static constexpr char kLogModule[] = "ver_cmp";

namespace {

// Release letters and their release digits.
char ReleaseDigit(char letter) {
    switch (letter) {
    case 'D':
        return '0';
    case 'A':
        return '1';
    case 'T':
        return '2';
    case 'C':
        return '3';
    case 'B':
    case 'R':
        return '4';
    case 'E':
    case 'F':
        return '5';
    default:
        return '\0';
    }
}

// The version text, where every position past its end reads as a zero byte.
struct Reader {
    std::string_view s;
    char at(std::size_t i) const { return i < s.size() ? s[i] : '\0'; }
    // Fixed-length copy; zero bytes past the end end the target text there.
    template <std::size_t N>
    void copy(Text<N>& dst, std::size_t to, std::size_t from, std::size_t n) const {
        for (std::size_t k = 0; k < n && to + k < N - 1; ++k) {
            dst.put(to + k, at(from + k));
        }
    }
};

} // namespace

int ver_cmp_ParseVersion(const char* version, VerValue& value, VerType& type, int& cflag) {
    type.set("00000");
    value.set("000000000");
    if (version == nullptr) {
        return 0;
    }
    Reader r{std::string_view(version)};
    char digit = ReleaseDigit(r.at(0));
    if (digit == '\0') {
        return 0;
    }
    value.put(0, digit);
    r.copy(type, 0, 1, 2);  // product code
    r.copy(value, 1, 3, 2); // major number

    std::size_t pos = 5;
    bool afterL = false;
    char c = r.at(pos);
    if (c == 'P') {
        r.copy(value, 3, pos + 1, 2);
        pos += 3;
        c = r.at(pos);
        if (c != '\0' && c != 'L' && c != 'C') {
            return 0;
        }
    }
    if (c == 'L') {
        r.copy(value, 5, pos + 1, 2);
        pos += 3;
        afterL = true;
        c = r.at(pos);
        if (c != '\0' && c != 'C') {
            return 0;
        }
    }
    if (c == 'C') {
        r.copy(type, 2, pos + 1, 3);  // customer code
        r.copy(value, 7, pos + 4, 2); // customer number
        if (!afterL) {
            cflag = 1;
        }
        return 1; // the rest of the text is ignored
    }
    return c == '\0' ? 1 : 0;
}

int ver_cmp_CompareParts(const char* imageType, const char* boardType, const char* imageValue,
                         const char* boardValue, int typeLen, int valueLen) {
    if (std::strncmp(imageType, boardType, static_cast<std::size_t>(typeLen)) != 0) {
        return -1;
    }
    int v = std::strncmp(imageValue, boardValue, static_cast<std::size_t>(valueLen));
    return v > 0 ? 1 : (v < 0 ? -1 : 0);
}

int ver_cmp_CompareVersion(const char* imageVersion, const char* boardVersion) {
    if (imageVersion == nullptr || boardVersion == nullptr) {
        return -1;
    }
    std::size_t il = std::strlen(imageVersion);
    std::size_t bl = std::strlen(boardVersion);
    if ((il > 0 && imageVersion[il - 1] == 'T') || (bl > 0 && boardVersion[bl - 1] == 'T')) {
        return 1; // a test build on either side is always installed
    }
    VerType imageType, boardType;
    VerValue imageValue, boardValue;
    int imageC = 0, boardC = 0;
    if (!ver_cmp_ParseVersion(imageVersion, imageValue, imageType, imageC)) {
        UPDATE_REPORT("Invalid img version %s", imageVersion);
        return 0;
    }
    if (!ver_cmp_ParseVersion(boardVersion, boardValue, boardType, boardC)) {
        UPDATE_REPORT("Invalid board version %s", boardVersion);
        return 0;
    }
    UPDATE_REPORT("Image version %s (Type %s, Value %s, C %d), Board version %s (Type %s, Value "
                  "%s, C %d)",
                  imageVersion, imageType.c_str(), imageValue.c_str(), imageC, boardVersion,
                  boardType.c_str(), boardValue.c_str(), boardC);
    // Older recorders and customer builds compare only the product code and
    // the release, major, P and L numbers.
    int typeLen = 5, valueLen = 9;
    if (std::strcmp(boardValue.c_str(), "41600") < 0 || (imageC != boardC && boardC == 1)) {
        typeLen = 2;
        valueLen = 7;
    }
    return ver_cmp_CompareParts(imageType.c_str(), boardType.c_str(), imageValue.c_str(),
                                boardValue.c_str(), typeLen, valueLen);
}
