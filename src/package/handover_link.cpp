#include <cerrno>
#include <cstring>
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
