/*
 * Cuts the package's version head into its "$"-separated fields and converts the checksum text of
 * the fourth to a number.
 */
#include "version/head.h"

#include <cstdlib>

PACKAGE_HEAD_S UPDATE_SplitVersionHead(std::string_view head) {
    std::size_t end = head.find('\0');
    if (end != std::string_view::npos) {
        head = head.substr(0, end);
    }
    PACKAGE_HEAD_S out;
    int index = 0;
    for (;;) {
        std::size_t sep = head.find('$');
        std::string_view field = head.substr(0, sep);
        switch (index) {
        case 0:
            out.InnerVersion.set(field);
            break;
        case 1:
            out.Unnamed.set(field);
            break;
        case 2:
            out.PubVersion.set(field);
            break;
        case 3:
            out.CrcSum.set(field);
            break;
        // Fields after the fourth are not kept but still counted.
        default:
            break;
        }
        ++index;
        if (sep == std::string_view::npos) {
            break;
        }
        head.remove_prefix(sep + 1);
    }
    // "a$b" gives 2, and an empty head gives 1 because its single empty field counts.
    out.FieldCount = index;
    return out;
}

uint32_t UPDATE_CrcSumValue(std::string_view crcSum) {
    Text<17> text;
    text.set(crcSum);
    // Keeping the low 32 bits turns "4294967297" into 1 and "-1" into 4294967295.
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<uint32_t>(static_cast<unsigned long long>(v));
}
