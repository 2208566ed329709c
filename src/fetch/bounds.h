// Bounds of a package download: the largest package this board can take, the
// free space of the folder the file is written into, and an overall deadline.
// A download that would break one is refused with its own message and code
// (run/paths.h), before anything is written when the server announces the
// size, as soon as the bytes received pass the bound when it does not.
#pragma once

#include <cstdint>

#include "build_config.h"

// Space left free in the download's folder: the run goes on writing its
// progress and status files, and the hand-over and the customisation place
// their files beside the package.
constexpr int64_t kDownloadSpaceReserve = 1 << 20;

struct DOWNLOAD_BOUNDS_S {
    int64_t BoardBytes;       // the largest package this board can take
    int64_t FreeBytes;        // free space of the folder at the start, less the reserve
    int64_t Deadline;         // MonotonicNanos() at which the download is stopped
    unsigned DeadlineSeconds; // the deadline's length, for its message
};

// The package head plus the sum of the sizes of the board profile's
// partitions (layout regions 1 to 17).
int64_t UPDATE_LargestPackage();
// The bounds of a download into localPath that starts now.
DOWNLOAD_BOUNDS_S UPDATE_DownloadBounds(const char* localPath,
                                        unsigned deadlineSeconds = kBuildDownloadDeadline);
// The smaller of the two size bounds: the most a file may hold.
int64_t UPDATE_SizeBound(const DOWNLOAD_BOUNDS_S& bounds);

// A size the server announced (the whole file, resumed part included): 0 when
// it is within both bounds, otherwise kFailTooLarge or kFailNoSpace, reported.
int UPDATE_CheckAnnounced(const DOWNLOAD_BOUNDS_S& bounds, int64_t size);
// The size the file would reach with the next piece: 0 within the bound,
// otherwise kFailOverBound, reported.
int UPDATE_CheckReceived(const DOWNLOAD_BOUNDS_S& bounds, int64_t size);
// Whether the deadline has passed.
bool UPDATE_DeadlinePassed(const DOWNLOAD_BOUNDS_S& bounds);
// Milliseconds left until the deadline, at least 1: the time limit of one
// transfer attempt.
long UPDATE_DeadlineLeftMillis(const DOWNLOAD_BOUNDS_S& bounds);
// Reports the deadline and returns kFailDeadline.
int UPDATE_ReportDeadline(const DOWNLOAD_BOUNDS_S& bounds);
