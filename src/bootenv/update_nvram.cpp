/*
 * Moves the load addresses in the secondary processor's stored boot command to those of one memory
 * layout. The value is read from NVRAM, split at its semicolons into a first command, two or three
 * sf read segments and a closing bootm, and its bootm addresses are compared with the layout's
 * table entry. When a rewrite is needed, the first segment is copied, each sf read gets a new
 * address in front of its old arguments, and the bootm is written anew. The result goes back to
 * NVRAM only after the whole text has been built.
 */
#include "bootenv/update_nvram.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bootenv/nvram.h"
#include "run/log.h"

static constexpr char kLogModule[] = "update_nvram";

namespace {

// The addresses stand in the order of the bootm arguments, which is also the order of the sf read
// segments: LoadAddr[0] goes to segment 1. Each must print as eight hexadecimal digits to match
// kSfReadHead.
const SLAVE_MEM_S kSlaveMemTable[] = {
    {1, {0x91000000, 0x92000000, 0x93000000}},
    {0, {0x61000000, 0x62000000, 0x63000000}},
};

// "sf read " and an address written as "0x" and eight hexadecimal digits:
// the part of an sf read segment that the rewrite replaces.
constexpr std::string_view kSfRead = "sf read ";
constexpr std::size_t kSfReadAddrDigits = 8;
// 8 + 2 + 8 = 18, the length of "sf read 0x91000000". update_nvram_MakeSfRead cuts the old segment
// at the length of its newly printed head, so the two lengths have to agree.
constexpr std::size_t kSfReadHead = 8 + 2 + kSfReadAddrDigits;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// An unsigned hexadecimal number with an optional "0x", as the boot loader
// reads one; values beyond 32 bits saturate as on the recorder.
uint32_t ParseHex(const char* word) {
    // Parsed in a type wider than 32 bits so that an excess is seen before narrowing: 0x100000000
    // becomes 0xffffffff, not 0. A word without digits gives 0.
    unsigned long long v = std::strtoull(word, nullptr, 16);
    return v > 0xffffffffULL ? 0xffffffffU : static_cast<uint32_t>(v);
}

// True when the segment starts with the head that the rewrite replaces, so
// that what follows the head is the rest of the old command.
bool HasSfReadHead(const char* segment) {
    std::string_view s(segment);
    if (s.size() < kSfReadHead || s.substr(0, kSfRead.size()) != kSfRead ||
        s.substr(kSfRead.size(), 2) != "0x") {
        return false;
    }
    for (std::size_t i = kSfRead.size() + 2; i < kSfReadHead; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
            return false;
        }
    }
    // A ninth digit is refused; otherwise the cut after 18 characters would leave it behind as a
    // separate argument.
    return s.size() == kSfReadHead || IsBlank(s[kSfReadHead]);
}

// Appends all of the pieces or, when they would not fit, nothing.
bool AppendAll(SlaveCmdText& out, std::initializer_list<std::string_view> pieces) {
    std::size_t need = out.size();
    for (std::string_view piece : pieces) {
        need += piece.size();
    }
    if (need > SlaveCmdText::kCapacity) {
        return false;
    }
    for (std::string_view piece : pieces) {
        if (!piece.empty()) { // an empty view may carry no address at all
            out.append(piece);
        }
    }
    return true;
}

} // namespace

// Splits in place: separators become NULs and the segments point into text, which must outlive
// them. Empty or unterminated text gives 0, too many segments -1 with the text already partly cut.
int update_nvram_SplitCmds(char* text, std::array<char*, kSlaveMaxSegments>& segments) {
    std::size_t len = strnlen(text, kSlaveCmdSize);
    if (len == 0 || len >= kSlaveCmdSize) {
        return 0;
    }
    int count = 0;
    segments[count++] = text;
    std::size_t start = 0;
    bool inQuotes = false;
    for (std::size_t i = 0; i < len; ++i) {
        bool escaped = i > 0 && text[i - 1] == '\\';
        if (text[i] == '\'' && !escaped) {
            // A semicolon inside single quotes or after a backslash does not separate. Neither
            // does one at the very start of a segment, so "a;;b" gives "a" and ";b", while "a;"
            // gives "a" and an empty segment that is counted.
            inQuotes = !inQuotes;
        } else if (text[i] == ';' && !inQuotes && i != start && !escaped) {
            if (count == kSlaveMaxSegments) {
                return -1;
            }
            text[i] = '\0';
            start = i + 1;
            segments[count++] = text + start;
        }
    }
    return count;
}

