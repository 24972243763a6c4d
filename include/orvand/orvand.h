/* Orvand: the public interface of the scanner driver library (liborvand.so,
 * Orvand.dll).
 *
 * Every export but vPaperReady takes the address of a caller-owned parameter
 * block and reports through it. All blocks are packed and little-endian. Bytes
 * 0..1 and 6..9 of every block belong to the host and are never touched; the
 * 32-bit `result` at bytes 2..5 receives the result code in its low 16 bits
 * (read them as a signed 16-bit value: 1 is success, negative values are
 * errors, other positive values are transport statuses passed through).
 *
 * Address fields are as wide as a pointer: in 32-bit builds every block has
 * the fixed 32-bit layout; in 64-bit builds each address field is 8 bytes and
 * every later field of the block moves by 4 bytes per widened field before it.
 * The assertions at the end of this file pin every offset for both widths.
 *
 * Valid C (C11) and C++. */
#ifndef ORVAND_ORVAND_H
#define ORVAND_ORVAND_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Linkage and calling convention of the exports. On Windows (Orvand.dll) the
 * module-definition file decides what is exported, by ordinal (2 to 18) and
 * plain undecorated name; in 32-bit Windows builds every export is __stdcall
 * (the callee removes its argument, the usual convention of Windows DLLs), in
 * 64-bit Windows builds there is only the one x64 convention. Elsewhere the
 * exports are plain C functions with default visibility. */
#if defined(_WIN32)
#define ORVAND_API
#if defined(_WIN64)
#define ORVAND_CALL
#else
#define ORVAND_CALL __stdcall
#endif
#elif defined(__GNUC__)
#define ORVAND_API __attribute__((visibility("default")))
#define ORVAND_CALL
#else
#define ORVAND_API
#define ORVAND_CALL
#endif

/* ------------------------------------------------------------------------
 * Result codes.
 *
 * One table, X(NAME, value, "message"), from which the named constants below
 * are generated; tools generate name and message lookups from it the same
 * way. A value appears once: where one code has two roles (a sense code the
 * driver also reports for a condition it detects itself) the message names
 * both. New codes go at the end: orvand-scan's exit codes follow the
 * positions in this table.
 * ------------------------------------------------------------------------ */
