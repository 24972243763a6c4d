/*
 * Turns a SANE backend library into a table of function pointers and drives options and frame
 * reads through it. FrontendLoad has to succeed first, because the other helpers call through the
 * table without checking it. Initialising the backend, opening a device and starting a scan are
 * left to the caller, who passes the resulting handle in. The option helpers share one lookup from
 * name to index and repeat it on each call, so they keep no state between calls.
 */
#include "frontend.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Prefix "abc" and op "open" look up "sane_abc_open"; a NULL or empty prefix looks up "sane_open".
   NULL comes back when dlsym finds no such symbol, which FrontendLoad treats as a failed load. */
static void *Resolve(void *library, const char *prefix, const char *op) {
    char name[96];
    if (prefix && prefix[0]) {
        snprintf(name, sizeof name, "sane_%s_%s", prefix, op);
    } else {
        snprintf(name, sizeof name, "sane_%s", op);
    }
    return dlsym(library, name);
}

int FrontendLoad(Frontend *f, const char *path, const char *prefix, char *error, size_t errorSize) {
    /* Cleared before dlopen, so FrontendUnload may follow a failed load: it finds library NULL and
       closes nothing. */
    memset(f, 0, sizeof *f);
    /* RTLD_NOW makes unresolved symbols fail here instead of at the first call; RTLD_LOCAL keeps
       this library's sane_ names from satisfying lookups by libraries loaded later. */
    f->library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!f->library) {
        snprintf(error, errorSize, "dlopen %s: %s", path, dlerror());
        return -1;
    }
    /* Object and function pointers convert through memcpy, as POSIX allows. */
#define FRONTEND_RESOLVE(field, op)                                                                          \
    do {                                                                                                     \
        void *symbol = Resolve(f->library, prefix, op);                                                      \
        if (!symbol) {                                                                                       \
            snprintf(error, errorSize, "%s: no entry point for %s", path, op);                               \
            dlclose(f->library);                                                                             \
            f->library = NULL;                                                                               \
            return -1;                                                                                       \
        }                                                                                                    \
        memcpy(&f->field, &symbol, sizeof symbol);                                                           \
    } while (0)
    /* Each use can return from FrontendLoad, so one missing entry point closes the library and
       error names the first op not found. */
    FRONTEND_RESOLVE(init, "init");
    FRONTEND_RESOLVE(exit, "exit");
    FRONTEND_RESOLVE(get_devices, "get_devices");
    FRONTEND_RESOLVE(open, "open");
    FRONTEND_RESOLVE(close, "close");
    FRONTEND_RESOLVE(get_option_descriptor, "get_option_descriptor");
    FRONTEND_RESOLVE(control_option, "control_option");
    FRONTEND_RESOLVE(get_parameters, "get_parameters");
    FRONTEND_RESOLVE(start, "start");
    FRONTEND_RESOLVE(read, "read");
    FRONTEND_RESOLVE(cancel, "cancel");
    FRONTEND_RESOLVE(set_io_mode, "set_io_mode");
    FRONTEND_RESOLVE(get_select_fd, "get_select_fd");
    FRONTEND_RESOLVE(strstatus, "strstatus");
#undef FRONTEND_RESOLVE
    return 0;
}

void FrontendUnload(Frontend *f) {
    if (f->library) {
        dlclose(f->library);
    }
    /* Clearing the table makes a second unload harmless. */
    memset(f, 0, sizeof *f);
}

SANE_Int FrontendFindOption(const Frontend *f, SANE_Handle h, const char *name) {
    const SANE_Option_Descriptor *d;
    /* SANE reserves option 0 for the option count, so the search starts at 1 and ends at the first
       index without a descriptor. */
    for (SANE_Int i = 1; (d = f->get_option_descriptor(h, i)) != NULL; ++i) {
        if (d->name && strcmp(d->name, name) == 0) {
            return i;
        }
    }
    return -1;
}

SANE_Status FrontendSetString(const Frontend *f, SANE_Handle h, const char *name, const char *value,
                              SANE_Int *info) {
    const SANE_Int option = FrontendFindOption(f, h, name);
    if (option < 0) {
        return SANE_STATUS_INVAL;
    }
    const SANE_Option_Descriptor *d = f->get_option_descriptor(h, option);
    /* A backend may read or write back up to d->size bytes, so the buffer has at least that much,
       zero-filled, plus room for a longer value: size 8 and "Gray" give 13 bytes. */
    char *buffer = calloc(1, (size_t)d->size + strlen(value) + 1);
    strcpy(buffer, value);
    const SANE_Status status = f->control_option(h, option, SANE_ACTION_SET_VALUE, buffer, info);
    free(buffer);
    return status;
}

SANE_Status FrontendSetWord(const Frontend *f, SANE_Handle h, const char *name, SANE_Word value,
                            SANE_Int *info) {
    const SANE_Int option = FrontendFindOption(f, h, name);
    if (option < 0) {
        return SANE_STATUS_INVAL;
    }
    /* The address is that of the local copy, so a value the backend adjusts does not reach the
       caller; info can report it. */
    return f->control_option(h, option, SANE_ACTION_SET_VALUE, &value, info);
}

SANE_Status FrontendGetWord(const Frontend *f, SANE_Handle h, const char *name, SANE_Word *value) {
    const SANE_Int option = FrontendFindOption(f, h, name);
    if (option < 0) {
        return SANE_STATUS_INVAL;
    }
    return f->control_option(h, option, SANE_ACTION_GET_VALUE, value, NULL);
}

SANE_Status FrontendReadFrame(const Frontend *f, SANE_Handle h, SANE_Int chunkSize, unsigned char **data,
                              size_t *size) {
    size_t capacity = 1 << 16;
    *data = malloc(capacity);
    *size = 0;
    for (;;) {
        /* Room for a whole chunk is made before reading. With chunks of 32768 the first two fill
           65536 exactly, and the third grows the buffer to 163840. */
        if (*size + (size_t)chunkSize > capacity) {
            capacity = 2 * capacity + (size_t)chunkSize;
            *data = realloc(*data, capacity);
        }
        /* Starting at -1 exposes a backend that leaves length unset: both checks below then give
           an I/O error. */
        SANE_Int length = -1;
        const SANE_Status status = f->read(h, *data + *size, chunkSize, &length);
        if (status != SANE_STATUS_GOOD) {
            return length == 0 ? status : SANE_STATUS_IO_ERROR; /* length must be 0 on any other status */
        }
        if (length < 0 || length > chunkSize) {
            return SANE_STATUS_IO_ERROR;
        }
        *size += (size_t)length;
    }
}
