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
    // extension call (their meaning is the backend's). Returns true when the
    // device is ready to take commands; on false the backend holds nothing.
    bool (*open)(void *self, uint32_t device, uint32_t seed);

    // Runs one command to its end and returns the transport status (0 good,
    // 1 check condition with sense waiting for REQUEST SENSE, 2 failure,
    // 3 busy, 24 failure, others). header and both buffers are the caller's
    // and valid for the call only; data-in receives at most dataIn->length
    // bytes, data-out is only read. Never throws.
    uint32_t (*execute)(void *self, const CommandHeader &header, const DataBuffer &dataIn,
                        const DataBuffer &dataOut);

    // Releases everything open() obtained. Called once per successful open.
    void (*close)(void *self);
};

// A backend and its instance data.
struct BackendSlot {
    const TransportBackend *hooks = nullptr;
    void *self = nullptr;
};

// The system's real-device backend, one folder per system chosen by the build
// (sg/: Linux SCSI generic). NewDevice makes an unopened device record for a
// path (null when out of memory), DeleteDevice frees one; DevicePath writes
// the path of device number n (device word A 0x100 + n) into path.
const TransportBackend &DeviceBackend();
void *NewDevice(const char *path);
void DeleteDevice(void *self);
void DevicePath(unsigned n, char *path, std::size_t size);

// The simulated scanner (sim/sim_backend.cpp): self is a sim::Scanner.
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
