// The kernel's MTD partition list and the JFFS2 garbage collectors, which are
// stopped before flash is rewritten under a mounted file system.
#pragma once

// Number of "mtd" lines of the kernel's partition list (0 when unreadable).
int FLASH_CountMtd(const char* path = "/proc/mtd");
// Stops the JFFS2 garbage collector of every MTD partition.
void FLASH_KillJffs2Gc();
