/* The recorder's NVRAM values as a driver keeps them, shared by the preloaded
 * emulation's driver and the kernel VM guests' one (a character device in
 * user space): the two requests on the 1088-byte record, answered from the
 * store file, and the "/proc/nvram" listing rewritten after every change.
 *
 * The store holds one "name=value" line per entry, with backslash, line end
 * and carriage return escaped; the listing is the driver's "name:value"
 * lines. */
#pragma once

#include <stdlib.h>

#include "common.h"
#include "recorder_abi.h"

/* The whole store (its size from lseek, whose result fits one register on
 * every target, unlike the kernel's and the C library's stat records). */
static inline char* nv_load(int fd, size_t* len) {
    long size = syscall(SYS_lseek, fd, 0L, SEEK_END);
    if (size < 0) {
        return NULL;
    }
    char* text = malloc((size_t)size + 1);
    if (!text) {
        return NULL;
    }
    long n = size > 0 ? vr_pread(fd, text, (size_t)size, 0) : 0;
    if (n < 0) {
        n = 0;
    }
    text[n] = '\0';
    *len = (size_t)n;
    return text;
}

static inline size_t nv_unescape(const char* s, size_t n, char* out, size_t cap) {
    size_t k = 0;
    for (size_t i = 0; i < n && k + 1 < cap; i++) {
        char c = s[i];
        if (c == '\\' && i + 1 < n) {
            char e = s[++i];
            c = e == 'n' ? '\n' : e == 'r' ? '\r' : e;
        }
        out[k++] = c;
    }
    out[k] = '\0';
    return k;
}

static inline void nv_escape(struct vr_buf* b, const char* s) {
    for (; *s; s++) {
        if (*s == '\\') {
            vb_puts(b, "\\\\");
        } else if (*s == '\n') {
            vb_puts(b, "\\n");
        } else if (*s == '\r') {
            vb_puts(b, "\\r");
        } else {
            vb_putc(b, *s);
        }
    }
}

/* Finds the line of name; start and end of the value part, or -1. */
static inline long nv_find(const char* text, size_t len, const char* name, size_t* vstart,
                           size_t* lend) {
    size_t nl = strlen(name);
    size_t i = 0;
    while (i < len) {
        size_t e = i;
        while (e < len && text[e] != '\n') {
            e++;
        }
        if (e - i > nl && memcmp(text + i, name, nl) == 0 && text[i + nl] == '=') {
            *vstart = i + nl + 1;
            *lend = e;
            return (long)i;
        }
        i = e + 1;
    }
    return -1;
}

static inline void nv_write_listing(const char* listing, const char* text, size_t len) {
    char* out = malloc(len + 1);
    if (!out) {
        return;
    }
    size_t k = 0;
    size_t i = 0;
    while (i < len) {
        size_t e = i;
        while (e < len && text[e] != '\n') {
            e++;
        }
        const char* eq = memchr(text + i, '=', e - i);
        if (eq) {
            size_t nlen = (size_t)(eq - (text + i));
            memcpy(out + k, text + i, nlen);
            k += nlen;
            out[k++] = ':';
            k += nv_unescape(eq + 1, (size_t)(text + e - (eq + 1)), out + k, len + 1 - k);
            out[k++] = '\n';
        }
        i = e + 1;
    }
    int fd = (int)vr_open(listing, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        vr_write(fd, out, k);
        vr_close(fd);
    }
    free(out);
}

/* EINVAL for a record the driver refuses (a name without its terminating
 * zero, empty, or holding "=" or a line end; for a write, a value without
 * its terminating zero), else 0. */
static inline int nv_check(const struct vr_nvram_entry* e, int is_set) {
    if (!memchr(e->Name, '\0', sizeof e->Name) || !e->Name[0] ||
        (is_set && !memchr(e->Value, '\0', sizeof e->Value)) || strchr(e->Name, '=') ||
        strchr(e->Name, '\n')) {
        return EINVAL;
    }
    return 0;
}

/* Carries out a checked request on the store: a read fills e->Value (ENOENT
 * when the name is missing), a write stores it and rewrites the listing.
 * 0 or the errno of the answer. */
static inline int nv_request(const char* store, const char* listing, struct vr_nvram_entry* e,
                             int is_set) {
    int sfd = (int)vr_open(store, O_RDWR | O_CREAT, 0644);
    if (sfd < 0) {
        return EIO;
    }
    syscall(SYS_flock, sfd, is_set ? LOCK_EX : LOCK_SH);
    size_t len = 0;
    char* text = nv_load(sfd, &len);
    if (!text) {
        vr_close(sfd);
        return ENOMEM;
    }
    size_t vstart = 0, lend = 0;
    long at = nv_find(text, len, e->Name, &vstart, &lend);
    int err = 0;
    if (!is_set) {
        if (at < 0) {
            err = ENOENT;
        } else {
            memset(e->Value, 0, sizeof e->Value);
            nv_unescape(text + vstart, lend - vstart, e->Value, sizeof e->Value);
        }
    } else {
        size_t cap = len + 2 * sizeof e->Value + sizeof e->Name + 4;
        char* out = malloc(cap);
        if (!out) {
            err = ENOMEM;
        } else {
            struct vr_buf ob;
            vb_init(&ob, out, cap);
            size_t keep_to = at < 0 ? len : (size_t)at;
            for (size_t i = 0; i < keep_to; i++) {
                vb_putc(&ob, text[i]);
            }
            if (ob.len && out[ob.len - 1] != '\n') {
                vb_putc(&ob, '\n');
            }
            vb_puts(&ob, e->Name);
            vb_putc(&ob, '=');
            nv_escape(&ob, e->Value);
            vb_putc(&ob, '\n');
            if (at >= 0 && lend + 1 < len) {
                for (size_t i = lend + 1; i < len; i++) {
                    vb_putc(&ob, text[i]);
                }
            }
            syscall(SYS_ftruncate, sfd, 0);
            vr_pwrite(sfd, out, ob.len, 0);
            nv_write_listing(listing, out, ob.len);
            free(out);
        }
    }
    free(text);
    vr_close(sfd);
    return err;
}
