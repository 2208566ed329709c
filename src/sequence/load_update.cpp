#include <cstdio>
#include <memory>
#include <new>

#include "bootenv/env.h"
#include "bootenv/pending.h"
#include "fetch/fetch.h"
#include "fetch/progress.h"
#include "fetch/status.h"
#include "flash/profile.h"
#include "flash/writer.h"
#include "package/components.h"
#include "package/package.h"
#include "package/trust.h"
#include "run/exec.h"
#include "run/log.h"
#include "run/paths.h"
#include "run/services.h"
#include "run/signals.h"
#include "sequence/thread.h"
#include "sequence/update_comm.h"
#include "version/check.h"
#include "version/head.h"

static constexpr char kLogModule[] = "update";

void UPDATE_LoadUpdate(const UpdateRequest& req) {
    UPDATE_LOG("UPDATE_LoadUpdate\n");

    // The package's version head and compatible-board list, held by the thread.
    std::unique_ptr<VersionHead> head(new (std::nothrow) VersionHead());
    std::unique_ptr<BoardList> boards(new (std::nothrow) BoardList());
    if (!head || !boards) {
        UPDATE_REPORT("compare version failed.");
        UPDATE_ReportFail(-1);
        return;
    }
    PackagePath packageName;
    PackagePath workPath;
    if (UPDATE_GetPackagePaths(req, packageName, workPath) != 0) {
        UPDATE_REPORT("compare version failed.");
        UPDATE_ReportFail(-1);
        return;
    }

    int r = UPDATE_GetPackageHead(req.TransType, req.Remote.c_str(), req.User.c_str(),
                                  req.Password.c_str(), packageName.c_str(), req.Url.c_str(), *head,
                                  *boards);
    if (r != 0) {
        UPDATE_REPORT("compare version failed.");
        UPDATE_ReportFail(r);
        return;
    }
    STATUS_Checking(head->view());

    SUB_IMAGE_TABLE_S table = UPDATE_GetFileStruct(workPath.c_str());
    if (!table) {
        UPDATE_REPORT("update failed! please try again!");
        UPDATE_ReportFail(-1);
        return;
    }

    // On a recorder that holds trusted keys the package's signature decides
    // first, before a question is asked or anything is stopped or written; the
    // same pass counts the checksum that the tests below compare.
    PACKAGE_CHECK_S verified;
    r = UPDATE_VerifyPackage(workPath.c_str(), PACKAGE_HELD_S{head.get(), boards.get(), &table},
                             verified);
    if (r != 0) {
        if (r != kFailSignature) {
            UPDATE_REPORT("update check crc failed.");
        }
        UPDATE_CleanTmp();
        UPDATE_ReportFail(r == kFailSignature ? kFailSignature : kFailChecksum);
        return;
    }
    auto crcHolds = [&](uint32_t expected) {
        return verified.Counted ? UPDATE_CompareCrc(expected, verified.Crc)
                                : UPDATE_CheckCrc(expected, workPath.c_str());
    };

    const bool handOver = (req.UpdateType & UPDATE_TYPE_UPDATE) != 0;
    if ((req.UpdateType & UPDATE_TYPE_UBOOT) && !handOver) {
        UPDATE_REPORT_NOEOL("warning: it will be a risk to update u-boot!");
        std::fflush(stdout);
        if (FUNC_Confirm() != 0) {
            UPDATE_REPORT("\r\nuser quit updating u-boot.bin!");
            std::fflush(stdout);
            UPDATE_ReportFail(-1);
            return;
        }
    }

    // An installation of this very package that began writing flash and did
    // not end (the power went, a write failed) is made again, whatever
    // version the recorder now reports: a program partition written before
    // the cut would make the version check refuse the rest for good.
    const PACKAGE_HEAD_S fields = UPDATE_SplitVersionHead(head->view());
    const UPDATE_PENDING_S pending = UPDATE_ReadPending();
    const bool unfinished =
        pending.Present && !fields.InnerVersion.empty() && pending.Version == fields.InnerVersion;
    int forceVersion = req.ForceFlag;
    if (unfinished && forceVersion != 1) {
        UPDATE_REPORT("%s records an installation of %s (components 0x%03x) that did not end: the "
                      "version check counts as passed and every requested component is written "
                      "again",
                      kPendingNvramName, pending.Version.c_str(), pending.Components);
        forceVersion = 1;
    }
    uint32_t expectedCrc = 0;
    r = UPDATE_CheckUpdateValid(forceVersion, head->view(), boards->view(), &expectedCrc);
    if (r != 0) {
        UPDATE_REPORT("check update valid failed.");
        UPDATE_ReportFail(r);
        return;
    }

    // The boot environment. A check-only run reports what it would do and
    // writes nothing; otherwise the package's checksum must hold before the
    // environment is touched, forced or not: forcing skips the version test
    // only, and a damaged package is never installed.
    const bool checkOnly = req.CheckFlag == 1;
    bool crcChecked = false;
    auto packageIntact = [&]() {
        if (crcChecked) {
            return true;
        }
        if (crcHolds(expectedCrc) != 0) {
            UPDATE_REPORT("update check crc failed.");
            UPDATE_CleanTmp();
            UPDATE_ReportFail(kFailChecksum);
            return false;
        }
        crcChecked = true;
        return true;
    };
    // Before the first flash write (the environment's, the secondary boot
    // command's or the first component's): the package intact, the request
    // one that can be completed, and the record of this installation
    // written (what an unfinished one of the same package still had to write
    // stays in it). False when the update ends here (failure published).
    UPDATE_JOB_S job = {&req, 0, nullptr, workPath.c_str(), &table, expectedCrc};
    const uint32_t requested = req.UpdateType & ~static_cast<uint32_t>(UPDATE_TYPE_UPDATE);
    const uint32_t recorded = requested | (unfinished ? pending.Components : 0);
    bool writing = false;
    bool pendingWritten = false;
    auto beginWriting = [&]() {
        if (writing) {
            return true;
        }
        if (!packageIntact()) {
            return false;
        }
        r = UPDATE_CheckComponents(job);
        if (r != 0) {
            UPDATE_REPORT("update failed! please try again!, ulRet=%d\n", r);
            UPDATE_ReportFail(r);
            return false;
        }
        writing = true;
        if (!fields.InnerVersion.empty()) {
            pendingWritten = UPDATE_WritePending(recorded, fields.InnerVersion.view()) == 0;
        }
        return true;
    };
    if (req.UpdateType & UPDATE_TYPE_UBOOT) {
        if (ENV_NeedCrcUpdate() == 1) {
            if (checkOnly) {
                UPDATE_REPORT("\ncheck only: envcrc bakenvcrc not updated. ");
            } else {
                if (!beginWriting()) {
                    return;
                }
                r = ENV_UpdateCrc();
                if (r != 0) {
                    UPDATE_REPORT("\nfailed to update back env iRet %d.\n", r);
                    UPDATE_ReportFail(-1);
                    return;
                }
                UPDATE_REPORT("\nsuccess to update envcrc bakenvcrc. ");
            }
        } else {
            UPDATE_REPORT("\nno need to update envcrc bakenvcrc. ");
        }
        std::fflush(stdout);
    }
    if (ENV_NeedSlaveOld() == 1) {
        if (checkOnly) {
            UPDATE_REPORT("\ncheck only: slave_bootcmd not fixed up.");
        } else {
            if (!beginWriting()) {
                return;
            }
            r = UPDATE_FixSlaveBootEnv(0);
            if (r != 0) {
                UPDATE_REPORT("failed to update back env iRet %d.\n", r);
                UPDATE_ReportFail(-1);
                return;
            }
        }
    }
    boards.reset();

    if (req.CheckFlag == 1) {
        if (crcHolds(expectedCrc) != 0) {
            UPDATE_REPORT("update check crc failed.");
            UPDATE_CleanTmp();
            UPDATE_ReportFail(kFailChecksum);
            return;
        }
        // What the installation would refuse before its first write: every
        // record it reads lies inside the file, and every component it writes
        // passes the writer's plan (with the secondary boot loader where the
        // versions make a run renew it). Nothing is written.
        uint32_t bits = req.UpdateType;
        if (ENV_NeedSlaveNew() == 1) {
            bits |= UPDATE_TYPE_SLAVE_UBOOT;
        }
        if (UPDATE_CheckPackageRecords(table, workPath.c_str(), bits) != 0 ||
            UPDATE_CheckPackageFits(table, workPath.c_str(), UPDATE_FileSize(workPath.c_str()),
                                    bits, FLASH_ProbeRoot()) != 0) {
            UPDATE_ReportFail(-1);
            return;
        }
        UPDATE_SetProgress(0, 0, 1);
        return;
    }

    // A watch that gave up ends the work here: nothing is stopped and
    // nothing written once the run was cancelled.
    if (UPDATE_CheckCancel("Installation") != 0) {
        UPDATE_ReportFail(-1);
        return;
    }
    // From stopping the recorder's applications to the end of the
    // installation, a Ctrl-C or a SIGTERM waits for the installation's end.
    STATUS_Installing();
    {
        SignalHold hold;
        if (DaemonsKilled == 0) {
            FUNC_KillDaemons();
        }
        if (!beginWriting()) {
            return;
        }
        r = UPDATE_LoadComponents(job);
        if (r == 0 && pendingWritten) {
            // Written through: what the record holds beyond this request is
            // still to be written.
            uint32_t left = recorded & ~requested;
            if (left == 0) {
                UPDATE_ClearPending();
            } else {
                UPDATE_REPORT("%s: components 0x%03x of %s are still to be written",
                              kPendingNvramName, left, fields.InnerVersion.c_str());
                UPDATE_WritePending(left, fields.InnerVersion.view());
            }
        }
    }
    if (r != 0) {
        UPDATE_REPORT("update failed! please try again!, ulRet=%d\n", r);
        UPDATE_ReportFail(r);
        return;
    }
    UPDATE_SetRate(99);
    UPDATE_SetRate(100);
    if (((req.UpdateType ^ FLASH_GetCapabilityMask()) & UPDATE_TYPE_ALL) == 0) {
        UPDATE_WriteHistory(UPDATE_SplitVersionHead(head->view()).InnerVersion.c_str());
    }
    UPDATE_REPORT("done!");
    UPDATE_CleanPackage();
}
