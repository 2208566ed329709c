/*
 * Passes one name/value record at a time to the NVRAM device by ioctl and turns the outcome into a
 * return code. The caller's entry is itself the request's argument, so a read fills its value in
 * place and a store sends what the caller put there. The functions share no state and differ in
 * the request they issue, in where a failure is reported and in the code returned for it.
 */
#include "bootenv/nvram.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>

#include "run/fd.h"
#include "run/log.h"

static constexpr char kLogModule[] = "update_nvram";

int update_nvram_Get(NVRAM_ENTRY_S& entry) {
    UniqueFd dev(open(kNvramDevicePath, O_RDWR));
    if (!dev.ok()) {
        UPDATE_REPORT("open %s", kNvramDevicePath);
        return -2;
    }
    errno = 0;
    if (ioctl(dev.get(), NVRAM_IOC_GET, &entry) != 0) {
        UPDATE_REPORT("Failed to get nvram value of %s, errno(%s)", entry.Name.c_str(),
                      std::strerror(errno));
        return -2;
    }
    // The driver fills the whole field; keep the value a terminated text.
    entry.Value.seal();
    return 0;
}

int update_nvram_Find(NVRAM_ENTRY_S& entry) {
    UniqueFd dev(open(kNvramDevicePath, O_RDWR | O_CLOEXEC));
    if (!dev.ok()) {
        UPDATE_LOG("open %s (error %s)", kNvramDevicePath, std::strerror(errno));
        return -2;
    }
    // A positive ioctl result also counts as a failure but leaves errno alone; clearing it keeps
    // an ENOENT from an earlier call from passing for a missing value.
    errno = 0;
    if (ioctl(dev.get(), NVRAM_IOC_GET, &entry) != 0) {
        if (errno != ENOENT) {
            UPDATE_LOG("Failed to get nvram value of %s, errno(%s)", entry.Name.c_str(),
                       std::strerror(errno));
        }
        return -2;
    }
    entry.Value.seal();
    return 0;
}

int update_nvram_Set(NVRAM_ENTRY_S& entry) {
    UniqueFd dev(open(kNvramDevicePath, O_RDWR));
    if (!dev.ok()) {
        UPDATE_REPORT("open %s", kNvramDevicePath);
        return -2;
    }
    errno = 0;
    if (ioctl(dev.get(), NVRAM_IOC_SET, &entry) != 0) {
        UPDATE_REPORT("Failed to set nvram value(%s) of %s, errno(%s)", entry.Value.c_str(),
                      entry.Name.c_str(), std::strerror(errno));
        return -2;
    }
    return 0;
}

int SetEnvToFlash(NVRAM_ENTRY_S& entry) {
    UniqueFd dev(open(kNvramDevicePath, O_RDWR));
    if (!dev.ok()) {
        UPDATE_CONSOLE("open %s failed in %s at line %d", kNvramDevicePath, __func__, __LINE__);
        return -1;
    }
    // Only a negative result is a failure here, whereas update_nvram_Set refuses every nonzero
    // one.
    if (ioctl(dev.get(), NVRAM_IOC_SET, &entry) < 0) {
        UPDATE_CONSOLE("Failed to set nvram value(%s) of %s, errno(%s)", entry.Value.c_str(),
                       entry.Name.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}
