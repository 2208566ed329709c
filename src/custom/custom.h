// Device customisation carried across an update: the customisation archive
// (manufacturing and configuration information, boot logo, resources) loaded
// into the recorder through its own tools.
//
// Messages go to the log only, except the two manufacturing-file messages
// ("Read MaunInfoFile: ...", "Write MaunInfoFile: ...") and the refusals of an
// unsafe archive or an over-long command, which are reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "build_config.h"
#include "run/paths.h"
#include "run/text.h"

constexpr char kBootLogoName[] = "bootlogo_non.gz";
constexpr char kResName[] = "res.zip";
constexpr char kResArchiveName[] = "res_compress.tar.gz";
// The folder of the archive that becomes kOemDir when it is unpacked
// into kTmpDir.
constexpr char kOemFolderName[] = "oem";

// Where the customisation is unpacked: the archive's folder "oem" becomes
// OemDir, by way of a private folder in TmpDir (the same file system). The
// recorder always uses the defaults.
struct CUSTOM_PATHS_S {
    const char* TmpDir = kTmpDir;
    const char* OemDir = kOemDir;
    // The largest sum of the members' sizes unpacked (the free space of
    // TmpDir bounds it too).
    uint64_t MaxBytes = kBuildCustomMaxBytes;
};

// Unpacks the archive and loads its pieces (manufacturing and configuration
// information, boot logo, resources). The archive is checked first
// (UPDATE_CheckCustomArchive): an unsafe one is refused whole, and so is one
// whose members would take more than MaxBytes or the free space of TmpDir, or
// whose data would unpack to more than its members' sizes. It is unpacked
// into a private folder of this run, where only files and folders may appear, each made root's
// and writable by nobody else, and the folder "oem" is then renamed to OemDir
// over whatever is there. -1 for a refused archive or one that could not be
// put in place, the unpack command's result when unpacking fails, else 0
// whatever the single loads gave.
int UPDATE_LoadCustom(const char* archive, const CUSTOM_PATHS_S& paths = {});

// 0 when the file is absent; otherwise its adapted copy (manuinfoTmp.txt in
// OemDir) is given to "loadtools FILE ManuInfo" and the tool's result returned;
// -1 when the copy cannot be made.
int UPDATE_LoadManuInfo(const char* file, const CUSTOM_PATHS_S& paths = {});
// "loadtools FILE CfgInfo": 0 when the file is absent, else the tool's result.
int UPDATE_LoadCfgInfo(const char* file);
// Boot logo and resource archive, by name in OemDir: 0 when absent, else the
// result of "flash_tool w" on the copy in TmpDir.
int UPDATE_LoadLogoFile(const char* name, const CUSTOM_PATHS_S& paths = {});
int UPDATE_LoadResFile(const char* name, const CUSTOM_PATHS_S& paths = {});

// ---- manufacturing information ------------------------------------------------

// A line of the manufacturing file is handled in pieces of at most this many
// characters.
constexpr std::size_t kManuPiece = 511;
using ManuLine = Text<kManuPiece + 1>;

// The recorder's own line for a protected key, as it was read (with its line
// end): 1 when there is one, 0 when the recorder holds none, -1 when it could
// not be asked.
using ManuLookupFn = int (*)(const char* key, ManuLine& line, void* context);
// The first line that "cat /proc/nvram | grep KEY" prints; -1 when the
// command did not run or was killed at its deadline.
int UPDATE_LookupNvram(const char* key, ManuLine& line, void* context);

struct MANU_SOURCE_S {
    ManuLookupFn Lookup = UPDATE_LookupNvram;
    void* Context = nullptr;
};

// The protected keys, in the order in which they are tested.
constexpr const char* kManuProtectedKeys[] = {"DEVICE_SERIAL_NUMBER", "MAC_ADDRESS",
                                              "BOARD_SERIAL_NUMBER", "ACTIVE_CODE"};

// Copies the source file to the destination (removed first, created with mode
// 0777), with every line whose key begins with a protected key replaced by the
// recorder's own line for that key. 0 or -1.
int UPDATE_AdaptManuInfo(const char* source, const char* destination,
                         const MANU_SOURCE_S& lookup = {});

// The copy itself, from a stream to a descriptor. Lines are copied byte for
// byte; a line whose key begins with a protected key (first match wins) is
// replaced, whole, by the recorder's line as the lookup read it, line end
// included (a line end added when it has none), when the lookup has one; each
// key is looked up once per file. 0; 1 when the source cannot be read; 2 when
// the destination cannot be written; 3 when a lookup failed (the package's
// line must not stand in for a value the recorder may hold).
int UPDATE_AdaptManuLines(FILE* source, int destination, const MANU_SOURCE_S& lookup = {});

// ---- the archive check ----------------------------------------------------------

// Limits of the archive check.
constexpr std::size_t kArchiveMaxMembers = 1024;
constexpr std::size_t kArchiveMaxName = 1023;

struct ARCHIVE_VERDICT_S {
    bool Safe = false;
    Text<160> Reason; // why it was refused
    Text<80> Member;  // the member concerned (printable form), if any
    std::size_t Members = 0;
    uint64_t Bytes = 0; // the sum of the members' sizes, as the directory gives them
};

// Reads the ZIP archive's directory (bounded; the file is not unpacked) and
// decides whether unpacking it into TmpDir stays inside the "oem" folder:
// every member must be a file or folder below "oem/" (a folder "oem/" itself
// allowed), with no absolute path, no ".." component, no symbolic link or
// other special file, no name given twice, and the same name in the local
// header as in the directory; the local records must follow each other without
// gaps, so that an unpacker reading the archive from its start sees exactly
// the members checked. Multi-disk and ZIP64 archives are refused, and so are
// members neither stored nor deflated. When the members' sizes add up to no
// more than measureLimit, each member's data is measured as well (stored: its
// length; deflated: inflated, nothing written): a member that would unpack to
// more than the directory says is refused.
ARCHIVE_VERDICT_S UPDATE_CheckCustomArchive(const char* archive,
                                            uint64_t measureLimit = UINT64_MAX);
// The same on an open descriptor (read with pread; the offset is untouched).
ARCHIVE_VERDICT_S UPDATE_CheckCustomArchiveFd(int fd, uint64_t measureLimit = UINT64_MAX);