#define ORVAND_RESULT_CODES(X)                                                                               \
    X(SUCCESS, 1, "success")                                                                                 \
    X(INVALID_IDENTIFY_OR_LENS, -1, "invalid bits in identify message, or lens index refused")               \
    X(DIAGNOSTIC_FAILURE, -3, "diagnostic failure on a component")                                           \
    X(INVALID_COMMAND, -100, "invalid command operation code or invalid field in command")                   \
    X(DIAGNOSTIC_FAILURE_BIT0, -200, "diagnostic failure on a component (qualifier bit 0)")                  \
    X(DIAGNOSTIC_FAILURE_BIT1, -201, "diagnostic failure on a component (qualifier bit 1)")                  \
    X(DIAGNOSTIC_FAILURE_BIT2, -202, "diagnostic failure on a component (qualifier bit 2)")                  \
    X(DIAGNOSTIC_FAILURE_BIT3, -203, "diagnostic failure on a component (qualifier bit 3)")                  \
    X(LAMP_FAILURE, -204, "lamp failure")                                                                    \
    X(DIAGNOSTIC_FAILURE_BIT5, -205, "diagnostic failure on a component (qualifier bit 5)")                  \
    X(MEDIA_LOAD_EJECT_FAILED, -206, "media load or eject failed")                                           \
    X(DIAGNOSTIC_FAILURE_BIT4, -208, "diagnostic failure on a component (qualifier bit 4)")                  \
    X(NO_FRAME_LIST, -302, "the next frame of a film scan must start but there is no frame list")            \
    X(END_OF_DATA, -305, "end of data detected")                                                             \
    X(COLOUR_NOT_OFFERED, -308, "three-channel colour is not offered by the selected source")                \
    X(UNSUPPORTED_DEPTH, -312, "9 to 13 bits per sample cannot be scanned")                                  \
    X(TRANSPORT_FAILURE_24, -501, "the transport reported failure status 24")                                \
    X(COMMAND_PHASE_ERROR, -600, "command phase error")                                                      \
    X(COMMAND_SEQUENCE_ERROR, -601, "command sequence error")                                                \
    X(DATA_PHASE_ERROR, -602, "data phase error")                                                            \
    X(INVALID_WINDOW_COMBINATION, -700, "invalid combination of windows specified")                          \
    X(INVALID_PARAMETER_FIELD, -701, "invalid field in parameter list")                                      \
    X(INVALID_MESSAGE, -702, "invalid message error")                                                        \
    X(LOGICAL_UNIT_NOT_SUPPORTED, -703, "logical unit not supported")                                        \
    X(MEDIUM_NOT_PRESENT, -704, "medium not present, or no scan source selected")                            \
    X(PARAMETER_LIST_LENGTH_ERROR, -705, "parameter list length error")                                      \
    X(PARAMETER_VALUE_INVALID, -706, "parameter value invalid")                                              \
    X(WRITE_FAULT, -707, "peripheral device write fault")                                                    \
    X(TOO_MANY_WINDOWS, -708, "too many windows specified")                                                  \
    X(VENDOR_CODE_80, -709, "vendor-specific error 80h")                                                     \
    X(HOST_INTERFACE_FAILURE, -710, "SCSI to host system interface failure")                                 \
    X(NO_SCAN_IN_PROGRESS, -1003, "no scan is in progress, or no image buffer was given")                    \
    X(TRANSPORT_FAILURE, -1004, "the transport reported a failure")                                          \
    X(NOT_A_SCANNER, -1006, "the device is not a SCSI-2 scanner")                                            \
    X(OUT_OF_MEMORY, -1007, "a working buffer could not be allocated")                                       \
    X(MULTI_SAMPLE_UNSUPPORTED, -1010, "multi-sampling is not supported by the device")                      \
    X(SYSTEM_RESOURCE_FAILURE, -8000, "system resource failure")                                             \
    X(SCANNER_RESET, -1011, "the scanner was reset or lost its settings (unit attention)")                   \
    X(NOT_READY, -1012, "the scanner is not ready")                                                          \
    X(NOT_READY_TIMEOUT, -1013, "the scanner did not become ready in time (lamp warm-up or carriage)")       \
    X(DEVICE_IN_USE, -1014, "the scanner is in use by another program")                                      \
    X(ACCESS_DENIED, -1015, "permission denied on the scanner's device node")                                \
    X(NO_SUCH_DEVICE, -1016, "no such device node")                                                          \
    X(DEVICE_DISCONNECTED, -1017, "the scanner was disconnected")                                            \
    X(COMMAND_TIMEOUT, -1018, "the scanner did not answer within the command's time")                        \
    X(TRANSFER_TOO_LARGE, -1019, "a transfer exceeds the host adapter's largest transfer")

#define ORVAND_RESULT_ENUMERATOR_(name, value, message) ORVAND_RESULT_##name = (value),
enum OrvandResultCode { ORVAND_RESULT_CODES(ORVAND_RESULT_ENUMERATOR_) };
#undef ORVAND_RESULT_ENUMERATOR_

/* The message of a result code (its low 16 bits, read as signed); "transport
 * status" for other positive values, "unknown result code" for the rest. */
static inline const char *OrvandResultMessage(int32_t result) {
    int16_t code = (int16_t)(uint16_t)((uint32_t)result & 0xFFFFu);
#define ORVAND_RESULT_MESSAGE_CASE_(name, value, message)                                                    \
    if (code == (value))                                                                                     \
        return message;
    ORVAND_RESULT_CODES(ORVAND_RESULT_MESSAGE_CASE_)
#undef ORVAND_RESULT_MESSAGE_CASE_
    return code > 1 ? "transport status" : "unknown result code";
}

