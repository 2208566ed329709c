// The kernel's MTD partition list and the JFFS2 garbage collectors, which are
// stopped before flash is rewritten under a mounted file system.
#pragma once

#include "run/paths.h"

// Number of "mtd" lines of the kernel's partition list (0 when unreadable).
int FLASH_CountMtd(const char* path = kProcMtdPath);
// Stops the JFFS2 garbage collector of every MTD partition.
void FLASH_KillJffs2Gc();
