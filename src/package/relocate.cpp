#include "package/relocate.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "run/fd.h"
#include "run/log.h"
#include "run/text.h"

static constexpr char kLogModule[] = "update";

int UPDATE_IsRamFs(const char* path) {
    struct statfs st = {};
    if (::statfs(path, &st) != 0) {
        UPDATE_REPORT("update check fs of file %s error %s.", path, std::strerror(errno));
        return 0;
    }
    unsigned long type = static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFul;
    if (type == kTmpfsMagic || type == kRamfsMagic) {
        return 1;
    }
    UPDATE_REPORT("update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).", path, type, kTmpfsMagic,
                  kRamfsMagic);
    return 0;
}

int UPDATE_NeedRelocate(const char* package) {
    if (std::strcmp(package, kPackagePath) == 0) {
        return 0;
    }
    return UPDATE_IsRamFs(package) == 1 ? 0 : 1;
}

int UPDATE_GetBinDir(const char* package, char* dir, std::size_t size) {
    if (size <= 1) {
        return -1;
    }
    const char* at = std::strstr(package, kPackageName);
    if (at == nullptr) {
        UPDATE_REPORT("update invalid bin file %s (no %s).", package, kPackageName);
        return -1;
    }
    std::size_t n = static_cast<std::size_t>(at - package);
    if (n >= size) {
        UPDATE_REPORT("update invalid bin file %s (unexpected size %u, max %u).", package,
                      static_cast<unsigned>(n), static_cast<unsigned>(size - 1));
        return -1;
    }
    if (n == 0) {
        std::strcpy(dir, ".");
    } else {
        std::memcpy(dir, package, n);
        dir[n] = '\0';
    }
    return 0;
}

int UPDATE_ReplaceUpdate(const FILE_STRUCT_S& tool, const char* package, const char* output) {
    UPDATE_LOG("replace update ......");
    UPDATE_LOG("read FileName:%s, FileLength:%d, FileOffset: %d, pszBinFile: %s",
               tool.FileName.c_str(), static_cast<int>(tool.FileLength),
               static_cast<int>(tool.FileOffset), package);
    // A record that reaches past the package's end would give a cut tool.
    struct stat st = {};
    if (::stat(package, &st) != 0 || static_cast<uint64_t>(tool.FileOffset) + tool.FileLength >
                                         static_cast<uint64_t>(st.st_size)) {
        UPDATE_REPORT("the update tool's record (offset %u, length %u) lies outside %s",
                      static_cast<unsigned>(tool.FileOffset),
                      static_cast<unsigned>(tool.FileLength), package);
        UPDATE_LOG("unpack update to %s failed.", output);
        return -1;
    }
    // The tool is written under a fresh name beside the output and renamed
    // over it once whole and executable: a process that still runs from the
    // old tool keeps it, a cut copy is never started, and whatever someone
    // else put at the name is replaced, never written through.
    if (UPDATE_UnpackFileAnew(package, tool.FileOffset, tool.FileLength, output, 0755) != 0) {
        UPDATE_LOG("unpack update to %s failed.", output);
        return -1;
    }
    return 0;
}
