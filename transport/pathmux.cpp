// Transport entry points. Until a backend is selected there is no device and
// every command fails with transport status 2.
#include "orvand/pathmux32.h"

extern "C" PATHMUX_API uint32_t ExecuteCommand(const CommandHeader *, const DataBuffer *, const DataBuffer *) {
    return PATHMUX_STATUS_FAILURE;
}

extern "C" PATHMUX_API uint32_t OpenDevice(const uint16_t *) { return 0; }
