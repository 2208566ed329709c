// Which sub-image records an update reads out of the package, and whether
// they all lie inside the package file.
//
// The records an update uses follow from its runs: one run for the main set
// when all of it is requested, then one run per further component (never the
// TV configuration on its own). Each run reads its components' records (the
// configuration is erased, not written, and reads none), the secondary
// processor's records where the layout has their regions, the customisation
// archive and the boot logo unless the run writes the boot loader, and, when
// the run is handed to the package's own update tool, that tool's record; the
// tool then installs the components the hand-over names, which are checked as
// its runs.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "flash/profile.h"
#include "package/components.h"
#include "package/package.h"
#include "run/log.h"
#include "run/request.h"

static constexpr char kLogModule[] = "update";

namespace {

constexpr uint32_t kRunBits = 0x7ff; // 0x800 is never run on its own

struct RECORD_USE_S {
    const SUB_IMAGE_TABLE_S& Table;
    std::vector<bool> Used;             // by table position, within the consulted ones
    bool Written[COMPONENT_COUNT] = {}; // the components some run writes

    void Mark(int64_t position) {
        if (position >= 0 && position < static_cast<int64_t>(Used.size())) {
            Used[static_cast<std::size_t>(position)] = true;
        }
    }
    void MarkSlot(int slot) {
        if (FLASH_GetDevice(slot) != nullptr) {
            Mark(FLASH_GetImageIndex(slot));
        }
    }
    int64_t WebRelative(int past) const {
        return static_cast<int64_t>(FLASH_GetImageIndex(SLOT_WEB)) + past;
    }
};

void MarkRuns(RECORD_USE_S& use, uint32_t bits, int depth);

// The components the package's tool installs for a hand-over of these bits:
// the relaunch names one component by its word, or "all".
uint32_t HandedOverBits(uint32_t bits) {
    static const uint32_t kWords[] = {UPDATE_TYPE_UIMAGE,       UPDATE_TYPE_PROGRAM,
                                      UPDATE_TYPE_UBOOT,        UPDATE_TYPE_CONFIG,
                                      UPDATE_TYPE_ACTIVEX,      UPDATE_TYPE_SLAVE_UBOOT,
                                      UPDATE_TYPE_SLAVE_KERNEL, UPDATE_TYPE_SLAVE_PROGRAM};
    for (uint32_t word : kWords) {
        if (bits == word) {
            return word & FLASH_GetCapabilityMask();
        }
    }
    return UPDATE_TYPE_ALL & FLASH_GetCapabilityMask();
}

void MarkRun(RECORD_USE_S& use, uint32_t flags, int depth) {
    const uint32_t parts = flags & ~static_cast<uint32_t>(UPDATE_TYPE_UPDATE);
    if ((flags & UPDATE_TYPE_UPDATE) &&
        UPDATE_GetSubImage(use.Table, use.WebRelative(kToolAfterWeb)).FileLength != 0) {
        use.Mark(use.WebRelative(kToolAfterWeb));
        if (depth == 0) {
            MarkRuns(use, HandedOverBits(parts), depth + 1);
        }
        return;
    }
    for (int c = 0; c < COMPONENT_COUNT; ++c) {
        if (UPDATE_StepRuns(kComponentSteps[c], parts)) {
            use.MarkSlot(kComponentSteps[c].Slot);
            use.Written[c] = true;
        }
    }
    if (!(parts & UPDATE_TYPE_UBOOT) &&
        UPDATE_GetSubImage(use.Table, use.WebRelative(kCustomAfterWeb)).FileLength != 0) {
        use.Mark(use.WebRelative(kCustomAfterWeb));
        use.Mark(FLASH_GetImageIndex(SLOT_BOOTLOGO));
    }
}

// The runs of a request: the main set together when all of it is asked for,
// then every further component on its own, in bit order.
void MarkRuns(RECORD_USE_S& use, uint32_t bits, int depth) {
    const uint32_t handOver = bits & UPDATE_TYPE_UPDATE;
    const uint32_t mask = FLASH_GetCapabilityMask();
    uint32_t pending = bits & kRunBits & ~static_cast<uint32_t>(UPDATE_TYPE_UPDATE);
    if (((pending ^ mask) & UPDATE_TYPE_ALL) == 0) {
        pending &= ~static_cast<uint32_t>(UPDATE_TYPE_ALL);
        MarkRun(use, (mask & UPDATE_TYPE_ALL) | handOver, depth);
    }
    for (uint32_t bit = 0x001; bit <= 0x400; bit <<= 1) {
        if (pending & bit) {
            MarkRun(use, bit | handOver, depth);
        }
    }
}

} // namespace

int UPDATE_CheckPackageRecords(const SUB_IMAGE_TABLE_S& table, const char* package,
                               uint32_t updateType) {
    struct stat st = {};
    if (::stat(package, &st) != 0) {
        UPDATE_REPORT("check sub images failed, cannot stat %s: %s", package, std::strerror(errno));
        return -1;
    }
    const auto size = static_cast<uint64_t>(st.st_size);

    RECORD_USE_S use{table, std::vector<bool>(table.Held, false)};
    MarkRuns(use, updateType, 0);

    int result = 0;
    for (uint32_t position = 0; position < table.Held; ++position) {
        if (!use.Used[position]) {
            continue;
        }
        FILE_STRUCT_S r = UPDATE_GetSubImage(table, position);
        if (r.FileLength == 0) {
            continue; // absent: the installation decides about it
        }
        const uint64_t end = static_cast<uint64_t>(r.FileOffset) + r.FileLength;
        if (end > size) {
            UPDATE_REPORT("sub image %u (%s) lies outside the package: offset %u + length %u "
                          "= %llu, file size %llu. BinFile:%s",
                          position, r.FileName.c_str(), r.FileOffset, r.FileLength,
                          static_cast<unsigned long long>(end),
                          static_cast<unsigned long long>(size), package);
            result = -1;
        }
    }
    return result;
}

int UPDATE_CheckPackageFits(const SUB_IMAGE_TABLE_S& table, const char* package,
                            int64_t packageSize, uint32_t updateType, FLASH_ROOT_E root) {
    RECORD_USE_S use{table, std::vector<bool>(table.Held, false)};
    MarkRuns(use, updateType, 0);
    int result = 0;
    for (int c = 0; c < COMPONENT_COUNT; ++c) {
        if (use.Written[c] &&
            UPDATE_CheckComponentFits(table, kComponentSteps[c], package, packageSize, root) != 0) {
            result = -1;
        }
    }
    return result;
}
