// pkgtool: builds, signs, shows, checks and unpacks update packages.
//
//   pkgtool [--profile N] build DESCRIPTION PACKAGE [--sign KEY.pem]
//   pkgtool sign PACKAGE --key KEY.pem
//   pkgtool verify PACKAGE --key PUB.pem
//   pkgtool [--profile N] show PACKAGE
//   pkgtool [--profile N] check PACKAGE
//   pkgtool [--profile N] extract PACKAGE INDEX|COMPONENT OUTPUT
//   pkgtool [--profile N] board
//   pkgtool --help | --version
//
// The readers and the installation's checks are the update command's own
// (package/package.h, package/components.h), so what this tool accepts is
// what the recorder accepts: "show" and "check" fail a package whose checksum
// does not hold, that has no readable sub-image table, whose used records lie
// outside the file, or one of whose components the installation would refuse
// to write (larger than its partition; on a NOR board outside its region).
// Table positions, partitions and regions are those of one board profile of
// the catalogue: the one this build is for, or the one --profile names.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "flash/profile.h"
#include "package/components.h"
#include "package/package.h"
#include "package/signature.h"
#include "pkgdesc.h"
#include "pkgprofile.h"
#include "pkgsign.h"
#include "run/fd.h"
#include "run/paths.h"
#include "run/request.h"
#include "version/check.h"
#include "version/head.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1; // the recorder refuses the package
constexpr int kExitError = 2;

// The requests whose runs together read every record and write every
// component an update can: "all" and the boot loaders, which "all" leaves out,
// each handed over to the package's tool when it carries one (whose runs are
// checked too: it is asked for the same component, where "uboot slaveuboot"
// together would make it install "all").
constexpr uint32_t kRecordRequests[] = {
    UPDATE_TYPE_ALL | UPDATE_TYPE_UPDATE,
    UPDATE_TYPE_UBOOT | UPDATE_TYPE_UPDATE,
    UPDATE_TYPE_SLAVE_UBOOT | UPDATE_TYPE_UPDATE,
};

// The options, wherever they stand on the command line.
struct OPTIONS_S {
    int32_t Profile = kBuiltInProfile;
    bool Help = false;
    bool Version = false;
    const char* SignKey = nullptr; // build --sign KEY.pem
    const char* Key = nullptr;     // sign / verify --key KEY.pem
};

void PrintUsage(FILE* out) {
    std::fprintf(out,
                 "usage: pkgtool [--profile N] build DESCRIPTION PACKAGE [--sign KEY.pem]\n"
                 "       pkgtool sign PACKAGE --key KEY.pem\n"
                 "       pkgtool verify PACKAGE --key PUB.pem\n"
                 "       pkgtool [--profile N] show PACKAGE\n"
                 "       pkgtool [--profile N] check PACKAGE\n"
                 "       pkgtool [--profile N] extract PACKAGE INDEX|COMPONENT OUTPUT\n"
                 "       pkgtool [--profile N] board\n"
                 "       pkgtool --help | --version\n"
                 "Options (before or after the command):\n"
                 "  --profile N  the board profile (0-%d) whose table positions, partitions\n"
                 "               and regions apply; default %d, the board of this build\n"
                 "  --sign KEY   build: sign the package with that private key (PEM)\n"
                 "  --key KEY    sign: the private key; verify: the public key (PEM)\n"
                 "  --help       this text\n"
                 "  --version    the tool's version\n"
                 "Components that [image NAME] sections and extract may name:\n ",
                 kProfileCount - 1, static_cast<int>(kBuiltInProfile));
    for (int i = 0; i < kPkgComponentCount; ++i) {
        std::fprintf(out, " %s", kPkgComponentNames[i]);
    }
    std::fprintf(out, "\nThe description format: tools/README.md, pkgtool(1).\n");
}

int Usage() {
    PrintUsage(stderr);
    return kExitError;
}

