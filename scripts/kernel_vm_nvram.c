/* The recorder's NVRAM driver "/dev/hal_nvram" in a kernel VM guest: a
 * character device served from user space through the kernel's CUSE, with
 * the virtual recorder's driver's answers (vrec/native/nvram_store.h).
 *
 *   kernel_vm_nvram STORE LISTING
 *
 * Requests 0x40614 (read) and 0x40615 (write) on the 1088-byte record
 * {Name[64], Value[1024]}; a missing name gives ENOENT, a record the driver
 * refuses EINVAL, any other request ENOTTY. The values are kept in STORE (the
 * recorder's "/.vrec/nvram") and LISTING ("/proc/nvram") is rewritten after
 * every write. The requests carry no size the kernel could copy by, so each
 * is answered twice, as CUSE's unrestricted requests are: first with the
 * record's place in the caller's memory, then with the answer. Runs until
 * /dev/cuse is closed; prints "ready" once the device is registered.
 */
#define _GNU_SOURCE 1

#include <linux/fuse.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/uio.h>

#include "nvram_store.h"

#define DEVICE_INFO "DEVNAME=hal_nvram"

static int cuse_fd = -1;

static void reply(uint64_t unique, int error, const void* body, size_t len, const void* more,
                  size_t more_len) {
    struct fuse_out_header out = {(uint32_t)(sizeof out + len + more_len), -error, unique};
    struct iovec iov[3] = {{&out, sizeof out}, {(void*)body, len}, {(void*)more, more_len}};
    if (writev(cuse_fd, iov, 3) < 0 && errno != ENOENT) {
        perror("kernel_vm_nvram: reply");
    }
}

static void init_reply(uint64_t unique) {
    struct cuse_init_out init = {0};
    init.major = FUSE_KERNEL_VERSION;
    init.minor = FUSE_KERNEL_MINOR_VERSION;
    init.flags = CUSE_UNRESTRICTED_IOCTL;
    init.max_read = 4096;
    init.max_write = 4096;
    reply(unique, 0, &init, sizeof init, DEVICE_INFO, sizeof DEVICE_INFO);
}

static void ioctl_reply(const char* store, const char* listing, uint64_t unique,
                        const struct fuse_ioctl_in* in, const void* data) {
    int is_set = in->cmd == VR_NVRAM_IOC_SET;
    if (in->cmd != VR_NVRAM_IOC_GET && !is_set) {
        reply(unique, ENOTTY, NULL, 0, NULL, 0);
        return;
    }
    struct vr_nvram_entry e;
    if (in->in_size < sizeof e) {
        /* first round: where the record lies; a read writes it back */
        struct fuse_ioctl_out out = {0, FUSE_IOCTL_RETRY, 1, is_set ? 0 : 1};
        struct fuse_ioctl_iovec iov[2] = {{in->arg, sizeof e}, {in->arg, sizeof e}};
        reply(unique, 0, &out, sizeof out, iov, (is_set ? 1 : 2) * sizeof iov[0]);
        return;
    }
    memcpy(&e, data, sizeof e);
    int err = nv_check(&e, is_set);
    if (!err) {
        err = nv_request(store, listing, &e, is_set);
    }
    struct fuse_ioctl_out out = {0, 0, 0, 0};
    if (err) {
        reply(unique, err, NULL, 0, NULL, 0);
    } else {
        reply(unique, 0, &out, sizeof out, &e, is_set ? 0 : sizeof e);
    }
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: kernel_vm_nvram STORE LISTING\n");
        return 2;
    }
    cuse_fd = open("/dev/cuse", O_RDWR | O_CLOEXEC);
    if (cuse_fd < 0) {
        perror("kernel_vm_nvram: /dev/cuse");
        return 1;
    }
    static char buf[FUSE_MIN_READ_BUFFER + 65536];
    for (;;) {
        ssize_t n = read(cuse_fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == ENOENT || errno == EAGAIN) {
                continue;
            }
            if (errno == ENODEV) {
                return 0;
            }
            perror("kernel_vm_nvram: read");
            return 1;
        }
        if ((size_t)n < sizeof(struct fuse_in_header)) {
            continue;
        }
        const struct fuse_in_header* h = (const struct fuse_in_header*)buf;
        const char* arg = buf + sizeof *h;
        switch (h->opcode) {
        case CUSE_INIT:
            init_reply(h->unique);
            printf("ready\n");
            fflush(stdout);
            break;
        case FUSE_OPEN: {
            struct fuse_open_out out = {0};
            reply(h->unique, 0, &out, sizeof out, NULL, 0);
            break;
        }
        case FUSE_RELEASE:
        case FUSE_FLUSH:
            reply(h->unique, 0, NULL, 0, NULL, 0);
            break;
        case FUSE_IOCTL: {
            const struct fuse_ioctl_in* in = (const struct fuse_ioctl_in*)arg;
            ioctl_reply(argv[1], argv[2], h->unique, in, arg + sizeof *in);
            break;
        }
        case FUSE_INTERRUPT:
        case FUSE_FORGET:
            break; /* no answer is expected */
        default:
            reply(h->unique, ENOSYS, NULL, 0, NULL, 0);
            break;
        }
    }
}
