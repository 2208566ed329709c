/*
 * Creates, replaces, removes and judges files at names where something else may already lie.
 * Removal is the base: creating anew, renaming over a folder and cleaning up private folders all
 * go through FUNC_RemoveEntry, which descends by descriptor. Judging is done on an open
 * descriptor, so the verdict is about the very file that was opened. A fresh file goes through
 * begin, write and commit in that order, and its destructor unlinks it if the commit was not
 * reached. Failures are mostly reported through errno, which is why cleanup steps save and restore
 * it.
 */
#include "run/fsafe.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How often a name that someone keeps filling is cleared again before the
// creation gives up.
constexpr int kCreateTries = 3;

// Unlink or rmdir said that the entry is a folder.
bool IsFolderError(int err) {
    // Systems differ in what unlink reports for a folder (EISDIR or EPERM), and rmdir reports a
    // filled one as ENOTEMPTY or EEXIST. EPERM can also mean a plain refusal; the O_DIRECTORY open
    // that follows tells the two apart.
    return err == EISDIR || err == EPERM || err == ENOTEMPTY || err == EEXIST;
}

// Removes everything inside the folder open at dirFd (which it closes), each
// entry relative to its folder's descriptor, so that a link swapped in
// meanwhile is removed, never followed.
int RemoveContent(int dirFd, int depth) {
    // From here on the stream owns dirFd and closedir closes it; only when fdopendir fails must it
    // be closed by hand.
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
        int err = errno;
        close(dirFd);
        errno = err;
        return -1;
    }
    int result = 0;
    int err = 0;
    for (;;) {
        // readdir returns null both at the end and on an error, so errno must be zero beforehand
        // to tell them apart.
        errno = 0;
        struct dirent* entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0 && result == 0) {
                result = -1;
                err = errno;
            }
            break;
        }
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        if (unlinkat(dirfd(dir), entry->d_name, 0) == 0 || errno == ENOENT) {
            continue;
        }
        // A failed entry does not stop the loop: the rest is still removed, and the result stays
        // -1 with the error of the last entry that failed.
        if (!IsFolderError(errno)) {
            result = -1;
            err = errno;
            continue;
        }
        // The top folder counts as depth 1, so content is removed down to depth 32 and a folder
        // found inside that one is refused with ELOOP. This bounds both the recursion and the
        // number of folders held open at once.
        if (depth >= kRemoveDepth) {
            result = -1;
            err = ELOOP;
            continue;
        }
        int sub = openat(dirfd(dir), entry->d_name,
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (sub < 0 || RemoveContent(sub, depth + 1) != 0 ||
            (unlinkat(dirfd(dir), entry->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT)) {
            result = -1;
            err = errno;
        }
    }
    closedir(dir);
    errno = err;
    return result;
}

// Clears O_NONBLOCK again (it only served the open).
void MakeBlocking(int fd) {
    // O_NONBLOCK is a status flag of the open file, so it would otherwise stay in force for later
    // reads and writes.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
}

// Only the access mode and the flags that do not change what is opened.
int AccessFlags(int access) {
    // Creation and truncation flags are dropped here, so a caller passing O_TRUNC cannot empty a
    // file before it has been judged.
    return access & (O_ACCMODE | O_APPEND | O_SYNC | O_DSYNC);
}

// The first test that fails names the verdict, so a foreign file that is also writable by others
// is TRUST_FOREIGN. Mode 0664 has the group write bit and gives TRUST_WRITABLE; 0644 passes.
FILE_TRUST_E JudgeFile(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
        return TRUST_NOT_REGULAR;
    }
    if (st.st_uid != geteuid()) {
        return TRUST_FOREIGN;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return TRUST_WRITABLE;
    }
    return TRUST_OK;
}

// The folder part of path ("/" for "/x", "." for a bare name).
void FolderOf(const char* path, SafePath& out) {
    std::string_view p(path);
    auto slash = p.rfind('/');
    if (slash == std::string_view::npos) {
        out.set(".");
    } else if (slash == 0) {
        out.set("/");
    } else {
        out.set(p.substr(0, slash));
    }
}

} // namespace

