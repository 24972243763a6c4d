/* Orvand transport boundary: the two calls the driver makes into the
 * transport library, plus the transport's own Pathmux extension calls. */
#ifndef ORVAND_PATHMUX32_H
#define ORVAND_PATHMUX32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Linkage and calling convention: the same as the driver's exports. On
 * Windows (Pathmux32.dll) ExecuteCommand is ordinal 2 and OpenDevice ordinal 3,
 * the Pathmux extension calls are exported by name; every call is __stdcall in
 * 32-bit Windows builds. Elsewhere plain C functions with default visibility. */
#if defined(_WIN32)
#define PATHMUX_API
#if defined(_WIN64)
#define PATHMUX_CALL
#else
#define PATHMUX_CALL __stdcall
#endif
#elif defined(__GNUC__)
#define PATHMUX_API __attribute__((visibility("default")))
#define PATHMUX_CALL
#else
#define PATHMUX_API
#define PATHMUX_CALL
#endif

/* The descriptor header the driver hands over; natural alignment. */
struct CommandHeader {
    uint16_t waitLimit;
    uint16_t cdbLength; /* 6 or 10 */
    const uint8_t *cdb; /* the CDB bytes */
};

/* One direction of a data phase; natural alignment. Length 0: no data. */
struct DataBuffer {
    uint32_t length;
    void *data;
};

/* Transport statuses (low 16 bits of ExecuteCommand's answer). */
enum {
    PATHMUX_STATUS_GOOD = 0,
    PATHMUX_STATUS_CHECK_CONDITION = 1,
    PATHMUX_STATUS_FAILURE = 2,
    PATHMUX_STATUS_BUSY = 3,
    PATHMUX_STATUS_FAILURE_24 = 24,
    /* Failures of the connection itself, as the low 16 bits of the driver's
     * result codes of the same names, which the driver passes on unchanged:
     * the node is held by another program (-1014), its permissions refuse
     * this user (-1015), there is no such node or it is no SCSI generic node
     * (-1016), the device went away (-1017), the command did not end within
     * its time (-1018), its data exceeds the adapter's largest transfer and it
     * was not sent (-1019). */
    PATHMUX_STATUS_DEVICE_IN_USE = 0xFC0A,
    PATHMUX_STATUS_ACCESS_DENIED = 0xFC09,
    PATHMUX_STATUS_NO_SUCH_DEVICE = 0xFC08,
    PATHMUX_STATUS_DEVICE_DISCONNECTED = 0xFC07,
    PATHMUX_STATUS_COMMAND_TIMEOUT = 0xFC06,
    PATHMUX_STATUS_TRANSFER_TOO_LARGE = 0xFC05
};

/* Runs one command; returns when the command has ended. At most one of the
 * two buffers has a non-zero length. The low 16 bits of the answer are the
 * transport status. Status 2 while no device is open; after an open of a real
 * device that failed, the status of its cause (PATHMUX_STATUS_DEVICE_IN_USE,
 * ..._ACCESS_DENIED, ..._NO_SUCH_DEVICE, ..._DEVICE_DISCONNECTED, else 2)
 * until the next open or PathmuxClose. */
PATHMUX_API uint32_t PATHMUX_CALL ExecuteCommand(const struct CommandHeader *header,
                                                 const struct DataBuffer *dataIn,
                                                 const struct DataBuffer *dataOut);

/* record: four 16-bit words in this order: 7, device word B, device word A, 1.
 * Selects the device every later ExecuteCommand reaches. The driver does not
 * examine the answer (0: a device is open; 2: the selection failed).
 *
 * Device word A:
 *   0               the device chosen by PathmuxSelectSimulator or
 *                   PathmuxSelectScsiGeneric; when nothing was chosen, the
 *                   simulated 600 dpi colour flatbed (PATHMUX_PROFILE_FLATBED600).
 *   1..7            a fresh simulated scanner of that PathmuxProfile.
 *   0x100 + n       Linux: the SCSI generic device /dev/sg<n>. Windows: SCSI
 *                   pass-through on adapter \\.\Scsi<n / 8>:, bus 0,
 *                   target n % 8, unit 0.
 * Device word B: for the simulator the noise seed (0: the profile's own seed);
 * ignored by the real device. The words 7 and 1 are checked and
 * otherwise carry nothing. */
