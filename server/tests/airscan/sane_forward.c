/* A test-only libsane.so.1 for Debian's scanimage: every SANE call goes to
 * the airscan backend's own entry points (sane_airscan_*) in the
 * libsane-airscan.so.1 named by ORVAND_AIRSCAN_LIBRARY. No other backend is
 * loaded, and nothing is installed. */
#include "sane_api.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

/* Loaded by the first Entry call and kept until the process ends, so the function pointers cached
   below stay valid. */
static void *backend;

/* Finds a function in the backend, loading the library first if needed. Failure ends the process
   with a message, so callers need not check for null. */
static void *Entry(const char *name) {
    if (backend == NULL) {
        const char *path = getenv("ORVAND_AIRSCAN_LIBRARY");
        /* RTLD_LOCAL keeps the backend's own sane_ symbols out of the global scope, where they
           would share names with the functions defined here. RTLD_NOW makes an unresolved symbol
           fail here and not in the middle of a scan. */
        backend = dlopen(path != NULL ? path : "libsane-airscan.so.1", RTLD_NOW | RTLD_LOCAL);
        if (backend == NULL) {
            fprintf(stderr, "sane_forward: %s\n", dlerror());
            abort();
        }
    }
    void *f = dlsym(backend, name);
    if (f == NULL) {
        fprintf(stderr, "sane_forward: no %s\n", name);
        abort();
    }
    return f;
}

/* Defines one exported function that looks up its target on the first call and keeps the pointer
   in a static. FORWARD(void, close, ...) becomes sane_close, which calls sane_airscan_close. The
   pointer is written through a void ** because ISO C defines no conversion from an object pointer
   to a function pointer. */
#define FORWARD(type, name, params, args)                                                                    \
    type sane_##name params {                                                                                \
        static type(*f) params;                                                                              \
        if (f == NULL) {                                                                                     \
            *(void **)&f = Entry("sane_airscan_" #name);                                                     \
        }                                                                                                    \
        return f args;                                                                                       \
    }

FORWARD(SANE_Status, init, (SANE_Int * version, SANE_Auth_Callback authorize), (version, authorize))
FORWARD(void, exit, (void), ())
FORWARD(SANE_Status, get_devices, (const SANE_Device ***list, SANE_Bool local), (list, local))
FORWARD(SANE_Status, open, (SANE_String_Const name, SANE_Handle *h), (name, h))
FORWARD(void, close, (SANE_Handle h), (h))
FORWARD(const SANE_Option_Descriptor *, get_option_descriptor, (SANE_Handle h, SANE_Int n), (h, n))
FORWARD(SANE_Status, control_option, (SANE_Handle h, SANE_Int n, SANE_Action a, void *v, SANE_Int *i),
        (h, n, a, v, i))
FORWARD(SANE_Status, get_parameters, (SANE_Handle h, SANE_Parameters *p), (h, p))
FORWARD(SANE_Status, start, (SANE_Handle h), (h))
FORWARD(SANE_Status, read, (SANE_Handle h, SANE_Byte *d, SANE_Int max, SANE_Int *len), (h, d, max, len))
FORWARD(void, cancel, (SANE_Handle h), (h))
FORWARD(SANE_Status, set_io_mode, (SANE_Handle h, SANE_Bool nb), (h, nb))
FORWARD(SANE_Status, get_select_fd, (SANE_Handle h, SANE_Int *fd), (h, fd))

SANE_String_Const sane_strstatus(SANE_Status status) {
    /* Written out by hand because this one is looked up under its plain name, where FORWARD would
       add the sane_airscan_ prefix. */
    static SANE_String_Const (*f)(SANE_Status);
    if (f == NULL) {
        *(void **)&f = Entry("sane_strstatus");
    }
    return f(status);
}
