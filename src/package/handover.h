// Handing an installation over to the update tool that a package carries:
// the tool is copied out to "/tmp/busybox" and started on the package, as the
// update command, with "-loop" so that it installs instead of handing over
// again; the package keeps a second name across the launch.
#pragma once

#include "package/install.h"
#include "run/request.h"
#include "run/text.h"

// The package directory handed to the relaunched tool as its "-local" value.
using PackageDir = Text<512>;

// Whether the package's file name "Program.bin" first occurs in the path as
// its last component, so that the directory before it names this package.
bool UPDATE_PackageNamedLast(const char* package);
// Runs "chmod +x /tmp/busybox; /tmp/busybox update -local DIR PARA -loop"
// (the directory as one shell word) and waits for it. 0, the launched tool's
// exit status, or -1 (also when the command line would not fit).
int UPDATE_LaunchUpdate(const char* dir, const char* para);
// Makes link.LinkPath a hard link to link.PackagePath. 0, or -1.
int UPDATE_LinkPackage(const PACKAGE_LINK_S& link);
// Hands one installation run to the package's update tool: copies the tool
// out, relocates the package when it does not lie in memory (or its directory
// would name another file), links it under
// a second name (link.Linked set when this run made the link), publishes 20
// and launches the tool for the run's components. 0 when the tool installed
// the run; otherwise the failure of the step that failed, or the tool's.
int UPDATE_HandOverRun(const UPDATE_JOB_S& job, PACKAGE_LINK_S& link);
