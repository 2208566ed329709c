// The package's version head: "$"-separated text fields, of which the image
// inner version, the image public version and the expected checksum count.
#pragma once

#include <cstdint>
#include <string_view>

#include "run/text.h"

// Fields of the version head, each cut to its kept length.
struct PACKAGE_HEAD_S {
    Text<129> InnerVersion; // field 0
    Text<33> Unnamed;       // field 1, read and ignored
    Text<129> PubVersion;   // field 2
    Text<17> CrcSum;        // field 3, unsigned decimal text
    int FieldCount = 0;     // fields in the text ("$" count + 1)
};

// Splits the head at every "$"; adjacent "$" give an empty field.
PACKAGE_HEAD_S UPDATE_SplitVersionHead(std::string_view head);
// The expected checksum of a crcSum text: signed 64-bit decimal conversion
// (leading blanks and a sign allowed, stops at the first non-digit, no digits
// give 0), low 32 bits.
uint32_t UPDATE_CrcSumValue(std::string_view crcSum);
