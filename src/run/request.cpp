#include "run/request.h"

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

void UPDATE_EncodePara(const UpdateRequest& req, const UnknownArgs& unknown, UpdatePara& para) {
    para.clear();
    UPDATE_EncodeType(req.UpdateType & ~UPDATE_TYPE_UPDATE, 1, para);
    if (req.ForceFlag == 1) {
        para.append("-f ");
    }
    if (req.RebootFlag == 0) {
        para.append("-w ");
    }
    para.append(unknown.view());
}
