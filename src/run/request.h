// The update request: what one run of the update command is asked to do,
// parsed from its command line, and the encoders that turn a request back
// into command-line words for another copy of the tool.
#pragma once

#include <cstdint>

#include "run/text.h"

constexpr uint16_t TRANS_TFTP = 0;
constexpr uint16_t TRANS_FTP = 1;
constexpr uint16_t TRANS_LOCAL = 3;
constexpr uint16_t TRANS_MYCLOUD = 5;

constexpr uint16_t QUERY_INNER_VERSION = 0;
constexpr uint16_t QUERY_VERSION = 20;
constexpr uint16_t QUERY_HELP = 30;

constexpr uint16_t UPDATE_TYPE_UIMAGE = 0x001;
constexpr uint16_t UPDATE_TYPE_PROGRAM = 0x002;
constexpr uint16_t UPDATE_TYPE_UBOOT = 0x004;
constexpr uint16_t UPDATE_TYPE_CONFIG = 0x008;
constexpr uint16_t UPDATE_TYPE_BOOTLOGO = 0x010;
constexpr uint16_t UPDATE_TYPE_ACTIVEX = 0x020;
constexpr uint16_t UPDATE_TYPE_UPDATE = 0x040;
constexpr uint16_t UPDATE_TYPE_OEM = 0x080;
constexpr uint16_t UPDATE_TYPE_SLAVE_UBOOT = 0x100;
constexpr uint16_t UPDATE_TYPE_SLAVE_KERNEL = 0x200;
constexpr uint16_t UPDATE_TYPE_SLAVE_PROGRAM = 0x400;
constexpr uint16_t UPDATE_TYPE_TVCONFIG = 0x800;
constexpr uint16_t UPDATE_TYPE_ALL = 0x0a3;

constexpr const char kToolVersion[] = "v2.01";
// Shown instead of a password wherever a logged line would carry it; its
// length says nothing about the password's.
constexpr const char kPasswordMask[] = "******";

struct UpdateRequest {
    uint16_t UpdateType;
    uint16_t QueryType;
    uint16_t TransType;
    uint16_t ForceFlag;
    uint16_t RebootFlag;
    uint16_t DebugFlag;
    uint16_t PathFlag;
    uint16_t CheckFlag;
    uint16_t FixFlag;
    uint16_t FixValue;
    Text<32> Remote;
    Text<32> User;
    Text<32> Password;
    Text<512> Path;
    Text<256> Url;
};

// The arguments the parser does not know, each as one shell word followed by
// a blank, in command-line order. Only whole words are kept.
using UnknownArgs = Text<512>;
// Parameter text of a relaunch.
using UpdatePara = Text<512>;

void UPDATE_EncodeType(uint32_t bits, int fallback, UpdatePara& para);
void UPDATE_EncodeFlags(uint16_t force, uint16_t reboot, UpdatePara& para);
// The parameters of a hand-over of unknown words: the component word, "-f "
// when forced, "-w " when not rebooting, "-check " for a check-only run, then
// the unknown words (whole words only).
void UPDATE_EncodePara(const UpdateRequest& req, const UnknownArgs& unknown, UpdatePara& para);