PATHMUX_API uint32_t PATHMUX_CALL OpenDevice(const uint16_t *record);

/* ---------------------------------------------------------------------------
 * Pathmux extension calls (not used by the driver): device selection, the
 * simulated scanner's profiles, faults and observations, the reference
 * rendering of the simulator's documents, and discovery of real devices.
 * None of them sends a command to the current device.
 * ------------------------------------------------------------------------- */

/* Simulated scanner profiles. */
enum PathmuxProfile {
    PATHMUX_PROFILE_DEFAULT = 0,    /* the same as PATHMUX_PROFILE_FLATBED600 */
    PATHMUX_PROFILE_FLATBED600 = 1, /* 600 dpi colour flatbed: pixel-interleaved, 14 bits, dark-and-white
                                       calibration, large transfers */
    PATHMUX_PROFILE_TAGGED300 = 2,  /* 300 dpi colour: tagged line-sequential, 12 bits, colour skew,
                                       white-only calibration */
    PATHMUX_PROFILE_MIRRORED10 = 3, /* 400 dpi colour, 10 bits, X axis from the far edge */
    PATHMUX_PROFILE_FILM = 4,       /* film unit: APS holder with frames, multi-sampling, 14 bits */
    PATHMUX_PROFILE_LINEART = 5,    /* 600 dpi grey unit that thresholds and halftones itself up to
                                       1200 dpi */
    PATHMUX_PROFILE_GREY8 = 6, /* basic 300 dpi 8-bit grey unit, calibration type unknown to the driver */
    PATHMUX_PROFILE_MIRROREDLINEART = 7, /* the line-art unit with its X axis from the far edge */
    PATHMUX_PROFILE_COUNT = 8
};

/* Makes a fresh simulated scanner of the profile the current device (closing
 * any other). seed 0: the profile's own seed. Faults are cleared. Returns 0,
 * or -1 for an unknown profile. */
PATHMUX_API int PATHMUX_CALL PathmuxSelectSimulator(int profile, uint32_t seed);

/* Makes the real device at path the current device: on Linux a SCSI generic
 * node (for example "/dev/sg2"); on Windows an adapter object and the
 * scanner's bus:target:unit on it (for example "\\.\Scsi2:0:5:0"; the
 * address 0:0:0 when only "\\.\Scsi2:" is given). The device is opened for
 * this process alone (Linux O_EXCL, Windows no sharing): a device another
 * program holds is refused at once, never waited for. Returns 0, or -1 when it
 * cannot be opened; PathmuxOpenFailure then tells why, and every command
 * answers that cause (a device opened before is closed either way). */
PATHMUX_API int PATHMUX_CALL PathmuxSelectScsiGeneric(const char *path);

/* Closes the current device; every command then answers status 2 until the
 * next OpenDevice or selection. */
PATHMUX_API void PATHMUX_CALL PathmuxClose(void);

/* Ends the wait for the command a real device is running, from any thread or
 * a signal handler (a front end's Ctrl-C or cancel): ExecuteCommand then
 * answers status 2 at once. The command may have reached the device; its late
 * answer is dropped, and the next command goes to the device as usual. An
 * interrupt while no command waits is forgotten when the next one starts.
 * Linux SCSI generic: a signal handler that runs on the waiting thread ends
 * the wait as well. Windows SCSI pass-through: the overlapped request is
 * cancelled (CancelIoEx) and waited for until it has ended. The simulator
 * never waits. */
PATHMUX_API void PATHMUX_CALL PathmuxInterrupt(void);

/* The largest data phase, in bytes, that one command may have on the current
 * device: the host adapter's largest transfer (Linux: what BLKSECTGET answers
 * for the node, else the size of its reserved buffer; Windows: the adapter's
 * MaximumTransferLength, and no more than its MaximumPhysicalPages allow),
 * or what PathmuxSimSetLargestTransfer gave
 * the simulator. 0 when no device is open or the device sets no limit of its
 * own. A command with more data is not sent and answers
 * PATHMUX_STATUS_TRANSFER_TOO_LARGE. The driver looks this call up by name
 * when it is loaded and works without it with a transport that lacks it. */
