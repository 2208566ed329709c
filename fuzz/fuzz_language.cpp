// The capability file's language reader on arbitrary documents: whatever it
// accepts agrees with itself and makes a well-formed configuration file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include <mxml.h>

#include "custom/language.h"

namespace {

void Quiet(const char*) {}

std::string FdPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// The configuration file is made anew at its name: a file in a folder of its
// own under TMPDIR (scripts/fuzz.sh gives each target one).
std::string CfgPath() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/language.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        std::abort();
    }
    return tmpl + "/cfginfo.txt";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    mxmlSetErrorCallback(Quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int doc = memfd_create("devcap", MFD_CLOEXEC);
    static const std::string docPath = FdPath(doc);
    static const std::string cfgPath = CfgPath();
    if (doc < 0 || ftruncate(doc, 0) != 0 ||
        pwrite(doc, data, size, 0) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    LANGUAGE_PATHS_S paths{docPath.c_str(), cfgPath.c_str()};
    uint32_t mask = 0x12345678;
    uint8_t current = 77;
    int rc = UPDATE_GetXmlLanguage(mask, current, paths);
    if (rc != 0) {
        if (rc != -1 || mask != 0x12345678 || current != 77) {
            std::abort();
        }
        return 0;
    }
    // (mask 0 with 255 is accepted too: a current language above 255 is
    // stored as 255.)
    if (mask != 0 && current != kNoLanguage && (current >= 32 || !(mask & (1u << current)))) {
        std::abort();
    }
    if (UPDATE_WriteLanguageCfg(paths.CfgFile, mask, current) != 0) {
        std::abort();
    }
    char buf[256] = {};
    FILE* cfg = std::fopen(cfgPath.c_str(), "rb");
    if (cfg == nullptr) {
        std::abort();
    }
    ssize_t n = static_cast<ssize_t>(std::fread(buf, 1, sizeof buf - 1, cfg));
    std::fclose(cfg);
    std::string text(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (text.rfind("@@\r\nE_CONFIG_VER:1.00\r\n", 0) != 0 || text.size() < 4 ||
        text.compare(text.size() - 4, 4, "$$\r\n") != 0) {
        std::abort();
    }
    return 0;
}
