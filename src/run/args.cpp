/*
 * Turns the command line into an UpdateRequest, prints the usage text, checks the remote address
 * and logs the start of a run. UPDATE_ParseArgs sets defaults, tests the argument count and then
 * walks the words from left to right, so a later option overrides an earlier one. Component words
 * add bits to UpdateType, limited to what the flash capability mask allows. UPDATE_CheckRemote and
 * UPDATE_LogStart work on the filled request and so belong after parsing.
 */
#include "run/args.h"

#include <cstdio>
#include <cstring>

#include "build_config.h"
#include "flash/profile.h"
#include "run/exec.h"
#include "run/log.h"

static constexpr char kLogModule[] = "update";

namespace {

struct ComponentWord {
    const char* Word;
    uint16_t Bit;
};

// Words are matched whole and with case, so "program" and "program.img" need an entry each, and
// their order does not matter. "all" is handled in the parser, since it stands for a set of bits.
constexpr ComponentWord kComponentWords[] = {
    {"uImage", UPDATE_TYPE_UIMAGE},
    {"program", UPDATE_TYPE_PROGRAM},
    {"program.img", UPDATE_TYPE_PROGRAM},
    {"u-boot", UPDATE_TYPE_UBOOT},
    {"u-boot.bin", UPDATE_TYPE_UBOOT},
    {"uboot", UPDATE_TYPE_UBOOT},
    {"config", UPDATE_TYPE_CONFIG},
    {"config.img", UPDATE_TYPE_CONFIG},
    {"activex", UPDATE_TYPE_ACTIVEX},
    {"activex.img", UPDATE_TYPE_ACTIVEX},
    {"slaveuboot", UPDATE_TYPE_SLAVE_UBOOT},
    {"slavekernel", UPDATE_TYPE_SLAVE_KERNEL},
    {"slaveprogram", UPDATE_TYPE_SLAVE_PROGRAM},
    {"tvconfig", UPDATE_TYPE_TVCONFIG},
    {"tvconfig.img", UPDATE_TYPE_TVCONFIG},
};

bool Is(const char* arg, const char* a, const char* b = nullptr) {
    return std::strcmp(arg, a) == 0 || (b != nullptr && std::strcmp(arg, b) == 0);
}

// Whether argc suits the method named by the first argument.
bool CountAllowed(int argc, const char* first) {
    // argc includes the program name: "update -tftp REMOTE all" counts 4, the least allowed here.
    if (Is(first, "-tftp") || Is(first, "-mycloud")) {
        return argc >= 4 && argc <= 10;
    }
    if (Is(first, "-ftp")) {
        return argc >= 4 && argc <= 14;
    }
    if (Is(first, "-web") || Is(first, "-local")) {
        return argc >= 3;
    }
    if (Is(first, "-fix")) {
        return argc == 3;
    }
    return true;
}

// Appends one argument to the unknown list as a whole shell word plus a blank,
// or not at all when it no longer fits: a cut word would change its meaning
// (or leave an open quote) on the relaunch command line.
void AppendUnknown(UnknownArgs& unknown, const char* arg) {
    ShellWord word = FUNC_Quote(arg);
    // The length is measured after quoting, and the 1 is for the blank. A word that does not fit
    // is skipped, but a shorter one after it may still be added.
    if (unknown.size() + word.size() + 1 <= UnknownArgs::kCapacity) {
        unknown.append(word.view());
        unknown.append(" ");
    }
}

} // namespace

