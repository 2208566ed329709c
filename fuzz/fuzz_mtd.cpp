// The kernel's partition list ("/proc/mtd") counted from a file of the private
// directory: one partition per line that starts with "mtd".
#include <cstdint>
#include <string>
#include <string_view>

#include "flash/jffs2.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    static const std::string path = fuzz::TempDir::File("mtd");
    fuzz::WriteFile(path, input);

    int lines = 0;
    for (std::size_t at = 0; at < input.size();) {
        std::size_t end = input.find('\n', at);
        std::string_view line = input.substr(at, end == std::string_view::npos ? end : end - at);
        if (line.substr(0, 3) == "mtd") {
            ++lines;
        }
        if (end == std::string_view::npos) {
            break;
        }
        at = end + 1;
    }
    int counted = FLASH_CountMtd(path.c_str());
    FUZZ_CHECK(counted == lines);
    return 0;
}
