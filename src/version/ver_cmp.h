// Version strings and their comparison.
//
// A version is a release letter, a two-character product code, a two-character
// major number and optional sections: P and L (two characters each) and C (a
// three-character customer code and a two-character customer number). It is
// parsed into a type (product code, customer code: 5 characters) and a value
// (release digit, major, P, L, customer number: 9 characters), preset to
// "00000" and "000000000"; both are compared as text.
#pragma once

#include "run/text.h"

using VerType = Text<6>;
using VerValue = Text<10>;

// 1 when the version has an accepted shape, 0 otherwise. type and value are
// overwritten; cflag is set to 1 when a C section follows the head or a P
// section, and is never cleared (the caller presets it).
int ver_cmp_ParseVersion(const char* version, VerValue& value, VerType& type, int& cflag);
// -1 when the types differ within typeLen characters; otherwise 1, 0 or -1 as
// the image value is above, equal to or below the board value within
// valueLen characters.
int ver_cmp_CompareParts(const char* imageType, const char* boardType, const char* imageValue,
                         const char* boardValue, int typeLen, int valueLen);
// 1 when the image is to be installed (newer, or a test build ending in "T"
// on either side); 0 when equal or when either string is invalid; -1 when
// the types differ, the image is older, or an argument is missing.
int ver_cmp_CompareVersion(const char* imageVersion, const char* boardVersion);
