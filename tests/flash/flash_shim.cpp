// Preloaded in front of the virtual recorder's device emulation by the flash
// end-to-end tests, to make a device misbehave in ways the emulation does not
// offer. Each behaviour is switched on by an environment variable:
//
//   FLASH_SHIM_SKIP_ERASE=1    MEMERASE succeeds without erasing anything
//   FLASH_SHIM_SKIP_ERASE_ONCE=PATH  the same for the first MEMERASE while the
//                              file PATH exists (that erase removes it)
//   FLASH_SHIM_NVRAM_RESULT=N  an NVRAM request that the driver served
//                              returns N instead of 0
//   FLASH_SHIM_CHOP=1          every read and write (also at an offset) of more
//                              than one byte on a file or device is first
//                              interrupted (EINTR) and then served for half
//                              the count only
//   FLASH_SHIM_ERASESIZE=N     MEMGETINFO reports an erase size of N
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <dlfcn.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "recorder_abi.h"

namespace {

constexpr unsigned long kNvramGet = VR_NVRAM_IOC_GET;
constexpr unsigned long kNvramSet = VR_NVRAM_IOC_SET;

template <typename F> F Next(F&, const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool On(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' && *v != '0';
}

// Files and devices only: the pipes and event descriptors of the
// recorder's own processes are left alone.
bool Chopped(int fd, size_t count) {
    if (fd <= 2 || count <= 1 || !On("FLASH_SHIM_CHOP")) {
        return false;
    }
    struct stat st;
    return fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISCHR(st.st_mode));
}

// Alternates between an interruption and a half-served call.
bool Interrupt() {
    static thread_local bool interrupted = false;
    interrupted = !interrupted;
    return interrupted;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    static int (*next)(int, unsigned long, ...) = nullptr;
    if (next == nullptr) {
        next = Next(next, "ioctl");
    }
    if ((request == MEMERASE || request == MEMERASE64) && On("FLASH_SHIM_SKIP_ERASE")) {
        return 0;
    }
    if (request == MEMERASE || request == MEMERASE64) {
        const char* once = std::getenv("FLASH_SHIM_SKIP_ERASE_ONCE");
        if (once != nullptr && *once != '\0' && unlink(once) == 0) {
            return 0;
        }
    }
    int rc = next(fd, request, arg);
    if (rc == 0 && request == MEMGETINFO) {
        if (const char* v = std::getenv("FLASH_SHIM_ERASESIZE")) {
            static_cast<mtd_info_user*>(arg)->erasesize =
                static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
        }
    }
    if (rc == 0 && (request == kNvramGet || request == kNvramSet)) {
        if (const char* v = std::getenv("FLASH_SHIM_NVRAM_RESULT")) {
            return std::atoi(v);
        }
    }
    return rc;
}

__attribute__((visibility("default"))) ssize_t read(int fd, void* buf, size_t count) {
    static ssize_t (*next)(int, void*, size_t) = nullptr;
    if (next == nullptr) {
        next = Next(next, "read");
    }
    if (Chopped(fd, count)) {
        if (Interrupt()) {
            errno = EINTR;
            return -1;
        }
        count /= 2;
    }
    return next(fd, buf, count);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* buf, size_t count) {
    static ssize_t (*next)(int, const void*, size_t) = nullptr;
    if (next == nullptr) {
        next = Next(next, "write");
    }
    if (Chopped(fd, count)) {
        if (Interrupt()) {
            errno = EINTR;
            return -1;
        }
        count /= 2;
    }
    return next(fd, buf, count);
}

__attribute__((visibility("default"))) ssize_t pread64(int fd, void* buf, size_t count,
                                                       off_t offset) {
    static ssize_t (*next)(int, void*, size_t, off_t) = nullptr;
    if (next == nullptr) {
        next = Next(next, "pread64");
    }
    if (Chopped(fd, count)) {
        if (Interrupt()) {
            errno = EINTR;
            return -1;
        }
        count /= 2;
    }
    return next(fd, buf, count, offset);
}

__attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void* buf, size_t count,
                                                        off_t offset) {
    static ssize_t (*next)(int, const void*, size_t, off_t) = nullptr;
    if (next == nullptr) {
        next = Next(next, "pwrite64");
    }
    if (Chopped(fd, count)) {
        if (Interrupt()) {
            errno = EINTR;
            return -1;
        }
        count /= 2;
    }
    return next(fd, buf, count, offset);
}

} // extern "C"
