// Files at fixed names in a folder that other users can write ("/tmp").
//
// Whatever lies at such a name may have been put there by someone else: a
// symbolic link to a file of root's, a FIFO that blocks every open, a file
// that its owner can change after it was checked. These routines never open
// through what is already there unless it is a file this command may trust,
// and otherwise create their file anew:
//
// - FUNC_RemoveEntry takes whatever is at a name away without following it;
// - FUNC_CreateNew creates a file at a fixed name anew (O_CREAT|O_EXCL|
//   O_NOFOLLOW after the old entry is removed);
// - FUNC_OpenForRewrite rewrites the file at a fixed name in place when it is
//   one of ours (readers that lock it or keep it open see the same file) and
//   creates it anew otherwise;
// - FRESH_FILE_S writes a file under a fresh name beside its final one and
//   renames it into place whole;
// - PRIVATE_DIR_S is a folder of this run that only its owner can enter
//   (mkdtemp, 0700), removed with its content at the end;
// - FUNC_OpenTrusted and FUNC_CheckTrustedProgram decide whether a file that
//   was already there may be used: a regular file, owned by the user this
//   command runs as (root on the recorder), that nobody else can write.
//
// A file made here stays safe after it was made because "/tmp" carries the
// sticky bit (mode 1777): nobody but its owner and root can remove or rename
// a file in it.
#pragma once

#include <cstddef>
#include <fcntl.h>
#include <sys/types.h>

#include "run/fd.h"
#include "run/text.h"

// The longest path these routines take (the names are formed in fixed texts).
using SafePath = Text<512>;

// Removes the entry at path without following it: a file, a symbolic link, a
// FIFO or socket, or a folder with everything below it (descended through
// descriptors, never through a link, at most kRemoveDepth folders deep). 0,
// also when nothing is there; -1 with errno.
constexpr int kRemoveDepth = 32;
int FUNC_RemoveEntry(const char* path);

// Creates the file at path anew: the old entry is removed without following
// it, then the file is created with O_CREAT|O_EXCL|O_NOFOLLOW and the given
// mode (less the file-creation mask). access is O_WRONLY or O_RDWR, with
// O_APPEND or O_SYNC if wanted. The descriptor is close-on-exec. An invalid
// descriptor with errno on failure (EEXIST when something kept reappearing
// at the name).
UniqueFd FUNC_CreateNew(const char* path, mode_t mode, int access = O_WRONLY);

// Opens the file at path for writing: the file already there when it is a
// regular file of this command's user with one link that nobody else can
// write (it was made by this command, or by root), otherwise a file created
// anew (FUNC_CreateNew). Nothing is truncated here. access as above.
UniqueFd FUNC_OpenForRewrite(const char* path, mode_t mode, int access = O_WRONLY);

// A file written under a fresh name in the folder of its final path and put
// in place by FUNC_CommitFresh: a reader of the final name sees the old file
// or the whole new one, never a part. Removed if never committed.
struct FRESH_FILE_S {
    UniqueFd Fd;
    SafePath Temp;  // the fresh name (the final path and ".XXXXXX")
    SafePath Final; // where it goes
    mode_t Mode = 0600;
    bool Committed = false;

    FRESH_FILE_S() = default;
    FRESH_FILE_S(const FRESH_FILE_S&) = delete;
    FRESH_FILE_S& operator=(const FRESH_FILE_S&) = delete;
    ~FRESH_FILE_S();
};
// Creates the fresh file for path (O_EXCL, mode 0600 while it is written;
// mode from the commit on). 0, or -1 with errno (ENAMETOOLONG when the fresh
// name would not fit).
int FUNC_BeginFresh(FRESH_FILE_S& file, const char* path, mode_t mode);
// Closes the fresh file, gives it its mode and renames it over the final
// path, whatever is there (a link is replaced, not followed; a folder is
// removed first). 0, or -1 with errno; the fresh file is removed on failure.
int FUNC_CommitFresh(FRESH_FILE_S& file);
// The whole cycle for a small file: data written under a fresh name, renamed
// over path. 0, or -1 with errno.
int FUNC_WriteFresh(const char* path, const void* data, std::size_t length, mode_t mode);

// Renames from over to, replacing whatever is at to without following it
// (a folder there is removed first). 0, or -1 with errno.
int FUNC_RenameOver(const char* from, const char* to);

// A private folder made by this run: mkdtemp of the prefix and "XXXXXX"
// (mode 0700, so only its owner can enter it or add anything). Removed with
// its content when the record ends, unless released.
struct PRIVATE_DIR_S {
    SafePath Path; // empty until made

    PRIVATE_DIR_S() = default;
    PRIVATE_DIR_S(const PRIVATE_DIR_S&) = delete;
    PRIVATE_DIR_S& operator=(const PRIVATE_DIR_S&) = delete;
    ~PRIVATE_DIR_S();
};
// Makes the folder (prefix "/tmp/update." gives "/tmp/update.AbC123"). 0, or
// -1 with errno.
int FUNC_MakePrivateDir(PRIVATE_DIR_S& dir, const char* prefix);
// The path of name inside the folder in out. 0, or -1 (ENAMETOOLONG) when it
// would not fit.
int FUNC_PrivatePath(const PRIVATE_DIR_S& dir, const char* name, SafePath& out);
// Removes the folder with its content now.
void FUNC_RemovePrivateDir(PRIVATE_DIR_S& dir);
// Removes the private folders of this prefix that runs killed before their
// end left behind: folders of this command's user, mode 0700, named as
// FUNC_MakePrivateDir names them. Only the holder of the instance lock may
// call it (no other run can be using one then). The number removed.
int FUNC_RemoveLeftoverPrivateDirs(const char* prefix);

// Whether a file that is already there may be used.
enum FILE_TRUST_E {
    TRUST_OK = 0,
    TRUST_ABSENT,      // nothing at the name
    TRUST_LINK,        // a symbolic link
    TRUST_NOT_REGULAR, // a FIFO, socket, device or folder
    TRUST_FOREIGN,     // owned by another user
    TRUST_WRITABLE,    // its group or other users can write it
    TRUST_UNSAFE_DIR,  // (a program) its folder is a link, foreign, or writable by others
    TRUST_HARD_LINK,   // (a program in a folder others can write) the file has another name
    TRUST_UNREADABLE,  // it cannot be opened or examined
};
// The reason in words, to follow the path in a message ("is a symbolic link").
const char* FUNC_TrustText(FILE_TRUST_E trust);

// Opens an existing file that may be trusted: opened without following a link
// and without blocking (a FIFO never hangs the open), a regular file, owned by
// this command's user, not writable by its group or by others. access is
// O_RDONLY, O_WRONLY or O_RDWR (no O_CREAT, no O_TRUNC); the descriptor is
// close-on-exec and blocking. TRUST_OK and the descriptor in fd; otherwise fd
// stays invalid.
FILE_TRUST_E FUNC_OpenTrusted(const char* path, int access, UniqueFd& fd);
// The same check without keeping the descriptor.
FILE_TRUST_E FUNC_CheckTrusted(const char* path);
// The verdict on a file already open (a regular file of this command's user
// that nobody else can write is TRUST_OK).
FILE_TRUST_E FUNC_JudgeOpenFile(int fd);
// A program to run by its path: the file is trusted (above), and the folder
// it lies in is no symbolic link, belongs to this command's user and is not
// writable by others unless it has the sticky bit (as "/tmp"), so that the
// file cannot be swapped between the check and the run. In such a folder the
// file must have no other name: anyone could have made a hard link there.
FILE_TRUST_E FUNC_CheckTrustedProgram(const char* path);
