// The update command's top level: applet dispatch and the run of one update.
#pragma once

using APPLET_ENTRY = int (*)(int argc, char** argv);

struct APPLET_S {
    const char* Name;
    APPLET_ENTRY Entry;
};

int UPDATE_Main(int argc, char** argv);
APPLET_ENTRY UPDATE_FindApplet(const char* name);
