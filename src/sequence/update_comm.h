// Running from the RAM copy of the tool, the installation runs of an update,
// their result lines and the update history.
#pragma once

#include "package/install.h"
#include "run/request.h"

// 0 when this process already runs from "/tmp/memupdate" or "/tmp/busybox";
// otherwise replaces the process with a fresh copy in "/tmp/memupdate" (and
// does not return), or returns nonzero on failure.
int UPDATE_RunFromRam(char** argv);

// The per-component result lines after a successful update.
void UPDATE_ShowResult(const UpdateRequest& req);

// 0 when the request can be completed: every record the runs use lies inside
// the package and every component fits its partition; otherwise -1 after a
// message. Nothing is written either way.
int UPDATE_CheckComponents(const UPDATE_JOB_S& job);
// Turns the request's components into installation runs: the main set first
// ("All.bin") when all of it was asked for, then each further component in
// bit order; stops at the first failed run. Refuses a request that could not
// be completed before the first run (UPDATE_CheckComponents). 0, or that
// run's result.
int UPDATE_LoadComponents(UPDATE_JOB_S& job);
// One installation run, and the package brought back under its name after a
// hand-over. The run's result.
int UPDATE_LoadComponent(UPDATE_JOB_S& job);
// Rewrites "/var/runtime/log/update_record.log" after a full update: the
// installed inner version, the package's, and the date.
void UPDATE_WriteHistory(const char* packageInnerVersion);
