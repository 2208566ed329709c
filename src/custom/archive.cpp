// The customisation archive's check: a bounded reader of the ZIP directory
// and local headers that decides, before anything is unpacked, whether every
// member stays inside the "oem" folder, and a pass over the members' data
// (inflated with zlib, nothing written) that decides whether each member
// really is no larger than the directory says. The archive itself is unpacked
// by unzip; nothing here extracts anything.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <zlib.h>

#include "custom/custom.h"
#include "run/fd.h"

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr std::size_t kLocalLen = 30;
constexpr std::size_t kCentralLen = 46;
constexpr std::size_t kEndLen = 22;
constexpr std::size_t kMaxComment = 0xffff;
constexpr uint16_t kFlagDescriptor = 1u << 3;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr std::size_t kInflateChunk = 64 * 1024;

uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool ReadAt(int fd, uint64_t offset, void* buf, std::size_t len) {
    auto* out = static_cast<uint8_t*>(buf);
    while (len > 0) {
        ssize_t got = pread(fd, out, len, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        out += got;
        offset += static_cast<uint64_t>(got);
        len -= static_cast<std::size_t>(got);
    }
    return true;
}

// A member name as it may be shown: printable ASCII kept, every other byte
// as \xNN, cut with "..." when it does not fit.
void Printable(std::string_view name, Text<80>& out) {
    out.clear();
    for (unsigned char c : name) {
        if (out.size() + 8 > Text<80>::kCapacity) {
            out.append("...");
            return;
        }
        if (c >= 0x20 && c < 0x7f) {
            out.append(std::string_view(reinterpret_cast<const char*>(&c), 1));
        } else {
            out.appendf("\\x%02x", c);
        }
    }
}

ARCHIVE_VERDICT_S Refuse(const char* reason, std::string_view member = {}) {
    ARCHIVE_VERDICT_S v;
    v.Reason.set(reason);
    if (!member.empty()) {
        Printable(member, v.Member);
    }
    return v;
}

// The member's path as the unpacker lays it out below the target folder:
// components without empty and "." ones, joined by "/". Empty when the name
// is refused; reason says why.
std::string NormalName(std::string_view name, bool isDir, const char*& reason) {
    reason = nullptr;
    if (name.empty()) {
        reason = "member without a name";
        return {};
    }
    if (name.size() > kArchiveMaxName) {
        reason = "member name too long";
        return {};
    }
    if (name.find('\0') != std::string_view::npos) {
        reason = "member name holding a zero byte";
        return {};
    }
    // Some unpackers take a backslash for a folder separator: it counts as one.
    if (name[0] == '/' || name[0] == '\\') {
        reason = "member with an absolute path";
        return {};
    }
    std::string out;
    std::size_t count = 0;
    std::size_t i = 0;
    while (i <= name.size()) {
        std::size_t end = name.find_first_of("/\\", i);
        if (end == std::string_view::npos) {
            end = name.size();
        }
        std::string_view part = name.substr(i, end - i);
        i = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            reason = "member path with a \"..\" component";
            return {};
        }
        if (count == 0 && part != kOemFolderName) {
            reason = "member outside the oem folder";
            return {};
        }
        if (count > 0) {
            out += '/';
        }
        out.append(part);
        ++count;
    }
    if (count == 0 || (count == 1 && !isDir)) {
        reason = "member outside the oem folder";
        return {};
    }
    return out;
}

struct LocalSpan {
    uint64_t Start;
    uint64_t End;
};

// A member's data, for the pass that measures it.
struct MemberData {
    uint64_t Start; // first byte of the compressed data
    uint32_t Compressed;
    uint32_t Size; // what the directory says it unpacks to
    uint16_t Method;
    std::string Name;
};

// Whether the member's data unpacks to no more than its size: stored data is
// its size; deflated data is inflated (into a scratch buffer, at most one
// byte past the size). An empty text, or the reason.
const char* MeasureMember(int fd, const MemberData& m) {
    if (m.Method == kMethodStored) {
        return m.Compressed == m.Size ? nullptr : "stored member whose size differs from its data";
    }
    z_stream z = {};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) {
        return "out of memory";
    }
    std::unique_ptr<uint8_t[]> in(new (std::nothrow) uint8_t[kInflateChunk]);
    std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[kInflateChunk]);
    const char* verdict = nullptr;
    uint64_t produced = 0;
    uint64_t offset = m.Start;
    uint64_t left = m.Compressed;
    int rc = Z_OK;
    if (!in || !out) {
        verdict = "out of memory";
    }
    while (verdict == nullptr && rc != Z_STREAM_END) {
        if (z.avail_in == 0) {
            if (left == 0) {
                break; // the data ends before the stream does: unzip fails on it
            }
            std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(left, kInflateChunk));
            if (!ReadAt(fd, offset, in.get(), n)) {
                verdict = "archive cannot be read";
                break;
            }
            offset += n;
            left -= n;
            z.next_in = in.get();
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = out.get();
        z.avail_out = static_cast<uInt>(kInflateChunk);
        rc = inflate(&z, Z_NO_FLUSH);
        produced += kInflateChunk - z.avail_out;
        if (produced > m.Size) {
            verdict = "member that unpacks to more than its size";
        } else if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && z.avail_in == 0)) {
            verdict = "member with damaged data";
        }
    }
    inflateEnd(&z);
    return verdict;
}

} // namespace

