// Services of the run that every layer may need: counting processes, the two
// clean-up routines and the reboot procedure.
#pragma once

// Number of running processes with that name, or -1.
int FUNC_CountPid(const char* name);
// Flushes the file systems and signals process 1 after 6, 2 and 1 seconds,
// then asks the platform for a reset.
void UPDATE_Reboot();
// Removes the package, the process list and the progress file.
void UPDATE_CleanTmp();
// Removes the package and the process list. The package is removed only when
// this run put it there (UPDATE_NotePackageFetched): a package that the user
// keeps in "/tmp" and checks with -local is the user's.
void UPDATE_CleanPackage();
// Called by the fetch before it writes "/tmp/Program.bin".
void UPDATE_NotePackageFetched();
// Sleeps that many seconds, whatever signal handlers run meanwhile.
void FUNC_Sleep(unsigned seconds);

// The result as an exit status means it: 0 stays 0, a failure whose low 8
// bits are 0 (a raw wait status, say) becomes -1 instead of exiting 0.
constexpr int UPDATE_ExitCode(int result) {
    return result != 0 && (result & 0xff) == 0 ? -1 : result;
}

// A boot-loader partition (the primary's or the secondary processor's) that
// is being written, or that a write which finally failed left not whole. A
// recorder in that state must not be rebooted: it would not start again.
// Noted before the first erase, cleared once the write was read back whole.
// A null device: a boot-loader partition the command cannot name (the one a
// package's own tool reported).
void UPDATE_NoteLoaderWrite(const char* device);
void UPDATE_NoteLoaderWhole();
bool UPDATE_LoaderNotWhole();
// Says loudly which partition is not whole and that the recorder must stay
// powered until it is written again.
void UPDATE_WarnLoaderNotWhole();
