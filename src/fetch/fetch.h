// Bringing a whole update package onto the recorder by TFTP, FTP, from a
// local directory or from the cloud, and reading its version head and
// compatible-board list.
#pragma once

#include <cstdint>

#include "fetch/bounds.h"
#include "package/package.h"
#include "run/paths.h"
#include "run/request.h"
#include "run/text.h"

using PackagePath = Text<512>;
using FetchCmd = Text<512>;

// The name under which the package is asked for (TFTP, FTP) or opened (local,
// cloud), and the working path that later steps open. 0; -1, with a report,
// when the package name would not fit its buffer (it is never cut).
int UPDATE_GetPackagePaths(const UpdateRequest& req, PackagePath& name, PackagePath& workPath);
// Whether the request's package name and fetch command fit their buffers: 0;
// -1 with a report. Checked before anything runs.
int UPDATE_CheckFetchFits(const UpdateRequest& req);

// Fills cmd with the TFTP or FTP command line (each request value one shell
// word; the password shown as given, or as the fixed mask when mask is set)
// that writes the package to localFile (the run's landing file, see
// fetch/landing.h); runs the cloud download; does nothing for a local package.
// 0, the cloud download's result, or -1 (reported) when the command would not
// fit. The client's error output is appended to the log file whenever that
// file can be appended to. The TFTP line is what runs; the FTP fetch runs in
// this process (fetch/ftp.h) and its line, masked, only shows in the log what
// is fetched.
int UPDATE_BuildGetCmd(uint16_t transType, const char* remote, const char* user,
                       const char* password, const char* packageName, const char* url,
                       FetchCmd& cmd, bool mask = false, const char* localFile = kPackagePath);
// One try of a TFTP or FTP fetch of remoteName into localPath, within the
// bounds: FTP in this process (fetch/ftp.h), TFTP by running tftpCmd with its
// file bounded, each within the download's deadline. 0 when the file is in
// place; -1 when the try failed; a bound's code (reported; the file removed)
// when it was refused or the deadline passed.
int UPDATE_FetchOnce(uint16_t transType, const char* remote, const char* user, const char* password,
                     const char* remoteName, const char* localPath, const char* tftpCmd,
                     const DOWNLOAD_BOUNDS_S& bounds);
// 0 when the package is in place, nonzero otherwise: the cloud download's
// result, -1 after three failed TFTP or FTP tries, or a bound's code. A TFTP
// or FTP client writes into a private folder of the run; the whole package is
// then renamed to "/tmp/Program.bin" (a failed fetch leaves nothing there).
int UPDATE_GetRemoteFile(uint16_t transType, const char* remote, const char* user,
                         const char* password, const char* packageName, const char* url);
// Fetches the package and reads its first 256 bytes (version head) and the
// next 1792 bytes (compatible-board list). 0; the fetch's result when it
// failed; -1 when the package cannot be opened or read.
int UPDATE_GetPackageHead(uint16_t transType, const char* remote, const char* user,
                          const char* password, const char* packageName, const char* url,
                          VersionHead& head, BoardList& boards);
