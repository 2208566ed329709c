/*
 * Keeps one record of the running update and writes it out as a JSON status file, with a second,
 * lasting result file at the main changes of state. STATUS_Begin fills the record and makes it
 * active; until then, and after STATUS_End, the calls that report steps leave it alone. A run goes
 * from fetching through checking and installing to done or failed, moved on by the step calls and
 * by the progress values. The record is guarded by g_statusLock, and ProgressLock is taken only
 * while that lock is free, so the two cannot deadlock here.
 */
#include "fetch/status.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fetch/download.h"
#include "fetch/fetch.h"
#include "fetch/progress.h"
#include "run/fd.h"
#include "run/fsafe.h"
#include "run/lock.h"
#include "run/log.h"
#include "run/paths.h"
#include "run/text.h"
#include "version/head.h"
#include "version/identity.h"

static constexpr char kLogModule[] = "update";

namespace {

// Byte counts alone are written at most this often (nanoseconds); a change
// of state, component or percent is written at once.
constexpr int64_t kBytesInterval = 250 * 1000000;

// Reported lines that only say that a step failed, after the line that says
// why: a reason passes over them.
constexpr const char* kWrapperLines[] = {
    "update failed! please try again!, ulRet=%d\n",
    "update %s failed! ulRet=%d\n",
    "update failed! please try again!",
    "compare version failed.",
    "check update valid failed.",
    "Get remote bin file failed.",
    "Get File failed.",
    "download version failed.",
    "load or update failed!",
    "load or update failed!err:%d",
    "Update failed. System reboot soon...",
    "err:%d!\n",
    "Begin to start watch!",
};
// UPDATE_Watch with its default arguments gives up once more than 600 whole periods of one second
// pass without a rise, so at 601; other arguments would need another text.
constexpr char kStalledReason[] = "no progress for 601 seconds";

using Field = Text<129>;

// Plain values without pointers, so a copy taken under the lock can be used after the lock is
// released.
struct STATUS_RECORD_S {
    bool Active = false;
    bool CheckOnly = false;
    uint32_t UpdateType = 0;
    STATUS_STATE_E State = STATUS_FETCHING;
    uint32_t Percent = 0;
    Text<32> Component;
    Text<64> Device;
    // While this is false the two counts below mean nothing and the JSON shows null for the write.
    bool Writing = false;
    uint64_t WriteDone = 0;
    uint64_t WriteTotal = 0;
    Text<512> FetchFile;   // the file that grows while the package arrives
    Text<512> PackageFile; // where the package is once it is in place
    bool Cloud = false;
    uint64_t FetchDone = 0;
    int64_t FetchTotal = -1; // -1: not known (TFTP, FTP)
    bool Failed = false;
    int32_t Code = 0;
    Text<256> Reason;
    bool HasPackage = false;
    Field PackagePub;
    Field PackageInner;
    bool HasInstalled = false;
    Field InstalledPub;
    Field InstalledInner;
    int64_t LastWrite = 0; // monotonic time of the last status file write
};

// Guards g_status and the two "already logged" flags. It is held during the file writes too, so
// the files follow the order of the changes.
pthread_mutex_t g_statusLock = PTHREAD_MUTEX_INITIALIZER;
STATUS_RECORD_S g_status;

const char* StateName(STATUS_STATE_E state) {
    switch (state) {
    case STATUS_FETCHING:
        return "fetching";
    case STATUS_CHECKING:
        return "checking";
    case STATUS_INSTALLING:
        return "installing";
    case STATUS_DONE:
        return "done";
    case STATUS_FAILED:
        return "failed";
    }
    // Reached only for a value outside the enum. The switch has no default, so a compiler that
    // checks enum switches can point out a new state.
    return "failed";
}

// In UTC, so the text does not depend on the time zone set on the device; its 20 characters and
// the final zero fit the buffer.
std::string Now() {
    time_t now = std::time(nullptr);
    struct tm utc = {};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Starts with a comma, so another member must already stand in the object.
void Versions(std::string& out, const char* key, bool has, const Field& pub, const Field& inner) {
    out += ",\"";
    out += key;
    out += "\":";
    if (!has) {
        out += "null";
        return;
    }
    out += "{\"public\":" + STATUS_JsonString(pub.view()) +
           ",\"inner\":" + STATUS_JsonString(inner.view()) + "}";
}

void Outcome(std::string& out, const STATUS_RECORD_S& s) {
    const bool ended = s.State == STATUS_DONE || s.State == STATUS_FAILED;
    if (!ended) {
        out += ",\"code\":null,\"exit_status\":null,\"reason\":null";
        return;
    }
    const int32_t code = s.State == STATUS_FAILED ? s.Code : 0;
    // The low eight bits are what a parent process sees of an exit code: -1 gives 255 and -5 gives
    // 251.
    out += ",\"code\":" + std::to_string(code) +
           ",\"exit_status\":" + std::to_string(static_cast<uint32_t>(code) & 0xff) +
           ",\"reason\":";
    out += s.State == STATUS_FAILED ? STATUS_JsonString(s.Reason.view()) : "null";
}

std::string StatusJson(const STATUS_RECORD_S& s) {
    std::string out = "{\"state\":\"";
    out += StateName(s.State);
    out += "\",\"percent\":" + std::to_string(s.Percent);
    out += ",\"check_only\":";
    out += s.CheckOnly ? "true" : "false";
    out += ",\"component\":";
    out += s.Component.empty() ? "null" : STATUS_JsonString(s.Component.view());
    out += ",\"device\":";
    out += s.Device.empty() ? "null" : STATUS_JsonString(s.Device.view());
    out += ",\"fetch\":{\"done\":" + std::to_string(s.FetchDone) +
           ",\"total\":" + (s.FetchTotal < 0 ? std::string("null") : std::to_string(s.FetchTotal)) +
           "}";
    out += ",\"write\":";
    out += s.Writing ? "{\"done\":" + std::to_string(s.WriteDone) +
                           ",\"total\":" + std::to_string(s.WriteTotal) + "}"
                     : std::string("null");
    Versions(out, "package", s.HasPackage, s.PackagePub, s.PackageInner);
    Outcome(out, s);
    out += ",\"pid\":" + std::to_string(getpid());
    out += ",\"time\":\"" + Now() + "\"}\n";
    return out;
}

// The type is padded to at least three hex digits, so 1 shows as "0x001"; the widest 32-bit value
// takes ten characters and still fits.
std::string ResultJson(const STATUS_RECORD_S& s) {
    char type[16];
    std::snprintf(type, sizeof type, "0x%03" PRIx32, s.UpdateType);
    std::string out = "{\"time\":\"" + Now() + "\",\"state\":\"";
    out += StateName(s.State);
    out += "\",\"update_type\":\"";
    out += type;
    out += "\"";
    Versions(out, "installed", s.HasInstalled, s.InstalledPub, s.InstalledInner);
    Versions(out, "package", s.HasPackage, s.PackagePub, s.PackageInner);
    Outcome(out, s);
    out += "}\n";
    return out;
}

// Replaces path with the text, written under a fresh name beside it and
// renamed over it (a link planted at the name is replaced, not followed).
// With sync the file and its folder reach the storage before and after the
// rename. False when any step failed.
bool ReplaceFile(const char* folder, const char* path, const std::string& text, bool sync) {
    FRESH_FILE_S file;
    // The order matters: the contents are synced before the rename, so after a power cut the name
    // does not lead to a file whose data never reached the storage.
    if (FUNC_BeginFresh(file, path, 0644) != 0 ||
        FUNC_WriteFull(file.Fd.get(), text.data(), text.size()) != 0 ||
        (sync && fsync(file.Fd.get()) != 0) || FUNC_CommitFresh(file) != 0) {
        return false;
    }
    if (sync) {
        // The rename itself lasts only once the folder is synced. The new file is already in place
        // by then, so the result here does not change the return value.
        UniqueFd dir(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.ok()) {
            fsync(dir.get());
        }
    }
    return true;
}

// Writes the status file from the record (the status lock held), and the
// last-result record too when asked. A file that cannot be written is logged
// once per run; the update goes on.
bool g_statusWriteLogged = false;
bool g_resultWriteLogged = false;

void Publish(STATUS_RECORD_S& s, bool persist) {
    // Set even when the write then fails, so failing writes are spaced out like good ones.
    s.LastWrite = MonotonicNanos();
    if (!ReplaceFile(kTmpDir, kStatusPath, StatusJson(s), false) && !g_statusWriteLogged) {
        g_statusWriteLogged = true;
        UPDATE_LOG("failed to write %s: %s", kStatusPath, std::strerror(errno));
    }
    // A check-only run installs nothing, so the result of the last real update stays on record.
    if (!persist || s.CheckOnly) {
        return;
    }
    if (access(kResultDir, F_OK) != 0) {
        mkdir(kResultDir, 0755);
    }
    if (!ReplaceFile(kResultDir, kResultPath, ResultJson(s), true) && !g_resultWriteLogged) {
        g_resultWriteLogged = true;
        UPDATE_LOG("failed to write %s: %s", kResultPath, std::strerror(errno));
    }
}

// The package's bytes in place now, and the whole size when it is known.
void FetchBytes(const STATUS_RECORD_S& s, uint64_t& done, int64_t& total) {
    struct stat st = {};
    // A file that is not there yet counts as 0 bytes.
    done = stat(s.FetchFile.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    total = s.FetchTotal;
    if (!s.Cloud) {
        return;
    }
    double now = 0;
    double expected = 0;
    {
        Locked hold(ProgressLock);
        now = DownloadStat.Now;
        expected = DownloadStat.Total;
    }
    // The current request delivers the rest of the file after what it held.
    if (expected > 0) {
        // With 700 bytes on disk, of which this request brought 200 of its 500, 500 were there
        // before and the total is 1000. The size was read before the counter and may lag behind
        // it, so a negative difference is taken as 0.
        const double before = static_cast<double>(done) - now;
        total = static_cast<int64_t>((before > 0 ? before : 0) + expected);
    }
}

void ClearWrite(STATUS_RECORD_S& s) {
    s.Writing = false;
    s.WriteDone = 0;
    s.WriteTotal = 0;
    s.Component.clear();
    s.Device.clear();
}

void EnterState(STATUS_RECORD_S& s, STATUS_STATE_E state) {
    // Must be worked out before State is overwritten. Entering the same state again, or the
    // checking state, rewrites the status file only.
    const bool persist = state != s.State && state != STATUS_CHECKING;
    s.State = state;
    if (state == STATUS_DONE) {
        ClearWrite(s);
    }
    Publish(s, persist);
}

// A code of 0 becomes -1, so a failure cannot look like success. A later call replaces the code
// and reason of an earlier one, and the write fields are kept, showing which partition was being
// written.
void Fail(STATUS_RECORD_S& s, int32_t code, const std::string& reason) {
    s.Failed = true;
    s.Code = code != 0 ? code : -1;
    s.Reason.set(reason);
    s.State = STATUS_FAILED;
    Publish(s, true);
}

} // namespace

std::string STATUS_JsonString(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            // Bytes outside printable ASCII as \u00XX, the byte's value: the
            // object stays valid JSON whatever a name holds.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Takes the first recent report that is not a wrapper line. If all are wrappers the first of them
// serves, and with no reports the reason is empty.
std::string STATUS_ReasonFromReports() {
    LOG_REPORT_S recent[kRecentReports];
    int n = LOG_RecentReports(recent, kRecentReports);
    int chosen = -1;
    for (int i = 0; i < n && chosen < 0; ++i) {
        bool wrapper = false;
        for (const char* w : kWrapperLines) {
            // The format is compared, not the finished line, so "err:%d!\n" matches whatever
            // number was printed. A report without a format counts as a real reason.
            wrapper =
                wrapper || (recent[i].Format != nullptr && std::strcmp(recent[i].Format, w) == 0);
        }
        if (!wrapper) {
            chosen = i;
        }
    }
    if (chosen < 0) {
        chosen = n > 0 ? 0 : -1;
    }
    if (chosen < 0) {
        return "";
    }
    // One line: blanks around it dropped, line ends inside it made blanks.
    std::string line(recent[chosen].Line.view());
    for (char& c : line) {
        if (c == '\n' || c == '\r' || c == '\t') {
            c = ' ';
        }
    }
    // Line ends and tabs are blanks by now, so "\nno space\n" comes out as "no space"; a line of
    // blanks alone gives an empty reason.
    std::size_t b = line.find_first_not_of(' ');
    std::size_t e = line.find_last_not_of(' ');
    return b == std::string::npos ? "" : line.substr(b, e - b + 1);
}

void STATUS_Begin(const UpdateRequest& req) {
    PackagePath name;
    PackagePath work;
    UPDATE_GetPackagePaths(req, name, work);
    IdentityText pub("Unknown");
    IdentityText inner("Unknown");
    BuildDateText date;
    BuildTimeText time;
    // On failure the installed versions are shown as null, not as the "Unknown" set above.
    const bool installed = UPDATE_GetCurrentVersion(pub, inner, date, time) == 0;
    // Reports from before this run must not be picked as the reason of its failure.
    LOG_ForgetReports();
    Locked hold(g_statusLock);
    g_status = STATUS_RECORD_S{};
    g_statusWriteLogged = false;
    g_resultWriteLogged = false;
    STATUS_RECORD_S& s = g_status;
    s.Active = true;
    s.CheckOnly = req.CheckFlag == 1;
    s.UpdateType = req.UpdateType;
    s.Cloud = req.TransType == TRANS_MYCLOUD;
    // Debug mode gets an empty name, on which stat fails, so its fetch counts 0 bytes until
    // STATUS_Fetching names a file. That call changes FetchFile alone; PackageFile keeps the final
    // place.
    s.FetchFile.set(req.DebugFlag == 1 ? "" : work.c_str());
    s.PackageFile.set(s.FetchFile.view());
    s.HasInstalled = installed;
    s.InstalledPub.set(pub.view());
    s.InstalledInner.set(inner.view());
    s.State = STATUS_FETCHING;
    // Not persisted: the previous run's result stays readable until this run gets further.
    Publish(s, false);
}

void STATUS_Checking(std::string_view versionHead) {
    PACKAGE_HEAD_S head = UPDATE_SplitVersionHead(versionHead);
    Locked hold(g_statusLock);
    STATUS_RECORD_S& s = g_status;
    if (!s.Active) {
        return;
    }
    s.HasPackage = true;
    s.PackagePub.set(head.PubVersion.view());
    s.PackageInner.set(head.InnerVersion.view());
    struct stat st = {};
    // The package is whole by now, so its size serves as both done and total. If stat fails, the
    // earlier counts stay.
    if (stat(s.PackageFile.c_str(), &st) == 0) {
        s.FetchDone = static_cast<uint64_t>(st.st_size);
        s.FetchTotal = static_cast<int64_t>(st.st_size);
    }
    EnterState(s, STATUS_CHECKING);
}

void STATUS_Fetching(const char* file) {
    Locked hold(g_statusLock);
    // A name that comes after the fetch state is ignored, as the byte counts are then no longer
    // refreshed.
    if (g_status.Active && g_status.State == STATUS_FETCHING) {
        g_status.FetchFile.set(file);
    }
}

void STATUS_Installing() {
    Locked hold(g_statusLock);
    // A failure is final here: a late step must not hide it.
    if (g_status.Active && g_status.State != STATUS_FAILED) {
        EnterState(g_status, STATUS_INSTALLING);
    }
}

void STATUS_Writing(const char* component, const char* device, uint64_t bytes) {
    Locked hold(g_statusLock);
    STATUS_RECORD_S& s = g_status;
    if (!s.Active) {
        return;
    }
    s.Component.set(component);
    // Blanks become dashes, so "slave kernel" is shown as "slave-kernel".
    for (std::size_t i = 0; i < s.Component.size(); ++i) {
        if (s.Component.c_str()[i] == ' ') {
            s.Component.put(i, '-');
        }
    }
    s.Device.set(device);
    s.Writing = true;
    s.WriteDone = 0;
    s.WriteTotal = bytes;
    if (s.State != STATUS_FAILED) {
        // Set directly, not through EnterState, so the start of a partition write does not also
        // rewrite the result file.
        s.State = STATUS_INSTALLING;
    }
    Publish(s, false);
}

void STATUS_Written() {
    Locked hold(g_statusLock);
    STATUS_RECORD_S& s = g_status;
    if (!s.Active || !s.Writing) {
        return;
    }
    // Writing stays true, so readers can see the finished write until STATUS_Progress brings a new
    // value and clears it.
    s.WriteDone = s.WriteTotal;
    Publish(s, false);
}

// The lock is taken in separate steps, because FetchBytes looks at the disk and takes
// ProgressLock. Other calls may change the record in between, so the state is checked again before
// anything is stored.
void STATUS_Progress(uint32_t value) {
    {
        Locked hold(g_statusLock);
        if (!g_status.Active) {
            return;
        }
    }
    if (value == kRateFailed) {
        // -1 stands in until the failing step reports its own code, which then replaces it.
        STATUS_Failed(-1);
        return;
    }
    uint64_t done = 0;
    int64_t total = -1;
    STATUS_RECORD_S snapshot;
    {
        Locked hold(g_statusLock);
        snapshot = g_status;
    }
    const bool fetching = snapshot.State == STATUS_FETCHING;
    if (fetching) {
        FetchBytes(snapshot, done, total);
    }
    Locked hold(g_statusLock);
    STATUS_RECORD_S& s = g_status;
    // A late progress value must not revive a run that has ended.
    if (s.State == STATUS_FAILED || s.State == STATUS_DONE) {
        return;
    }
    const bool changed = value != s.Percent;
    s.Percent = value;
    if (changed && s.Writing && s.WriteDone == s.WriteTotal) {
        ClearWrite(s); // the step whose write ended has published its value
    }
    // Both must hold: the counts were read only if the snapshot was fetching, and they are stale
    // if the state has moved on since.
    if (fetching && s.State == STATUS_FETCHING) {
        s.FetchDone = done;
        s.FetchTotal = total;
    }
    if (value == 100) {
        EnterState(s, STATUS_DONE);
    } else if (value >= 20 && (s.State == STATUS_FETCHING || s.State == STATUS_CHECKING)) {
        // From 20 on, a run still fetching or checking counts as installing: 19 leaves the state
        // as it is, 20 moves it.
        EnterState(s, STATUS_INSTALLING);
    } else if (changed || MonotonicNanos() - s.LastWrite >= kBytesInterval) {
        Publish(s, false);
    }
}

void STATUS_Failed(int32_t code, const char* reason) {
    // The reports are searched before the lock is taken, so the status lock is not held over calls
    // into the log.
    const std::string why = reason != nullptr ? std::string(reason) : STATUS_ReasonFromReports();
    Locked hold(g_statusLock);
    if (g_status.Active) {
        Fail(g_status, code, why);
    }
}

// A result of 0 does not turn a recorded failure into success, and a nonzero one does not replace
// a failure's code and reason.
void STATUS_End(int32_t result) {
    bool failed = false;
    {
        Locked hold(g_statusLock);
        STATUS_RECORD_S& s = g_status;
        if (!s.Active) {
            return;
        }
        if (result == 0) {
            if (s.State != STATUS_DONE && s.State != STATUS_FAILED) {
                s.Percent = 100;
                EnterState(s, STATUS_DONE);
            }
        } else {
            failed = s.State != STATUS_FAILED;
        }
    }
    if (failed) {
        // Called with the lock free, since STATUS_Failed takes it itself. A stall has its own
        // fixed text, as no step reported a reason for it.
        STATUS_Failed(result, result == kFailStalled ? kStalledReason : nullptr);
    }
    Locked hold(g_statusLock);
    // Cleared last, because STATUS_Failed does nothing on an inactive record.
    g_status.Active = false;
}

// UPDATE_Watch calls this in periods without a change of progress. It writes only when the byte
// counts moved, so a stalled fetch leaves the file and its time as they are.
void STATUS_Tick() {
    STATUS_RECORD_S snapshot;
    {
        Locked hold(g_statusLock);
        if (!g_status.Active || g_status.State != STATUS_FETCHING) {
            return;
        }
        snapshot = g_status;
    }
    uint64_t done = 0;
    int64_t total = -1;
    FetchBytes(snapshot, done, total);
    Locked hold(g_statusLock);
    STATUS_RECORD_S& s = g_status;
    if (s.State == STATUS_FETCHING && (done != s.FetchDone || total != s.FetchTotal)) {
        s.FetchDone = done;
        s.FetchTotal = total;
        Publish(s, false);
    }
}

// Works after STATUS_End too, as the record keeps its last values; pid and time are those of the
// call.
std::string STATUS_Json() {
    Locked hold(g_statusLock);
    return StatusJson(g_status);
}

std::string STATUS_ResultJson() {
    Locked hold(g_statusLock);
    return ResultJson(g_status);
}
