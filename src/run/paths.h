// The fixed names of the update command: every path on the recorder, the
// package's file name, the tools it runs by path, and the result codes that
// callers and scripts read. Each is named here once and used everywhere.
#pragma once

#include <cstdint>

#include "build_config.h"

// --- Files the command creates under "/tmp" ---
constexpr char kTmpDir[] = "/tmp";
constexpr char kPackageName[] = "Program.bin";
constexpr char kPackagePath[] = "/tmp/Program.bin"; // fetched or relocated package
constexpr char kRamCopyPath[] = "/tmp/memupdate";   // the running tool's RAM copy
// One update at a time: the exclusive lock on this file decides. "/tmp" is a
// fresh tmpfs at every boot, so no lock outlives the system that took it. It
// counts only as a regular file of root's that nobody else can write (made
// with mode 0600, so that nobody else can even open it to lock it).
constexpr char kInstanceLockPath[] = "/tmp/update.lock";
// Folders of one run (mkdtemp of this prefix, mode 0700): what a fetch client,
// a copy or the unzip writes lands in one, out of every other user's reach,
// and the finished file is renamed to its fixed name. A run that was killed
// leaves its folder behind; the next run removes such folders once it holds
// the instance lock.
constexpr char kPrivateDirPrefix[] = "/tmp/update.run.";
constexpr char kPackageToolPath[] = "/tmp/busybox"; // the update tool out of the package
constexpr char kLocalToolPath[] = "/tmp/update";    // a copy of the tool already in "/tmp"
constexpr char kPsResultPath[] = "/tmp/psResult";
constexpr char kRateFilePath[] = "/tmp/update_rate.log";
constexpr char kDownloadStatPath[] = "/tmp/download_stat.log";
// The run's status for field tools (JSON), replaced whole at every step.
constexpr char kStatusPath[] = "/tmp/update_status.json";
constexpr char kOemDir[] = "/tmp/oem";
constexpr char kCustomArchivePath[] = "/tmp/custom.zip";
constexpr char kManuInfoPath[] = "/tmp/oem/manuinfo.txt";
constexpr char kManuInfoTmpPath[] = "/tmp/oem/manuinfoTmp.txt";
constexpr char kOemCfgInfoPath[] = "/tmp/oem/cfginfo.txt";
constexpr char kCfgInfoPath[] = "/tmp/cfginfo.txt";
constexpr char kTmpRebootPath[] = "/tmp/reboot";

// --- The recorder's own files ---
constexpr char kLogPath[] = "/var/log/update.log";
constexpr char kHistoryPath[] = "/var/runtime/log/update_record.log";
// The last update's result (JSON), beside the history; kept across reboots.
constexpr char kResultDir[] = "/var/runtime/log";
constexpr char kResultPath[] = "/var/runtime/log/update_result.json";
constexpr char kVersionFilePath[] = "/.version";
constexpr char kBoardTypePath[] = "/proc/board_type";
constexpr char kUbootRevPath[] = "/proc/uboot_rev";
constexpr char kCmdlinePath[] = "/proc/cmdline";
constexpr char kProcMtdPath[] = "/proc/mtd";
constexpr char kProcNvramPath[] = "/proc/nvram";
constexpr char kSelfExePath[] = "/proc/self/exe";
constexpr char kResetRequestPath[] = "/proc/rmc/test";
constexpr char kDevcapPath[] = "/var/devcap/devcap.xml";
constexpr char kRuntimeDir[] = "/var/runtime";

// --- Trusted package keys (a build setting, UPDATE_TRUSTED_KEYS_DIR) ---
// PEM public keys, "*.pem"; with one there, only packages signed by one of
// them are installed, checked or run.
constexpr const char* kTrustedKeysDir = kBuildTrustedKeysDir;

// --- Environment ---
// Descriptor number of the held instance lock, handed to the image that this
// process executes (the RAM copy) and to the tools it starts.
constexpr char kInstanceLockEnv[] = "UPDATE_LOCK_FD";

// --- Devices ---
constexpr char kNvramDevicePath[] = "/dev/hal_nvram";
constexpr char kWholeChipPath[] = "/dev/mtd0";
constexpr char kEnvDevicePath[] = "/dev/mtd2";
constexpr char kBackupEnvDevicePath[] = "/dev/mtd7";
constexpr char kConfigBlockDevicePath[] = "/dev/mtdblock3";
constexpr char kUbiVolumePath[] = "/dev/ubi0_0";

// --- Tools run by path ---
constexpr char kSystemBusyboxPath[] = "/bin/busybox";
constexpr char kNandwritePath[] = "/usr/sbin/nandwrite";
constexpr char kNandwriteMbootPath[] = "/usr/sbin/nandwrite_mboot";
constexpr char kUbiupdatevolPath[] = "/usr/sbin/ubiupdatevol";

// --- Failure codes of an update (the exit status is the code's low 8 bits) ---
constexpr int32_t kFailVersion = -2;  // installed version unreadable or not older
constexpr int32_t kFailBoard = -3;    // board not in the package's list
constexpr int32_t kFailChecksum = -4; // package checksum wrong
constexpr int32_t kFailStalled = -5;  // no progress for 601 seconds
// Local safety: the instance lock's name is taken by something that is not
// root's own lock file (a link, a FIFO, another user's file). -16 and -17 are
// kept for further refusals of planted files.
constexpr int32_t kFailPlanted = -11;
// The recorder holds trusted keys and the package is not signed by one of
// them (unsigned, another key, a signature that does not hold), or the key
// directory cannot be trusted; also a single-image update on such a recorder.
constexpr int32_t kFailSignature = -6;
// Bounded downloads (cloud and FTP; TFTP as far as its client allows): each
// refusal has its own code. Nothing of the refused package is left in "/tmp".
constexpr int32_t kFailTooLarge = -7;   // announced larger than the board's largest package
constexpr int32_t kFailNoSpace = -8;    // announced larger than the free space of "/tmp"
constexpr int32_t kFailDeadline = -9;   // the whole download did not end within its deadline
constexpr int32_t kFailOverBound = -12; // more bytes arrived than either bound allows
// A boot-loader partition left not whole (its write finally failed, or had
// not ended): the recorder is left running, not rebooted. (-14 and -15 are
// kept for more cases of a recorder that must not be rebooted.)
constexpr int32_t kFailLoaderNotWhole = -10;

// --- Download status (the status file's "Stat" field) ---
constexpr int32_t kDownloadBusy = 0;       // downloading, or finished with a plausible size
constexpr int32_t kDownloadPrepared = 1;   // prepared, nothing received yet
constexpr int32_t kDownloadTooSmall = 2;   // finished, announced size 10239 bytes or less
constexpr int32_t kDownloadFailed = 4;     // the transfer failed; also: no status file
constexpr int32_t kDownloadUnreadable = 5; // the status file cannot be opened
