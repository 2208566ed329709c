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

// One installation run. 0; -4 when the package checksum is wrong; otherwise
// the nonzero result of the step that failed (with job.FailedGoingOn set when
// the run still made its later steps).
int UPDATE_LoadImages(UPDATE_JOB_S& job, PACKAGE_LINK_S& link);
// The secondary processor's components of the run. 0 or the writer's failure.
int UPDATE_LoadSlaveImages(const UPDATE_JOB_S& job);

// Refuses a run that could not be completed: every component the run will
// write must fit its partition (that the records lie inside the package is
// UPDATE_CheckPackageRecords's). 0, or -1 after a message naming the
// component. Nothing is written either way.
int UPDATE_CheckRunFits(const UPDATE_JOB_S& job);
