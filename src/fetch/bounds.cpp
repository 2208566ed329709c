/*
 * Fixes the limits of one package download when it starts and tests the transfer against them.
 * UPDATE_DownloadBounds takes a snapshot of the board's capacity, the free space and the deadline;
 * the checks only read it, so space used up later does not shift the limits. The sizes passed in
 * are therefore those of the whole file, not of the part still to come. Each refusal is reported
 * and has its own code.
 */
#include "fetch/bounds.h"

#include <cstring>
#include <limits>
#include <string>
#include <sys/statvfs.h>

#include "flash/profile.h"
#include "package/package.h"
#include "run/lock.h"
#include "run/log.h"
#include "run/paths.h"

static constexpr char kLogModule[] = "update";

namespace {

constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();

// Free bytes of the folder that holds path, less the reserve (0 at the
// least); unbounded when the file system cannot be asked (the file cannot
// be created there either, and that failure speaks for itself).
int64_t FreeSpace(const char* path) {
    std::string folder(path != nullptr ? path : "");
    std::size_t slash = folder.rfind('/');
    // "/tmp/a/f" gives "/tmp/a", "/f" gives "/", and a bare "f", like a null or empty path, gives
    // the current folder.
    folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
    struct statvfs fs = {};
    if (statvfs(folder.c_str(), &fs) != 0) {
        return kUnbounded;
    }
    // f_bavail counts units of f_frsize, not of f_bsize. Both are widened first so that the
    // product cannot wrap where these types have 32 bits.
    const unsigned long long free =
        static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_frsize);
    if (free > static_cast<unsigned long long>(kUnbounded)) {
        return kUnbounded;
    }
    const int64_t bytes = static_cast<int64_t>(free) - kDownloadSpaceReserve;
    return bytes > 0 ? bytes : 0;
}

} // namespace

int64_t UPDATE_LargestPackage() {
    int64_t bytes = kPackageCrcOffset;
    for (int region = 1; region < kLayoutRegions; ++region) {
        bytes += FLASH_GetRegionSize(region);
    }
    return bytes;
}

DOWNLOAD_BOUNDS_S UPDATE_DownloadBounds(const char* localPath, unsigned deadlineSeconds) {
    DOWNLOAD_BOUNDS_S bounds = {};
    bounds.BoardBytes = UPDATE_LargestPackage();
    bounds.FreeBytes = FreeSpace(localPath);
    bounds.DeadlineSeconds = deadlineSeconds;
    // Widened before multiplying: in 32-bit arithmetic a deadline of 5 seconds would already wrap.
    bounds.Deadline = MonotonicNanos() + static_cast<int64_t>(deadlineSeconds) * 1000000000;
    return bounds;
}

int64_t UPDATE_SizeBound(const DOWNLOAD_BOUNDS_S& bounds) {
    return bounds.BoardBytes < bounds.FreeBytes ? bounds.BoardBytes : bounds.FreeBytes;
}

int UPDATE_CheckAnnounced(const DOWNLOAD_BOUNDS_S& bounds, int64_t size) {
    // The board's limit is tested first, so a package that breaks both is reported as too large, a
    // refusal that freeing space would not lift.
    if (size > bounds.BoardBytes) {
        UPDATE_REPORT("The package is larger than this board can take: %lld bytes announced, at "
                      "most %lld.",
                      static_cast<long long>(size), static_cast<long long>(bounds.BoardBytes));
        return kFailTooLarge;
    }
    if (size > bounds.FreeBytes) {
        UPDATE_REPORT("The package does not fit into %s: %lld bytes announced, %lld free.", kTmpDir,
                      static_cast<long long>(size), static_cast<long long>(bounds.FreeBytes));
        return kFailNoSpace;
    }
    return 0;
}

int UPDATE_CheckReceived(const DOWNLOAD_BOUNDS_S& bounds, int64_t size) {
    const int64_t bound = UPDATE_SizeBound(bounds);
    if (size <= bound) {
        return 0;
    }
    // When both bounds are equal, the board's is the one named.
    if (bound == bounds.BoardBytes) {
        UPDATE_REPORT("The server sends more than %lld bytes, the largest package this board can "
                      "take: download stopped.",
                      static_cast<long long>(bound));
    } else {
        UPDATE_REPORT("The server sends more than %lld bytes, the free space of %s: download "
                      "stopped.",
                      static_cast<long long>(bound), kTmpDir);
    }
    return kFailOverBound;
}

bool UPDATE_DeadlinePassed(const DOWNLOAD_BOUNDS_S& bounds) {
    return MonotonicNanos() >= bounds.Deadline;
}

long UPDATE_DeadlineLeftMillis(const DOWNLOAD_BOUNDS_S& bounds) {
    // Rounded up, and one more: a limit that libcurl counts from a moment
    // later than now never ends an attempt before the deadline has passed.
    const int64_t left = (bounds.Deadline - MonotonicNanos() + 999999) / 1000000 + 1;
    if (left > std::numeric_limits<long>::max()) {
        return std::numeric_limits<long>::max();
    }
    // With 1500000 ns left, rounding up gives 2 ms and the extra one makes 3. Once the deadline
    // has passed the result is 1, not 0 or less, because libcurl takes a limit of 0 as no limit at
    // all.
    return left > 1 ? static_cast<long>(left) : 1L;
}

int UPDATE_ReportDeadline(const DOWNLOAD_BOUNDS_S& bounds) {
    UPDATE_REPORT("The download did not end within %u seconds: stopped.", bounds.DeadlineSeconds);
    return kFailDeadline;
}