PATHMUX_API uint32_t PATHMUX_CALL PathmuxLargestTransfer(void);

/* Why the last open of a real device failed (OpenDevice,
 * PathmuxSelectScsiGeneric): the transport status of its cause
 * (PATHMUX_STATUS_DEVICE_IN_USE, ..._ACCESS_DENIED, ..._NO_SUCH_DEVICE,
 * ..._DEVICE_DISCONNECTED, or 2 for any other); 0 when the last open
 * succeeded or none was tried. */
PATHMUX_API uint32_t PATHMUX_CALL PathmuxOpenFailure(void);

/* Gives the simulated scanner of the current slot and every one opened later
 * a host adapter's largest transfer of `bytes` (0: none): a command with more
 * data is not run and answers PATHMUX_STATUS_TRANSFER_TOO_LARGE, and
 * PathmuxLargestTransfer answers the figure. The setting starts from the
 * environment variable PATHMUX_SIM_LARGEST_TRANSFER (bytes) when it is set. */
PATHMUX_API void PATHMUX_CALL PathmuxSimSetLargestTransfer(uint32_t bytes);

/* Short name of a profile ("flatbed600", ...), or 0 when unknown. */
PATHMUX_API const char *PATHMUX_CALL PathmuxProfileName(int profile);

/* Profile number for a short name, or -1. */
PATHMUX_API int PATHMUX_CALL PathmuxProfileByName(const char *name);

/* Faults of the simulated scanner. A fault applies to the commands that match
 * opcode (CDB byte 0; 0xFF: any) and, for READ/SEND, dataType (CDB byte 2;
 * 0xFF: any). The first `skip` matching commands pass; the fault then fires on
 * `count` matching commands (0: on every one). */
enum PathmuxFaultKind {
    PATHMUX_FAULT_BUSY = 1,             /* answer status 3, command not run */
    PATHMUX_FAULT_CHECK_CONDITION = 2,  /* check condition with asc/ascq, command not run */
    PATHMUX_FAULT_STATUS = 3,           /* answer `status` (2, 24, any), command not run */
    PATHMUX_FAULT_END_OF_DATA = 4,      /* image data of a scan ends after `lines` lines */
    PATHMUX_FAULT_DAMAGED_TAG = 5,      /* tagged colour: tag of segment `lines` (from 0, in the
                                           order sent) becomes `value` */
    PATHMUX_FAULT_CANCEL_REFERENCE = 6, /* mode page byte 0 bit 5 reads set while a reference scan
                                           runs: value 1 dark pass, 2 white pass, 3 both */
    PATHMUX_FAULT_SHORT_DATA = 7,       /* the command runs, but its data-in phase ends `lines`
                                           bytes early (1 when 0; no byte at all when `lines` is not
                                           below the length): the bytes missing are zeroed, a short
                                           READ answers status 2, a short INQUIRY keeps its status, a
                                           REQUEST SENSE keeps it only when the bytes its own length
                                           byte announces arrived as far as its ASCQ (byte 13). The
                                           scanner has moved on by the whole length, as if the bytes
                                           were lost on the way */
    PATHMUX_FAULT_BROKEN_TRANSFER = 8,  /* as PATHMUX_FAULT_SHORT_DATA, but the scanner sends, and moves
                                           on by, only the bytes that arrive, as a transfer that breaks
                                           off does */
    PATHMUX_FAULT_END_OF_DATA_BYTES = 9 /* image data of a scan ends after `lines` bytes, at any point
                                           of a line */
};

struct PathmuxFault {
    uint32_t kind;    /* PathmuxFaultKind */
    uint8_t opcode;   /* 0xFF: any command */
    uint8_t dataType; /* 0xFF: any data type */
    uint16_t status;  /* PATHMUX_FAULT_STATUS */
    uint8_t asc;      /* PATHMUX_FAULT_CHECK_CONDITION */
    uint8_t ascq;     /* PATHMUX_FAULT_CHECK_CONDITION */
    uint8_t value;    /* PATHMUX_FAULT_DAMAGED_TAG, PATHMUX_FAULT_CANCEL_REFERENCE */
    uint8_t reserved;
    uint32_t skip;  /* matching commands let through first */
    uint32_t count; /* commands the fault fires on; 0: every one */
    uint32_t lines; /* PATHMUX_FAULT_END_OF_DATA, PATHMUX_FAULT_DAMAGED_TAG, PATHMUX_FAULT_SHORT_DATA */
};

