/*
 * Turns a text description of an update package into the package file. The text is parsed line by
 * line into a PKG_DESC_S; when it comes from a file, that file's directory becomes the base for
 * relative image paths. Building checks and places the images first, then writes their bytes, the
 * table, the final size and, last, the head, which may carry the checksum of what was written
 * before it. Failures return false with a message in error. An image that only names a component
 * must be given a table position before the build, which refuses it otherwise.
 */
#include "pkgdesc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "package/package.h"
#include "run/fd.h"

namespace {

// Longest texts accepted for the fields; a longer one is refused, not cut. Fields that each fit
// may still be too long together (128 + 32 + 128 + 16 is 304), so PKG_HeadText checks the whole
// head separately.
constexpr std::size_t kInnerKept = 128;
constexpr std::size_t kTagKept = 32;
constexpr std::size_t kPublicKept = 128;
constexpr std::size_t kCrcKept = 16;
constexpr std::size_t kBoardKept = 19;
// Also bounds the table built in memory: the highest position gives 65536 records.
constexpr int kMaxIndex = 65535;

// Taking off "\r" lets files with CR LF line ends parse like others, as lines are split at "\n"
// only. A text of blanks alone gives an empty string.
std::string Trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) {
        ++b;
    }
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) {
        --e;
    }
    return std::string(s.substr(b, e - b));
}

// Base 0 accepts decimal, 0x hexadecimal and octal after a leading 0, so "010" is 8. A leading
// sign is refused first, because strtoull would turn "-1" into a huge positive number. On failure
// out keeps its value.
bool ParseNumber(const std::string& s, uint64_t max, uint64_t& out) {
    if (s.empty() || s[0] == '-' || s[0] == '+') {
        return false;
    }
    // strtoull reports overflow through errno and does not clear it on success, so an old value
    // would look like an error.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    // The test on *end refuses numbers with a tail, such as "12k".
    if (errno != 0 || end == s.c_str() || *end != '\0' || v > max) {
        return false;
    }
    out = v;
    return true;
}

std::string At(int line) {
    return "line " + std::to_string(line) + ": ";
}

// Cuts a comment off a line: a "#" outside double quotes starts one (inside
// quotes a backslash takes the next character as it is). False when a quote
// is left open.
bool CutComment(std::string_view line, std::string_view& kept) {
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Stepping over the escaped character keeps \" from ending the quote. With name = "a#b" #
        // note, the first "#" is kept and the second starts the comment. A backslash at the very
        // end moves i past the line, which just ends the loop.
        if (quoted && c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (c == '#' && !quoted) {
            kept = line.substr(0, i);
            return true;
        }
    }
    kept = line;
    return !quoted;
}

// A value as written: bare (taken as it is) or wholly in double quotes, where
// \" stands for a quote and \\ for a backslash. A quote anywhere else is
// refused, so that no value means something other than it shows.
bool Unquote(const std::string& text, std::string& value, std::string& error) {
    // An empty text passes as an empty bare value; callers that need a value must test for that
    // themselves.
    if (text.empty() || text[0] != '"') {
        if (text.find('"') != std::string::npos) {
            error = "a quote must enclose the whole value: " + text;
            return false;
        }
        value = text;
        return true;
    }
    value.clear();
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        // The character after the backslash is taken literally, so \n gives the letter n and no
        // line end. A backslash that ends the text is kept as a character, and the value then
        // fails as unclosed.
        if (c == '\\' && i + 1 < text.size()) {
            value += text[++i];
        } else if (c == '"') {
            if (i + 1 != text.size()) {
                error = "text after the closing quote: " + text;
                return false;
            }
            return true;
        } else {
            value += c;
        }
    }
    error = "unclosed quote: " + text;
    return false;
}

