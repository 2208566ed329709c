/* The NVRAM driver: the two requests on the 1088-byte record, the values in
 * the recorder's store and the "/proc/nvram" listing. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE 1

#include <stdlib.h>

#include "mtdemu.h"
#include "nvram_store.h"

int nvram_ioctl(int d, int fd, unsigned long req, void* arg) {
    struct vr_nvram_entry* e = arg;
    if (req != VR_NVRAM_IOC_GET && req != VR_NVRAM_IOC_SET) {
        errno = ENOTTY;
        return -1;
    }
    int is_set = req == VR_NVRAM_IOC_SET;
    int err = injected(d, is_set ? OP_NVSET : OP_NVGET);
    (void)fd;
    if (!e) {
        errno = EFAULT;
        return -1;
    }
    if (nv_check(e, is_set)) {
        errno = EINVAL;
        return -1;
    }
    char extra[1400];
    struct vr_buf b;
    vb_init(&b, extra, sizeof extra);
    vb_puts(&b, ",\"name\":");
    vb_json_cstr(&b, e->Name);
    if (err) {
        vb_puts(&b, ",\"injected\":true");
        oplog(d, op_names[is_set ? OP_NVSET : OP_NVGET], 0, 0, err, extra);
        errno = err;
        return -1;
    }
    int answer = nv_request(g.nvram_store, g.nvram_listing, e, is_set);
    if (answer == EIO) {
        errno = EIO; /* the store cannot be opened: not a request the driver answered */
        return -1;
    }
    if (is_set) {
        vb_puts(&b, ",\"value\":");
        vb_json_cstr(&b, e->Value);
    }
    oplog(d, op_names[is_set ? OP_NVSET : OP_NVGET], 0, 0, answer, extra);
    if (answer) {
        errno = answer;
        return -1;
    }
    return 0;
}