int FUNC_RemoveEntry(const char* path) {
    if (unlink(path) == 0 || errno == ENOENT) {
        return 0;
    }
    if (!IsFolderError(errno)) {
        return -1;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // Gone meanwhile, or a link to a folder (refused by O_NOFOLLOW):
        // a link is a file to unlink.
        if (errno == ENOENT) {
            return 0;
        }
        if (errno == ELOOP || errno == ENOTDIR) {
            return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
        }
        return -1;
    }
    if (RemoveContent(fd, 1) != 0) {
        return -1;
    }
    if (rmdir(path) == 0 || errno == ENOENT) {
        return 0;
    }
    // Something else took the name meanwhile: remove that too.
    return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
}

UniqueFd FUNC_CreateNew(const char* path, mode_t mode, int access) {
    int flags = AccessFlags(access) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    for (int attempt = 0; attempt < kCreateTries; ++attempt) {
        if (FUNC_RemoveEntry(path) != 0) {
            return UniqueFd();
        }
        UniqueFd fd(open(path, flags, mode));
        // Only EEXIST, meaning that something took the name between the removal and the open, is
        // worth another try. Other errors go back at once as an invalid descriptor with errno set.
        if (fd.ok() || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return UniqueFd();
}

UniqueFd FUNC_OpenForRewrite(const char* path, mode_t mode, int access) {
    UniqueFd fd(open(path, AccessFlags(access) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.ok()) {
        struct stat st = {};
        // A second link would mean that writing here also changes a file known by another name, so
        // such a file is left untouched and the name gets a new one. When the file is reused, mode
        // is not applied to it.
        if (fstat(fd.get(), &st) == 0 && JudgeFile(st) == TRUST_OK && st.st_nlink == 1) {
            MakeBlocking(fd.get());
            return fd;
        }
        fd.reset();
    }
    return FUNC_CreateNew(path, mode, access);
}

FRESH_FILE_S::~FRESH_FILE_S() {
    // An empty Temp means that there is nothing to unlink: begin never made the file, or a failed
    // commit already removed it.
    if (!Temp.empty() && !Committed) {
        Fd.reset();
        unlink(Temp.c_str());
    }
}

int FUNC_BeginFresh(FRESH_FILE_S& file, const char* path, mode_t mode) {
    int n = file.Temp.format("%s.XXXXXX", path);
    // The length returned by format is checked against the capacity because a cut name would lose
    // part of the "XXXXXX" that mkostemp must find at the end.
    if (n < 0 || static_cast<std::size_t>(n) > SafePath::kCapacity) {
        file.Temp.clear();
        errno = ENAMETOOLONG;
        return -1;
    }
    file.Final.set(path);
    file.Mode = mode;
    file.Committed = false;
    bool made = file.Temp.edit([&file](char* buf, std::size_t) {
        file.Fd = UniqueFd(mkostemp(buf, O_CLOEXEC));
        return file.Fd.ok();
    });
    if (!made) {
        int err = errno;
        file.Temp.clear();
        errno = err;
        return -1;
    }
    return 0;
}

int FUNC_CommitFresh(FRESH_FILE_S& file) {
    if (!file.Fd.ok() || file.Temp.empty()) {
        errno = EBADF;
        return -1;
    }
    // The mode is set before the rename, so the final name never shows the file with its temporary
    // 0600. Unlike a mode given to open, this one is not reduced by the file-creation mask.
    int rc = fchmod(file.Fd.get(), file.Mode);
    int err = errno;
    // Closed directly and not through reset, which drops the result: a write error may surface
    // only at close, and the old file must then stay in place. The descriptor is marked invalid
    // either way, so the destructor does not close it twice.
    if (close(file.Fd.fd) != 0 && rc == 0) {
        rc = -1;
        err = errno;
    }
    file.Fd.fd = -1;
    if (rc == 0 && FUNC_RenameOver(file.Temp.c_str(), file.Final.c_str()) != 0) {
        rc = -1;
        err = errno;
    }
    if (rc != 0) {
        unlink(file.Temp.c_str());
        file.Temp.clear();
        errno = err;
        return -1;
    }
    file.Committed = true;
    return 0;
}

int FUNC_WriteFresh(const char* path, const void* data, std::size_t length, mode_t mode) {
    FRESH_FILE_S file;
    if (FUNC_BeginFresh(file, path, mode) != 0) {
        return -1;
    }
    // On this return the destructor closes and unlinks the partly written file; the final path was
    // not touched.
    if (FUNC_WriteFull(file.Fd.get(), data, length) != 0) {
        return -1;
    }
    return FUNC_CommitFresh(file);
}

int FUNC_RenameOver(const char* from, const char* to) {
    for (int attempt = 0; attempt < kCreateTries; ++attempt) {
        if (rename(from, to) == 0) {
            return 0;
        }
        // A folder at the name (empty or not, or a file where a folder is
        // moved): clear the name and try again.
        if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) {
            return -1;
        }
        if (FUNC_RemoveEntry(to) != 0) {
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}

PRIVATE_DIR_S::~PRIVATE_DIR_S() {
    FUNC_RemovePrivateDir(*this);
}

int FUNC_MakePrivateDir(PRIVATE_DIR_S& dir, const char* prefix) {
    // A record that already holds a folder gives it up first, or its path would be overwritten and
    // the old folder never removed.
    FUNC_RemovePrivateDir(dir);
    int n = dir.Path.format("%sXXXXXX", prefix);
    if (n < 0 || static_cast<std::size_t>(n) > SafePath::kCapacity) {
        dir.Path.clear();
        errno = ENAMETOOLONG;
        return -1;
    }
    bool made = dir.Path.edit([](char* buf, std::size_t) { return mkdtemp(buf) != nullptr; });
    if (!made) {
        int err = errno;
        dir.Path.clear();
        errno = err;
        return -1;
    }
    return 0;
}

int FUNC_PrivatePath(const PRIVATE_DIR_S& dir, const char* name, SafePath& out) {
    int n = out.format("%s/%s", dir.Path.c_str(), name);
    // With no folder made, the format yields "/name", a path in the root folder; the empty check
    // turns that into ENOENT and clears out.
    if (dir.Path.empty() || n < 0 || static_cast<std::size_t>(n) > SafePath::kCapacity) {
        out.clear();
        errno = dir.Path.empty() ? ENOENT : ENAMETOOLONG;
        return -1;
    }
    return 0;
}

void FUNC_RemovePrivateDir(PRIVATE_DIR_S& dir) {
    if (!dir.Path.empty()) {
        // Keeps the caller's errno, so cleanup after a failed step, also from the destructor, does
        // not hide the cause. Clearing Path makes a second call do nothing.
        int err = errno;
        FUNC_RemoveEntry(dir.Path.c_str());
        dir.Path.clear();
        errno = err;
    }
}

int FUNC_RemoveLeftoverPrivateDirs(const char* prefix) {
    SafePath folder;
    // Prefix "/tmp/update." splits into the folder "/tmp" and the stem "update.", so only names of
    // 7 + 6 = 13 characters that begin with the stem are considered.
    FolderOf(prefix, folder);
    std::string_view stem(prefix);
    auto slash = stem.rfind('/');
    if (slash != std::string_view::npos) {
        stem.remove_prefix(slash + 1);
    }
    constexpr std::size_t kUnique = 6; // the "XXXXXX" that mkdtemp fills
    UniqueFd dirFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd.ok()) {
        return 0;
    }
    DIR* dir = fdopendir(dirFd.get());
    if (dir == nullptr) {
        return 0;
    }
    dirFd.fd = -1; // the stream owns it now
    int removed = 0;
    while (struct dirent* entry = readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name.size() != stem.size() + kUnique || !name.starts_with(stem)) {
            continue;
        }
        struct stat st = {};
        // The entry is examined without following links, so a link to a matching folder fails the
        // S_ISDIR test and is skipped. The mode must be exactly 0700, as mkdtemp makes it.
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 07777) != 0700) {
            continue;
        }
        SafePath path;
        int n = path.format("%s/%s", folder.c_str(), entry->d_name);
        if (n >= 0 && static_cast<std::size_t>(n) <= SafePath::kCapacity &&
            FUNC_RemoveEntry(path.c_str()) == 0) {
            ++removed;
        }
    }
    closedir(dir);
    return removed;
}