// A component name as a section may give it: lower-case letters and "-".
// Which names a board knows is decided when the description is placed.
bool IsComponentWord(const std::string& s) {
    // The test for empty is needed because all_of is true for an empty range, and a bare "[image]"
    // would pass as a component.
    return !s.empty() && std::all_of(s.begin(), s.end(),
                                     [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

} // namespace

// Gives "[image 3]" or "[image kernel]" for messages. The component goes first, so an image that
// has both is shown by its name.
std::string PKG_SectionName(const PKG_IMAGE_S& image) {
    return "[image " + (image.Component.empty() ? std::to_string(image.Index) : image.Component) +
           "]";
}

// Keeps the current section as state: a header switches it and the following lines are read by its
// rules. A section may be opened again, except an image, and a repeated key overwrites the earlier
// value. The description is reset at the start and may be partly filled on failure.
bool PKG_ParseDescription(std::string_view text, const std::string& baseDir, PKG_DESC_S& desc,
                          std::string& error) {
    desc = PKG_DESC_S{};
    enum { NONE, HEAD, BOARDS, IMAGE, LAYOUT } section = NONE;
    // Points at the last element of desc.Images. A push_back may move the elements, so the pointer
    // is set anew after each one and cleared at every header.
    PKG_IMAGE_S* image = nullptr;
    int lineNo = 0;
    std::size_t pos = 0;
    // The "<=" reads a last line that has no "\n", and size + 1 is the value that ends the loop. A
    // text ending in "\n" yields one more, empty line, which is skipped.
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view raw =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        ++lineNo;
        std::string_view uncommented;
        if (!CutComment(raw, uncommented)) {
            error = At(lineNo) + "unclosed quote";
            return false;
        }
        std::string line = Trim(uncommented);
        if (line.empty()) {
            continue;
        }
        // Headers are recognised before board lines, so a board name starting with "[" has to be
        // quoted.
        if (line.front() == '[') {
            // This also refuses a lone "[", so the line has at least two characters when the
            // brackets are cut off below.
            if (line.back() != ']') {
                error = At(lineNo) + "unclosed section header";
                return false;
            }
            std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
            image = nullptr;
            if (name == "head") {
                section = HEAD;
            } else if (name == "boards") {
                section = BOARDS;
            } else if (name == "layout") {
                section = LAYOUT;
            } else if (name.rfind("image", 0) == 0) {
                // Takes all that follows "image", so "[image3]" and "[image 3]" mean the same.
                const std::string what = Trim(std::string_view(name).substr(5));
                uint64_t index = 0;
                // A text cannot be both: a number begins with a digit here, and a component word
                // has none.
                const bool numbered = ParseNumber(what, kMaxIndex, index);
                if (!numbered && !IsComponentWord(what)) {
                    error = At(lineNo) + "image section needs a table position 0-" +
                            std::to_string(kMaxIndex) + " or a component name: [image N], " +
                            "[image kernel]";
                    return false;
                }
                // The two kinds cannot collide: named images have Index -1, and numbered ones have
                // an empty Component, which no accepted word equals.
                for (const auto& other : desc.Images) {
                    if (numbered ? other.Index == static_cast<int>(index)
                                 : other.Component == what) {
                        error = At(lineNo) +
                                (numbered ? "table position " + std::to_string(index)
                                          : "component " + what) +
                                " is described twice (first at line " + std::to_string(other.Line) +
                                ")";
                        return false;
                    }
                }
                desc.Images.push_back(PKG_IMAGE_S{});
                image = &desc.Images.back();
                image->Index = numbered ? static_cast<int>(index) : -1;
                image->Component = numbered ? std::string() : what;
                image->Line = lineNo;
                section = IMAGE;
            } else {
                error = At(lineNo) + "unknown section [" + name + "]";
                return false;
            }
            continue;
        }
        // The whole line is the board name, so "=" has no meaning here; a name with "#" needs
        // quotes.
        if (section == BOARDS) {
            std::string board;
            if (!Unquote(line, board, error)) {
                error = At(lineNo) + error;
                return false;
            }
            desc.Boards.push_back(board);
            continue;
        }
        // Only the first "=" divides the line, so "name = a=b" gives the value "a=b".
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            error = At(lineNo) + "expected KEY = VALUE";
            return false;
        }
        std::string key = Trim(std::string_view(line).substr(0, eq));
        std::string value;
        if (!Unquote(Trim(std::string_view(line).substr(eq + 1)), value, error)) {
            error = At(lineNo) + error;
            return false;
        }
        uint64_t num = 0;
        // Leaves its result in num and the message in error. Every caller passes a limit of 32
        // bits, which makes the casts to uint32_t lossless.
        auto number = [&](uint64_t max) {
            if (!ParseNumber(value, max, num)) {
                error = At(lineNo) + key + ": not a number up to " + std::to_string(max) + ": \"" +
                        value + "\"";
                return false;
            }
            return true;
        };
        bool known = true;
        switch (section) {
        case HEAD:
            if (key == "inner") {
                desc.Inner = value;
            } else if (key == "tag") {
                desc.Tag = value;
            } else if (key == "public") {
                desc.Public = value;
            } else if (key == "crc") {
                desc.Crc = value;
            } else if (key == "extra") {
                // Kept apart from the text, so that an empty extra still adds its separator to the
                // head.
                desc.HasExtra = true;
                desc.Extra = value;
            } else {
                known = false;
            }
            break;
        case IMAGE:
            if (key == "file") {
                // With base "pkg", "a.bin" becomes "pkg/a.bin". An empty value gets no base, or
                // the check for a missing file at the end would not see it.
                image->File = (!value.empty() && value[0] != '/' && !baseDir.empty())
                                  ? baseDir + "/" + value
                                  : value;
            } else if (key == "name") {
                image->Name = value;
                // Tells an empty name, which is written as such, from no name, which falls back to
                // the file's own.
                image->HasName = true;
            } else if (key == "flash") {
                if (!number(0xFFFFFFFFull)) {
                    return false;
                }
                image->FlashOffset = static_cast<uint32_t>(num);
                image->HasFlash = true;
            } else if (key == "offset") {
                if (!number(0xFFFFFFFFull)) {
                    return false;
                }
                image->HasOffset = true;
                image->Offset = static_cast<uint32_t>(num);
            } else if (key == "length") {
                if (!number(0xFFFFFFFFull)) {
                    return false;
                }
                image->HasLength = true;
                image->Length = static_cast<uint32_t>(num);
            } else if (key == "reserved") {
                if (!number(0xFFFFFFFFull)) {
                    return false;
                }
                image->Reserved = static_cast<uint32_t>(num);
            } else {
                known = false;
            }
            break;
        case LAYOUT:
            if (key == "count") {
                if (!number(0xFFFFFFFFull)) {
                    return false;
                }
                desc.HasCount = true;
                desc.Count = static_cast<uint32_t>(num);
            } else if (key == "size") {
                if (!number(0xFFFFFFFFull)) {
                    return false;
                }
                desc.HasSize = true;
                desc.Size = num;
            } else if (key == "fit") {
                if (value != "checked" && value != "unchecked") {
                    error = At(lineNo) + "fit: \"checked\" or \"unchecked\", not \"" + value + "\"";
                    return false;
                }
                desc.Unchecked = value == "unchecked";
            } else {
                known = false;
            }
            break;
        // Reached for a KEY = VALUE line before the first header; board lines are handled above.
        default:
            error = At(lineNo) + "\"" + key + "\" outside a section";
            return false;
        }
        if (!known) {
            error = At(lineNo) + "unknown key \"" + key + "\"";
            return false;
        }
    }
    // Done after the last line because "file" may stand anywhere in its section. The error
    // therefore names the line of the header.
    for (const auto& img : desc.Images) {
        if (img.File.empty()) {
            error = At(img.Line) + PKG_SectionName(img) + " has no file";
            return false;
        }
    }
    return true;
}

