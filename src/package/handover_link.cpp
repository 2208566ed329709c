#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "package/handover.h"
#include "run/log.h"

static constexpr char kLogModule[] = "update_comm";

int UPDATE_LinkPackage(const PACKAGE_LINK_S& link) {
    if (::link(link.PackagePath.c_str(), link.LinkPath.c_str()) != 0) {
        UPDATE_REPORT("failed to create hard link %s for %s, error %s\n", link.LinkPath.c_str(),
                      link.PackagePath.c_str(), std::strerror(errno));
        return -1;
    }
    UPDATE_LOG("create hard link %s success\n", link.LinkPath.c_str());
    return 0;
}

void UPDATE_RestorePackage(const PACKAGE_LINK_S& link) {
    // When the package still has its name (the tool did not remove it), both
    // names are one file: a rename would do nothing and leave the second
    // name, and the package's bytes, behind in memory.
    struct stat package = {};
    struct stat second = {};
    if (stat(link.PackagePath.c_str(), &package) == 0 &&
        lstat(link.LinkPath.c_str(), &second) == 0 && package.st_dev == second.st_dev &&
        package.st_ino == second.st_ino) {
        if (unlink(link.LinkPath.c_str()) != 0) {
            UPDATE_LOG("failed to remove %s, error: %s\n", link.LinkPath.c_str(),
                       std::strerror(errno));
        } else {
            UPDATE_LOG("remove %s: %s still in place\n", link.LinkPath.c_str(),
                       link.PackagePath.c_str());
        }
    } else if (std::rename(link.LinkPath.c_str(), link.PackagePath.c_str()) != 0) {
        UPDATE_LOG("failed to rename %s to %s, error: %s\n", link.LinkPath.c_str(),
                   link.PackagePath.c_str(), std::strerror(errno));
    } else {
        UPDATE_LOG("rename %s to %s success\n", link.LinkPath.c_str(), link.PackagePath.c_str());
    }
}
