/* The SANE 1 application interface as the orvand backend implements it: the
 * types, constants and fourteen calls a front end uses. Written for this
 * backend; it declares only what the backend and its tests need.
 *
 * Built with ORVAND_SANE_PREFIX defined, every call is renamed to its
 * backend-prefixed form (sane_init -> sane_orvand_init), which is what SANE's
 * loader looks up in lib/sane/libsane-orvand.so.1. Without it the plain names
 * are declared, for the stand-alone libsane.so.1 a front end links directly. */
#ifndef ORVAND_SANE_API_H
#define ORVAND_SANE_API_H

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char SANE_Byte;
typedef int SANE_Word;
typedef SANE_Word SANE_Bool;
typedef SANE_Word SANE_Int;
/* A 16.16 fixed-point number in a plain int. The compiler can't tell it from SANE_Int, so a
   missing SANE_FIX or SANE_UNFIX goes unnoticed and is wrong by a factor of 65536. */
typedef SANE_Word SANE_Fixed;
typedef char SANE_Char;
typedef SANE_Char *SANE_String;
typedef const SANE_Char *SANE_String_Const;
typedef void *SANE_Handle;

#define SANE_FALSE 0
#define SANE_TRUE 1
#define SANE_FIXED_SCALE_SHIFT 16
/* The cast drops the fraction rather than rounding: 1.5 gives 98304 exactly, but 0.1 gives 6553
   from 6553.6. The value must lie within about 32768 on either side of zero to fit. */
#define SANE_FIX(v) ((SANE_Word)((v) * (1 << SANE_FIXED_SCALE_SHIFT)))
#define SANE_UNFIX(v) ((double)(v) / (1 << SANE_FIXED_SCALE_SHIFT))
#define SANE_CURRENT_MAJOR 1
#define SANE_CURRENT_MINOR 0
/* Packs major and minor into 8 bits each and the build into the lower 16. Version 1, 0, 3 becomes
   0x01000003, and the three macros below take it apart again. */
#define SANE_VERSION_CODE(major, minor, build)                                                               \
    ((((SANE_Word)(major)&0xff) << 24) | (((SANE_Word)(minor)&0xff) << 16) |                                 \
     (((SANE_Word)(build)&0xffff) << 0))
#define SANE_VERSION_MAJOR(code) ((((SANE_Word)(code)) >> 24) & 0xff)
#define SANE_VERSION_MINOR(code) ((((SANE_Word)(code)) >> 16) & 0xff)
#define SANE_VERSION_BUILD(code) ((((SANE_Word)(code)) >> 0) & 0xffff)

/* The numbers cross the library boundary, so the order is fixed: inserting or moving an entry
   would change what a compiled front end understands. The same holds for the other enums here. */
typedef enum {
    SANE_STATUS_GOOD = 0,
    SANE_STATUS_UNSUPPORTED,
    SANE_STATUS_CANCELLED,
    SANE_STATUS_DEVICE_BUSY,
    SANE_STATUS_INVAL,
    SANE_STATUS_EOF,
    SANE_STATUS_JAMMED,
    SANE_STATUS_NO_DOCS,
    SANE_STATUS_COVER_OPEN,
    SANE_STATUS_IO_ERROR,
    SANE_STATUS_NO_MEM,
    SANE_STATUS_ACCESS_DENIED
} SANE_Status;

typedef enum {
    SANE_TYPE_BOOL = 0,
    SANE_TYPE_INT,
    SANE_TYPE_FIXED,
    SANE_TYPE_STRING,
    SANE_TYPE_BUTTON,
    SANE_TYPE_GROUP
} SANE_Value_Type;

typedef enum {
    SANE_UNIT_NONE = 0,
    SANE_UNIT_PIXEL,
    SANE_UNIT_BIT,
    SANE_UNIT_MM,
    SANE_UNIT_DPI,
    SANE_UNIT_PERCENT,
    SANE_UNIT_MICROSECOND
} SANE_Unit;

/* Tells which member of the constraint union in the descriptor is valid. Reading another member
   would treat one kind of pointer as a different kind. */
typedef enum {
    SANE_CONSTRAINT_NONE = 0,
    SANE_CONSTRAINT_RANGE,
    SANE_CONSTRAINT_WORD_LIST,
    SANE_CONSTRAINT_STRING_LIST
} SANE_Constraint_Type;

typedef enum { SANE_ACTION_GET_VALUE = 0, SANE_ACTION_SET_VALUE, SANE_ACTION_SET_AUTO } SANE_Action;

typedef enum {
    SANE_FRAME_GRAY = 0,
    SANE_FRAME_RGB,
    SANE_FRAME_RED,
    SANE_FRAME_GREEN,
    SANE_FRAME_BLUE
} SANE_Frame;

#define SANE_CAP_SOFT_SELECT (1 << 0)
#define SANE_CAP_HARD_SELECT (1 << 1)
#define SANE_CAP_SOFT_DETECT (1 << 2)
#define SANE_CAP_EMULATED (1 << 3)
#define SANE_CAP_AUTOMATIC (1 << 4)
/* Works the other way round from its neighbours: the set bit switches the option off, so a
   descriptor without it is active. */