bool PKG_ReadDescription(const std::string& path, PKG_DESC_S& desc, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read description " + path + ": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? "." : path.substr(0, slash);
    if (!PKG_ParseDescription(text.str(), base, desc, error)) {
        error = path + ": " + error;
        return false;
    }
    // Set after parsing, which resets the description. PKG_Build compares it with the output path.
    desc.Source = path;
    return true;
}

namespace {

bool CheckField(const char* what, const std::string& v, std::size_t kept, std::string& error) {
    if (v.size() > kept) {
        error = std::string(what) + " is " + std::to_string(v.size()) +
                " characters; the package keeps at most " + std::to_string(kept);
        return false;
    }
    // A "$" inside a field would shift all fields after it by one.
    if (v.find('$') != std::string::npos) {
        error = std::string(what) + " must not contain \"$\" (the field separator)";
        return false;
    }
    return true;
}

} // namespace

// Builds inner$tag$public, then the checksum and extra fields if wanted. The crc setting is "auto"
// for the number passed in, "wrong" for a number that differs from it, "none" for no field, or a
// text taken literally. With "auto" and 77, this gives a head like "inn$x$B1021$77".
bool PKG_HeadText(const PKG_DESC_S& desc, uint32_t crc, std::string& head, std::string& error) {
    if (!CheckField("inner version", desc.Inner, kInnerKept, error) ||
        !CheckField("head field 1 (tag)", desc.Tag, kTagKept, error) ||
        !CheckField("public version", desc.Public, kPublicKept, error)) {
        return false;
    }
    head = desc.Inner + "$" + desc.Tag + "$" + desc.Public;
    if (desc.Crc == "auto") {
        head.append("$").append(std::to_string(crc));
    } else if (desc.Crc == "wrong") {
        // The cast wraps 0xFFFFFFFF to 0, so the result differs from crc for every value.
        head.append("$").append(std::to_string(static_cast<uint32_t>(crc + 1)));
    } else if (desc.Crc != "none") {
        if (!CheckField("crc text", desc.Crc, kCrcKept, error)) {
            return false;
        }
        // Fields are known by position only: without a checksum field, the extra text would stand
        // in its place.
        head.append("$").append(desc.Crc);
    } else if (desc.HasExtra) {
        error = "extra head fields need a crc field before them (crc = none leaves it out)";
        return false;
    }
    if (desc.HasExtra) {
        // Not searched for "$", so one extra value can hold several fields.
        head.append("$").append(desc.Extra);
    }
    // BuildInto copies the head into a block of fixed layout and relies on this limit.
    if (head.size() > kPackageHeadSize) {
        error = "version head is " + std::to_string(head.size()) + " bytes; it holds at most " +
                std::to_string(kPackageHeadSize);
        return false;
    }
    return true;
}

