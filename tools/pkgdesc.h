// Package descriptions and the package builder of the package tool.
//
// A description is a small text file (format in tools/README.md) naming the
// version head fields, the compatible boards, the sub-images by table
// position and a few layout overrides used to make deliberately odd packages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct PKG_IMAGE_S {
    int Index = 0;         // table position (-1 until a named component is placed)
    std::string Component; // the component the section names ("kernel"), or empty
    int Line = 0;          // line of its section, for messages
    std::string File;      // input file (resolved against the description's folder)
    std::string Name;      // FileName; default: the input's base name
    bool HasName = false;
    uint32_t FlashOffset = 0;
    bool HasFlash = false;
    bool HasOffset = false;
    uint32_t Offset = 0; // FileOffset
    bool HasLength = false;
    uint32_t Length = 0; // FileLength; default: the input's size
    uint32_t Reserved = 0;
};

struct PKG_DESC_S {
    std::string Source;       // the description's path, when read from a file
    std::string Inner;        // head field 0
    std::string Tag;          // head field 1
    std::string Public;       // head field 2
    std::string Crc = "auto"; // field 3: auto, none, wrong or a literal text
    bool HasExtra = false;
    std::string Extra; // fields 4 and later, appended after a "$"
    std::vector<std::string> Boards;
    std::vector<PKG_IMAGE_S> Images;
    bool HasCount = false;
    uint32_t Count = 0; // count field override
    bool HasSize = false;
    uint64_t Size = 0;      // final file size override
    bool Unchecked = false; // fit = unchecked: no image is held to its partition
};

// How a section names its image in messages: "[image 4]" or "[image kernel]".
std::string PKG_SectionName(const PKG_IMAGE_S& image);

// Parses a description; relative input paths are taken from baseDir. On a
// fault returns false with a message naming the line.
bool PKG_ParseDescription(std::string_view text, const std::string& baseDir, PKG_DESC_S& desc,
                          std::string& error);
bool PKG_ReadDescription(const std::string& path, PKG_DESC_S& desc, std::string& error);

// Builds the package at outPath (every image at a table position: named
// components are placed first, tools/pkgprofile.h): checks the description against the format's
// limits (field lengths, board list size, overlapping sub-images, readable
// inputs), writes head, boards, table and sub-images, and puts the checksum
// of everything from offset 4096 into the head. An output that is the
// description or one of the inputs is refused untouched; otherwise no output
// is left on failure.
bool PKG_Build(const PKG_DESC_S& desc, const std::string& outPath, std::string& error);

// The version head text a description gives, with the checksum filled in.
bool PKG_HeadText(const PKG_DESC_S& desc, uint32_t crc, std::string& head, std::string& error);
