// Sub-image copy-out with hostile offsets and lengths: the table of a package
// made from the input, and each of its first records (and one more range taken
// from the package's last eight bytes) copied out into the private directory.
// The copy never holds more than was asked nor more than the package has, and
// holds exactly those bytes.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "package/package.h"
#include "package/relocate.h"

namespace {

constexpr uint32_t kRecordsCopied = 8;

void CheckCopy(std::string_view package, const std::string& path, uint32_t offset,
               uint32_t length) {
    static const std::string out = fuzz::TempDir::File("sub.img");
    int r = UPDATE_UnpackFile(path.c_str(), offset, length, out.c_str());
    FUZZ_CHECK(r == 0);
    std::string copied;
    FUZZ_CHECK(fuzz::ReadFile(out, copied));
    FUZZ_CHECK(copied.size() <= length);
    std::string_view want =
        offset < package.size() ? package.substr(offset, length) : std::string_view();
    FUZZ_CHECK(copied.size() <= want.size());
    FUZZ_CHECK(copied == want);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view package(reinterpret_cast<const char*>(data), size);
    static const std::string path = fuzz::TempDir::File("Program.bin");
    fuzz::WriteFile(path, package);

    SUB_IMAGE_TABLE_S table = UPDATE_GetFileStruct(path.c_str());
    uint32_t count =
        size >= kPackageCountOffset + 4 ? UPDATE_LoadLe32(data + kPackageCountOffset) : 0;
    // A table of more than 4 GiB is refused.
    if (static_cast<uint64_t>(count) * kPackageRecordSize > 0xFFFFFFFFull) {
        count = 0;
    }
    FUZZ_CHECK(table.Count == count);
    FUZZ_CHECK(table.Held <= table.Count);
    uint64_t inFile =
        size > kPackageTableOffset
            ? (size - kPackageTableOffset + kPackageRecordSize - 1) / kPackageRecordSize
            : 0;
    FUZZ_CHECK(table.Held <= inFile);
    for (int64_t i = -2; i <= static_cast<int64_t>(table.Held) + 1; ++i) {
        FILE_STRUCT_S rec = UPDATE_GetSubImage(table, i);
        FUZZ_CHECK(rec.FileName.size() <= kRecordNameSize);
        if (i < 0 || i >= static_cast<int64_t>(table.Held)) {
            FUZZ_CHECK(rec.FileLength == 0 && rec.FileOffset == 0 && rec.FileName.empty());
            continue;
        }
        // The record as the file has it, zero past its end.
        uint8_t raw[kPackageRecordSize] = {};
        std::size_t at = kPackageTableOffset + static_cast<std::size_t>(i) * kPackageRecordSize;
        std::size_t have = size - at < kPackageRecordSize ? size - at : kPackageRecordSize;
        std::memcpy(raw, data + at, have);
        FUZZ_CHECK(rec.FileLength == UPDATE_LoadLe32(raw + 128));
        FUZZ_CHECK(rec.FileOffset == UPDATE_LoadLe32(raw + 132));
        FUZZ_CHECK(rec.FlashOffset == UPDATE_LoadLe32(raw + 136));
        if (static_cast<uint64_t>(i) < kRecordsCopied) {
            CheckCopy(package, path, rec.FileOffset, rec.FileLength);
        }
    }
    if (table.Held > 0) {
        // The tool that the package carries, the way the hand-over copies it.
        static const std::string tool = fuzz::TempDir::File("busybox");
        FILE_STRUCT_S rec = UPDATE_GetSubImage(table, table.Held - 1);
        // A record that reaches past the package's end is refused (it would
        // give a cut tool); one inside it is copied whole.
        const bool inside = static_cast<uint64_t>(rec.FileOffset) + rec.FileLength <= size;
        const int r = UPDATE_ReplaceUpdate(rec, path.c_str(), tool.c_str());
        FUZZ_CHECK(r == (inside ? 0 : -1));
        if (r == 0) {
            std::string copied;
            FUZZ_CHECK(fuzz::ReadFile(tool, copied));
            FUZZ_CHECK(copied.size() == rec.FileLength);
        }
    }
    if (size >= 8) {
        CheckCopy(package, path, UPDATE_LoadLe32(data + size - 8),
                  UPDATE_LoadLe32(data + size - 4));
    }
    return 0;
}