// Returns 0 when every word was understood, -1 for a wrong argument count or an unknown word, and
// kParseRefused for an over-long value. Unknown words do not stop the walk, so req is still filled
// from the rest and unknown collects them.
int UPDATE_ParseArgs(int argc, char** argv, UpdateRequest& req, UnknownArgs& unknown) {
    const uint32_t mask = FLASH_GetCapabilityMask();
    // Fields not assigned here, such as ForceFlag, FixFlag and Url, keep what the caller's object
    // holds unless an option sets them.
    req.UpdateType = 0;
    req.QueryType = QUERY_HELP;
    req.TransType = TRANS_TFTP;
    req.PathFlag = 0;
    req.CheckFlag = 0;
    req.RebootFlag = 1;
    req.DebugFlag = 0;
    req.User.set("admin");
    req.Password.set(kBuildFtpPassword);
    req.Remote.clear();
    req.Path.clear();

    if (argc >= 2 && !CountAllowed(argc, argv[1])) {
        return -1;
    }

    bool querySeen = false;
    bool loopSeen = false;
    bool unrecognised = false;
    bool overLong = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // The value of an option is the next argument, when there is one. A
        // value longer than its field is refused: cut, it would name another
        // server, user, file or folder.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Stores the value and steps i past it, so that it is not read as an option itself: "-u
        // -force" sets the user to "-force" and forces nothing. With no next argument the field
        // keeps its default and no error is raised. An over-long value does not end the walk, so
        // each further one is reported too.
        auto take = [&](auto& field, bool refuseLong = true) {
            if (value != nullptr) {
                std::size_t len = std::strlen(value);
                if (refuseLong && len > field.kCapacity) {
                    UPDATE_REPORT("The value of %s is too long: %zu characters, at most %zu", arg,
                                  len, field.kCapacity);
                    overLong = true;
                }
                field.set(value);
                ++i;
            }
        };
        if (Is(arg, "-version", "-ver") || Is(arg, "-v")) {
            // A query drops the components named before it, but not those after: "uImage -v"
            // leaves UpdateType 0, while "-v uImage" sets the uImage bit again if the mask has it.
            req.UpdateType = 0;
            req.QueryType = QUERY_VERSION;
            querySeen = true;
        } else if (Is(arg, "-i", "-innerversion")) {
            req.UpdateType = 0;
            req.QueryType = QUERY_INNER_VERSION;
            querySeen = true;
        } else if (Is(arg, "-d", "-debug")) {
            req.DebugFlag = 1;
        } else if (Is(arg, "-help", "-h")) {
            req.UpdateType = 0;
            req.QueryType = QUERY_HELP;
            querySeen = true;
        } else if (Is(arg, "-tftp")) {
            req.TransType = TRANS_TFTP;
            take(req.Remote);
        } else if (Is(arg, "-ftp")) {
            req.TransType = TRANS_FTP;
            take(req.Remote);
        } else if (Is(arg, "-local")) {
            req.TransType = TRANS_LOCAL;
            // This undoes an earlier "-wait": "-wait -local FILE" ends with RebootFlag 1, "-local
            // FILE -wait" with 0.
            req.RebootFlag = 1;
            req.PathFlag = 1;
            take(req.Path);
        } else if (Is(arg, "-mycloud")) {
            req.TransType = TRANS_MYCLOUD;
            // The cloud address keeps its 255 characters (the download
            // reports what it asks for).
            take(req.Url, false);
        } else if (Is(arg, "-check", "-c")) {
            req.CheckFlag = 1;
        } else if (Is(arg, "-reboot", "-r")) {
            req.RebootFlag = 1;
        } else if (Is(arg, "-wait", "-w")) {
            req.RebootFlag = 0;
        } else if (Is(arg, "-force", "-f")) {
            req.ForceFlag = 1;
        } else if (Is(arg, "-path", "-P")) {
            req.PathFlag = 1;
            take(req.Path);
        } else {
            bool matched = false;
            for (const auto& word : kComponentWords) {
                if (Is(arg, word.Word)) {
                    // A component outside the mask adds no bit, yet its word counts as matched and
                    // so is not reported as unknown.
                    req.UpdateType |= static_cast<uint16_t>(word.Bit & mask);
                    matched = true;
                    break;
                }
            }
            if (matched) {
                // Goes on to the next argument; falling through would add the component word to
                // the unknown list.
                continue;
            }
            if (Is(arg, "all")) {
                req.UpdateType |= static_cast<uint16_t>(UPDATE_TYPE_ALL & mask);
            } else if (Is(arg, "-loop")) {
                loopSeen = true;
            } else if (Is(arg, "-u", "-username")) {
                take(req.User);
            } else if (Is(arg, "-p", "-password")) {
                take(req.Password);
            } else if (Is(arg, "-fix")) {
                req.FixFlag = 1;
            } else if (Is(arg, "0")) {
                // "0" and "1" are accepted wherever they stand alone, not just after "-fix"; "-fix
                // 1" gives FixFlag 1 and FixValue 1.
                req.FixValue = 0;
            } else if (Is(arg, "1")) {
                req.FixValue = 1;
            } else {
                AppendUnknown(unknown, arg);
                unrecognised = true;
            }
        }
    }
    if (!querySeen && !loopSeen) {
        // The update bit is set without the mask, and even when no component was named; a query or
        // "-loop" anywhere on the line keeps it off.
        req.UpdateType |= UPDATE_TYPE_UPDATE;
    }
    // Tested first, so a line with both an over-long value and an unknown word is refused rather
    // than returned as -1.
    if (overLong) {
        return kParseRefused;
    }
    return unrecognised ? -1 : 0;
}