// Takes the options out of the arguments, wherever they stand; the rest are
// the command and its operands. False (with a message) on a bad option.
bool TakeOptions(int argc, char** argv, OPTIONS_S& options, std::vector<std::string>& rest) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        if (arg == "--profile" || arg.rfind("--profile=", 0) == 0) {
            if (arg == "--profile") {
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "pkgtool: --profile needs a number 0-%d\n",
                                 kProfileCount - 1);
                    return false;
                }
                value = argv[++i];
            } else {
                value = arg.substr(10);
            }
            char* end = nullptr;
            errno = 0;
            long n = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || errno != 0 || *end != '\0' || FLASH_FindProfile(n) == nullptr) {
                std::fprintf(stderr, "pkgtool: no board profile \"%s\" (0-%d)\n", value.c_str(),
                             kProfileCount - 1);
                return false;
            }
            options.Profile = static_cast<int32_t>(n);
        } else if (arg == "--sign" || arg == "--key") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "pkgtool: %s needs a key file\n", arg.c_str());
                return false;
            }
            (arg == "--sign" ? options.SignKey : options.Key) = argv[++i];
        } else if (arg == "--help" || arg == "-h") {
            options.Help = true;
        } else if (arg == "--version") {
            options.Version = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "pkgtool: unknown option %s\n", arg.c_str());
            return false;
        } else {
            rest.push_back(arg);
        }
    }
    return true;
}

int Fail(const std::string& msg) {
    std::fprintf(stderr, "pkgtool: %s\n", msg.c_str());
    return kExitError;
}

// Expected checksum of the head: its crcSum, or 0 without one.
uint32_t ExpectedCrc(const PACKAGE_HEAD_S& head) {
    return head.FieldCount >= 4 ? UPDATE_CrcSumValue(head.CrcSum.view()) : 0;
}

bool CountCrc(const char* path, uint32_t& crc) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    return fd.ok() && UPDATE_CountFileCrc(fd.get(), &crc) == 0;
}

