// pkgtool: builds, signs, shows, checks and unpacks update packages.
//
//   pkgtool build DESCRIPTION PACKAGE [--sign KEY.pem]
//   pkgtool sign PACKAGE --key KEY.pem
//   pkgtool verify PACKAGE --key PUB.pem
//   pkgtool show PACKAGE
//   pkgtool check PACKAGE
//   pkgtool extract PACKAGE INDEX OUTPUT
//
// The readers are the update command's own (package/package.h), so what this
// tool accepts is what the recorder accepts: "show" and "check" fail a package
// whose checksum does not hold, that has no readable sub-image table, or whose
// used records lie outside the file (table positions as on the built-in board
// profile).
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "package/package.h"
#include "package/signature.h"
#include "pkgdesc.h"
#include "pkgsign.h"
#include "run/fd.h"
#include "run/request.h"
#include "version/check.h"
#include "version/head.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1; // the recorder refuses the package
constexpr int kExitError = 2;

// The requests whose runs together read every record an update can read: "all"
// (handed over to the package's tool, whose runs are checked too) and the boot
// loaders, which "all" leaves out.
constexpr uint32_t kRecordRequests[] = {
    UPDATE_TYPE_ALL | UPDATE_TYPE_UPDATE,
    UPDATE_TYPE_UBOOT | UPDATE_TYPE_SLAVE_UBOOT | UPDATE_TYPE_UPDATE,
};

int Usage() {
    std::fprintf(stderr, "usage: pkgtool build DESCRIPTION PACKAGE [--sign KEY.pem]\n"
                         "       pkgtool sign PACKAGE --key KEY.pem\n"
                         "       pkgtool verify PACKAGE --key PUB.pem\n"
                         "       pkgtool show PACKAGE\n"
                         "       pkgtool check PACKAGE\n"
                         "       pkgtool extract PACKAGE INDEX OUTPUT\n"
                         "The description format is in tools/README.md.\n");
    return kExitError;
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

// 0 when every record an update reads lies inside the file; otherwise the
// update command's own lines name them and -1.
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

// Removes "NAME VALUE" from the arguments after the command word; false when
// NAME is there without a value.
bool TakeOption(int& argc, char** argv, const char* name, const char*& value) {
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], name) != 0) {
            continue;
        }
        if (i + 1 >= argc) {
            return false;
        }
        value = argv[i + 1];
        for (int j = i; j + 2 <= argc; ++j) {
            argv[j] = argv[j + 2];
        }
        argc -= 2;
        return true;
    }
    return true;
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

// "build --sign": the key is read before anything is built, and a package
// that cannot be signed is not left behind.
int BuildSigned(const char* descPath, const char* out, const char* keyPath) {
    PKG_SIGNING_KEY_S key;
    std::string message;
    if (!PKG_LoadSigningKey(keyPath, key, message)) {
        return Fail(message);
    }
    PKG_DESC_S desc;
    if (!PKG_ReadDescription(descPath, desc, message)) {
        return Fail(message);
    }
    if (!PKG_Build(desc, out, message)) {
        return Fail(message);
    }
    if (PKG_SignFile(out, key, message) != PKG_SIGNED) {
        ::unlink(out);
        return Fail(message);
    }
    uint32_t crc = 0;
    if (!CountCrc(out, crc)) {
        return Fail(std::string("cannot read back ") + out);
    }
    std::printf("built %s: %zu sub-image(s), checksum %" PRIu32 " (0x%08" PRIX32 ")\n%s\n", out,
                desc.Images.size(), crc, crc, message.c_str());
    return kExitOk;
}

int Build(const char* descPath, const char* out) {
    PKG_DESC_S desc;
    std::string error;
    if (!PKG_ReadDescription(descPath, desc, error)) {
        return Fail(error);
    }
    if (!PKG_Build(desc, out, error)) {
        return Fail(error);
    }
    VersionHead head;
    BoardList boards;
    uint32_t crc = 0;
    if (UPDATE_ReadPackageHead(out, head, boards) != 0 || !CountCrc(out, crc)) {
        return Fail(std::string("cannot read back ") + out);
    }
    std::printf("built %s: %zu sub-image(s), checksum %" PRIu32 " (0x%08" PRIX32 ")\n", out,
                desc.Images.size(), crc, crc);
    return kExitOk;
}

int Show(const char* path) {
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
        std::printf("  %5s %-32s %10s %10s %10s %10s\n", "index", "name", "length", "offset",
                    "flash", "reserved");
        for (uint32_t i = 0; i < table.Held; ++i) {
            FILE_STRUCT_S r = UPDATE_GetSubImage(table, i);
            const bool outside =
                r.FileLength != 0 && static_cast<uint64_t>(r.FileOffset) + r.FileLength > size;
            std::printf("  %5" PRIu32 " %-32s %10" PRIu32 " 0x%08" PRIX32 " 0x%08" PRIX32
                        " 0x%08" PRIX32 "%s\n",
                        i, Printable(r.FileName.view()).c_str(), r.FileLength, r.FileOffset,
                        r.FlashOffset, r.Reserved,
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

int Extract(const char* path, const char* indexText, const char* out) {
    char* end = nullptr;
    errno = 0;
    long long index = std::strtoll(indexText, &end, 10);
    if (errno != 0 || end == indexText || *end != '\0') {
        return Fail(std::string("not a table position: ") + indexText);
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

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    std::string cmd = argv[1];
    const char* signKey = nullptr;
    const char* key = nullptr;
    if (!TakeOption(argc, argv, "--sign", signKey) || !TakeOption(argc, argv, "--key", key)) {
        return Usage();
    }
    if (cmd == "build" && argc == 4 && key == nullptr && signKey != nullptr) {
        return BuildSigned(argv[2], argv[3], signKey);
    }
    if ((cmd == "sign" || cmd == "verify") && argc == 3 && key != nullptr && signKey == nullptr) {
        return cmd == "sign" ? Sign(argv[2], key) : Verify(argv[2], key);
    }
    if (signKey != nullptr || key != nullptr) {
        return Usage();
    }
    if (cmd == "build" && argc == 4) {
        return Build(argv[2], argv[3]);
    }
    if (cmd == "show" && argc == 3) {
        return Show(argv[2]);
    }
    if (cmd == "check" && argc == 3) {
        return Check(argv[2]);
    }
    if (cmd == "extract" && argc == 5) {
        return Extract(argv[2], argv[3], argv[4]);
    }
    return Usage();
}
