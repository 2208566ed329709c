/* What the recorder's platform fixes and every side of the harness shares:
 * the emulation, the init, the small clients, and the C++ test code that
 * talks to the same devices. Plain C, usable from C++. */
#pragma once

/* The NVRAM driver "/dev/hal_nvram": two requests on one record. */
#define VR_NVRAM_IOC_GET 0x40614UL
#define VR_NVRAM_IOC_SET 0x40615UL
#define VR_NVRAM_NAME_SIZE 64
#define VR_NVRAM_VALUE_SIZE 1024
struct vr_nvram_entry {
    char Name[VR_NVRAM_NAME_SIZE];
    char Value[VR_NVRAM_VALUE_SIZE];
};

/* Kernel-internal "operation not supported", seen by user space as 524: what
 * MEMUNLOCK answers on raw NAND. */
#define VR_ENOTSUPP 524

/* Device numbers of the MTD character devices (minor 2N for mtdN, 2N+1 for
 * mtdNro), the MTD block devices (minor N) and the NVRAM driver. */
#define VR_MTD_CHAR_MAJOR 90
#define VR_MTD_BLOCK_MAJOR 31
#define VR_NVRAM_MAJOR 10
#define VR_NVRAM_MINOR 240

/* The emulation tells the init that the power is gone with this signal and
 * value; the init then ends the boot. */
#define VR_POWERCUT_SIGNAL SIGPWR
#define VR_POWERCUT_MAGIC 0x56524543
