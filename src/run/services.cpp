/*
 * Process and clean-up helpers of an update run: counting processes, sleeping, rebooting, removing
 * the run's files from "/tmp", and tracking a boot-loader write. What callers note here is held in
 * atomics, so one thread can set it and another read it without a lock. The notes steer later
 * calls: a fetched package is removed only once it was noted, and a loader write counts as open
 * until UPDATE_NoteLoaderWhole.
 */
#include "run/services.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "run/exec.h"
#include "run/fd.h"
#include "run/fsafe.h"
#include "run/log.h"
#include "run/paths.h"
#include "run/text.h"

static constexpr char kLogModule[] = "update";

int FUNC_CountPid(const char* name) {
    if (name == nullptr) {
        return -1;
    }
    // pidof's list is read straight from its output: a file at a fixed name
    // in "/tmp" could be a link that the redirection would follow.
    Text<256> cmd;
    int n = cmd.format("pidof %s", FUNC_Quote(name).c_str());
    // A command that did not fit would be cut, perhaps inside its quotes, so it is not run.
    if (n < 0 || static_cast<std::size_t>(n) > cmd.kCapacity) {
        return -1;
    }
    Text<500> line;
    int got = FUNC_ReadCommandLine(cmd.c_str(), line);
    if (got < 0) {
        UPDATE_LOG_NOEOL("FUNC_CountPid(),open pipeline err");
        return -1;
    }
    if (got == 0) {
        UPDATE_LOG_NOEOL("fgets psResult file failed");
        return -1;
    }
    // The ids are separated by single blanks, so the count is the blanks plus one: "812 640" gives
    // 2.
    int count = !line.empty() ? 1 : 0;
    for (char c : line.view()) {
        if (c == ' ') {
            ++count;
        }
    }
    UPDATE_LOG("Runing %s count is: %d\n", name, count);
    return count;
}

void FUNC_Sleep(unsigned seconds) {
    struct timespec left = {static_cast<time_t>(seconds), 0};
    // When a signal interrupts the sleep, nanosleep leaves the remaining time in left, so the loop
    // sleeps just the rest.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Signals process 1 up to three times, 6, 2 and 1 seconds apart, flushing file systems before
// each. If the system still runs after that, the reset request file is the last resort; the
// function can return.
void UPDATE_Reboot() {
    static const unsigned kDelays[] = {6, 2, 1};
    for (unsigned delay : kDelays) {
        FUNC_Sleep(delay);
        sync();
        kill(1, SIGTERM);
    }
    UniqueFd reset(open(kResetRequestPath, O_WRONLY | O_CLOEXEC));
    if (!reset.ok()) {
        return;
    }
    FUNC_WriteFull(reset.get(), "r", 1);
}

namespace {

std::atomic<bool> g_packageFetched{false};

// Removes a file of the run at its fixed name, without following a link
// and without descending into a planted folder through one.
void RemoveTmpEntry(const char* path) {
    if (FUNC_RemoveEntry(path) != 0) {
        UPDATE_LOG("failed to remove %s: %s", path, std::strerror(errno));
    }
}

} // namespace

void UPDATE_NotePackageFetched() {
    g_packageFetched.store(true);
}

void UPDATE_CleanPackage() {
    // Without the note the file stays, as it may be one that this process did not fetch.
    if (g_packageFetched.load()) {
        RemoveTmpEntry(kPackagePath);
    }
    RemoveTmpEntry(kPsResultPath);
}

void UPDATE_CleanTmp() {
    UPDATE_CleanPackage();
    RemoveTmpEntry(kRateFilePath);
}

namespace {

std::atomic<bool> g_loaderOpen{false};
std::atomic<const char*> g_loaderDevice{nullptr};

} // namespace

void UPDATE_NoteLoaderWrite(const char* device) {
    // The device is stored before the flag, so whoever sees the flag set by this call finds the
    // name in place. Only the pointer is kept: the string must stay valid until the write is noted
    // whole.
    g_loaderDevice.store(device);
    g_loaderOpen.store(true);
}

void UPDATE_NoteLoaderWhole() {
    g_loaderOpen.store(false);
    g_loaderDevice.store(nullptr);
}

bool UPDATE_LoaderNotWhole() {
    return g_loaderOpen.load();
}

void UPDATE_WarnLoaderNotWhole() {
    // Loaded once, so the test and the use see the same pointer even if another thread clears it
    // meanwhile; null gets the general wording.
    const char* device = g_loaderDevice.load();
    Text<64> which;
    if (device != nullptr) {
        which.format("The boot loader partition %s", device);
    } else {
        which.set("A boot loader partition");
    }
    UPDATE_REPORT("!!! %s is not whole: the recorder would not start again. It is not rebooted. "
                  "Keep it powered and do not reboot it until the boot loader is written again "
                  "(run the update again). !!!",
                  which.c_str());
}