ARCHIVE_VERDICT_S UPDATE_CheckCustomArchiveFd(int fd, uint64_t measureLimit) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return Refuse("not a regular file");
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < kEndLen) {
        return Refuse("not a ZIP archive (too short)");
    }

    // The end record: the last one in the file, with its comment reaching
    // exactly to the end of the file (what every unpacker takes).
    const std::size_t tailLen =
        static_cast<std::size_t>(std::min<uint64_t>(size, kEndLen + kMaxComment));
    std::unique_ptr<uint8_t[]> tail(new (std::nothrow) uint8_t[tailLen]);
    if (!tail) {
        return Refuse("out of memory");
    }
    const uint64_t tailStart = size - tailLen;
    if (!ReadAt(fd, tailStart, tail.get(), tailLen)) {
        return Refuse("archive cannot be read");
    }
    std::size_t at = tailLen - kEndLen + 1;
    bool found = false;
    while (at-- > 0) {
        if (Le32(tail.get() + at) == kEndSig) {
            found = true;
            break;
        }
    }
    if (!found) {
        return Refuse("not a ZIP archive (no end record)");
    }
    const uint8_t* end = tail.get() + at;
    const uint64_t endPos = tailStart + at;
    if (endPos + kEndLen + Le16(end + 20) != size) {
        return Refuse("data after the ZIP end record");
    }
    const uint16_t disk = Le16(end + 4), cdDisk = Le16(end + 6);
    const uint16_t onDisk = Le16(end + 8), total = Le16(end + 10);
    const uint32_t cdSize = Le32(end + 12), cdOffset = Le32(end + 16);
    if (total == 0xffff || cdSize == 0xffffffffu || cdOffset == 0xffffffffu) {
        return Refuse("ZIP64 archive");
    }
    if (disk != 0 || cdDisk != 0 || onDisk != total) {
        return Refuse("multi-disk archive");
    }
    if (total > kArchiveMaxMembers) {
        return Refuse("more members than allowed");
    }
    // The directory ends where the end record begins: nothing hides between.
    if (static_cast<uint64_t>(cdOffset) + cdSize != endPos) {
        return Refuse("ZIP directory out of place");
    }

    std::unique_ptr<uint8_t[]> name(new (std::nothrow) uint8_t[kArchiveMaxName * 2 + 2]);
    if (!name) {
        return Refuse("out of memory");
    }
    uint8_t* localName = name.get() + kArchiveMaxName + 1;
    std::set<std::string> seen;
    std::unique_ptr<LocalSpan[]> spans(new (std::nothrow) LocalSpan[total > 0 ? total : 1]);
    if (!spans) {
        return Refuse("out of memory");
    }

    uint64_t pos = cdOffset;
    const uint64_t cdEnd = endPos;
    uint64_t bytes = 0;
    std::vector<MemberData> data;
    data.reserve(total);
    for (uint16_t i = 0; i < total; ++i) {
        uint8_t hdr[kCentralLen];
        if (pos + kCentralLen > cdEnd || !ReadAt(fd, pos, hdr, kCentralLen) ||
            Le32(hdr) != kCentralSig) {
            return Refuse("damaged ZIP directory");
        }
        const uint16_t flags = Le16(hdr + 8), method = Le16(hdr + 10);
        const uint32_t crc = Le32(hdr + 16), csize = Le32(hdr + 20), usize = Le32(hdr + 24);
        const uint16_t nameLen = Le16(hdr + 28), extraLen = Le16(hdr + 30);
        const uint16_t commentLen = Le16(hdr + 32), entryDisk = Le16(hdr + 34);
        const uint32_t attrs = Le32(hdr + 38), localOffset = Le32(hdr + 42);
        const uint64_t next = pos + kCentralLen + nameLen + extraLen + commentLen;
        if (next > cdEnd) {
            return Refuse("damaged ZIP directory");
        }
        if (nameLen > kArchiveMaxName) {
            return Refuse("member name too long");
        }
        if (!ReadAt(fd, pos + kCentralLen, name.get(), nameLen)) {
            return Refuse("archive cannot be read");
        }
        std::string_view member(reinterpret_cast<const char*>(name.get()), nameLen);
        if (csize == 0xffffffffu || usize == 0xffffffffu || localOffset == 0xffffffffu) {
            return Refuse("ZIP64 member", member);
        }
        if (entryDisk != 0) {
            return Refuse("multi-disk archive", member);
        }
        // What an unpacker may be built without cannot be measured either.
        if (method != kMethodStored && method != kMethodDeflated) {
            return Refuse("member neither stored nor deflated", member);
        }

        // Only files and folders. Unix modes sit in the upper half of the
        // external attributes; whoever made the archive, a mode there is
        // honoured by unpackers, so it is looked at whenever it is set.
        const uint32_t mode = attrs >> 16;
        const uint32_t type = mode & S_IFMT;
        if (type == S_IFLNK) {
            return Refuse("symbolic link member", member);
        }
        if (type != 0 && type != S_IFREG && type != S_IFDIR) {
            return Refuse("special file member", member);
        }
        const bool isDir = type == S_IFDIR || (!member.empty() && member.back() == '/');
        const char* reason = nullptr;
        std::string normal = NormalName(member, isDir, reason);
        if (reason != nullptr) {
            return Refuse(reason, member);
        }
        if (!seen.insert(normal).second) {
            return Refuse("member given twice", member);
        }

        // The local header must name the same member with the same data.
        uint8_t local[kLocalLen];
        if (static_cast<uint64_t>(localOffset) + kLocalLen > cdOffset ||
            !ReadAt(fd, localOffset, local, kLocalLen) || Le32(local) != kLocalSig) {
            return Refuse("damaged local header", member);
        }
        const uint16_t localFlags = Le16(local + 6), localMethod = Le16(local + 8);
        const uint16_t localNameLen = Le16(local + 26), localExtraLen = Le16(local + 28);
        if (localNameLen != nameLen || localMethod != method ||
            (localFlags & kFlagDescriptor) != (flags & kFlagDescriptor)) {
            return Refuse("local header differs from the directory", member);
        }
        if (!ReadAt(fd, localOffset + kLocalLen, localName, nameLen) ||
            std::memcmp(localName, name.get(), nameLen) != 0) {
            return Refuse("local header differs from the directory", member);
        }
        uint64_t dataEnd =
            static_cast<uint64_t>(localOffset) + kLocalLen + nameLen + localExtraLen + csize;
        if ((flags & kFlagDescriptor) != 0) {
            uint8_t sig[4];
            if (dataEnd + 12 > cdOffset || !ReadAt(fd, dataEnd, sig, 4)) {
                return Refuse("damaged local header", member);
            }
            dataEnd += Le32(sig) == kDescriptorSig ? 16 : 12;
        } else if (Le32(local + 14) != crc || Le32(local + 18) != csize ||
                   Le32(local + 22) != usize) {
            return Refuse("local header differs from the directory", member);
        }
        if (dataEnd > cdOffset) {
            return Refuse("damaged local header", member);
        }
        spans[i] = {localOffset, dataEnd};
        data.push_back({static_cast<uint64_t>(localOffset) + kLocalLen + nameLen + localExtraLen,
                        csize, usize, method, std::string(member)});
        bytes += usize;
        pos = next;
    }
    if (pos != cdEnd) {
        return Refuse("damaged ZIP directory");
    }

    // The members' records follow each other from the start of the file to
    // the directory: an unpacker that reads the file from its start meets
    // exactly these members.
    std::sort(spans.get(), spans.get() + total,
              [](const LocalSpan& a, const LocalSpan& b) { return a.Start < b.Start; });
    uint64_t expect = 0;
    for (uint16_t i = 0; i < total; ++i) {
        if (spans[i].Start != expect) {
            return Refuse("data between the archive's members");
        }
        expect = spans[i].End;
    }
    if (expect != cdOffset) {
        return Refuse("data between the archive's members");
    }

    // Sizes a member's data does not keep to would unpack past any bound
    // taken from them; beyond the limit nothing is inflated (the caller
    // refuses such an archive by its sizes).
    if (bytes <= measureLimit) {
        for (const MemberData& m : data) {
            if (const char* why = MeasureMember(fd, m)) {
                return Refuse(why, m.Name);
            }
        }
    }

    ARCHIVE_VERDICT_S ok;
    ok.Safe = true;
    ok.Members = total;
    ok.Bytes = bytes;
    return ok;
}

ARCHIVE_VERDICT_S UPDATE_CheckCustomArchive(const char* archive, uint64_t measureLimit) {
    UniqueFd fd(open(archive, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd.ok()) {
        return Refuse("archive cannot be opened");
    }
    return UPDATE_CheckCustomArchiveFd(fd.get(), measureLimit);
}
