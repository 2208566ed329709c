// Messages of the flash applets. Errors go to standard error as one line
// "update: MESSAGE"; the usage lines go there without the prefix. Each line is
// written in one piece, and both return the applets' failure status 1.
#pragma once

__attribute__((format(printf, 1, 2))) int FLASH_AppletError(const char* fmt, ...);
__attribute__((format(printf, 1, 2))) int FLASH_AppletUsage(const char* fmt, ...);

// A flash applet that has begun to erase must not be ended half-way by a lost
// console: hang-ups and writes to a closed output pipe (its progress lines) are
// ignored from here on. What it cannot print it leaves out.
void FLASH_AppletKeepRunning();
