/*
 * Holds the table of component writes and decides, for one entry, whether a run takes it and
 * whether the package's image can go onto its partition. UPDATE_StepRuns selects by the run's flag
 * bits and the board's layout. UPDATE_CheckComponentFits finds the record and device through the
 * entry's slot, compares sizes, then asks the flash writer for a plan and reports its refusal. It
 * does not look at the flags, so selecting steps is left to the caller.
 */
#include "package/components.h"

#include <sys/stat.h>

#include "flash/profile.h"
#include "run/log.h"
#include "run/request.h"

static constexpr char kLogModule[] = "update";

// Rows are positional and must stay in COMPONENT_E order. Slave rows carry the main component's
// bit beside their own, so UPDATE_TYPE_UIMAGE alone selects both kernel rows, the second only if
// region 10 has a size.
const COMPONENT_STEP_S kComponentSteps[COMPONENT_COUNT] = {
    {"kernel", UPDATE_TYPE_UIMAGE, 0, SLOT_KERNEL, "update uImage......", true,
     "update uImage failed.", 60},
    {"program", UPDATE_TYPE_PROGRAM, 0, SLOT_PROGRAM, "update program......", false,
     "update program failed.", 65},
    {"tvconfig", UPDATE_TYPE_TVCONFIG, 0, SLOT_TVCONFIG, "update tvconfig......", false,
     "update tvconfig failed.", 70},
    // A failed web write ends the run as failed, after the boot loader has
    // still been written.
    {"web", UPDATE_TYPE_ACTIVEX, 0, SLOT_WEB, "update web oem activex & logo......", false,
     "update web oem activex & logo failed.", 80, true},
    {"uboot", UPDATE_TYPE_UBOOT, 0, SLOT_UBOOT, "loading u-boot.bin....", false,
     "update uboot failed.", 85, false, true},
    {"slave kernel", UPDATE_TYPE_UIMAGE | UPDATE_TYPE_SLAVE_KERNEL, 10, SLOT_SLAVE_KERNEL,
     "update slave uImage......", false, "update slave uImage failed.", 90},
    {"slave program", UPDATE_TYPE_PROGRAM | UPDATE_TYPE_SLAVE_PROGRAM, 11, SLOT_SLAVE_PROGRAM,
     "update slave program......", false, "update slave program failed.", 95},
    {"slave uboot", UPDATE_TYPE_UBOOT | UPDATE_TYPE_SLAVE_UBOOT, 9, SLOT_SLAVE_UBOOT,
     "loading slave u-boot.bin....", false, "update uboot failed.", 0, false, true},
};

bool UPDATE_StepRuns(const COMPONENT_STEP_S& step, uint32_t flags) {
    if ((flags & step.Bits) == 0) {
        return false;
    }
    return step.SlaveRegion == 0 || FLASH_GetRegionSize(step.SlaveRegion) != 0;
}

int64_t UPDATE_FileSize(const char* path) {
    struct stat st = {};
    return stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

int UPDATE_CheckComponentFits(const SUB_IMAGE_TABLE_S& table, const COMPONENT_STEP_S& step,
                              const char* package, int64_t packageSize, FLASH_ROOT_E root) {
    FILE_STRUCT_S record = UPDATE_GetSubImage(table, FLASH_GetImageIndex(step.Slot));
    const char* device = FLASH_GetDevice(step.Slot);
    if (record.FileLength == 0 || device == nullptr) {
        return 0; // absent: the run leaves the partition as it is
    }
    uint32_t size = FLASH_GetRegionSize(FLASH_SlotRegion(step.Slot));
    // A region size of 0 skips this comparison but not the plan below; an image exactly as large
    // as its partition passes.
    if (size != 0 && record.FileLength > size) {
        UPDATE_REPORT("update refused: the %s image (%u bytes) is larger than its partition "
                      "(%u bytes)",
                      step.Name, record.FileLength, size);
        return -1;
    }
    FLASH_JOB_S write;
    write.Profile = &FLASH_Profile();
    write.FlashKind = FLASH_GetFlashKind();
    write.Slot = step.Slot;
    write.Device = device;
    write.File = package;
    write.FileSize = packageSize;
    write.Record = {record.FileOffset, record.FileLength, record.FlashOffset};
    write.Root = root;
    FLASH_PLAN_S plan = FLASH_PlanWrite(write);
    // An empty Refusal means the writer accepts the job.
    if (!plan.Refusal.empty()) {
        UPDATE_REPORT("update refused: %s", plan.Refusal.c_str());
        return -1;
    }
    return 0;
}