/* Adds a fault to the simulated scanner (at most 16). Returns 0, or -1 when
 * no simulator is selected, the table is full or the kind is unknown. */
PATHMUX_API int PATHMUX_CALL PathmuxSimAddFault(const struct PathmuxFault *fault);

/* Removes every fault. */
PATHMUX_API void PATHMUX_CALL PathmuxSimClearFaults(void);

/* How every simulated scanner opened from now on starts, as one does after a
 * power-on or a reset. unitAttention: 1, the first command other than INQUIRY
 * and REQUEST SENSE is answered with a check condition UNIT ATTENTION
 * (29h/00h, power on or reset) and not run; 0, never; -1, the profile's own
 * habit (the film unit does, the others do not). notReadyAnswers: after that,
 * so many commands other than INQUIRY and REQUEST SENSE are answered NOT READY
 * (04h/01h, becoming ready: the lamp warms up) and not run. The setting starts
 * from the environment variable PATHMUX_SIM_POWER_ON when it is set, a list of
 * "attention", "noattention" and "warmup=N" separated by commas; else -1, 0. */
PATHMUX_API void PATHMUX_CALL PathmuxSimSetPowerOn(int32_t unitAttention, uint32_t notReadyAnswers);

/* Paper sensor and event state the mode page reports: sensorBits bit 0 sets
 * byte 2 bit 6, bit 1 sets byte 5 bit 1; eventByte is byte 7 until a host
 * writes the page back with byte 7 = 0. Returns 0, or -1 without simulator. */
PATHMUX_API int PATHMUX_CALL PathmuxSimSetPaperSensor(uint32_t sensorBits, uint8_t eventByte);

/* Sets the source code the mode page reports in byte 6 bits 0..2 (the
 * attached source or holder; 0 none). Inserting a holder after an eject.
 * Returns 0, or -1 without simulator or for a value above 7. */
PATHMUX_API int PATHMUX_CALL PathmuxSimSetAttachedSource(uint32_t sourceCode);

/* What the simulated scanner has seen and done. */
struct PathmuxSimStatus {
    uint32_t profile;
    uint32_t commands;        /* commands executed (all statuses) */
    uint32_t checkConditions; /* commands answered with status 1 */
    uint32_t scansStarted;    /* image starts (not reference scans) */
    uint32_t referenceScans;  /* reference (calibration) starts */
    uint64_t imageBytes;      /* image bytes delivered by READ data type 00h */
    uint8_t lastCdb[10];
    uint8_t lastCdbLength;
    uint8_t lastSenseKey;
    uint8_t lastAsc;
    uint8_t lastAscq;
    uint8_t modePage[12];      /* the device's mode page as it stands */
    uint8_t lastWindow[69];    /* last window accepted */
    uint8_t shadingFlags;      /* bit 0 dark table held, bit 1 white table held */
    uint16_t toneTablesLoaded; /* bit 0 red, 1 green, 2 blue */
    uint16_t halftoneSide;     /* side of the downloaded halftone pattern, 0 none */
    uint32_t frame;            /* frame of the last window */
    uint32_t scrollPosition;   /* film scroll steps accumulated */
};

/* Fills *status. Returns 0, or -1 without simulator. */
PATHMUX_API int PATHMUX_CALL PathmuxSimGetStatus(struct PathmuxSimStatus *status);

/* Reference rendering of a simulator document: the ideal image, without
 * sensor faults, noise, or tone processing. Pixel (i, j) is the mean of the
 * document over its area, from originX + i / xResolution inch across and
 * originY + j / yResolution inch down, as the simulated scanners see it (a
 * grid of cells no coarser than 1/600 inch on the test page and 1/2400 inch
 * on film, the page's line pairs integrated exactly); origins are in
 * millionths of an inch (micro-inches).
 * document 0 is the reflective test page (sources 4 and 5); document 1 + f is
 * frame f of the film (source 6). Samples are reflectance or transmittance,
 * 0 black to full scale white: bits 8 gives bytes 0..255, bits 16 gives
 * 16-bit values 0..65535 in host byte order. channels 3: red, green, blue per
 * pixel; channels 1: the green channel, which is what the one-channel modes
 * of the simulated scanners see. */
