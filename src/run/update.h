// The update command's top level: applet dispatch, the run of one update,
// clean-up and the reboot procedure.
#pragma once

using APPLET_ENTRY = int (*)(int argc, char** argv);

struct APPLET_S {
    const char* Name;
    APPLET_ENTRY Entry;
};

int UPDATE_Main(int argc, char** argv);
APPLET_ENTRY UPDATE_FindApplet(const char* name);

// Reports that a step of the update is not part of this build; returns -1.
int UPDATE_NotAvailable(const char* what);

// Number of running processes with that name, or -1.
int FUNC_CountPid(const char* name);
void UPDATE_Reboot();
void UPDATE_CleanTmp();
void UPDATE_CleanPackage();
