// Fetching one file by FTP in this process, through libcurl: the login's
// password goes to libcurl only, never onto a command line that every user of
// the recorder can read in /proc.
#pragma once

#include "fetch/bounds.h"

// Fetches remoteName (as the client would ask for it: relative to the login
// folder, or absolute) from the FTP server at remote, logged in as user with
// password, into localPath (created, or emptied, when the first byte comes).
// 0 when the file is in place; -1 when the transfer failed (libcurl's reason
// goes to the log as a client's error output would); a bound's code
// (fetch/bounds.h), reported, when the file was refused: nothing of it stays.
int UPDATE_FtpGet(const char* remote, const char* user, const char* password,
                  const char* remoteName, const char* localPath, const DOWNLOAD_BOUNDS_S& bounds);

// Appends a fetch client's complaint to the log: as a log line while the log
// is open, otherwise as a bare line at the end of "/var/log/update.log" when
// that file can be appended to, as a client's redirected error output is.
void UPDATE_LogClientError(const char* text);
// Whether "/var/log/update.log" can be appended to (created if missing), so
// that a client's error output can be redirected there.
bool UPDATE_LogAppendable();