// A record name as it can be shown: bytes outside printable ASCII as \xNN.
std::string Printable(std::string_view name) {
    std::string out;
    for (unsigned char c : name) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

bool SameFile(const char* a, const char* b) {
    struct stat sa = {};
    struct stat sb = {};
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Reads the table as the recorder does; on a table the recorder refuses,
// says so. Its own messages go to standard output first.
SUB_IMAGE_TABLE_S ReadTable(const char* path) {
    std::fflush(stdout);
    SUB_IMAGE_TABLE_S table = UPDATE_GetFileStruct(path);
    if (!table) {
        std::fprintf(stderr,
                     "pkgtool: %s: no readable sub-image table: the recorder refuses "
                     "this package\n",
                     path);
    }
    return table;
}

// 0 when every record an update reads lies inside the file and every
// component it writes passes the installation's checks; otherwise the update
// command's own lines name them and -1. Nothing is written.
int CheckRecords(const SUB_IMAGE_TABLE_S& table, const char* path) {
    std::fflush(stdout);
    for (uint32_t request : kRecordRequests) {
        if (UPDATE_CheckPackageRecords(table, path, request) != 0) {
            std::fprintf(stderr,
                         "pkgtool: %s: sub-images outside the file: the recorder refuses "
                         "this package\n",
                         path);
            return -1;
        }
    }
    // The write commands name the package where a fetched one lies on the
    // recorder; the root file system only chooses between tools there.
    const int64_t size = UPDATE_FileSize(path);
    for (uint32_t request : kRecordRequests) {
        if (UPDATE_CheckPackageFits(table, kPackagePath, size, request, FLASH_ROOT_UBI) != 0) {
            std::fflush(stdout);
            std::fprintf(stderr,
                         "pkgtool: %s: a component the installation refuses to write: the "
                         "recorder refuses this package\n",
                         path);
            return -1;
        }
    }
    return 0;
}

// --- Signatures ---

// The signature line of "show".
void ShowSignature(const char* path) {
    uint8_t field[kSignatureSize] = {};
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.ok() && FUNC_PReadFull(fd.get(), field, sizeof field, kSignatureOffset) >= 0) {
        std::printf("%s\n", PKG_SignatureSummary(field).c_str());
    }
}

int Sign(const char* path, const char* keyPath) {
    PKG_SIGNING_KEY_S key;
    std::string message;
    if (!PKG_LoadSigningKey(keyPath, key, message)) {
        return Fail(message);
    }
    PKG_SIGN_E r = PKG_SignFile(path, key, message);
    if (r != PKG_SIGNED) {
        std::fprintf(stderr, "pkgtool: %s\n", message.c_str());
        return r == PKG_SIGN_REFUSED ? kExitRefused : kExitError;
    }
    std::printf("%s\n", message.c_str());
    return kExitOk;
}

int Verify(const char* path, const char* keyPath) {
    PUBLIC_KEY_S key;
    std::string message;
    if (!PKG_LoadPublicKey(keyPath, key, message)) {
        return Fail(message);
    }
    PKG_VERIFY_E r = PKG_VerifyFile(path, key, message);
    if (r == PKG_VERIFY_ERROR) {
        return Fail(message);
    }
    std::printf("%s\n", message.c_str());
    return r == PKG_VERIFY_HOLDS ? kExitOk : kExitRefused;
}

// Builds the package of a description placed on the board; with a key the
// key is read before anything is built, and a package that cannot be signed
// is not left behind.
int Build(const char* descPath, const char* out, int32_t profile, const char* keyPath) {
    PKG_SIGNING_KEY_S key;
    std::string signedLine;
    if (keyPath != nullptr && !PKG_LoadSigningKey(keyPath, key, signedLine)) {
        return Fail(signedLine);
    }
    PKG_DESC_S desc;
    std::string error;
    if (!PKG_ReadDescription(descPath, desc, error)) {
        return Fail(error);
    }
    std::vector<std::string> warnings;
    const bool placed = PKG_PlaceOnProfile(desc, profile, warnings, error);
    for (const std::string& warning : warnings) {
        std::fprintf(stderr, "pkgtool: warning: %s: %s\n", descPath, warning.c_str());
    }
    if (!placed) {
        return Fail(std::string(descPath) + ": " + error);
    }
    if (!PKG_Build(desc, out, error)) {
        return Fail(error);
    }
    if (keyPath != nullptr && PKG_SignFile(out, key, signedLine) != PKG_SIGNED) {
        ::unlink(out);
        return Fail(signedLine);
    }
    VersionHead head;
    BoardList boards;
    uint32_t crc = 0;
    if (UPDATE_ReadPackageHead(out, head, boards) != 0 || !CountCrc(out, crc)) {
        return Fail(std::string("cannot read back ") + out);
    }
    std::printf("built %s: %zu sub-image(s), checksum %" PRIu32 " (0x%08" PRIX32
                "), board profile %d\n",
                out, desc.Images.size(), crc, crc, static_cast<int>(profile));
    if (keyPath != nullptr) {
        std::printf("%s\n", signedLine.c_str());
    }
    return kExitOk;
}

// What the bound profile reads from a table position: its components and the
// partition the first written one goes to (null for none).
std::string RoleNames(uint32_t position, const char*& device) {
    std::string names;
    device = nullptr;
    for (const PKG_ROLE_S& role : PKG_RolesAt(static_cast<int>(position))) {
        if (!names.empty()) {
            names += '/';
        }
        names += role.Name;
        if (device == nullptr) {
            device = role.Device;
        }
    }
    return names;
}

int Show(const char* path, int32_t profile) {
    struct stat st = {};
    if (::stat(path, &st) != 0) {
        return Fail(std::string(path) + ": " + std::strerror(errno));
    }
    VersionHead headText;
    BoardList boards;
    if (UPDATE_ReadPackageHead(path, headText, boards) != 0) {
        return Fail(std::string("cannot read ") + path);
    }
    std::printf("package %s, %lld bytes\n", path, static_cast<long long>(st.st_size));
    PACKAGE_HEAD_S head = UPDATE_SplitVersionHead(headText.view());
    std::printf("version head \"%s\" (%d fields)\n", headText.c_str(), head.FieldCount);
    std::printf("  inner version   %s\n", head.InnerVersion.c_str());
    std::printf("  field 1         %s\n", head.Unnamed.c_str());
    std::printf("  public version  %s\n", head.PubVersion.c_str());
    if (head.FieldCount >= 4) {
        std::printf("  crcSum          \"%s\" = %" PRIu32 "\n", head.CrcSum.c_str(),
                    ExpectedCrc(head));
    } else {
        std::printf("  crcSum          (none: expected checksum 0)\n");
    }

    // Entries numbered as the recorder counts them: every "$" starts one,
    // empty ones included, up to the end of the text.
    std::printf("compatible boards:\n");
    std::string_view list = boards.view();
    int n = 0;
    while (!list.empty()) {
        std::size_t sep = list.find('$');
        std::string_view entry = list.substr(0, sep);
        list = sep == std::string_view::npos ? std::string_view() : list.substr(sep + 1);
        ++n;
        const char* note = n > kCompatibleEntries ? "  (past entry 64: never consulted)"
                           : entry.empty()        ? "(empty: matches no board)"
                           : entry.size() > kCompatibleEntryKept
                               ? "  (only the first 19 characters count)"
                               : "";
        std::printf("  %3d %.*s%s\n", n, static_cast<int>(entry.size()), entry.data(), note);
    }
    if (n == 0) {
        std::printf("  (none)\n");
    }
    ShowSignature(path);

    bool refused = false;
    SUB_IMAGE_TABLE_S table = ReadTable(path);
    if (table) {
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        const uint64_t avail = size > kPackageTableOffset ? size - kPackageTableOffset : 0;
        const uint64_t inFile =
            std::min<uint64_t>(table.Count, (avail + kPackageRecordSize - 1) / kPackageRecordSize);
        std::printf("sub-image table: count %" PRIu32 ", %" PRIu64
                    " record(s) in the file, positions 0-%" PRIu32 " read by the recorder\n",
                    table.Count, inFile, UPDATE_ConsultedRecords() - 1);
        std::printf("  components and partitions as on board profile %d (%s)\n",
                    static_cast<int>(profile),
                    FLASH_GetFlashKind() == FLASH_KIND_NOR ? "NOR" : "NAND");
        std::printf("  %5s %-32s %10s %10s %10s %10s  %-13s %s\n", "index", "name", "length",
                    "offset", "flash", "reserved", "component", "device");
        for (uint32_t i = 0; i < table.Held; ++i) {
            FILE_STRUCT_S r = UPDATE_GetSubImage(table, i);
            const bool outside =
                r.FileLength != 0 && static_cast<uint64_t>(r.FileOffset) + r.FileLength > size;
            const char* device = nullptr;
            const std::string names = RoleNames(i, device);
            std::printf("  %5" PRIu32 " %-32s %10" PRIu32 " 0x%08" PRIX32 " 0x%08" PRIX32
                        " 0x%08" PRIX32 "  %-13s %s%s\n",
                        i, Printable(r.FileName.view()).c_str(), r.FileLength, r.FileOffset,
                        r.FlashOffset, r.Reserved, names.empty() ? "-" : names.c_str(),
                        device != nullptr ? device : "-",
                        r.FileLength == 0 ? "  (absent)"
                        : outside         ? "  (ends past the end of the file)"
                                          : "");
        }
        if (inFile > table.Held) {
            std::printf("  (%" PRIu64 " further record(s) in the file: never read)\n",
                        inFile - table.Held);
        }
        refused = CheckRecords(table, path) != 0;
    } else {
        std::printf("sub-image table: none (the update command refuses this package)\n");
        refused = true;
    }

    uint32_t crc = 0;
    if (!CountCrc(path, crc)) {
        return Fail(std::string("cannot checksum ") + path);
    }
    uint32_t expected = ExpectedCrc(head);
    bool holds = crc == expected;
    std::printf("checksum from offset 4096: %" PRIu32 " (0x%08" PRIX32 "), expected %" PRIu32
                ": %s\n",
                crc, crc, expected, holds ? "holds" : "WRONG");
    return holds && !refused ? kExitOk : kExitRefused;
}

int Check(const char* path) {
    VersionHead headText;
    BoardList boards;
    if (UPDATE_ReadPackageHead(path, headText, boards) != 0) {
        return Fail(std::string("cannot read ") + path);
    }
    SUB_IMAGE_TABLE_S table = ReadTable(path);
    if (!table || CheckRecords(table, path) != 0) {
        return kExitRefused;
    }
    uint32_t expected = ExpectedCrc(UPDATE_SplitVersionHead(headText.view()));
    if (UPDATE_CheckCrc(expected, path) != 0) {
        std::printf("%s: checksum wrong\n", path);
        return kExitRefused;
    }
    std::printf("%s: checksum holds\n", path);
    return kExitOk;
}

// A table position given as a number or as a component of the bound profile.
bool ExtractPosition(const char* text, long long& index) {
    char* end = nullptr;
    errno = 0;
    index = std::strtoll(text, &end, 10);
    if (errno == 0 && end != text && *end == '\0') {
        return true;
    }
    for (const PKG_ROLE_S& role : PKG_ProfileRoles()) {
        if (std::strcmp(role.Name, text) == 0) {
            index = role.Position;
            return true;
        }
    }
    return false;
}

int Extract(const char* path, const char* indexText, const char* out) {
    long long index = 0;
    if (!ExtractPosition(indexText, index)) {
        return Fail(std::string("not a table position, nor a component of this board: ") +
                    indexText);
    }
    if (SameFile(path, out)) {
        return Fail(std::string("the output ") + out + " is the package " + path);
    }
    SUB_IMAGE_TABLE_S table = ReadTable(path);
    if (!table) {
        return kExitError;
    }
    if (index >= static_cast<long long>(UPDATE_ConsultedRecords())) {
        return Fail("sub-image " + std::to_string(index) +
                    " lies past the positions the "
                    "recorder reads (0-" +
                    std::to_string(UPDATE_ConsultedRecords() - 1) + ")");
    }
    FILE_STRUCT_S r = UPDATE_GetSubImage(table, index);
    if (r.FileLength == 0) {
        return Fail("sub-image " + std::to_string(index) + " is absent");
    }
    if (UPDATE_UnpackFile(path, r.FileOffset, r.FileLength, out) != 0) {
        return Fail(std::string("cannot unpack to ") + out);
    }
    std::printf("extracted sub-image %lld (%s) to %s\n", index, r.FileName.c_str(), out);
    return kExitOk;
}

// The bound board's components: table position, partition, its region.
int Board(int32_t profile) {
    const bool nor = FLASH_GetFlashKind() == FLASH_KIND_NOR;
    std::printf("board profile %d: %s flash, table positions 0-%" PRIu32 " read\n",
                static_cast<int>(profile), nor ? "NOR" : "NAND", UPDATE_ConsultedRecords() - 1);
    std::printf("  %-13s %8s  %-11s %10s %10s\n", "component", "position", "partition", "offset",
                "size");
    const FLASH_REGION_S* layout = FLASH_Profile().Layout;
    std::vector<PKG_ROLE_S> roles = PKG_ProfileRoles();
    std::stable_sort(roles.begin(), roles.end(), [](const PKG_ROLE_S& a, const PKG_ROLE_S& b) {
        return a.Position < b.Position;
    });
    for (const PKG_ROLE_S& role : roles) {
        if (role.Region >= 0 && layout != nullptr) {
            const FLASH_REGION_S& region = layout[role.Region];
            std::printf("  %-13s %8d  %-11s 0x%08" PRIX32 " 0x%08" PRIX32 "%s\n", role.Name,
                        role.Position, role.Device, region.Offset, region.Size,
                        role.Written ? "" : "  (erased, never written)");
        } else {
            std::printf("  %-13s %8d  %-11s %10s %10s\n", role.Name, role.Position, "-", "-", "-");
        }
    }
    return kExitOk;
}

} // namespace

