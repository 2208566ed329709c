// Where a package lies and the update tool it carries: the checks made before
// the package's own tool is started or the package is used again.
#pragma once

#include <cstddef>

#include "package/package.h"
#include "run/paths.h"

constexpr unsigned long kTmpfsMagic = 0x01021994ul;
constexpr unsigned long kRamfsMagic = 0x858458F6ul;

// 1 when the file lies on tmpfs or ramfs; 0 otherwise, also when it cannot be
// examined.
int UPDATE_IsRamFs(const char* path);
// 1 when the package must be copied to "/tmp/Program.bin" before use: its path
// is not exactly that and it does not lie in memory. 0 otherwise.
int UPDATE_NeedRelocate(const char* package);
// The directory of the package (the text before the first "Program.bin", with
// its trailing "/", or "." when there is none) into dir of size bytes.
// 0, or -1.
int UPDATE_GetBinDir(const char* package, char* dir, std::size_t size);
template <std::size_t N> int UPDATE_GetBinDir(const char* package, Text<N>& dir) {
    char out[N];
    int r = UPDATE_GetBinDir(package, out, N);
    if (r == 0) {
        dir.set(out);
    }
    return r;
}
// Copies the update tool that the package carries to output ("/tmp/busybox").
// 0, or the failure of UPDATE_UnpackFile.
int UPDATE_ReplaceUpdate(const FILE_STRUCT_S& tool, const char* package,
                         const char* output = kPackageToolPath);