/* Host source bits of sourceFlags and the capability/initialisation answers. */
#define ORVAND_SOURCE_FLAG_4 0x80u
#define ORVAND_SOURCE_FLAG_5 0x40u
#define ORVAND_SOURCE_FLAG_6 0x20u

/* ------------------------------------------------------------------------
 * Parameter blocks
 * ------------------------------------------------------------------------ */
#pragma pack(push, 1)

/* The header every block begins with. */
#define ORVAND_PARAM_HEADER                                                                                  \
    uint16_t hostField0; /* the host's; never read or written */                                             \
    uint32_t result;     /* low 16 bits: the signed result code */                                           \
    uint32_t hostField6  /* the host's; never read or written */

typedef struct ParamBlock {
    ORVAND_PARAM_HEADER;
} ParamBlock;

/* vInitializeScanner */
typedef struct InitializeBlock {
    ORVAND_PARAM_HEADER;
    uint16_t deviceWordA;           /* in: passed to the transport's OpenDevice */
    uint16_t deviceWordB;           /* in: passed to the transport's OpenDevice */
    uint16_t blockKind;             /* out: always 18 */
    uint16_t attachedSource;        /* out: 1024, 512, 256 for source 4, 5, 6; else 0 */
    uint16_t firmwareRevision;      /* out: from the INQUIRY product revision */
    uint16_t reserved20;            /* not written */
    uint16_t firstRampEntries;      /* out: 256 */
    uint16_t secondRampEntries;     /* out: 256 */
    uint16_t thirdRampEntries;      /* out: 256 */
    uint16_t resolutionListEntries; /* out: 150 */
    uint16_t patternListEntries;    /* out: 13 */
} InitializeBlock;

/* vScannerCapability */
typedef struct CapabilityBlock {
    ORVAND_PARAM_HEADER;
    uint16_t fixed10;            /* out: 1 */
    uint16_t fixed12;            /* out: 1 */
    int32_t *valueTable1;        /* in: 256 int32 entries, filled -128..127 */
    int32_t *valueTable2;        /* in: 256 int32 entries, filled -128..127 */
    int32_t *valueTable3;        /* in: 256 int32 entries, filled 0, 2, ..., 510 */
    uint16_t *resolutionList;    /* in: 150 u16 entries, or null */
    uint16_t bilevelResolutionX; /* out */
    uint16_t imageModeMask;      /* out: 15 colour sensor, else 1 */
    uint16_t sourceFlags;        /* in: source to describe; out: source attached */
    uint16_t depthMask;          /* out: bit d-1 for d bits per sample */
    uint16_t fixed38;            /* out: 7 */
    uint16_t *patternList;       /* in: 13 u16 entries, or null */
    uint16_t fixed44;            /* out: 8 */
    uint16_t fixed46;            /* out: 0 */
    uint16_t fixed48;            /* out: 1000 */
    uint16_t lengthMils;         /* out: bed length, thousandths of an inch */
    uint16_t widthMils;          /* out: bed width, thousandths of an inch */
    uint16_t fixed54;            /* out: 8 */
    uint16_t fixed56;            /* out: 31 */
    uint16_t fixed58;            /* out: 2 */
    uint16_t capabilityFlags;    /* in: bit 15 asks for the extended form; out: flag word */
    uint16_t fixed62;            /* out: 129 */
    uint16_t baseResolution;     /* out: extended form; 4000 without a source */
    uint16_t bilevelResolutionY; /* out: extended form */
    uint16_t auxRequest;         /* in, out: extended form only */
    uint16_t lensCount;          /* out: lens count when above 1, else 1 */
    uint16_t frameCount;         /* out: frame count, 1 when 0 */
} CapabilityBlock;

