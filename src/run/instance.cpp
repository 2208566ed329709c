#include "run/instance.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run/paths.h"
#include "run/text.h"

namespace {

int g_lockFd = -1;

// Whether fd is open on the lock file itself.
bool IsLockFile(int fd) {
    struct stat open = {};
    struct stat named = {};
    if (fstat(fd, &open) != 0 || lstat(kInstanceLockPath, &named) != 0) {
        return false;
    }
    return S_ISREG(open.st_mode) && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// The descriptor number that the environment names, or -1.
int InheritedFd() {
    const char* text = std::getenv(kInstanceLockEnv);
    if (text == nullptr || *text == '\0') {
        return -1;
    }
    char* end = nullptr;
    errno = 0;
    long fd = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || fd < 0 || fd > 65535) {
        return -1;
    }
    return static_cast<int>(fd);
}

} // namespace

int UPDATE_LockInstance() {
    if (g_lockFd >= 0) {
        return kInstanceHeld;
    }
    // An image started by the lock's holder shares the holder's open file,
    // and so its lock: taking it again on that descriptor succeeds at once.
    // Any other process's lock on the file makes it fail.
    int inherited = InheritedFd();
    if (inherited >= 0 && IsLockFile(inherited)) {
        if (flock(inherited, LOCK_EX | LOCK_NB) == 0) {
            g_lockFd = inherited;
            return kInstanceHeld;
        }
        if (errno == EWOULDBLOCK) {
            return kInstanceBusy;
        }
    }
    // Not close-on-exec: the lock must survive the exec of the RAM copy.
    int fd = open(kInstanceLockPath, O_RDONLY | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return kInstanceNoLock;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        return err == EWOULDBLOCK ? kInstanceBusy : kInstanceNoLock;
    }
    g_lockFd = fd;
    Text<16> number;
    number.format("%d", fd);
    setenv(kInstanceLockEnv, number.c_str(), 1);
    return kInstanceHeld;
}