void UPDATE_Usage() {
    static const char* const kLines[] = {
        "update software of device.\n",
        "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n",
        "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n",
        "PROTOCOL:",
        "        -tftp           load remote file with tftp protocol",
        "        -ftp            load remote file with  ftp protocol",
        "        -local          load file from local path",
        "        -mycloud        load file from cloud",
        "FILE:",
        "        all             update uImage, program and webctrl of device",
        "        uImage          update uImage  of device",
        "        program         update program of device",
        "        config          update config of device",
        "        u-boot          update u-boot  of device",
        "        activex         update activex and logo of device",
    };
    // Kept apart from the other FILE lines because each is printed only when the capability mask
    // has its bit.
    static const struct {
        uint32_t Bit;
        const char* Line;
    } kSlaveLines[] = {
        {UPDATE_TYPE_SLAVE_UBOOT, "        slaveuboot      update slave uboot of device"},
        {UPDATE_TYPE_SLAVE_KERNEL, "        slavekernel     update slave kernel of device"},
        {UPDATE_TYPE_SLAVE_PROGRAM, "        slaveprogram    update slave program of device"},
    };
    static const char* const kOptionLines[] = {
        "OPTION:",
        "        -username ftp username to be used",
        "        -password ftp password to be used",
        "        -reboot   reboot  device after update",
        "        -wait     not reboot device after update",
        "        -force    force update and ignore version",
        "        -path     path of files in tftp or ftp server",
        "        -help     print help",
    };
    const uint32_t mask = FLASH_GetCapabilityMask();
    std::printf("Update %s\n", kToolVersion);
    for (const char* line : kLines) {
        // The loop adds a line break of its own, so entries that already end in one are followed
        // by an empty line.
        std::printf("%s\n", line);
    }
    for (const auto& slave : kSlaveLines) {
        if (mask & slave.Bit) {
            std::printf("%s\n", slave.Line);
        }
    }
    for (const char* line : kOptionLines) {
        std::printf("%s\n", line);
    }
    // Pushes the text out now, as stdout may be buffered when it is not a terminal.
    std::fflush(stdout);
}

// Tests the shape only: four groups of one to three digits with dots between them. The value of a
// group is not looked at, so 999 passes. A character other than a digit or dot returns -1 without
// a message here; UPDATE_CheckRemote reports it.
int UPDATE_CheckIpAddr(const char* addr) {
    int dots = 0;
    int digits = 0;
    for (const char* p = addr; *p != '\0'; ++p) {
        if (*p == '.') {
            // Each dot closes the group before it, so a leading dot or two in a row fail with
            // digits 0.
            if (digits == 0 || digits > 3) {
                UPDATE_REPORT("ip address  error(j)");
                return -1;
            }
            ++dots;
            digits = 0;
        } else if (*p >= '0' && *p <= '9') {
            ++digits;
        } else {
            return -1;
        }
    }
    // No dot follows the last group, so it is judged here; an empty string also ends here, with
    // dots 0.
    if (dots != 3 || digits == 0 || digits > 3) {
        UPDATE_REPORT("ip address  error(i)");
        return -1;
    }
    return 0;
}

int UPDATE_CheckRemote(const UpdateRequest& req) {
    // These two transports do not use Remote, so it may be empty for them.
    if (req.TransType == TRANS_LOCAL || req.TransType == TRANS_MYCLOUD) {
        return 0;
    }
    if (req.Remote.empty()) {
        UPDATE_Usage();
        return -1;
    }
    if (UPDATE_CheckIpAddr(req.Remote.c_str()) != 0) {
        UPDATE_REPORT("invalid remote address: %s\n", req.Remote.c_str());
        return -1;
    }
    return 0;
}

void UPDATE_LogStart(int argc, char** argv, const UpdateRequest& req) {
    Text<512> joined;
    for (int i = 0; i < argc; ++i) {
        // Masks the argument after "-p" or "-password", the one the parser takes as the password;
        // i > 0 keeps argv[i - 1] inside the array.
        bool isPassword = i > 0 && (Is(argv[i - 1], "-p") || Is(argv[i - 1], "-password"));
        joined.append(isPassword ? kPasswordMask : argv[i]);
        joined.append(" ");
    }
    UPDATE_REPORT("Start update process: %s\n", joined.c_str());
    UPDATE_LOG("TransType:%u, UpdateType:%u, ForceFlag:%u, remote:%s, user:%s, password:%s\n",
               req.TransType, req.UpdateType, req.ForceFlag, req.Remote.c_str(), req.User.c_str(),
               kPasswordMask);
}
