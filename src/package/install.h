// Installing a package: one installation run writes the components of the
// run into their flash partitions straight out of the package, carries the
// recorder's customisation across and keeps the secondary processor in step.
#pragma once

#include <cstdint>

#include "package/package.h"
#include "run/request.h"
#include "run/text.h"

// One installation run.
struct UPDATE_JOB_S {
    const UpdateRequest* Request;        // the run's request
    uint32_t Flags;                      // the UpdateType bits of this run
    const char* Name;                    // "All.bin" or the component's package entry name
    const char* PackagePath;             // the working path of the package
    const SUB_IMAGE_TABLE_S* FileStruct; // the package's sub-image table
    uint32_t CrcNum;                     // the expected package checksum
    // Set by a run that failed in a step after which every later step was
    // still made (the web, the configuration): the later runs are made too,
    // and the update ends as failed.
    bool FailedGoingOn = false;
};

// The package's hard link around a hand-over of one run.
struct PACKAGE_LINK_S {
    Text<513> LinkPath;    // "DIR/lnNAME"
    Text<513> PackagePath; // "DIR/Program.bin", the link's target
    int Linked;            // 1 when the run made the link and must move it back
};

// After a hand-over that made the link: the package back under its name
// (the link moved over it, or removed when the package is still in place).
// Failures are logged; the run's result stands.
void UPDATE_RestorePackage(const PACKAGE_LINK_S& link);

// The steps of an installation run, in the order they are taken.
enum INSTALL_STEP_E : int {
    INSTALL_CHECKSUM,        // the package's checksum tested
    INSTALL_REMOVE_OEM,      // "/tmp/oem" removed
    INSTALL_HAND_OVER,       // the run handed to the package's own tool (its last step)
    INSTALL_LANGUAGE,        // the language settings carried across
    INSTALL_PROVIDE_TOOL,    // "/tmp/busybox" made a runnable copy of the tool
    INSTALL_CUSTOMISATION,   // the archive's length logged; when it runs, boot logo and
                             // customisation archive copied out and loaded
    INSTALL_STOP_COLLECTORS, // the JFFS2 garbage collectors stopped
    INSTALL_COMPONENT,       // a component (kComponentSteps): written when it runs, its
                             // progress value published either way
    INSTALL_CONFIG,          // the configuration file system remounted, the partition reset
    INSTALL_SLAVE_DECISION,  // whether the secondary boot loader must be renewed
    INSTALL_SLAVE_ENV,       // it must: its fit checked, the environment fixed up for it
};

struct INSTALL_ACTION_S {
    INSTALL_STEP_E Step;
    int Component; // INSTALL_COMPONENT: the COMPONENT_E; -1 otherwise
    bool Runs;     // INSTALL_COMPONENT, INSTALL_CUSTOMISATION: the work is done
};

// What a run's steps depend on.
struct INSTALL_FACTS_S {
    uint32_t Flags;        // the run's UpdateType bits
    bool HasTool;          // the package carries an update tool
    bool HasCustomisation; // the package carries a customisation archive
    bool SlaveNew;         // the secondary boot loader must be renewed
};

constexpr int kInstallMaxActions = 24;
struct INSTALL_PLAN_S {
    INSTALL_ACTION_S Actions[kInstallMaxActions] = {};
    int Count = 0;
};

// The steps of one run on the current board profile, in order. The plan up to
// INSTALL_SLAVE_DECISION does not depend on SlaveNew: the installation plans
// with it false and plans again, from there on, when the decision is yes.
INSTALL_PLAN_S UPDATE_PlanRun(const INSTALL_FACTS_S& facts);

// One installation run: the steps of UPDATE_PlanRun, taken in order until one
// fails. 0; -4 when the package checksum is wrong; otherwise the nonzero
// result of the step that failed (with job.FailedGoingOn set when the run
// still made its later steps: the web and the configuration go on).
int UPDATE_LoadImages(UPDATE_JOB_S& job, PACKAGE_LINK_S& link);

// Refuses a run that could not be completed: every component the run will
// write must fit its partition (that the records lie inside the package is
// UPDATE_CheckPackageRecords's). 0, or -1 after a message naming the
// component. Nothing is written either way.
int UPDATE_CheckRunFits(const UPDATE_JOB_S& job);
