// The secondary boot command's splitter, word splitter, boot-command parser
// and rewrite on arbitrary text. The first input byte chooses the memory
// layout key; the rest is the stored value (its first zero byte ends it, as
// the driver's record would).
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bootenv/update_nvram.h"

namespace {

void Check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Every recorded segment lies inside the text and ends inside it.
void SplitProperties(const std::string& value) {
    std::vector<char> text(value.begin(), value.end());
    text.push_back('\0');
    const char* begin = text.data();
    const char* end = begin + text.size();
    std::array<char*, kSlaveMaxSegments> segments{};
    int n = update_nvram_SplitCmds(text.data(), segments);
    Check(n >= -1 && n <= kSlaveMaxSegments);
    std::size_t len = strnlen(value.c_str(), kSlaveCmdSize);
    Check(n != 0 || len == 0 || len >= kSlaveCmdSize);
    for (int i = 0; i < n; ++i) {
        Check(segments[i] >= begin && segments[i] < end);
        Check(std::memchr(segments[i], '\0', static_cast<std::size_t>(end - segments[i])) !=
              nullptr);
        std::array<char*, kSlaveMaxArgs + 1> words{};
        int w = update_nvram_SplitArgs(segments[i], words);
        Check(w >= 0 && w <= kSlaveMaxArgs && words[w] == nullptr);
        for (int k = 0; k < w; ++k) {
            Check(words[k] >= begin && words[k] < end && words[k][0] != '\0');
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    int key = data[0] % 4; // 0 and 1 have a layout, 2 and 3 none
    std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
    SplitProperties(value);

    std::string bootm = value;
    uint32_t addrs[3] = {0, 0, 0};
    int p = update_nvram_ParseBootm(bootm.data(), addrs);
    Check(p == 0 || p == -1);

    SlaveCmdText output("untouched");
    int changed = -1;
    int r = update_nvram_ProcSlaveBootCmd(value.c_str(), output, changed, key);
    Check(r == 0 || r == -1);
    Check(changed == 0 || changed == 1);
    Check(changed == 0 || r == 0);
    Check(output.size() <= SlaveCmdText::kCapacity);
    if (changed == 0) {
        Check(output == "untouched");
        return 0;
    }
    // A rewritten command is already right for its layout.
    SlaveCmdText again;
    int changedAgain = -1;
    Check(update_nvram_ProcSlaveBootCmd(output.c_str(), again, changedAgain, key) == 0);
    Check(changedAgain == 0);
    return 0;
}