namespace {

// For a 100-byte file, length = 60 gives Length 60 and Written 60, while length = 150 gives Length
// 150 but Written 100. Image points into the description, which must outlive this.
struct Placed {
    const PKG_IMAGE_S* Image;
    uint32_t Offset;
    uint32_t Length;  // FileLength written in the record
    uint64_t Written; // bytes of the input written
};

// Writes len bytes at off, cut at limit (the final size) when one is set.
bool PutAt(int fd, const void* buf, std::size_t len, uint64_t off, bool hasLimit, uint64_t limit) {
    // With limit 100, 20 bytes at offset 90 are cut to 10, and a write from 100 on succeeds
    // without writing anything.
    if (hasLimit) {
        if (off >= limit) {
            return true;
        }
        len = static_cast<std::size_t>(std::min<uint64_t>(len, limit - off));
    }
    const auto* p = static_cast<const uint8_t*>(buf);
    while (len > 0) {
        // pwrite may take fewer bytes than asked, so the loop goes on from where it stopped. It
        // takes its own offset, so calls can come in any order.
        ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(off));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        off += static_cast<uint64_t>(n);
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

// Expects an empty file open for reading and writing. A failure can leave it half written;
// PKG_Build removes it then.
bool BuildInto(int fd, const PKG_DESC_S& desc, const std::string& outPath, std::string& error) {
    // Compatible boards.
    std::string boards;
    for (std::size_t i = 0; i < desc.Boards.size(); ++i) {
        const std::string& b = desc.Boards[i];
        if (b.size() > kBoardKept) {
            error = "board \"" + b + "\" is " + std::to_string(b.size()) +
                    " characters; only the first " + std::to_string(kBoardKept) + " count";
            return false;
        }
        if (b.find('$') != std::string::npos) {
            error = "board \"" + b + "\" must not contain \"$\"";
            return false;
        }
        boards += (i ? "$" : "") + b;
    }
    if (boards.size() > kPackageBoardListSize) {
        error = std::to_string(desc.Boards.size()) + " boards take " +
                std::to_string(boards.size()) + " bytes; the board list holds " +
                std::to_string(kPackageBoardListSize);
        return false;
    }
    // Checked with the longest checksum text, before anything is written.
    std::string head;
    if (!PKG_HeadText(desc, 0xFFFFFFFFu, head, error)) {
        return false;
    }

    // Table and placement of the sub-images.
    uint32_t records = 0;
    for (const auto& img : desc.Images) {
        // The cast below needs this check, as -1 would become the largest uint32_t.
        if (img.Index < 0) {
            error = PKG_SectionName(img) + " names a component: the description must be placed "
                                           "on a board profile first";
            return false;
        }
        // The table reaches to the highest position: images 0 and 3 alone give four records, with
        // 1 and 2 left as zeros.
        records = std::max<uint32_t>(records, static_cast<uint32_t>(img.Index) + 1);
    }
    // A count from the description changes only the number stored in the package; the table still
    // has the size that records gives.
    uint32_t count = desc.HasCount ? desc.Count : records;
    uint64_t tableEnd = kPackageTableOffset + static_cast<uint64_t>(records) * kPackageRecordSize;
    // Image data may begin only after both the fixed part and the table, whichever ends later.
    uint64_t dataStart = std::max<uint64_t>(kPackageCrcOffset, tableEnd);

    std::vector<Placed> placed;
    std::vector<const PKG_IMAGE_S*> order;
    for (const auto& img : desc.Images) {
        order.push_back(&img);
    }
    // Images without an offset are laid out by table position, whatever their order in the
    // description.
    std::sort(order.begin(), order.end(),
              [](const PKG_IMAGE_S* a, const PKG_IMAGE_S* b) { return a->Index < b->Index; });
    uint64_t cursor = dataStart;
    for (const PKG_IMAGE_S* img : order) {
        struct stat st = {};
        // stat succeeds on a directory and leaves errno alone, so an old value would replace "not
        // a regular file".
        errno = 0;
        if (::stat(img->File.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            error = PKG_SectionName(*img) + " file " + img->File + ": " +
                    (errno ? std::strerror(errno) : "not a regular file");
            return false;
        }
        uint64_t size = static_cast<uint64_t>(st.st_size);
        uint64_t length = img->HasLength ? img->Length : size;
        if (length > 0xFFFFFFFFull) {
            error = PKG_SectionName(*img) + " " + img->File +
                    " is larger than a package can describe (4 GiB)";
            return false;
        }
        if (img->HasOffset) {
            // Moves the cursor past the end of each fixed image: offset 5000 with length 100
            // leaves it at 5100 or later. Gaps between fixed images are not filled.
            cursor = std::max<uint64_t>(cursor, static_cast<uint64_t>(img->Offset) + length);
        }
        // Without a "/", rfind gives npos and adding 1 wraps to 0, so the whole path is the name.
        std::string name = img->HasName ? img->Name : img->File.substr(img->File.rfind('/') + 1);
        if (name.size() > kRecordNameSize) {
            error = PKG_SectionName(*img) + " name is " + std::to_string(name.size()) +
                    " characters; a record keeps at most " + std::to_string(kRecordNameSize);
            return false;
        }
        // The offset 0 is a placeholder that the second pass replaces, once the cursor is behind
        // every fixed image.
        placed.push_back(Placed{img, img->HasOffset ? img->Offset : 0,
                                static_cast<uint32_t>(length), std::min(size, length)});
    }
    // Images without an offset follow the table and every placed image.
    for (auto& p : placed) {
        if (!p.Image->HasOffset) {
            // Tested in 64 bits before the cast, which would otherwise cut the offset without
            // notice.
            if (cursor + p.Length > 0xFFFFFFFFull) {
                error = PKG_SectionName(*p.Image) + " does not fit below 4 GiB";
                return false;
            }
            p.Offset = static_cast<uint32_t>(cursor);
            cursor += p.Length;
        }
    }
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const Placed& a = placed[i];
        uint64_t aEnd = static_cast<uint64_t>(a.Offset) + a.Length;
        // An empty image occupies no bytes, so its offset may lie anywhere; the overlap test
        // leaves it out for the same reason.
        if (a.Length > 0 && a.Offset < dataStart) {
            error = PKG_SectionName(*a.Image) + " offset " + std::to_string(a.Offset) +
                    " lies in the head or the table (data starts at " + std::to_string(dataStart) +
                    ")";
            return false;
        }
        if (aEnd > 0xFFFFFFFFull) {
            error = PKG_SectionName(*a.Image) + " ends past 4 GiB";
            return false;
        }
        for (std::size_t j = 0; j < i; ++j) {
            const Placed& b = placed[j];
            uint64_t bEnd = static_cast<uint64_t>(b.Offset) + b.Length;
            // Ends are exclusive: 100+50 and 150+10 touch without overlapping, since 150 < 150 is
            // false.
            if (a.Length > 0 && b.Length > 0 && a.Offset < bEnd && b.Offset < aEnd) {
                error = PKG_SectionName(*a.Image) + " (" + std::to_string(a.Offset) + "+" +
                        std::to_string(a.Length) + ") overlaps " + PKG_SectionName(*b.Image) +
                        " (" + std::to_string(b.Offset) + "+" + std::to_string(b.Length) + ")";
                return false;
            }
        }
    }

    // With a size given, bytes beyond it are dropped and not reported, so a package can be built
    // shorter than its table says.
    const bool cut = desc.HasSize;
    const uint64_t limit = desc.Size;
    IoBuffer buf = FUNC_AllocIoBuffer(kPackageBufferSize);
    if (!buf) {
        error = "out of memory";
        return false;
    }
    // Sub-image bytes.
    for (const Placed& p : placed) {
        UniqueFd in(::open(p.Image->File.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.ok()) {
            error = p.Image->File + ": " + std::strerror(errno);
            return false;
        }
        // Counts the bytes there are, not the recorded length. The rest of a longer record is not
        // written, and reads as zeros where the file extends past it.
        uint64_t left = p.Written;
        uint64_t off = p.Offset;
        while (left > 0) {
            std::size_t want =
                static_cast<std::size_t>(std::min<uint64_t>(left, kPackageBufferSize));
            ssize_t n = FUNC_ReadFull(in.get(), buf.get(), want);
            // An end of file counts as an error: the file may have shrunk since its size was
            // taken, and left would never reach 0.
            if (n <= 0) {
                error = p.Image->File + ": read failed";
                return false;
            }
            if (!PutAt(fd, buf.get(), static_cast<std::size_t>(n), off, cut, limit)) {
                error = outPath + ": " + std::strerror(errno);
                return false;
            }
            left -= static_cast<uint64_t>(n);
            off += static_cast<uint64_t>(n);
        }
    }
    // Count and table.
    std::vector<uint8_t> table(4 + static_cast<std::size_t>(records) * kPackageRecordSize, 0);
    UPDATE_StoreLe32(table.data(), count);
    for (const Placed& p : placed) {
        FILE_STRUCT_S r;
        // Must choose the name by the same rule as the placement above, where its length was
        // checked.
        r.FileName.set(p.Image->HasName ? p.Image->Name
                                        : p.Image->File.substr(p.Image->File.rfind('/') + 1));
        r.FileLength = p.Length;
        r.FileOffset = p.Offset;
        r.FlashOffset = p.Image->FlashOffset;
        r.Reserved = p.Image->Reserved;
        // Each record goes to the slot of its Index, so the order of placed does not matter here.
        UPDATE_EncodeFileStruct(
            r, table.data() + 4 + static_cast<std::size_t>(p.Image->Index) * kPackageRecordSize);
    }
    if (!PutAt(fd, table.data(), table.size(), kPackageCountOffset, cut, limit)) {
        error = outPath + ": " + std::strerror(errno);
        return false;
    }
    // Final size: at least the fixed part, or exactly what was asked for.
    struct stat st = {};
    if (::fstat(fd, &st) != 0) {
        error = outPath + ": " + std::strerror(errno);
        return false;
    }
    // ftruncate cuts or extends, and an extension reads as zeros. Without a requested size, the
    // fixed part is the minimum, which matters for a package with no images.
    uint64_t size =
        cut ? limit : std::max<uint64_t>(static_cast<uint64_t>(st.st_size), kPackageCrcOffset);
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        error = outPath + ": " + std::strerror(errno);
        return false;
    }
    // Checksum, then the head that carries it.
    uint32_t crc = 0;
    // Needs the final size and all table and image bytes in place; changing checksummed bytes
    // afterwards would make the number in the head stale.
    if (UPDATE_CountFileCrc(fd, &crc) != 0) {
        error = outPath + ": cannot checksum the package";
        return false;
    }
    // Replaces the head text of the first call, which held only a trial number.
    if (!PKG_HeadText(desc, crc, head, error)) {
        return false;
    }
    // Covers the file up to the count, so the table is not touched, and fills the space behind
    // head and board list with zeros. Both copies fit because their lengths were checked above.
    std::vector<uint8_t> fixed(kPackageCountOffset, 0);
    std::memcpy(fixed.data(), head.data(), head.size());
    std::memcpy(fixed.data() + kPackageBoardListOffset, boards.data(), boards.size());
    // The limit keeps this last write from growing a package whose requested size is smaller than
    // the block.
    if (!PutAt(fd, fixed.data(), fixed.size(), 0, true, size)) {
        error = outPath + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

namespace {

// The input (the description or an image's file) that is the same file as
// the open output, or null.
const std::string* SameAsOutput(int fd, const PKG_DESC_S& desc) {
    struct stat out = {};
    if (::fstat(fd, &out) != 0) {
        return nullptr;
    }
    auto same = [&](const std::string& path) {
        struct stat in = {};
        // Device and inode identify a file, so links and other spellings of a path are found too.
        // An empty path, as when the description came from a string, matches nothing, and neither
        // does an input that cannot be found.
        return !path.empty() && ::stat(path.c_str(), &in) == 0 && in.st_dev == out.st_dev &&
               in.st_ino == out.st_ino;
    };
    if (same(desc.Source)) {
        return &desc.Source;
    }
    for (const auto& img : desc.Images) {
        if (same(img.File)) {
            return &img.File;
        }
    }
    return nullptr;
}

} // namespace

// Replaces an existing output. The order matters: open, compare with the inputs, and only then
// empty the file and build.
bool PKG_Build(const PKG_DESC_S& desc, const std::string& outPath, std::string& error) {
    // Opened without truncating: an output that is one of the inputs is
    // refused before a byte of it changes.
    UniqueFd fd(::open(outPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.ok()) {
        error = "cannot create " + outPath + ": " + std::strerror(errno);
        return false;
    }
    // Returns without unlink, which would delete the input here.
    if (const std::string* input = SameAsOutput(fd.get(), desc)) {
        error = "the output " + outPath + " is the input " + *input;
        return false;
    }
    // Bytes left from a longer old package would otherwise stay and count towards the final size.
    if (::ftruncate(fd.get(), 0) != 0) {
        error = outPath + ": " + std::strerror(errno);
        ::unlink(outPath.c_str());
        return false;
    }
    bool ok = BuildInto(fd.get(), desc, outPath, error);
    // Closes the output before a failed build is unlinked.
    fd.reset();
    if (!ok) {
        ::unlink(outPath.c_str());
    }
    return ok;
}
