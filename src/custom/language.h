// The language settings of the device-capability file, carried across an
// update as a configuration information file. Every message is reported.
#pragma once

#include "run/paths.h"

#include <cstddef>
#include <cstdint>

constexpr uint8_t kNoLanguage = 255;
constexpr std::size_t kLanguageCount = 32;

struct LANGUAGE_INFO_S {
    uint32_t Number;
    char Code[20];
};
// Entry n is language n; entries 30 and 31 have no code.
extern const LANGUAGE_INFO_S kLanguageTable[kLanguageCount];

// Where the settings are read and written. The recorder always uses the
// defaults.
struct LANGUAGE_PATHS_S {
    const char* DevcapFile = kDevcapPath;
    const char* CfgFile = kCfgInfoPath;
};

// Reads the supported-language mask (attribute SupportLanguage of the first
// ACustomCfg element) and the current language (first word of the first
// CurLanguage element). 0 and both outputs set when they are usable, -1 with
// the outputs untouched otherwise. A current language above 255 is stored as
// 255 (no default language); the decision uses its full value.
int UPDATE_GetXmlLanguage(uint32_t& mask, uint8_t& current, const LANGUAGE_PATHS_S& paths = {});

// Writes the configuration information file: "@@", "E_CONFIG_VER:1.00",
// "DEFAULT_LANGUAGE:CODE" (current language 31 or less), "SUPPORT_LANGUAGE:%x"
// (nonzero mask), "$$", each ended by "\r\n". 0; -1 (reported) when the file
// cannot be created; -2 (reported) when it cannot be written whole.
int UPDATE_WriteLanguageCfg(const char* path, uint32_t mask, uint8_t current);

// Reads the settings, writes them to CfgFile, loads that file with
// UPDATE_LoadCfgInfo and removes it. Never stops anything.
void UPDATE_LoadLanguageCfg(const LANGUAGE_PATHS_S& paths = {});