/* The scan settings of vDefaultAttribute and vScannerStartScan. */
#define ORVAND_SCAN_SETTINGS_FIELDS                                                                          \
    ORVAND_PARAM_HEADER;                                                                                     \
    uint16_t lineWidth;         /* out: output line width (pixels; bytes when bi-level) */                   \
    uint16_t lineCount;         /* out: output lines */                                                      \
    int32_t contrast[3];        /* red, green, blue */                                                       \
    int32_t brightness[3];      /* red, green, blue */                                                       \
    int32_t balance[3];         /* red, green, blue, percent */                                              \
    uint16_t imageMode;         /* 14 colour, 1 grey, 2/4/8 one channel */                                   \
    uint16_t sourceFlags;       /* 0x02 reuse calibration; 0x20/0x40/0x80 source */                          \
    uint16_t bitsPerSample;     /* 1, 2..8, 14 and above */                                                  \
    uint16_t binarisation;      /* 1 threshold, 2 built-in pattern, 4 host pattern */                        \
    uint16_t patternIndex;      /* built-in halftone pattern 0..11 */                                        \
    uint16_t userPatternSize;   /* side of the host halftone pattern */                                      \
    const uint8_t *userPattern; /* userPatternSize^2 threshold bytes */                                      \
    uint16_t resolution;        /* dots per inch, X and Y */                                                 \
    uint16_t areaLeft;          /* thousandths of an inch */                                                 \
    uint16_t areaTop;                                                                                        \
    uint16_t areaRight;      /* inclusive */                                                                 \
    uint16_t areaBottom;     /* inclusive */                                                                 \
    uint16_t defaultField76; /* written by vDefaultAttribute, not read */                                    \
    uint32_t defaultField78; /* written by vDefaultAttribute, not read */                                    \
    uint16_t defaultField82; /* written by vDefaultAttribute, not read */                                    \
    uint16_t defaultField84; /* written by vDefaultAttribute, not read */                                    \
    uint16_t defaultField86; /* written by vDefaultAttribute, not read */                                    \
    uint16_t optionFlags;                                                                                    \
    const uint16_t *levelPoints; /* nine u16: shadow, midtone, highlight (R, G, B) */                        \
    uint16_t toneTableSize;      /* 4: 1024, 16: 4096, 64: 16384, 128: 65536, else 256 */                    \
    const void *toneTable;       /* host tone tables, 1- or 2-byte entries */                                \
    uint8_t unused100[4]

typedef struct ScanSettings {
    ORVAND_SCAN_SETTINGS_FIELDS;
} ScanSettings;

/* vAPSScannerStartScan: the scan settings followed by the frame list, an
 * array of int32 frame numbers ended by a negative entry. */
typedef struct FilmScanSettings {
    ORVAND_SCAN_SETTINGS_FIELDS;
    const int32_t *frameList;
} FilmScanSettings;

/* vScannerGetImage */
typedef struct GetImageBlock {
    ORVAND_PARAM_HEADER;
    void *buffer;            /* in: the host's image buffer */
    uint32_t linesRequested; /* in */
    uint32_t linesDelivered; /* out: 0xFFFFFFFF when the frame list is exhausted */
    uint32_t linesRemaining; /* in/out */
} GetImageBlock;

/* vGetLampStatus and vSetLampStatus */
typedef struct LampBlock {
    ORVAND_PARAM_HEADER;
    uint16_t lampWord;      /* bit 0 lamp 1, bit 1 lamp 2, bit 14 second time, bit 15 timer */
    int32_t lampOffTime;    /* seconds */
    int32_t secondLampTime; /* seconds */
} LampBlock;

/* vGetSampleLines and vSetSampleLines */
typedef struct SampleLinesBlock {
    ORVAND_PARAM_HEADER;
    uint16_t sampleLines;        /* in for set, out for get */
    uint16_t sampleLinesMaximum; /* out for get */
} SampleLinesBlock;

/* vScannerMutiLens */
typedef struct LensBlock {
    ORVAND_PARAM_HEADER;
    uint16_t lensIndex;
} LensBlock;

/* vAPSHolderStatus */
typedef struct HolderStatusBlock {
    ORVAND_PARAM_HEADER;
    uint16_t holderFlag; /* out: 0x80, 0x40, 0x20 or 0 */
} HolderStatusBlock;

