// Services of the run that every layer may need: counting processes, the two
// clean-up routines and the reboot procedure.
#pragma once

// Number of running processes with that name, or -1.
int FUNC_CountPid(const char* name);
// Flushes the file systems and signals process 1 after 6, 2 and 1 seconds,
// then asks the platform for a reset.
void UPDATE_Reboot();
// Removes the package, the process list and the progress file.
void UPDATE_CleanTmp();
// Removes the package and the process list.
void UPDATE_CleanPackage();
