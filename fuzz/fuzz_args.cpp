// The command line: parsing an argument vector into the request, encoding the
// request back into relaunch words, and the start log (closed, or open on a
// file of the private directory).
//
// Input: four control bytes (bit 0 of the first: log open; bit 1: fallback
// flag of the extra type word; bytes 1-2: its component bits; byte 3: force
// and reboot flags of the extra flag words), then the arguments after the
// program name, separated by line ends.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "fuzz_common.h"
#include "run/args.h"
#include "run/exec.h"
#include "run/log.h"
#include "run/request.h"

namespace {

// Stands in for every value that follows "-p" or "-password". It holds a line
// end, which no argument can (they are split at line ends), and every line
// end of the log is followed by a date: it cannot appear in the log unless a
// password is written there.
constexpr char kSecret[] = "\nsecret-password";

// Decodes a text made of shell words as FUNC_Quote writes them, each followed
// by one blank: a plain word as it is, any other in single quotes. False when
// the text is anything else (a cut word, an open quote, a missing blank, a
// quoted plain word or an unquoted other one).
bool DecodeWords(std::string_view text, std::vector<std::string>& words) {
    words.clear();
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\'') {
            std::size_t blank = text.find(' ', i);
            if (blank == std::string_view::npos || !FUNC_IsPlainWord(text.substr(i, blank - i))) {
                return false;
            }
            words.emplace_back(text.substr(i, blank - i));
            i = blank + 1;
            continue;
        }
        ++i;
        std::string word;
        for (;;) {
            std::size_t close = text.find('\'', i);
            if (close == std::string_view::npos) {
                return false;
            }
            word.append(text.substr(i, close - i));
            i = close + 1;
            if (text.substr(i, 3) == "\\''") {
                word.push_back('\'');
                i += 3;
                continue;
            }
            break;
        }
        if (i >= text.size() || text[i] != ' ' || FUNC_IsPlainWord(word)) {
            return false;
        }
        ++i;
        words.push_back(std::move(word));
    }
    return true;
}

// Whether the words occur in the argument vector in this order.
bool InOrder(const std::vector<std::string>& words, const std::vector<char*>& argv) {
    std::size_t at = 1;
    for (const auto& w : words) {
        while (at < argv.size() && w != argv[at]) {
            ++at;
        }
        if (at == argv.size()) {
            return false;
        }
        ++at;
    }
    return true;
}

template <std::size_t N> bool Terminated(const Text<N>& t) {
    return t.size() <= Text<N>::kCapacity;
}

constexpr const char* kTypeWords[] = {"uImage ",      "program ",      "uboot ",
                                      "config ",      "activex ",      "slaveuboot ",
                                      "slavekernel ", "slaveprogram ", "all "};

