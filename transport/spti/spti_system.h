// The seam between the SCSI pass-through backend and the system: opening the
// adapter object, one DeviceIoControl round trip, ending the wait for one, and
// closing. The backend calls only these hooks, so a test can stand in for the
// system and look at every request the backend frames.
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
    // writing, for overlapped requests and without sharing: an object another
    // program holds is refused at once (ERROR_SHARING_VIOLATION).
    // INVALID_HANDLE_VALUE when it cannot be opened, the cause in
    // GetLastError().
    HANDLE (*open)(const char *name);

    // DeviceIoControl(device, code, in, inSize, out, outSize) as an overlapped
    // request, waited for: returns ERROR_SUCCESS, or the system's error code
    // when the request did not complete. Returns when the request has ended;
    // when interrupt() is called meanwhile, the request is cancelled
    // (CancelIoEx) and, once it has ended, ERROR_CANCELLED is answered (the
    // buffers are the caller's again either way).
    DWORD (*control)(HANDLE device, DWORD code, void *in, DWORD inSize, void *out, DWORD outSize);

    // Ends the wait of a control() in progress, from any thread (a console
    // control handler runs on a thread of its own). One that comes while no
    // request waits is forgotten when the next request starts.
    void (*interrupt)();

    // Closes a handle that open returned.
    void (*close)(HANDLE device);
};

// The hooks in use: the system's own unless a test has put others in.
SystemHooks &Hooks();

} // namespace pathmux::spti
