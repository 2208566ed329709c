// The flashcp applet's command line. Every argument that could be taken as
// the FILE or DEVICE operand (one that does not start with "-", a lone "-",
// and everything after "--") is replaced by one of two regular files of the
// private directory, whatever the option letters are: a regular file is not
// a flash device, so the applet refuses it before any erase and nothing is
// written. Option values are fuzzed in the attached form ("-g0x100") and as
// following arguments that start with "-".
//
// Input: the arguments after the applet name, separated by line ends.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "flash/applets.h"
#include "fuzz_common.h"

namespace {

const std::string& Contents(bool device) {
    static const std::string file(4096, 'f');
    static const std::string dev(8192, 'd');
    return device ? dev : file;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Scanning stops at the first operand under this variable; without it
    // every later argument is scanned as an option.
    ::unsetenv("POSIXLY_CORRECT");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = fuzz::TempDir::File("image");
    static const std::string device = fuzz::TempDir::File("mtd");
    fuzz::WriteFile(file, Contents(false));
    fuzz::WriteFile(device, Contents(true));

    std::vector<std::string> words;
    words.emplace_back("flashcp");
    if (size > 0) {
        bool operands = false;
        int operand = 0;
        for (auto& w :
             fuzz::Split(std::string_view(reinterpret_cast<const char*>(data), size), "\n")) {
            w = w.substr(0, w.find('\0'));
            bool dash = w.size() > 1 && w[0] == '-';
            if (operands || !dash) {
                w = operand++ % 2 == 0 ? file : device;
            } else if (w == "--") {
                operands = true;
            }
            words.push_back(std::move(w));
        }
    }
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);

    int r = FLASH_FlashcpMain(static_cast<int>(words.size()), argv.data());
    FUZZ_CHECK(r != 0);
    std::string after;
    FUZZ_CHECK(fuzz::ReadFile(device, after) && after == Contents(true));
    FUZZ_CHECK(fuzz::ReadFile(file, after) && after == Contents(false));
    return 0;
}
