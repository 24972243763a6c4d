/* Orvand transport boundary: the two calls the driver makes into the
 * transport library, plus the transport's own Pathmux extension calls. */
#ifndef ORVAND_PATHMUX32_H
#define ORVAND_PATHMUX32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define PATHMUX_API __attribute__((visibility("default")))
#else
#define PATHMUX_API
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
    PATHMUX_STATUS_FAILURE_24 = 24
};

/* Runs one command; returns when the command has ended. At most one of the
 * two buffers has a non-zero length. The low 16 bits of the answer are the
 * transport status. */
PATHMUX_API uint32_t ExecuteCommand(const struct CommandHeader *header, const struct DataBuffer *dataIn,
                                    const struct DataBuffer *dataOut);

/* record: four 16-bit words in this order: 7, device word B, device word A, 1.
 * Selects the device every later ExecuteCommand reaches. The driver does not
 * examine the answer. */
PATHMUX_API uint32_t OpenDevice(const uint16_t *record);

#ifdef __cplusplus
}
#endif

#endif