int main(int argc, char** argv) {
    OPTIONS_S options;
    std::vector<std::string> args;
    if (!TakeOptions(argc, argv, options, args)) {
        return kExitError;
    }
    if (options.Help) {
        PrintUsage(stdout);
        return kExitOk;
    }
    if (options.Version) {
        std::printf("pkgtool %s (board profile %d by default)\n", kBuildVersion,
                    static_cast<int>(kBuiltInProfile));
        return kExitOk;
    }
    // Every reader below (consulted positions, record checks) follows the
    // bound profile.
    if (FLASH_BindProfile(options.Profile) != 0) {
        return Fail("no board profile " + std::to_string(options.Profile));
    }
    if (args.empty()) {
        return Usage();
    }
    const std::string& cmd = args[0];
    if (cmd == "build" && args.size() == 3 && options.Key == nullptr) {
        return Build(args[1].c_str(), args[2].c_str(), options.Profile, options.SignKey);
    }
    if ((cmd == "sign" || cmd == "verify") && args.size() == 2 && options.Key != nullptr &&
        options.SignKey == nullptr) {
        return cmd == "sign" ? Sign(args[1].c_str(), options.Key)
                             : Verify(args[1].c_str(), options.Key);
    }
    if (options.SignKey != nullptr || options.Key != nullptr) {
        return Usage();
    }
    if (cmd == "show" && args.size() == 2) {
        return Show(args[1].c_str(), options.Profile);
    }
    if (cmd == "check" && args.size() == 2) {
        return Check(args[1].c_str());
    }
    if (cmd == "board" && args.size() == 1) {
        return Board(options.Profile);
    }
    if (cmd == "extract" && args.size() == 4) {
        return Extract(args[1].c_str(), args[2].c_str(), args[3].c_str());
    }
    return Usage();
}
