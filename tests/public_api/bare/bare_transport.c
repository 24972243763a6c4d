/* A transport library as an older or another Pathmux32 may be: the two calls
 * the driver imports and nothing else (no PathmuxLargestTransfer). Every
 * command fails with status 2; the calls are counted. */
#include "orvand/pathmux32.h"

static unsigned gCommands;
static unsigned gOpens;

PATHMUX_API uint32_t PATHMUX_CALL ExecuteCommand(const struct CommandHeader *header,
                                                 const struct DataBuffer *dataIn,
                                                 const struct DataBuffer *dataOut) {
    (void)header;
    (void)dataIn;
    (void)dataOut;
    ++gCommands;
    return PATHMUX_STATUS_FAILURE;
}

PATHMUX_API uint32_t PATHMUX_CALL OpenDevice(const uint16_t *record) {
    (void)record;
    ++gOpens;
    return PATHMUX_STATUS_GOOD;
}

PATHMUX_API unsigned BareTransportCommands(void) {
    return gCommands;
}

PATHMUX_API unsigned BareTransportOpens(void) {
    return gOpens;
}
