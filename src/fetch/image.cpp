#include "fetch/image.h"

#include <cstdint>
#include <sys/stat.h>
#include <unistd.h>

#include "fetch/fetch.h"
#include "fetch/landing.h"
#include "fetch/progress.h"
#include "flash/profile.h"
#include "flash/writer.h"
#include "package/trust.h"
#include "run/exec.h"
#include "run/log.h"
#include "run/paths.h"
#include "run/services.h"
#include "run/signals.h"
#include "run/text.h"

static constexpr char kLogModule[] = "update";

namespace {

constexpr int kTftpBlockSize = 8192;
constexpr int kFetchTries = 3;

using ImagePath = Text<512>;
using ImageCmd = Text<512>;

const IMAGE_ENTRY_S kImageTable[] = {
    {UPDATE_TYPE_UIMAGE, "uImage", "/tmp/uImage", SLOT_KERNEL},
    {UPDATE_TYPE_PROGRAM, "program.img", "/tmp/program.img", SLOT_PROGRAM},
    {UPDATE_TYPE_ACTIVEX, "activex.img", "/tmp/activex.img", SLOT_WEB},
    {UPDATE_TYPE_UBOOT, "u-boot.bin", "/tmp/u-boot.bin", SLOT_UBOOT},
    {UPDATE_TYPE_SLAVE_UBOOT, "u-boot_slave.bin", "/tmp/u-boot_slave.bin", SLOT_SLAVE_UBOOT},
    {UPDATE_TYPE_SLAVE_KERNEL, "uImage_slave", "/tmp/uImage_slave", SLOT_SLAVE_KERNEL},
    {UPDATE_TYPE_SLAVE_PROGRAM, "program_slave.img", "/tmp/program_slave.img", SLOT_SLAVE_PROGRAM},
};

// The fetch command; the password as given, or as the fixed mask for the log.
// False when the command would not fit. The TFTP line is what runs; the FTP
// fetch runs in this process (fetch/ftp.h) and its line, masked, shows in the
// log what is fetched.
bool BuildImageCmd(const UpdateRequest& req, const char* remoteName, const char* localFile,
                   bool mask, ImageCmd& cmd) {
    int length;
    if (req.TransType == TRANS_TFTP) {
        length = cmd.format("tftp -g -r %s -l %s %s -b %d", FUNC_Quote(remoteName).c_str(),
                            FUNC_Quote(localFile).c_str(), FUNC_Quote(req.Remote).c_str(),
                            kTftpBlockSize);
    } else {
        length = cmd.format("ftpget -u %s -p %s %s %s %s", FUNC_Quote(req.User).c_str(),
                            mask ? kPasswordMask : FUNC_Quote(req.Password).c_str(),
                            FUNC_Quote(req.Remote).c_str(), FUNC_Quote(localFile).c_str(),
                            FUNC_Quote(remoteName).c_str());
    }
    return length >= 0 && static_cast<size_t>(length) <= ImageCmd::kCapacity;
}

} // namespace

const IMAGE_ENTRY_S* UPDATE_ChooseImage(uint16_t updateType) {
    for (const auto& entry : kImageTable) {
        if (updateType & entry.Bit) {
            return &entry;
        }
    }
    return nullptr;
}

int UPDATE_LoadImage(const UpdateRequest& req) {
    // A raw image carries no signature: a recorder with trusted keys refuses
    // it before anything is fetched or stopped (unless the build allows it).
    int allowed = UPDATE_CheckUnsignedImageAllowed();
    if (allowed != 0) {
        UPDATE_ReportFail(allowed);
        return allowed;
    }
    const IMAGE_ENTRY_S* image = UPDATE_ChooseImage(req.UpdateType);
    if (image == nullptr) {
        UPDATE_REPORT("not support this type, please check you param!");
        return -1;
    }

    const bool remote = req.TransType == TRANS_TFTP || req.TransType == TRANS_FTP;
    ImagePath remoteName;
    if (req.PathFlag == 1) {
        int length = remoteName.format("%s/%s", req.Path.c_str(), image->Name);
        if (length < 0 || static_cast<size_t>(length) > ImagePath::kCapacity) {
            UPDATE_REPORT("The image path is too long: %s/%s", req.Path.c_str(), image->Name);
            return -1;
        }
    } else {
        remoteName.set(image->Name);
    }
    // Fetched images land in their fixed file; a local directory holds the
    // image under its own name; for the other ways it must already be in place.
    const char* localFile = nullptr;
    if (remote || req.PathFlag == 0) {
        localFile = image->LocalFile;
    } else if (req.TransType == TRANS_LOCAL) {
        localFile = remoteName.c_str();
    }

    // A fetched image is written in a private folder of this run and renamed
    // to its fixed file once the client has finished.
    LANDING_S landing;
    if (remote && UPDATE_OpenLanding(landing, image->Name) != 0) {
        return -1;
    }
    const char* fetchFile = remote ? landing.File.c_str() : localFile;
    ImageCmd cmd;
    ImageCmd shown;
    if (remote && (!BuildImageCmd(req, remoteName.c_str(), fetchFile, false, cmd) ||
                   !BuildImageCmd(req, remoteName.c_str(), fetchFile, true, shown))) {
        UPDATE_REPORT("The fetch command for %s is too long", remoteName.c_str());
        return -1;
    }

    UPDATE_SetRate(5);
    if (DaemonsKilled == 0) {
        FUNC_KillDaemons();
    }
    UPDATE_SetRate(10);

    if (remote) {
        UPDATE_LOG("loadinging....");
        UPDATE_LOG("loading cmd: %s", shown.c_str());
        UPDATE_CONSOLE("%s", "");
        bool loaded = false;
        const DOWNLOAD_BOUNDS_S bounds = UPDATE_DownloadBounds(fetchFile);
        for (int attempt = 0; attempt < kFetchTries && !loaded; ++attempt) {
            int r = UPDATE_FetchOnce(req.TransType, req.Remote.c_str(), req.User.c_str(),
                                     req.Password.c_str(), remoteName.c_str(), fetchFile,
                                     cmd.c_str(), bounds);
            if (r == 0) {
                UPDATE_LOG("loading done!");
                loaded = true;
            } else if (r != -1) {
                return r; // refused: another try would be refused too
            } else {
                sleep(1);
            }
        }
        if (!loaded || UPDATE_Land(landing, localFile) != 0) {
            UPDATE_REPORT("load image file failed! please try again!");
            return -1;
        }
    }

    UPDATE_SetRate(40);

    // Nothing is written unless there is a whole image for a partition this
    // board has: an empty file would leave the partition erased.
    struct stat st = {};
    const char* device = FLASH_Profile().Slots[image->Slot].Device;
    if (localFile == nullptr || stat(localFile, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size == 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX || device == nullptr) {
        UPDATE_REPORT("update uImage failed.");
        return -1;
    }
    const bool loader = image->Slot == SLOT_UBOOT || image->Slot == SLOT_SLAVE_UBOOT;
    int r = 0;
    {
        // A Ctrl-C or SIGTERM waits for the end of the write.
        SignalHold hold;
        if (loader) {
            UPDATE_NoteLoaderWrite(device);
        }
        r = FLASH_WriteImage(device, localFile, FLASH_Profile().FlashKind, 0,
                             static_cast<uint32_t>(st.st_size), 0);
    }
    if (r != 0) {
        UPDATE_REPORT("update uImage failed.");
        return loader ? kFailLoaderNotWhole : r;
    }
    if (loader) {
        UPDATE_NoteLoaderWhole();
    }
    return 0;
}