const char* FUNC_TrustText(FILE_TRUST_E trust) {
    switch (trust) {
    case TRUST_OK:
        return "may be trusted";
    case TRUST_ABSENT:
        return "does not exist";
    case TRUST_LINK:
        return "is a symbolic link";
    case TRUST_NOT_REGULAR:
        return "is not a regular file";
    case TRUST_FOREIGN:
        return "belongs to another user";
    case TRUST_WRITABLE:
        return "is writable by other users";
    case TRUST_UNSAFE_DIR:
        return "lies in a folder that other users control";
    case TRUST_HARD_LINK:
        return "has a second name (a hard link that another user may have made)";
    case TRUST_UNREADABLE:
        break;
    }
    // Reached for TRUST_UNREADABLE and also for a value outside the enumeration, so the caller
    // gets a text in either case.
    return "cannot be examined";
}

FILE_TRUST_E FUNC_OpenTrusted(const char* path, int access, UniqueFd& fd) {
    // Whatever descriptor the caller passed in is closed first, so fd is valid after the call only
    // with TRUST_OK.
    fd.reset();
    UniqueFd opened(
        open(path, AccessFlags(access) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!opened.ok()) {
        switch (errno) {
        case ENOENT:
            return TRUST_ABSENT;
        case ELOOP:
            return TRUST_LINK;
        case ENXIO:  // a FIFO without a reader, a socket
        case EISDIR: // a folder opened for writing
            return TRUST_NOT_REGULAR;
        default:
            return TRUST_UNREADABLE;
        }
    }
    struct stat st = {};
    if (fstat(opened.get(), &st) != 0) {
        return TRUST_UNREADABLE;
    }
    FILE_TRUST_E trust = JudgeFile(st);
    if (trust == TRUST_OK) {
        MakeBlocking(opened.get());
        fd = std::move(opened);
    }
    return trust;
}

FILE_TRUST_E FUNC_JudgeOpenFile(int fd) {
    struct stat st = {};
    if (fstat(fd, &st) != 0) {
        return TRUST_UNREADABLE;
    }
    return JudgeFile(st);
}

FILE_TRUST_E FUNC_CheckTrusted(const char* path) {
    UniqueFd fd;
    // Read access is needed even though nothing is read: a file that this user cannot open for
    // reading counts as TRUST_UNREADABLE.
    return FUNC_OpenTrusted(path, O_RDONLY, fd);
}

FILE_TRUST_E FUNC_CheckTrustedProgram(const char* path) {
    SafePath folder;
    FolderOf(path, folder);
    struct stat st = {};
    // lstat examines the name itself, so a folder that is a symbolic link fails the S_ISDIR test
    // below.
    if (lstat(folder.c_str(), &st) != 0) {
        return errno == ENOENT ? TRUST_ABSENT : TRUST_UNREADABLE;
    }
    const bool owned = st.st_uid == 0 || st.st_uid == geteuid();
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // A root-owned folder of mode 1777 passes because of its sticky bit, and 0755 passes because
    // others cannot write it; 0777 gives TRUST_UNSAFE_DIR.
    if (!S_ISDIR(st.st_mode) || !owned || (othersWrite && (st.st_mode & S_ISVTX) == 0)) {
        return TRUST_UNSAFE_DIR;
    }
    UniqueFd fd;
    FILE_TRUST_E trust = FUNC_OpenTrusted(path, O_RDONLY, fd);
    if (trust != TRUST_OK) {
        return trust;
    }
    // In a folder that others can write, anyone may have given one of root's
    // files this name: a hard link needs no right to the file (unless the
    // kernel protects links). The program at the name would then be another
    // one of root's, not the one the name stands for.
    struct stat file = {};
    if (othersWrite && (fstat(fd.get(), &file) != 0 || file.st_nlink != 1)) {
        return TRUST_HARD_LINK;
    }
    return TRUST_OK;
}
