// Running from the RAM copy of the tool, and the result lines of an update.
#pragma once

#include "run/request.h"

// 0 when this process already runs from "/tmp/memupdate" or "/tmp/busybox";
// otherwise replaces the process with a fresh copy in "/tmp/memupdate" (and
// does not return), or returns nonzero on failure.
int UPDATE_RunFromRam(char** argv);

// The per-component result lines after a successful update.
void UPDATE_ShowResult(const UpdateRequest& req);