int update_nvram_SplitArgs(char* text, std::array<char*, kSlaveMaxArgs + 1>& words) {
    int count = 0;
    char* p = text;
    while (count < kSlaveMaxArgs) {
        while (IsBlank(*p)) {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        words[count++] = p;
        while (*p != '\0' && !IsBlank(*p)) {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        *p++ = '\0';
    }
    // The array has one element more than kSlaveMaxArgs, which leaves room for this terminator
    // when the limit is reached.
    words[count] = nullptr;
    // Words beyond the limit are reported but not counted; trailing blanks alone cause no message.
    if (count == kSlaveMaxArgs) {
        while (IsBlank(*p)) {
            ++p;
        }
        if (*p != '\0') {
            UPDATE_REPORT("** Too many args (max. %d), parsed %d **", kSlaveMaxArgs, count);
        }
    }
    return count;
}

int update_nvram_ParseBootm(char* segment, uint32_t addrs[3]) {
    std::array<char*, kSlaveMaxArgs + 1> words{};
    int count = update_nvram_SplitArgs(segment, words);
    // The command word is counted too, so 3 or 4 words mean two or three addresses.
    if (count != 3 && count != 4) {
        return -1;
    }
    addrs[0] = ParseHex(words[1]);
    addrs[1] = ParseHex(words[2]);
    addrs[2] = count == 4 ? ParseHex(words[3]) : 0;
    UPDATE_REPORT("OK, SlaveCmd Env (%s) argc %d OK", segment, count);
    return 0;
}

// Keeps the old arguments by position, without parsing them: "sf read 0x61000000 0x100 0x200"
// loses 18 characters and " 0x100 0x200" follows the new head and a space. The caller must have
// checked the segment with HasSfReadHead.
bool update_nvram_MakeSfRead(const char* oldSegment, uint32_t address, SlaveCmdText& out) {
    Text<32> head;
    head.format("sf read %#lx", static_cast<unsigned long>(address));
    std::string_view old(oldSegment);
    std::string_view rest = old.size() > head.size() ? old.substr(head.size()) : std::string_view();
    return AppendAll(out, {head.view(), " ", rest, ";"});
}

// Here count is the number of segments in the whole command, not of bootm words: 5 means three sf
// reads and so three addresses. No semicolon is added, as this command ends the text.
bool update_nvram_MakeBootm(int count, const uint32_t addrs[3], SlaveCmdText& out) {
    Text<64> bootm;
    if (count == 5) {
        bootm.format("bootm %#lx %#lx %#lx", static_cast<unsigned long>(addrs[0]),
                     static_cast<unsigned long>(addrs[1]), static_cast<unsigned long>(addrs[2]));
    } else {
        bootm.format("bootm %#lx %#lx", static_cast<unsigned long>(addrs[0]),
                     static_cast<unsigned long>(addrs[1]));
    }
    return AppendAll(out, {bootm.view()});
}

const SLAVE_MEM_S* update_nvram_FindSlaveMem(int key) {
    for (const SLAVE_MEM_S& mem : kSlaveMemTable) {
        // Only the low byte of the key selects an entry, so 0x101 finds the one for 1.
        if (mem.Key == (key & 0xff)) {
            return &mem;
        }
    }
    return nullptr;
}

// Writes output and sets changed only when a rewrite succeeded. A return of 0 with changed at 0
// means the stored value can stay as it is.
int update_nvram_ProcSlaveBootCmd(const char* value, SlaveCmdText& output, int& changed, int key) {
    static constexpr char fn[] = "update_nvram_ProcSlaveBootCmd";
    changed = 0;

    SlaveCmdText work;
    int count = 0;
    std::array<char*, kSlaveMaxSegments> segments{};
    // A value with no NUL within kSlaveCmdSize leaves count at 0 and is refused below like any
    // other wrong segment count.
    if (strnlen(value, kSlaveCmdSize) < kSlaveCmdSize) {
        work.set(value);
        count = work.edit(
            [&](char* text, std::size_t) { return update_nvram_SplitCmds(text, segments); });
    }
    if (count != 4 && count != 5) {
        UPDATE_REPORT("Failed to decode bootcmd");
        return -1;
    }

    std::array<SlaveCmdText, 5> slots;
    for (int i = 0; i < count; ++i) {
        UPDATE_REPORT("[%s]0. argv[%d]=%s, argc %d", fn, i, segments[i], count);
        slots[i].set(segments[i]);
    }

    uint32_t addr[3] = {0, 0, 0};
    // Parsing cuts this slot at its blanks. That does no harm to the rewrite, which takes the
    // bootm from addr and uses the slot only in messages.
    int r = slots[count - 1].edit(
        [&](char* segment, std::size_t) { return update_nvram_ParseBootm(segment, addr); });
    if (r != 0) {
        UPDATE_REPORT("Ooo, SlaveCmd Env (%s) parse err!!! ret %d", slots[count - 1].c_str(), r);
        return r;
    }
    for (int i = 0; i < count; ++i) {
        UPDATE_REPORT("[%s]0.1. pcTmpArgv[%d]=%s, argc %d", fn, i, slots[i].c_str(), count);
    }

    const SLAVE_MEM_S* mem = update_nvram_FindSlaveMem(key);
    if (mem == nullptr) {
        UPDATE_REPORT("Failed to get img slave mem info");
        return -1;
    }
    if (addr[0] == mem->LoadAddr[0] || addr[1] == mem->LoadAddr[1] || addr[2] == mem->LoadAddr[2]) {
        UPDATE_REPORT("[%s]SlaveCmd Env Is Correct (%#lx, %#lx, %#lx), nothing to fix up.", fn,
                      static_cast<unsigned long>(addr[0]), static_cast<unsigned long>(addr[1]),
                      static_cast<unsigned long>(addr[2]));
        return 0;
    }
    for (int i = 0; i < 3; ++i) {
        addr[i] = mem->LoadAddr[i];
    }
    UPDATE_REPORT("[%s]SlaveCmd Env Is InCorrect, Need to fix up to newValue(%#lx, %#lx, %#lx).",
                  fn, static_cast<unsigned long>(addr[0]), static_cast<unsigned long>(addr[1]),
                  static_cast<unsigned long>(addr[2]));
    for (int i = 0; i < count; ++i) {
        UPDATE_REPORT("[%s]0.2. pcTmpArgv[%d]=%s, argc %d", fn, i, slots[i].c_str(), count);
    }

    // The rewrite replaces the first 18 characters of each sf read segment;
    // a segment of another shape would come out as a different command.
    for (int i = 1; i < count - 1; ++i) {
        if (!HasSfReadHead(slots[i].c_str())) {
            UPDATE_REPORT("[%s]SlaveCmd Env segment %d (%s) does not start with \"sf read 0x\" "
                          "and eight hexadecimal digits, not fixed up.",
                          fn, i, slots[i].c_str());
            return -1;
        }
    }

    // Built apart from output, so running out of room halfway leaves the caller's text untouched.
    SlaveCmdText out;
    bool fits = AppendAll(out, {slots[0].view(), ";"});
    // Segment i takes addr[i - 1]: with four segments, 1 and 2 get the first two addresses; with
    // five, segment 3 gets the third.
    for (int i = 1; fits && i < count - 1; ++i) {
        fits = update_nvram_MakeSfRead(slots[i].c_str(), addr[i - 1], out);
    }
    fits = fits && update_nvram_MakeBootm(count, addr, out);
    if (!fits) {
        UPDATE_REPORT("[%s]SlaveCmd Env would be longer than %zu characters after the fix-up, not "
                      "fixed up.",
                      fn, SlaveCmdText::kCapacity);
        return -1;
    }
    output = out;
    changed = 1;
    return 0;
}

// Reads, rewrites and stores the boot command for the given layout key; a failure at any step ends
// the run with that step's code.
int update_nvram_FixupSlaveCmdEnv4Hi3536(int key) {
    static constexpr char fn[] = "update_nvram_FixupSlaveCmdEnv4Hi3536";
    NVRAM_ENTRY_S entry;
    entry.Name.set(kSlaveBootCmdName);
    int r = update_nvram_Get(entry);
    if (r != 0) {
        UPDATE_REPORT("faild to get etnv, name %s", kSlaveBootCmdName);
        return r;
    }
    UPDATE_REPORT("%s", entry.Value.c_str());

    SlaveCmdText output;
    int changed = 0;
    r = update_nvram_ProcSlaveBootCmd(entry.Value.c_str(), output, changed, key);
    if (r != 0) {
        UPDATE_REPORT("[%s:%d]Proc SlaveBootCmd Env %s=>%s err, bChanged %d, ret %d", fn, __LINE__,
                      kSlaveBootCmdName, entry.Value.c_str(), changed, r);
        return r;
    }
    if (changed) {
        // The entry still carries the name set for the read, so replacing the value is enough for
        // the store.
        entry.Value = output;
        r = update_nvram_Set(entry);
        if (r != 0) {
            UPDATE_REPORT("[%s:%d]To Fixed up Env %s=>%s err, ret %d", fn, __LINE__,
                          kSlaveBootCmdName, output.c_str(), r);
            return r;
        }
        UPDATE_REPORT("[%s]Fixed up Env&Value::: %s => %s OK ", fn, kSlaveBootCmdName,
                      output.c_str());
    }
    return 0;
}
