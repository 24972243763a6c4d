/* A small SANE front end for the tests, in C as front ends are: it loads a
 * backend library with dlopen, finds the entry points by their plain or
 * backend-prefixed names, and scans whole frames into memory. */
#ifndef ORVAND_SANE_TEST_FRONTEND_H
#define ORVAND_SANE_TEST_FRONTEND_H

#include "sane_api.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Frontend {
    void *library;
    SANE_Status (*init)(SANE_Int *, SANE_Auth_Callback);
    void (*exit)(void);
    SANE_Status (*get_devices)(const SANE_Device ***, SANE_Bool);
    SANE_Status (*open)(SANE_String_Const, SANE_Handle *);
    void (*close)(SANE_Handle);
    const SANE_Option_Descriptor *(*get_option_descriptor)(SANE_Handle, SANE_Int);
    SANE_Status (*control_option)(SANE_Handle, SANE_Int, SANE_Action, void *, SANE_Int *);
    SANE_Status (*get_parameters)(SANE_Handle, SANE_Parameters *);
    SANE_Status (*start)(SANE_Handle);
    SANE_Status (*read)(SANE_Handle, SANE_Byte *, SANE_Int, SANE_Int *);
    void (*cancel)(SANE_Handle);
    SANE_Status (*set_io_mode)(SANE_Handle, SANE_Bool);
    SANE_Status (*get_select_fd)(SANE_Handle, SANE_Int *);
    SANE_String_Const (*strstatus)(SANE_Status);
} Frontend;

/* Loads path and resolves "sane_<prefix>_<op>" (prefix NULL or "": "sane_<op>").
 * Returns 0, or -1 with the reason in error. */
int FrontendLoad(Frontend *f, const char *path, const char *prefix, char *error, size_t errorSize);
void FrontendUnload(Frontend *f);

/* The index of the option of that name, or -1. */
SANE_Int FrontendFindOption(const Frontend *f, SANE_Handle h, const char *name);

/* Sets an option by name; INVAL when the device has no such option. */
SANE_Status FrontendSetString(const Frontend *f, SANE_Handle h, const char *name, const char *value,
                              SANE_Int *info);
SANE_Status FrontendSetWord(const Frontend *f, SANE_Handle h, const char *name, SANE_Word value,
                            SANE_Int *info);
SANE_Status FrontendGetWord(const Frontend *f, SANE_Handle h, const char *name, SANE_Word *value);

/* Reads the frame in progress until EOF, in chunks of chunkSize bytes, into a
 * buffer the caller frees. Returns the status that ended the reading: EOF for
 * a whole frame. */
SANE_Status FrontendReadFrame(const Frontend *f, SANE_Handle h, SANE_Int chunkSize, unsigned char **data,
                              size_t *size);

#ifdef __cplusplus
}
#endif

#endif
