// The customisation archive's check on arbitrary bytes: bounded reads of a
// hostile directory, whatever its counts, offsets and lengths claim.
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#include "custom/custom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = memfd_create("archive", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 ||
        pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    ARCHIVE_VERDICT_S v = UPDATE_CheckCustomArchiveFd(fd);
    if (v.Safe && v.Members > kArchiveMaxMembers) {
        std::abort();
    }
    return 0;
}
