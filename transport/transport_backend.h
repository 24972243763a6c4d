// The transport's backends sit behind one small table of hooks. The entry
// points (pathmux.cpp) hold at most one open backend at a time and route every
// call to it; with none open every command answers status 2.
#pragma once

#include "orvand/pathmux32.h"

#include <cstddef>
#include <cstdint>

namespace pathmux {

struct TransportBackend {
    // Opens the device. device and seed come from the OpenDevice record or an
    // extension call (their meaning is the backend's). Returns
    // PATHMUX_STATUS_GOOD when the device is ready to take commands, else the
    // status of the cause (PATHMUX_STATUS_DEVICE_IN_USE, ..._ACCESS_DENIED,
    // ..._NO_SUCH_DEVICE, ..._DEVICE_DISCONNECTED, or PATHMUX_STATUS_FAILURE);
    // on failure the backend holds nothing.
    uint32_t (*open)(void *self, uint32_t device, uint32_t seed);

    // Runs one command to its end and returns the transport status (0 good,
    // 1 check condition with sense waiting for REQUEST SENSE, 2 failure,
    // 3 busy, 24 failure, others). header and both buffers are the caller's
    // and valid for the call only; data-in receives at most dataIn->length
    // bytes, data-out is only read. Never throws.
    uint32_t (*execute)(void *self, const CommandHeader &header, const DataBuffer &dataIn,
                        const DataBuffer &dataOut);

    // Releases everything open() obtained. Called once per successful open.
    void (*close)(void *self);

    // The largest data phase of one command in bytes on the open device (0:
    // none of its own). execute() answers PATHMUX_STATUS_TRANSFER_TOO_LARGE,
    // without sending, for a command with more.
    uint32_t (*largestTransfer)(void *self);
};

// A backend and its instance data.
struct BackendSlot {
    const TransportBackend *hooks = nullptr;
    void *self = nullptr;
};

// The transport status of a SCSI status byte: GOOD and INTERMEDIATE 0, CHECK
// CONDITION 1, BUSY, RESERVATION CONFLICT and TASK SET FULL 3, others 2.
inline uint32_t StatusOfScsiStatus(uint8_t status) {
    switch (status & 0x3E) {
    case 0x00: // GOOD
    case 0x10: // INTERMEDIATE
        return PATHMUX_STATUS_GOOD;
    case 0x02: // CHECK CONDITION
        return PATHMUX_STATUS_CHECK_CONDITION;
    case 0x08: // BUSY
    case 0x18: // RESERVATION CONFLICT
    case 0x28: // TASK SET FULL
        return PATHMUX_STATUS_BUSY;
    default:
        return PATHMUX_STATUS_FAILURE;
    }
}

// Whether `received` bytes of a fixed-format sense answer are all a caller
// reads of what the device meant to send into a buffer of `length`: the
// 8 header bytes and the additional bytes that byte 7 announces, as far as the
// buffer reaches and up to the ASC and ASCQ (bytes 12 and 13). Fewer means the
// answer broke off, and zeros in place of its ASC and ASCQ would read as "no
// sense".
inline bool SenseAnswerIsWhole(const uint8_t *sense, uint32_t received, uint32_t length) {
    constexpr uint32_t kThroughAscq = 14;
    if (received < 8) {
        return received >= length;
    }
    uint32_t needed = 8u + sense[7];
    needed = needed < length ? needed : length;
    needed = needed < kThroughAscq ? needed : kThroughAscq;
    return received >= needed;
}

// Status of a command whose data-in phase ended `received` bytes into a
// buffer of dataIn.length (the device's residual count was not 0). The bytes
// that did not arrive are zeroed, so nothing left in the caller's buffer passes
// as the device's. A short answer to INQUIRY (0x12) is ordinary SCSI and keeps
// `status`, and so does one to REQUEST SENSE (0x03) that holds all the bytes it
// announces; a short READ (0x28) of image data or of a data page cannot be
// told from a whole one by the caller, and a sense answer cut short would read
// as another, so a good status becomes PATHMUX_STATUS_FAILURE. Other statuses
// are kept.
inline uint32_t StatusOfShortDataIn(const CommandHeader &header, const DataBuffer &dataIn, uint32_t received,
                                    uint32_t status) {
    if (dataIn.data == nullptr || received >= dataIn.length) {
        return status;
    }
    auto *bytes = static_cast<uint8_t *>(dataIn.data);
    const bool shortAnswerIsNormal =
        header.cdb[0] == 0x12 ||
        (header.cdb[0] == 0x03 && SenseAnswerIsWhole(bytes, received, dataIn.length));
    for (uint32_t i = received; i < dataIn.length; ++i) {
        bytes[i] = 0;
    }
    if (status == PATHMUX_STATUS_GOOD && !shortAnswerIsNormal) {
        return PATHMUX_STATUS_FAILURE;
    }
    return status;
}

// What the real-device backends share. A check condition arrives with its
// sense data already fetched (autosense) and cleared on the device, so the
// backend holds it and answers the following REQUEST SENSE itself.
struct HeldSense {
    uint8_t bytes[32] = {};
    uint8_t length = 0;