// What an encoder appended to a text that held before: before itself, then
// (possibly cut at the capacity) one of the allowed words.
template <class Words>
bool AppendedOneOf(std::string_view before, const UpdatePara& after, const Words& allowed,
                   bool emptyAllowed) {
    std::string_view a = after.view();
    if (!Terminated(after) || a.substr(0, before.size()) != before) {
        return false;
    }
    std::string_view added = a.substr(before.size());
    if (added.empty() && (emptyAllowed || before.size() == UpdatePara::kCapacity)) {
        return true;
    }
    for (std::string_view w : allowed) {
        bool cut = a.size() == UpdatePara::kCapacity;
        if (added == w || (cut && w.substr(0, added.size()) == added)) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::array<uint8_t, 4> control = {};
    std::size_t head = size < control.size() ? size : control.size();
    std::memcpy(control.data(), data, head);
    std::string_view rest(reinterpret_cast<const char*>(data) + head, size - head);

    std::vector<std::string> words;
    words.emplace_back("update");
    if (!rest.empty()) {
        for (auto& w : fuzz::Split(rest, "\n")) {
            words.push_back(std::move(w));
        }
    }
    // The values the start log must hide are replaced by the secret, as the
    // log judges them: by the argument before.
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i - 1] == "-p" || words[i - 1] == "-password") {
            words[i] = kSecret;
        }
    }
    std::vector<char*> argv;
    for (auto& w : words) {
        argv.push_back(w.data());
    }
    std::vector<char*> kept = argv;
    argv.push_back(nullptr);
    int argc = static_cast<int>(kept.size());

    UpdateRequest req{};
    UnknownArgs unknown;
    int r = UPDATE_ParseArgs(argc, argv.data(), req, unknown);
    // 0; -1 for a hand-over; refused for a value longer than its field.
    FUZZ_CHECK(r == 0 || r == -1 || r == kParseRefused);
    FUZZ_CHECK(Terminated(req.Remote) && Terminated(req.User) && Terminated(req.Password) &&
               Terminated(req.Path) && Terminated(req.Url) && Terminated(unknown));
    FUZZ_CHECK(req.TransType == TRANS_TFTP || req.TransType == TRANS_FTP ||
               req.TransType == TRANS_LOCAL || req.TransType == TRANS_MYCLOUD);
    FUZZ_CHECK(req.RebootFlag <= 1 && req.ForceFlag <= 1 && req.PathFlag <= 1 &&
               req.CheckFlag <= 1 && req.DebugFlag <= 1 && req.FixFlag <= 1 && req.FixValue <= 1);
    // The argument vector is left as it was.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        FUZZ_CHECK(argv[i] == kept[i]);
    }
    std::vector<std::string> decoded;
    FUZZ_CHECK(DecodeWords(unknown.view(), decoded));
    FUZZ_CHECK(InOrder(decoded, kept));
    FUZZ_CHECK(r != 0 || unknown.empty());

    // The relaunch words: type word, flags, then the unknown list, never cut
    // inside a word.
    UpdatePara para("stale");
    UPDATE_EncodePara(req, unknown, para);
    FUZZ_CHECK(Terminated(para));
    UpdatePara prefix;
    UPDATE_EncodeType(req.UpdateType & ~UPDATE_TYPE_UPDATE, 1, prefix);
    if (req.ForceFlag == 1) {
        prefix.append("-f ");
    }
    if (req.RebootFlag == 0) {
        prefix.append("-w ");
    }
    if (req.CheckFlag == 1) {
        prefix.append("-check ");
    }
    std::string_view p = para.view();
    FUZZ_CHECK(p.substr(0, prefix.size()) == prefix.view());
    std::string_view tail = p.substr(prefix.size());
    std::vector<std::string> relaunched;
    FUZZ_CHECK(DecodeWords(tail, relaunched));
    FUZZ_CHECK(unknown.view().substr(0, tail.size()) == tail);
    if (prefix.size() + unknown.size() <= UpdatePara::kCapacity) {
        FUZZ_CHECK(tail == unknown.view());
    }

    // The single encoders, appended to the relaunch text.
    uint32_t bits = static_cast<uint32_t>(control[1]) | (static_cast<uint32_t>(control[2]) << 8);
    int fallback = (control[0] >> 1) & 1;
    UpdatePara typed = para;
    UPDATE_EncodeType(bits, fallback, typed);
    FUZZ_CHECK(AppendedOneOf(p, typed, kTypeWords, fallback == 1));
    uint16_t force = control[3] & 3;
    uint16_t reboot = (control[3] >> 2) & 3;
    UpdatePara flagged = para;
    UPDATE_EncodeFlags(force, reboot, flagged);
    std::string_view flagWords[] = {force == 1 ? (reboot == 1 ? " -f -r" : " -f -w")
                                               : (reboot == 1 ? " -r" : " -w")};
    FUZZ_CHECK(AppendedOneOf(p, flagged, flagWords, false));

    // The start log, with the log closed or open.
    bool open = (control[0] & 1) != 0;
    std::string logPath = fuzz::TempDir::File("update.log");
    if (open) {
        ::unlink(logPath.c_str());
        FUZZ_CHECK(LOG_Open(logPath.c_str()));
    }
    UPDATE_LogStart(argc, argv.data(), req);
    if (open) {
        LOG_Close();
        std::string log;
        FUZZ_CHECK(fuzz::ReadFile(logPath, log));
        FUZZ_CHECK(log.find("Start update process: ") != std::string::npos);
        FUZZ_CHECK(log.find(kSecret) == std::string::npos);
    }
    return 0;
}