/* vAPSFilmFocus */
typedef struct FilmFocusBlock {
    ORVAND_PARAM_HEADER;
    int32_t autoFocus;     /* non-zero: on */
    int32_t focusPosition; /* -100..100 */
} FilmFocusBlock;

/* vAPSFilmScroll */
typedef struct FilmScrollBlock {
    ORVAND_PARAM_HEADER;
    uint16_t scrollAmount; /* the low byte is used */
} FilmScrollBlock;

#pragma pack(pop)

/* ------------------------------------------------------------------------
 * The seventeen exports (ordinals 2 to 18). vAPSFilmEject and
 * vScannerAbortScan take a bare header.
 * ------------------------------------------------------------------------ */
ORVAND_API int ORVAND_CALL vInitializeScanner(InitializeBlock *block);
ORVAND_API int ORVAND_CALL vScannerCapability(CapabilityBlock *block);
ORVAND_API int ORVAND_CALL vDefaultAttribute(ScanSettings *block);
ORVAND_API int ORVAND_CALL vScannerStartScan(ScanSettings *block);
ORVAND_API int ORVAND_CALL vAPSScannerStartScan(FilmScanSettings *block);
ORVAND_API int ORVAND_CALL vScannerGetImage(GetImageBlock *block);
ORVAND_API int ORVAND_CALL vScannerAbortScan(ParamBlock *block);
ORVAND_API int ORVAND_CALL vPaperReady(void);
ORVAND_API int ORVAND_CALL vScannerMutiLens(LensBlock *block);
ORVAND_API int ORVAND_CALL vAPSHolderStatus(HolderStatusBlock *block);
ORVAND_API int ORVAND_CALL vAPSFilmEject(ParamBlock *block);
ORVAND_API int ORVAND_CALL vAPSFilmFocus(FilmFocusBlock *block);
ORVAND_API int ORVAND_CALL vAPSFilmScroll(FilmScrollBlock *block);
ORVAND_API int ORVAND_CALL vGetLampStatus(LampBlock *block);
ORVAND_API int ORVAND_CALL vSetLampStatus(LampBlock *block);
ORVAND_API int ORVAND_CALL vGetSampleLines(SampleLinesBlock *block);
ORVAND_API int ORVAND_CALL vSetSampleLines(SampleLinesBlock *block);

/* ------------------------------------------------------------------------
 * Layout proofs: every field offset and block size, for 4- and 8-byte
 * addresses.
 * ------------------------------------------------------------------------ */
#ifdef __cplusplus
#define ORVAND_STATIC_ASSERT(cond, what) static_assert(cond, what)
#else
#define ORVAND_STATIC_ASSERT(cond, what) _Static_assert(cond, what)
#endif
#define ORVAND_OFFSET(type, field, at) ORVAND_STATIC_ASSERT(offsetof(type, field) == (at), #type "." #field)
#define ORVAND_SIZE(type, size) ORVAND_STATIC_ASSERT(sizeof(type) == (size), "sizeof " #type)
#define ORVAND_HEADER_OFFSETS(type)                                                                          \
    ORVAND_OFFSET(type, hostField0, 0);                                                                      \
    ORVAND_OFFSET(type, result, 2);                                                                          \
    ORVAND_OFFSET(type, hostField6, 6)

