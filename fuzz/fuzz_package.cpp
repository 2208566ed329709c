// Package head and sub-image table readers on arbitrary files, and the
// checksum paths against the one-table reference on the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "package/crc.h"
#include "package/crc_internal.h"
#include "package/package.h"
#include "version/head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = ::memfd_create("package", MFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) {
        // Both ways of running the checksum pass give the checksum of the bytes
        // from offset 4096.
        uint32_t region =
            size > 4096 ? UPDATE_CrcRun(CRC_PATH_ONE_TABLE, data + 4096, size - 4096, kCrcInit)
                        : kCrcInit;
        for (auto pass : {crcimpl::CRC_PASS_SPLIT, crcimpl::CRC_PASS_SEQUENTIAL}) {
            uint32_t got = 0;
            if (crcimpl::CountFdCrc(fd, &got, pass) != 0 || got != region) {
                std::abort();
            }
        }
        ::close(fd);
        return 0;
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    VersionHead head;
    BoardList boards;
    if (UPDATE_ReadPackageHead(path.c_str(), head, boards) == 0) {
        PACKAGE_HEAD_S h = UPDATE_SplitVersionHead(head.view());
        uint32_t expected = h.FieldCount >= 4 ? UPDATE_CrcSumValue(h.CrcSum.view()) : 0;
        UPDATE_CheckCrc(expected, path.c_str());
    }

    SUB_IMAGE_TABLE_S table = UPDATE_GetFileStruct(path.c_str());
    if (table) {
        if (table.Held > table.Count || table.Held > UPDATE_ConsultedRecords()) {
            std::abort();
        }
        for (uint32_t bits : {0x0e3u, 0x0a3u, 0x004u, 0x150u, 0xfffu}) {
            UPDATE_CheckPackageRecords(table, path.c_str(), bits);
        }
        for (int64_t i = -1; i <= static_cast<int64_t>(table.Held) + 1 && i < 64; ++i) {
            FILE_STRUCT_S r = UPDATE_GetSubImage(table, i);
            if (r.FileName.size() > kRecordNameSize) {
                std::abort();
            }
            if ((i < 0 || i >= static_cast<int64_t>(table.Held)) && r.FileLength != 0) {
                std::abort();
            }
        }
        if (UPDATE_GetSubImage(table, table.Count).FileLength != 0) {
            std::abort();
        }
    }
    ::close(fd);

    uint32_t want = UPDATE_CrcRun(CRC_PATH_ONE_TABLE, data, size, kCrcInit);
    for (int p = CRC_PATH_TABLE; p < CRC_PATH_COUNT; ++p) {
        auto crcPath = static_cast<CrcPath>(p);
        if (UPDATE_CrcPathAvailable(crcPath) &&
            UPDATE_CrcRun(crcPath, data, size, kCrcInit) != want) {
            std::abort();
        }
    }
    return 0;
}