#define SANE_CAP_INACTIVE (1 << 5)
#define SANE_CAP_ADVANCED (1 << 6)
#define SANE_OPTION_IS_ACTIVE(cap) (((cap)&SANE_CAP_INACTIVE) == 0)
#define SANE_OPTION_IS_SETTABLE(cap) (((cap)&SANE_CAP_SOFT_SELECT) != 0)

/* Independent bits that a single call may combine. An inexact resolution that also changes the
   image size gives 1 | 4 = 5. */
#define SANE_INFO_INEXACT (1 << 0)
#define SANE_INFO_RELOAD_OPTIONS (1 << 1)
#define SANE_INFO_RELOAD_PARAMS (1 << 2)

typedef struct {
    SANE_String_Const name;
    SANE_String_Const vendor;
    SANE_String_Const model;
    SANE_String_Const type;
} SANE_Device;

/* Both limits belong to the range. Integer and fixed-point options use the same struct, so the
   limits of a fixed-point option are scaled numbers, and a quant of 0 means no step. */
typedef struct {
    SANE_Word min;
    SANE_Word max;
    SANE_Word quant;
} SANE_Range;

/* Owns nothing: the strings and the constraint are borrowed pointers, and whoever fills the
   descriptor must keep them alive while a front end can read it. */
typedef struct {
    SANE_String_Const name;
    SANE_String_Const title;
    SANE_String_Const desc;
    SANE_Value_Type type;
    SANE_Unit unit;
    /* Counted in bytes for every type; a string includes its terminating zero, and a table counts
       all its words. */
    SANE_Int size;
    SANE_Int cap;
    SANE_Constraint_Type constraint_type;
    /* A string list ends with a null pointer, while a word list gives its length in entry 0 and
       starts its values at entry 1. */
    union {
        const SANE_String_Const *string_list;
        const SANE_Word *word_list;
        const SANE_Range *range;
    } constraint;
} SANE_Option_Descriptor;

typedef struct {
    SANE_Frame format;
    SANE_Bool last_frame;
    SANE_Int bytes_per_line;
    SANE_Int pixels_per_line;
    SANE_Int lines;
    SANE_Int depth;
} SANE_Parameters;

#define SANE_MAX_USERNAME_LEN 128
#define SANE_MAX_PASSWORD_LEN 128
typedef void (*SANE_Auth_Callback)(SANE_String_Const resource, SANE_Char *username, SANE_Char *password);

#ifdef ORVAND_SANE_PREFIX
/* These come before the declarations, so that declarations, definitions and calls in any source
   including this header are renamed alike. A source that missed the define would refer to the
   plain names and not link with the prefixed ones. */
#define sane_init sane_orvand_init
#define sane_exit sane_orvand_exit
#define sane_get_devices sane_orvand_get_devices
#define sane_open sane_orvand_open
#define sane_close sane_orvand_close
#define sane_get_option_descriptor sane_orvand_get_option_descriptor
#define sane_control_option sane_orvand_control_option
#define sane_get_parameters sane_orvand_get_parameters
#define sane_start sane_orvand_start
#define sane_read sane_orvand_read
#define sane_cancel sane_orvand_cancel
#define sane_set_io_mode sane_orvand_set_io_mode
#define sane_get_select_fd sane_orvand_get_select_fd
#define sane_strstatus sane_orvand_strstatus
#endif

#if defined(__GNUC__)
/* Keeps the calls visible to the loader even if the library is compiled with hidden symbols by
   default. */
#define ORVAND_SANE_EXPORT __attribute__((visibility("default")))
#else
#define ORVAND_SANE_EXPORT
#endif

ORVAND_SANE_EXPORT SANE_Status sane_init(SANE_Int *version_code, SANE_Auth_Callback authorize);
ORVAND_SANE_EXPORT void sane_exit(void);
ORVAND_SANE_EXPORT SANE_Status sane_get_devices(const SANE_Device ***device_list, SANE_Bool local_only);
ORVAND_SANE_EXPORT SANE_Status sane_open(SANE_String_Const devicename, SANE_Handle *handle);
ORVAND_SANE_EXPORT void sane_close(SANE_Handle handle);
ORVAND_SANE_EXPORT const SANE_Option_Descriptor *sane_get_option_descriptor(SANE_Handle handle,
                                                                            SANE_Int option);
ORVAND_SANE_EXPORT SANE_Status sane_control_option(SANE_Handle handle, SANE_Int option, SANE_Action action,
                                                   void *value, SANE_Int *info);
ORVAND_SANE_EXPORT SANE_Status sane_get_parameters(SANE_Handle handle, SANE_Parameters *params);
ORVAND_SANE_EXPORT SANE_Status sane_start(SANE_Handle handle);
ORVAND_SANE_EXPORT SANE_Status sane_read(SANE_Handle handle, SANE_Byte *data, SANE_Int max_length,
                                         SANE_Int *length);
ORVAND_SANE_EXPORT void sane_cancel(SANE_Handle handle);
ORVAND_SANE_EXPORT SANE_Status sane_set_io_mode(SANE_Handle handle, SANE_Bool non_blocking);
ORVAND_SANE_EXPORT SANE_Status sane_get_select_fd(SANE_Handle handle, SANE_Int *fd);
ORVAND_SANE_EXPORT SANE_String_Const sane_strstatus(SANE_Status status);

#ifdef __cplusplus
}
#endif

#endif