ORVAND_HEADER_OFFSETS(ParamBlock);
ORVAND_SIZE(ParamBlock, 10);
ORVAND_HEADER_OFFSETS(InitializeBlock);
ORVAND_OFFSET(InitializeBlock, deviceWordA, 10);
ORVAND_OFFSET(InitializeBlock, deviceWordB, 12);
ORVAND_OFFSET(InitializeBlock, blockKind, 14);
ORVAND_OFFSET(InitializeBlock, attachedSource, 16);
ORVAND_OFFSET(InitializeBlock, firmwareRevision, 18);
ORVAND_OFFSET(InitializeBlock, reserved20, 20);
ORVAND_OFFSET(InitializeBlock, firstRampEntries, 22);
ORVAND_OFFSET(InitializeBlock, secondRampEntries, 24);
ORVAND_OFFSET(InitializeBlock, thirdRampEntries, 26);
ORVAND_OFFSET(InitializeBlock, resolutionListEntries, 28);
ORVAND_OFFSET(InitializeBlock, patternListEntries, 30);
ORVAND_SIZE(InitializeBlock, 32);
ORVAND_HEADER_OFFSETS(LampBlock);
ORVAND_OFFSET(LampBlock, lampWord, 10);
ORVAND_OFFSET(LampBlock, lampOffTime, 12);
ORVAND_OFFSET(LampBlock, secondLampTime, 16);
ORVAND_SIZE(LampBlock, 20);
ORVAND_HEADER_OFFSETS(SampleLinesBlock);
ORVAND_OFFSET(SampleLinesBlock, sampleLines, 10);
ORVAND_OFFSET(SampleLinesBlock, sampleLinesMaximum, 12);
ORVAND_SIZE(SampleLinesBlock, 14);
ORVAND_HEADER_OFFSETS(LensBlock);
ORVAND_OFFSET(LensBlock, lensIndex, 10);
ORVAND_SIZE(LensBlock, 12);
ORVAND_HEADER_OFFSETS(HolderStatusBlock);
ORVAND_OFFSET(HolderStatusBlock, holderFlag, 10);
ORVAND_SIZE(HolderStatusBlock, 12);
ORVAND_HEADER_OFFSETS(FilmFocusBlock);
ORVAND_OFFSET(FilmFocusBlock, autoFocus, 10);
ORVAND_OFFSET(FilmFocusBlock, focusPosition, 14);
ORVAND_SIZE(FilmFocusBlock, 18);
ORVAND_HEADER_OFFSETS(FilmScrollBlock);
ORVAND_OFFSET(FilmScrollBlock, scrollAmount, 10);
ORVAND_SIZE(FilmScrollBlock, 12);

#define ORVAND_SCAN_SETTINGS_COMMON_OFFSETS(type)                                                            \
    ORVAND_HEADER_OFFSETS(type);                                                                             \
    ORVAND_OFFSET(type, lineWidth, 10);                                                                      \
    ORVAND_OFFSET(type, lineCount, 12);                                                                      \
    ORVAND_OFFSET(type, contrast, 14);                                                                       \
    ORVAND_OFFSET(type, brightness, 26);                                                                     \
    ORVAND_OFFSET(type, balance, 38);                                                                        \
    ORVAND_OFFSET(type, imageMode, 50);                                                                      \
    ORVAND_OFFSET(type, sourceFlags, 52);                                                                    \
    ORVAND_OFFSET(type, bitsPerSample, 54);                                                                  \
    ORVAND_OFFSET(type, binarisation, 56);                                                                   \
    ORVAND_OFFSET(type, patternIndex, 58);                                                                   \
    ORVAND_OFFSET(type, userPatternSize, 60);                                                                \
    ORVAND_OFFSET(type, userPattern, 62)

