#include "run/request.h"

#include <string_view>

void UPDATE_EncodeType(uint32_t bits, int fallback, UpdatePara& para) {
    static const struct {
        uint32_t Bits;
        const char* Word;
    } kWords[] = {
        {UPDATE_TYPE_UIMAGE, "uImage "},
        {UPDATE_TYPE_PROGRAM, "program "},
        {UPDATE_TYPE_UBOOT, "uboot "},
        {UPDATE_TYPE_CONFIG, "config "},
        {UPDATE_TYPE_ACTIVEX, "activex "},
        {UPDATE_TYPE_SLAVE_UBOOT, "slaveuboot "},
        {UPDATE_TYPE_SLAVE_KERNEL, "slavekernel "},
        {UPDATE_TYPE_SLAVE_PROGRAM, "slaveprogram "},
        {UPDATE_TYPE_ALL, "all "},
    };
    for (const auto& word : kWords) {
        if (word.Bits == bits) {
            para.append(word.Word);
            return;
        }
    }
    if (fallback == 0) {
        para.append("all ");
    }
}

void UPDATE_EncodeFlags(uint16_t force, uint16_t reboot, UpdatePara& para) {
    if (force == 1) {
        para.append(" -f");
    }
    para.append(reboot == 1 ? " -r" : " -w");
}

namespace {

// The length of the longest run of whole words at the start of a word list
// (shell words, each followed by a blank) that is at most limit characters
// long. A blank inside quotes or after a backslash belongs to its word.
std::size_t WholeWords(std::string_view list, std::size_t limit) {
    std::size_t end = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < list.size() && i < limit; ++i) {
        char c = list[i];
        if (quoted) {
            quoted = c != '\'';
        } else if (c == '\'') {
            quoted = true;
        } else if (c == '\\') {
            ++i;
        } else if (c == ' ') {
            end = i + 1;
        }
    }
    return end;
}

} // namespace

void UPDATE_EncodePara(const UpdateRequest& req, const UnknownArgs& unknown, UpdatePara& para) {
    para.clear();
    UPDATE_EncodeType(req.UpdateType & ~UPDATE_TYPE_UPDATE, 1, para);
    if (req.ForceFlag == 1) {
        para.append("-f ");
    }
    if (req.RebootFlag == 0) {
        para.append("-w ");
    }
    // A tool that knows the words must still only check when only a check
    // was asked for.
    if (req.CheckFlag == 1) {
        para.append("-check ");
    }
    // The unknown words follow whole: a cut word would change its meaning (or
    // leave an open quote) on the relaunch command line.
    std::size_t room = UpdatePara::kCapacity - para.size();
    std::string_view words = unknown.view();
    para.append(words.size() <= room ? words : words.substr(0, WholeWords(words, room)));
}
