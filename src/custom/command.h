// Command lines and paths of the customisation routines: built whole or not
// at all.
#pragma once

#include "run/text.h"

using CustomCmd = Text<512>;
using CustomPath = Text<256>;

// Formats a shell command line. False, with a report naming the program, when
// the line would not fit its buffer: such a line is never run cut.
__attribute__((format(printf, 2, 3))) bool CUSTOM_BuildCommand(CustomCmd& cmd, const char* fmt,
                                                               ...);
// "DIR/NAME". False, with a report, when the path would not fit.
bool CUSTOM_JoinPath(CustomPath& path, const char* dir, const char* name);