#if UINTPTR_MAX == 0xFFFFFFFFu
/* 4-byte addresses: the fixed layout. */
ORVAND_OFFSET(CapabilityBlock, fixed10, 10);
ORVAND_OFFSET(CapabilityBlock, fixed12, 12);
ORVAND_OFFSET(CapabilityBlock, valueTable1, 14);
ORVAND_OFFSET(CapabilityBlock, valueTable2, 18);
ORVAND_OFFSET(CapabilityBlock, valueTable3, 22);
ORVAND_OFFSET(CapabilityBlock, resolutionList, 26);
ORVAND_OFFSET(CapabilityBlock, bilevelResolutionX, 30);
ORVAND_OFFSET(CapabilityBlock, imageModeMask, 32);
ORVAND_OFFSET(CapabilityBlock, sourceFlags, 34);
ORVAND_OFFSET(CapabilityBlock, depthMask, 36);
ORVAND_OFFSET(CapabilityBlock, fixed38, 38);
ORVAND_OFFSET(CapabilityBlock, patternList, 40);
ORVAND_OFFSET(CapabilityBlock, fixed44, 44);
ORVAND_OFFSET(CapabilityBlock, fixed46, 46);
ORVAND_OFFSET(CapabilityBlock, fixed48, 48);
ORVAND_OFFSET(CapabilityBlock, lengthMils, 50);
ORVAND_OFFSET(CapabilityBlock, widthMils, 52);
ORVAND_OFFSET(CapabilityBlock, fixed54, 54);
ORVAND_OFFSET(CapabilityBlock, fixed56, 56);
ORVAND_OFFSET(CapabilityBlock, fixed58, 58);
ORVAND_OFFSET(CapabilityBlock, capabilityFlags, 60);
ORVAND_OFFSET(CapabilityBlock, fixed62, 62);
ORVAND_OFFSET(CapabilityBlock, baseResolution, 64);
ORVAND_OFFSET(CapabilityBlock, bilevelResolutionY, 66);
ORVAND_OFFSET(CapabilityBlock, auxRequest, 68);
ORVAND_OFFSET(CapabilityBlock, lensCount, 70);
ORVAND_OFFSET(CapabilityBlock, frameCount, 72);
ORVAND_SIZE(CapabilityBlock, 74);

#define ORVAND_SCAN_SETTINGS_OFFSETS(type)                                                                   \
    ORVAND_SCAN_SETTINGS_COMMON_OFFSETS(type);                                                               \
    ORVAND_OFFSET(type, resolution, 66);                                                                     \
    ORVAND_OFFSET(type, areaLeft, 68);                                                                       \
    ORVAND_OFFSET(type, areaTop, 70);                                                                        \
    ORVAND_OFFSET(type, areaRight, 72);                                                                      \
    ORVAND_OFFSET(type, areaBottom, 74);                                                                     \
    ORVAND_OFFSET(type, defaultField76, 76);                                                                 \
    ORVAND_OFFSET(type, defaultField78, 78);                                                                 \
    ORVAND_OFFSET(type, defaultField82, 82);                                                                 \
    ORVAND_OFFSET(type, defaultField84, 84);                                                                 \
    ORVAND_OFFSET(type, defaultField86, 86);                                                                 \
    ORVAND_OFFSET(type, optionFlags, 88);                                                                    \
    ORVAND_OFFSET(type, levelPoints, 90);                                                                    \
    ORVAND_OFFSET(type, toneTableSize, 94);                                                                  \
    ORVAND_OFFSET(type, toneTable, 96);                                                                      \
    ORVAND_OFFSET(type, unused100, 100)
ORVAND_SCAN_SETTINGS_OFFSETS(ScanSettings);
ORVAND_SIZE(ScanSettings, 104);
ORVAND_SCAN_SETTINGS_OFFSETS(FilmScanSettings);
ORVAND_OFFSET(FilmScanSettings, frameList, 104);
ORVAND_SIZE(FilmScanSettings, 108);

ORVAND_OFFSET(GetImageBlock, buffer, 10);
ORVAND_OFFSET(GetImageBlock, linesRequested, 14);
ORVAND_OFFSET(GetImageBlock, linesDelivered, 18);
ORVAND_OFFSET(GetImageBlock, linesRemaining, 22);
ORVAND_SIZE(GetImageBlock, 26);

#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* 8-byte addresses: each address field is 8 bytes and every later field
 * moves by 4 per widened field before it. */
