// The seam between the SCSI pass-through backend and the system: opening the
// adapter object, one DeviceIoControl round trip and closing. The backend
// calls only these hooks, so a test can stand in for the system and look at
// every request the backend frames.
#pragma once

#include <windows.h>

#include <ntddscsi.h>

namespace pathmux::spti {

// The sense bytes come back right behind the pass-through header in the same
// buffer (SenseInfoOffset points at `sense`).
struct PassThroughRequest {
    SCSI_PASS_THROUGH_DIRECT header;
    ULONG alignment; // keeps `sense` off the header's tail padding on every build
    UCHAR sense[32];
};

struct SystemHooks {
    // Opens the object `name` (for example "\\.\Scsi2:") for reading and
    // writing; INVALID_HANDLE_VALUE when it cannot be opened.
    HANDLE (*open)(const char *name);

    // DeviceIoControl(device, code, in, inSize, out, outSize, &returned, no
    // overlap): returns ERROR_SUCCESS, or the system's error code when the
    // request did not complete. Blocks until the command has ended.
    DWORD (*control)(HANDLE device, DWORD code, void *in, DWORD inSize, void *out, DWORD outSize);

    // Closes a handle that open returned.
    void (*close)(HANDLE device);
};

// The hooks in use: the system's own unless a test has put others in.
SystemHooks &Hooks();

} // namespace pathmux::spti
