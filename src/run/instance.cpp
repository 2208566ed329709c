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
bool g_takenHere = false;

int Refuse(FILE_TRUST_E trust, FILE_TRUST_E* why) {
    if (why != nullptr) {
        *why = trust;
    }
    return kInstanceRefused;
}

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

int UPDATE_LockInstance(FILE_TRUST_E* why) {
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
    // Not close-on-exec: the lock must survive the exec of the RAM copy. A
    // link is not followed, a FIFO does not block the open.
    int fd = open(kInstanceLockPath, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        // Whatever is at the name is judged as it is (the kernel may refuse a
        // link or a FIFO of another user's with EACCES before anything else).
        struct stat st = {};
        if (lstat(kInstanceLockPath, &st) != 0) {
            return kInstanceNoLock;
        }
        if (S_ISLNK(st.st_mode)) {
            return Refuse(TRUST_LINK, why);
        }
        if (!S_ISREG(st.st_mode)) {
            return Refuse(TRUST_NOT_REGULAR, why);
        }
        if (st.st_uid != geteuid()) {
            return Refuse(TRUST_FOREIGN, why);
        }
        return kInstanceNoLock;
    }
    // Only a regular file of ours that nobody else can write is a lock file
    // (root can open another user's file, whose owner could hold or drop the
    // lock at will).
    FILE_TRUST_E trust = FUNC_JudgeOpenFile(fd);
    if (trust != TRUST_OK) {
        close(fd);
        return Refuse(trust, why);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        return err == EWOULDBLOCK ? kInstanceBusy : kInstanceNoLock;
    }
    g_lockFd = fd;
    g_takenHere = true;
    Text<16> number;
    number.format("%d", fd);
    setenv(kInstanceLockEnv, number.c_str(), 1);
    return kInstanceHeld;
}

bool UPDATE_LockTakenHere() {
    return g_takenHere;
}
