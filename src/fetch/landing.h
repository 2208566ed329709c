// Where a fetched file is written: a private folder made by this run (mode
// 0700, under "/tmp"), in which no other user can put a link for the client to
// write through, nor change the file once it is written. Only the finished
// file is renamed to its fixed name ("/tmp/Program.bin"), over whatever is
// there; a failed fetch leaves nothing at that name. The folder goes with the
// record.
#pragma once

#include "run/fsafe.h"

struct LANDING_S {
    PRIVATE_DIR_S Dir;
    SafePath File; // the file the client writes
};

// Makes the folder and names the file in it (its base name is name). 0, or -1
// with a report.
int UPDATE_OpenLanding(LANDING_S& landing, const char* name);
// Renames the fetched file to path. 0, or -1 with a report.
int UPDATE_Land(LANDING_S& landing, const char* path);
// A path as long as every landing file of that name (for the length check of a
// command before any folder is made).
void UPDATE_LandingShape(const char* name, SafePath& shape);
