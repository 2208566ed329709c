// The components an installation run writes, in the order it writes them, and
// whether each can be written: the checks an installation makes before its
// first write, which the check-only run and the package tool make too.
#pragma once

#include <cstdint>

#include "flash/writer.h"
#include "package/package.h"

// One component step of a run: when it runs, where its record and device come
// from, what it says, and what its failure does.
struct COMPONENT_STEP_S {
    const char* Name;       // for the messages of the checks
    uint32_t Bits;          // any of these bits in the run's flags
    int SlaveRegion;        // nonzero: runs only when that layout region has a size
    int Slot;               // record (ImageIndex) and device of this slot
    const char* Announce;   // reported before the write
    bool ReportRecord;      // the record line is reported, not only logged
    const char* FailureLog; // logged when the write fails
    uint32_t Progress;      // published after the step, 0 for none
    bool GoesOn = false;    // a failure does not stop the run; the run ends failed
    bool Loader = false;    // a boot loader: a failure leaves it not whole
};

enum COMPONENT_E : int {
    COMPONENT_KERNEL,
    COMPONENT_PROGRAM,
    COMPONENT_TVCONFIG,
    COMPONENT_WEB,
    COMPONENT_UBOOT,
    COMPONENT_SLAVE_KERNEL,
    COMPONENT_SLAVE_PROGRAM,
    COMPONENT_SLAVE_UBOOT,
    COMPONENT_COUNT,
};

// Every step that writes a component, in the order a run takes them.
extern const COMPONENT_STEP_S kComponentSteps[COMPONENT_COUNT];

// Whether a run with these bits writes the step's component (on the current
// board profile: a secondary processor's component only where its region has a
// size).
bool UPDATE_StepRuns(const COMPONENT_STEP_S& step, uint32_t flags);

// The size of a file in bytes, or -1.
int64_t UPDATE_FileSize(const char* path);

// 0 when the step's component, if the package carries it, can be written: it
// is no larger than its partition, and the writer's own plan for it (inside the
// package, its command lines, on a NOR board its place in its region) refuses
// nothing. Otherwise -1 after a report naming the component. package is the
// path the write commands name, packageSize the file's size. Writes nothing.
int UPDATE_CheckComponentFits(const SUB_IMAGE_TABLE_S& table, const COMPONENT_STEP_S& step,
                              const char* package, int64_t packageSize, FLASH_ROOT_E root);

// 0 when every component an update for these UpdateType bits writes can be
// written (UPDATE_CheckComponentFits), the runs taken as
// UPDATE_CheckPackageRecords takes them: where a run is handed to the
// package's own tool, the components that tool is asked to install, judged by
// this tool's plan. -1 after a report for each component that cannot.
int UPDATE_CheckPackageFits(const SUB_IMAGE_TABLE_S& table, const char* package,
                            int64_t packageSize, uint32_t updateType, FLASH_ROOT_E root);
