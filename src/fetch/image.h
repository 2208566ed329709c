// The single-image update of debug mode: one raw image fetched by TFTP or FTP
// (or already in place) and written straight into its flash partition.
#pragma once

#include <cstdint>

#include "run/request.h"

struct IMAGE_ENTRY_S {
    uint16_t Bit;          // the UpdateType bit that selects the image
    const char* Name;      // the image's file name on the server
    const char* LocalFile; // where the fetch puts it
    int Slot;              // the board profile slot written
};

// The image that UpdateType selects (the first bit of the table wins), or null.
const IMAGE_ENTRY_S* UPDATE_ChooseImage(uint16_t updateType);

// 0 when the image was written; -1 when no supported image is selected, a name
// or command would not fit, or the fetch failed; otherwise the nonzero result
// of the flash writer.
int UPDATE_LoadImage(const UpdateRequest& req);
