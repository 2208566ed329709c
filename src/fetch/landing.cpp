/*
 * Has a fetched file written in a private folder and then moves it to its fixed name by a rename,
 * so that name never shows a half-written file. UPDATE_OpenLanding must succeed before
 * UPDATE_Land, which refuses a record whose File is empty.
 */
#include "fetch/landing.h"

#include <cerrno>
#include <cstring>

#include "run/log.h"
#include "run/paths.h"

static constexpr char kLogModule[] = "update";

int UPDATE_OpenLanding(LANDING_S& landing, const char* name) {
    if (FUNC_MakePrivateDir(landing.Dir, kPrivateDirPrefix) != 0 ||
        FUNC_PrivatePath(landing.Dir, name, landing.File) != 0) {
        UPDATE_REPORT("no private folder for %s: %s", name, std::strerror(errno));
        FUNC_RemovePrivateDir(landing.Dir);
        return -1;
    }
    return 0;
}

int UPDATE_Land(LANDING_S& landing, const char* path) {
    if (landing.File.empty() || FUNC_RenameOver(landing.File.c_str(), path) != 0) {
        UPDATE_REPORT("failed to put %s in place: %s", path, std::strerror(errno));
        return -1;
    }
    FUNC_RemovePrivateDir(landing.Dir);
    return 0;
}

void UPDATE_LandingShape(const char* name, SafePath& shape) {
    shape.format("%sXXXXXX/%s", kPrivateDirPrefix, name);
}