struct PathmuxReferenceRequest {
    uint32_t document;
    uint32_t originX;     /* micro-inches */
    uint32_t originY;     /* micro-inches */
    uint32_t xResolution; /* dots per inch */
    uint32_t yResolution;
    uint32_t pixels;
    uint32_t lines;
    uint16_t channels; /* 1 or 3 */
    uint16_t bits;     /* 8 or 16 */
};

/* Renders into out (pixels x lines x channels samples, line after line).
 * Returns 0, or -1 for bad arguments or when outLength is too small. */
PATHMUX_API int PATHMUX_CALL PathmuxRenderReference(const struct PathmuxReferenceRequest *request, void *out,
                                                    uint32_t outLength);

/* Discovery of real devices. A scanner of this family answers INQUIRY with
 * peripheral qualifier 0 and device type 6 (scanner), version 2 (SCSI-2),
 * response data format 2 and vendor identification "ORVAND  ". Probing sends
 * INQUIRY only, on a connection of its own opened exclusively for the probe:
 * the current device stays, and its own node is asked through the connection
 * that holds it. */
struct PathmuxScannerEntry {
    char path[64];        /* the node, for example "/dev/sg3" */
    uint16_t deviceWordA; /* 0x100 + n when OpenDevice reaches the node as device
                             n; 0 when only PathmuxSelectScsiGeneric(path) does */
    char vendor[9];       /* INQUIRY bytes 8..15, then a 0 */
    char product[17];     /* bytes 16..31, then a 0 */
    char revision[5];     /* bytes 32..35, then a 0 */
};

/* Probes the device at path. Returns 1 and fills *entry when it is a
 * scanner of this family; 0 when it is not, does not answer or cannot be
 * opened; -1 when an argument is null. */
PATHMUX_API int PATHMUX_CALL PathmuxProbeScanner(const char *path, struct PathmuxScannerEntry *entry);

/* A node that discovery could not open, and why. */
struct PathmuxNodeFailure {
    char path[64];   /* the node, for example "/dev/sg3" */
    uint32_t status; /* the cause, as PathmuxOpenFailure tells it */
};

/* Tries every SCSI generic node that may hold a scanner (Linux: the kernel
 * records peripheral device type 6 for its device, or nothing readable) as
 * PathmuxListScanners does, and writes those that could not be opened into
 * entries (at most capacity, in the same order), with why: permission
 * denied, held by another program, disconnected. A node that is gone or is no
 * SCSI generic node is not named. Returns the number of such nodes, which may
 * exceed capacity, or -1 when entries is null and capacity is not 0. The
 * current device stays (the node it holds counts as opened). */
PATHMUX_API int PATHMUX_CALL PathmuxListUnopenedNodes(struct PathmuxNodeFailure *entries, uint32_t capacity);

/* Probes every SCSI generic node (Linux: /dev/sg<n>, in the order of n;
 * Windows: none yet) and writes the scanners of this family found into
 * entries, at most capacity of them. Returns the number found, which may
 * exceed capacity, or -1 when entries is null and capacity is not 0. */
PATHMUX_API int PATHMUX_CALL PathmuxListScanners(struct PathmuxScannerEntry *entries, uint32_t capacity);

/* The CDB of command `index` of the simulated scanner, counted from 0 as
 * `commands` of PathmuxSimStatus counts them (every command since the
 * simulator was selected or powered on, whatever its status): its first 10
 * bytes, zero-padded, go to cdb. The last 1024 commands are kept. Returns the
 * CDB length (0 for a command without CDB), or -1 without simulator, for a
 * null cdb or a command not kept. */
PATHMUX_API int PATHMUX_CALL PathmuxSimGetCommand(uint32_t index, uint8_t *cdb);

#ifdef __cplusplus
}
#endif

#endif
