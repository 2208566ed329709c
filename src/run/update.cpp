#include "run/update.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <unistd.h>

#include "bootenv/env.h"
#include "fetch/download.h"
#include "fetch/fetch.h"
#include "fetch/image.h"
#include "fetch/progress.h"
#include "fetch/status.h"
#include "flash/applets.h"
#include "flash/profile.h"
#include "flash/writer.h"
#include "run/args.h"
#include "run/exec.h"
#include "run/fd.h"
#include "run/handover_top.h"
#include "run/instance.h"
#include "run/log.h"
#include "run/paths.h"
#include "run/services.h"
#include "run/signals.h"
#include "run/text.h"
#include "sequence/thread.h"
#include "sequence/update_comm.h"
#include "version/identity.h"

static constexpr char kLogModule[] = "update";

namespace {

// How long the end of a run waits for the update thread to finish.
constexpr unsigned kThreadEndWait = 30;
// How long a cancelled run waits for the step the thread is in (a flash
// write is never cut short; a step that hangs longer does not keep the
// recorder from its reboot).
constexpr unsigned kStepEndWait = 300;

const APPLET_S kApplets[] = {
    {"update", UPDATE_Main},
    {"flashcp", FLASH_FlashcpMain},
    {"flash_eraseall", FLASH_EraseAllMain},
};

UnknownArgs g_unknownArgs;

// The start of the update path: 0, or the result the run ends with (the
// reason already printed). A value that would not fit its command or path is
// refused before anything runs. One update at a time: the lock decides before
// anything is done. Only when no lock can be had at all does the process count
// stand in for it (beside the lock it could only refuse wrongly: a second
// instance that is just being refused counts as well). Something planted at
// the lock's name is refused at once.
int BeginUpdatePath(char** argv, const UpdateRequest& req) {
    // (A single-image update checks its own image path and command.)
    if (req.DebugFlag != 1 && UPDATE_CheckFetchFits(req) != 0) {
        return -1;
    }
    UPDATE_InitSignals();
    FILE_TRUST_E why = TRUST_OK;
    int instance = UPDATE_LockInstance(&why);
    if (instance == kInstanceRefused) {
        UPDATE_CONSOLE("Update refused: %s %s; it is no lock file of this command.\n",
                       kInstanceLockPath, FUNC_TrustText(why));
        return kFailPlanted;
    }
    if (instance == kInstanceBusy || (instance == kInstanceNoLock && FUNC_CountPid(argv[0]) > 1)) {
        UPDATE_CONSOLE("Update is running, please wait.");
        return -1;
    }
    // Folders of runs that were killed: nobody uses them now.
    if (UPDATE_LockTakenHere()) {
        FUNC_RemoveLeftoverPrivateDirs(kPrivateDirPrefix);
    }
    return 0;
}

} // namespace

APPLET_ENTRY UPDATE_FindApplet(const char* name) {
    for (const auto& applet : kApplets) {
        if (std::strcmp(applet.Name, name) == 0) {
            return applet.Entry;
        }
    }
    return nullptr;
}