ORVAND_OFFSET(CapabilityBlock, fixed10, 10);
ORVAND_OFFSET(CapabilityBlock, fixed12, 12);
ORVAND_OFFSET(CapabilityBlock, valueTable1, 14);
ORVAND_OFFSET(CapabilityBlock, valueTable2, 22);
ORVAND_OFFSET(CapabilityBlock, valueTable3, 30);
ORVAND_OFFSET(CapabilityBlock, resolutionList, 38);
ORVAND_OFFSET(CapabilityBlock, bilevelResolutionX, 46);
ORVAND_OFFSET(CapabilityBlock, imageModeMask, 48);
ORVAND_OFFSET(CapabilityBlock, sourceFlags, 50);
ORVAND_OFFSET(CapabilityBlock, depthMask, 52);
ORVAND_OFFSET(CapabilityBlock, fixed38, 54);
ORVAND_OFFSET(CapabilityBlock, patternList, 56);
ORVAND_OFFSET(CapabilityBlock, fixed44, 64);
ORVAND_OFFSET(CapabilityBlock, fixed46, 66);
ORVAND_OFFSET(CapabilityBlock, fixed48, 68);
ORVAND_OFFSET(CapabilityBlock, lengthMils, 70);
ORVAND_OFFSET(CapabilityBlock, widthMils, 72);
ORVAND_OFFSET(CapabilityBlock, fixed54, 74);
ORVAND_OFFSET(CapabilityBlock, fixed56, 76);
ORVAND_OFFSET(CapabilityBlock, fixed58, 78);
ORVAND_OFFSET(CapabilityBlock, capabilityFlags, 80);
ORVAND_OFFSET(CapabilityBlock, fixed62, 82);
ORVAND_OFFSET(CapabilityBlock, baseResolution, 84);
ORVAND_OFFSET(CapabilityBlock, bilevelResolutionY, 86);
ORVAND_OFFSET(CapabilityBlock, auxRequest, 88);
ORVAND_OFFSET(CapabilityBlock, lensCount, 90);
ORVAND_OFFSET(CapabilityBlock, frameCount, 92);
ORVAND_SIZE(CapabilityBlock, 94);

#define ORVAND_SCAN_SETTINGS_OFFSETS(type)                                                                   \
    ORVAND_SCAN_SETTINGS_COMMON_OFFSETS(type);                                                               \
    ORVAND_OFFSET(type, resolution, 70);                                                                     \
    ORVAND_OFFSET(type, areaLeft, 72);                                                                       \
    ORVAND_OFFSET(type, areaTop, 74);                                                                        \
    ORVAND_OFFSET(type, areaRight, 76);                                                                      \
    ORVAND_OFFSET(type, areaBottom, 78);                                                                     \
    ORVAND_OFFSET(type, defaultField76, 80);                                                                 \
    ORVAND_OFFSET(type, defaultField78, 82);                                                                 \
    ORVAND_OFFSET(type, defaultField82, 86);                                                                 \
    ORVAND_OFFSET(type, defaultField84, 88);                                                                 \
    ORVAND_OFFSET(type, defaultField86, 90);                                                                 \
    ORVAND_OFFSET(type, optionFlags, 92);                                                                    \
    ORVAND_OFFSET(type, levelPoints, 94);                                                                    \
    ORVAND_OFFSET(type, toneTableSize, 102);                                                                 \
    ORVAND_OFFSET(type, toneTable, 104);                                                                     \
    ORVAND_OFFSET(type, unused100, 112)
ORVAND_SCAN_SETTINGS_OFFSETS(ScanSettings);
ORVAND_SIZE(ScanSettings, 116);
ORVAND_SCAN_SETTINGS_OFFSETS(FilmScanSettings);
ORVAND_OFFSET(FilmScanSettings, frameList, 116);
ORVAND_SIZE(FilmScanSettings, 124);

ORVAND_OFFSET(GetImageBlock, buffer, 10);
ORVAND_OFFSET(GetImageBlock, linesRequested, 18);
ORVAND_OFFSET(GetImageBlock, linesDelivered, 22);
ORVAND_OFFSET(GetImageBlock, linesRemaining, 26);
ORVAND_SIZE(GetImageBlock, 30);

#else
#error "Orvand supports 4-byte and 8-byte addresses only"
#endif

#ifdef __cplusplus
}
#endif

#endif