    // For a REQUEST SENSE with sense held: copies it into dataIn (at most
    // dataIn.length bytes; the rest of dataIn zeroed), sets `status` as a short
    // answer from the device would have it and returns true. Any command drops
    // what was held.
    bool Answer(const CommandHeader &header, const DataBuffer &dataIn, uint32_t &status) {
        const bool answer =
            header.cdb[0] == 0x03 && length != 0 && dataIn.length != 0 && dataIn.data != nullptr;
        if (answer) {
            for (uint32_t i = 0; i < dataIn.length; ++i) {
                static_cast<uint8_t *>(dataIn.data)[i] = i < length ? bytes[i] : 0;
            }
            // Sense longer than the held buffer was cut here, not on the way.
            status = length < sizeof bytes ? StatusOfShortDataIn(header, dataIn, length, PATHMUX_STATUS_GOOD)
                                           : static_cast<uint32_t>(PATHMUX_STATUS_GOOD);
        }
        length = 0;
        return answer;
    }
};

// The system's real-device backend, one folder per system chosen by the build
// (sg/: Linux SCSI generic; spti/: Windows SCSI pass-through). NewDevice makes an unopened device record for
// a path (null when out of memory), DeleteDevice frees one; DevicePath writes the path of device number n
// (device word A 0x100 + n) into path.
const TransportBackend &DeviceBackend();
void *NewDevice(const char *path);
void DeleteDevice(void *self);
void DevicePath(unsigned n, char *path, std::size_t size);
// The path a device record was made for.
const char *PathOfDevice(const void *self);

// Ends the wait for a command of the real-device backend now in progress on
// any thread (PathmuxInterrupt); safe in a signal handler. The command then
// answers status 2. Both backends through their seam's interrupt hook (spti/:
// the overlapped request is cancelled with CancelIoEx).
void InterruptDevice();

// Calls visit(context, path) for every node of the system that may hold a
// device of the real-device backend, in no particular order (sg/: each
// /dev/sg<n>; spti/: none). Discovery probes each with INQUIRY.
void ForEachDeviceNode(void (*visit)(void *context, const char *path), void *context);

// Whether the node at path may hold a scanner, judged without opening it (sg/:
// the peripheral type the kernel recorded is 6 or unknown; spti/: always).
// Discovery names the nodes it could not open only when they may.
bool MayHoldScanner(const char *path);

// The simulated scanner (sim/sim_backend.cpp): self is a sim::Scanner. Once
// closed it may be opened again (a new power-on in place, keeping its
// allocations); the entry points do so when a simulator is selected anew.
const TransportBackend &SimulatorBackend();
void *NewSimulator();
void DeleteSimulator(void *self);

} // namespace pathmux

namespace pathmux {

// The slot every ExecuteCommand reaches (pathmux.cpp).
BackendSlot &CurrentSlot();

// Closes the current backend and installs slot (which may be empty).
void InstallSlot(BackendSlot slot);

} // namespace pathmux