int UPDATE_Main(int argc, char** argv) {
    g_unknownArgs.clear();
    UPDATE_ResetProgress();
    DownloadStat = {};
    if (FLASH_LoadProfile() != 0) {
        return -1;
    }
    if (argc <= 1) {
        UPDATE_Usage();
        return -1;
    }
    if (argv[1][0] != '-') {
        APPLET_ENTRY applet = UPDATE_FindApplet(argv[1]);
        if (applet != nullptr) {
            return applet(argc - 1, argv + 1);
        }
    }

    std::unique_ptr<UpdateRequest> req(new (std::nothrow) UpdateRequest());
    if (!req) {
        UPDATE_Reboot();
        return -1;
    }
    int parsed = UPDATE_ParseArgs(argc, argv, *req, g_unknownArgs);
    if (parsed == kParseRefused) {
        return -1;
    }
    if (parsed != 0) {
        // A hand-over fetches and starts a tool that installs: an update too.
        int begun = BeginUpdatePath(argv, *req);
        if (begun != 0) {
            return begun;
        }
        STATUS_Begin(*req);
        int handedOver = UPDATE_HandOver(*req, g_unknownArgs);
        STATUS_End(handedOver);
        return handedOver;
    }
    if (req->FixFlag == 1) {
        return UPDATE_FixSlaveBootEnv(static_cast<uint8_t>(req->FixValue));
    }
    if (req->UpdateType == 0) {
        switch (req->QueryType) {
        case QUERY_INNER_VERSION:
        case QUERY_VERSION:
            UPDATE_ShowVersion(req->QueryType);
            break;
        case QUERY_HELP:
            UPDATE_Usage();
            break;
        default:
            break;
        }
        std::fflush(stdout);
        return 0;
    }

    int begun = BeginUpdatePath(argv, *req);
    if (begun != 0) {
        return begun;
    }

    if (UPDATE_RunFromRam(argv) != 0) {
        req.reset();
        UPDATE_Reboot();
        return -1;
    }

    LOG_Close();
    if (!LOG_Open(kLogPath)) {
        UPDATE_CONSOLE("Open log file %s failed\n", kLogPath);
    }
    UPDATE_LogStart(argc, argv, *req);
    STATUS_Begin(*req);

    if (UPDATE_CheckRemote(*req) != 0) {
        STATUS_End(-1);
        req.reset();
        LOG_Close();
        return -1;
    }

    int result = 0;
    if (req->DebugFlag == 1) {
        result = UPDATE_LoadImage(*req);
        if (result != 0) {
            UPDATE_REPORT("load or update failed!");
            std::fflush(stdout);
            // "/tmp/reboot" is run only when it may be trusted: root's, in
            // place now (nobody else can put one there later, in the sticky
            // "/tmp"), and written by nobody else.
            FILE_TRUST_E reboot = FUNC_CheckTrustedProgram(kTmpRebootPath);
            if (reboot != TRUST_OK) {
                UPDATE_LOG("%s %s: not run", kTmpRebootPath, FUNC_TrustText(reboot));
            }
            STATUS_End(result);
            if (UPDATE_LoaderNotWhole()) {
                // A recorder whose boot loader is not whole would not start
                // again: it is left running.
                UPDATE_WarnLoaderNotWhole();
                req.reset();
                LOG_Close();
                return kFailLoaderNotWhole;
            }
            req.reset();
            LOG_Close();
            UPDATE_CleanTmp();
            Text<128> line;
            if (reboot == TRUST_OK) {
                line.format("sleep 3;%s;sleep 1;reboot;sleep 2;echo r > %s", kTmpRebootPath,
                            kResetRequestPath);
            } else {
                line.format("sleep 3;sleep 1;reboot;sleep 2;echo r > %s", kResetRequestPath);
            }
            FUNC_System(line.c_str());
            return result;
        }
    } else {
        // The progress lock is statically initialised: there is nothing
        // to set up (and nothing that could fail) before the thread starts.
        if (UPDATE_StartThread(UPDATE_LoadUpdate, *req) != 0) {
            UPDATE_REPORT("load or update failed!");
            STATUS_End(-1);
            req.reset();
            LOG_Close();
            UPDATE_Reboot();
            return -1;
        }
        result = UPDATE_Watch();
        if (result != 0) {
            // The watch ended the run: the thread may begin no further step,
            // its fetch client is killed, and what it is doing now is waited
            // for before anything is cleaned or the recorder reboots.
            UPDATE_Cancel();
            UPDATE_WaitThread(kStepEndWait);
            if (UPDATE_LoaderNotWhole()) {
                // A boot loader whose write failed (or has not ended): a
                // reboot would leave a recorder that does not start.
                result = kFailLoaderNotWhole;
                UPDATE_ReportFail(result);
                req->RebootFlag = 0;
                req->CheckFlag = 0;
            } else if (req->CheckFlag == 1) {
                UPDATE_REPORT("load or update failed!err:%d", result);
                std::fflush(stdout);
                req->RebootFlag = 0;
                // The watch can end on a failure the thread published before its
                // own last steps: clean up after them, not under them.
                UPDATE_WaitThread(kThreadEndWait);
                UPDATE_CleanTmp();
            } else {
                UPDATE_REPORT("Update failed. System reboot soon...");
                std::fflush(stdout);
                req->RebootFlag = 1;
                req->CheckFlag = 0;
            }
        }
    }

    // A check-only run that passed keeps the package and the progress file:
    // the installation run that follows finds the checked cloud package and
    // does not download it again. Only a failed check cleans up (above).

    STATUS_End(result);
    FLASH_UnlockChip();
    if (result == 0) {
        UPDATE_ShowResult(*req);
    }
    if (req->RebootFlag == 1 && req->CheckFlag == 0) {
        if (result == 0) {
            UPDATE_REPORT_NOEOL("Update success. System reboot now...");
            std::fflush(stdout);
        }
        UPDATE_WaitThread(kThreadEndWait);
        UPDATE_Reboot();
    }
    // The update thread's last steps after it published its end are short:
    // give them time to finish before the log is closed and the process ends.
    UPDATE_WaitThread(kThreadEndWait);
    if (result == kFailLoaderNotWhole) {
        UPDATE_WarnLoaderNotWhole();
        std::fflush(stdout);
    }
    FUNC_RestoreConsole();
    req.reset();
    LOG_Close();
    return result;
}
