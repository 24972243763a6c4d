// Transport entry points. One backend is current at a time; until a device is
// opened there is none and every command fails with transport status 2.
#include "transport_backend.h"

namespace pathmux {
namespace {

BackendSlot gSlot;
// Why the last open of a real device failed (0: it did not). While no backend
// is current, every command answers it, so that the driver reports the cause.
uint32_t gOpenFailure = PATHMUX_STATUS_GOOD;

} // namespace

BackendSlot &CurrentSlot() {
    return gSlot;
}

// Closes and deletes the current device, then takes ownership of the new one; an empty slot just
// drops the current one. The new self must not be the installed one, since that is deleted before
// the assignment.
void InstallSlot(BackendSlot slot) {
    if (gSlot.hooks != nullptr) {
        gSlot.hooks->close(gSlot.self);
        if (gSlot.hooks == &SimulatorBackend()) {
            DeleteSimulator(gSlot.self);
        } else {
            DeleteDevice(gSlot.self);
        }
    }
    gSlot = slot;
}

namespace {

uint32_t OpenSimulator(uint32_t profile, uint32_t seed) {
    // A simulator already open powers on afresh in place, keeping what it
    // has allocated (a new device costs more than the commands of a short
    // session).
    if (gSlot.hooks == &SimulatorBackend()) {
        gSlot.hooks->close(gSlot.self);
        gOpenFailure = PATHMUX_STATUS_GOOD;
        if (SimulatorBackend().open(gSlot.self, profile, seed) == PATHMUX_STATUS_GOOD) {
            return PATHMUX_STATUS_GOOD;
        }
        DeleteSimulator(gSlot.self);
        gSlot = {};
        return PATHMUX_STATUS_FAILURE;
    }
    void *self = NewSimulator();
    if (self == nullptr) {
        InstallSlot({});
        return PATHMUX_STATUS_FAILURE;
    }
    if (SimulatorBackend().open(self, profile, seed) != PATHMUX_STATUS_GOOD) {
        DeleteSimulator(self);
        InstallSlot({});
        return PATHMUX_STATUS_FAILURE;
    }
    InstallSlot({&SimulatorBackend(), self});
    gOpenFailure = PATHMUX_STATUS_GOOD;
    return PATHMUX_STATUS_GOOD;
}

// The device opened before is closed first, so that a node it holds can be
// opened again; a failed open leaves no device current (commands reaching
// another scanner than the one asked for would be worse than none) and
// commands then answer its cause.
uint32_t OpenSystemDevice(const char *path) {
    InstallSlot({});
    void *self = NewDevice(path);
    const uint32_t status =
        self != nullptr ? DeviceBackend().open(self, 0, 0) : uint32_t{PATHMUX_STATUS_NO_SUCH_DEVICE};
    if (status != PATHMUX_STATUS_GOOD) {
        DeleteDevice(self);
        gOpenFailure = status;
        return status;
    }
    InstallSlot({&DeviceBackend(), self});
    gOpenFailure = PATHMUX_STATUS_GOOD;
    return PATHMUX_STATUS_GOOD;
}

} // namespace
} // namespace pathmux

using namespace pathmux;

extern "C" PATHMUX_API uint32_t PATHMUX_CALL ExecuteCommand(const CommandHeader *header,
                                                            const DataBuffer *dataIn,
                                                            const DataBuffer *dataOut) {
    if (gSlot.hooks == nullptr || header == nullptr) {
        return gSlot.hooks == nullptr && gOpenFailure != PATHMUX_STATUS_GOOD
                   ? gOpenFailure
                   : uint32_t{PATHMUX_STATUS_FAILURE};
    }
    static const DataBuffer kNone{0, nullptr};
    return gSlot.hooks->execute(gSlot.self, *header, dataIn != nullptr ? *dataIn : kNone,
                                dataOut != nullptr ? *dataOut : kNone);
}

extern "C" PATHMUX_API uint32_t PATHMUX_CALL OpenDevice(const uint16_t *record) {
    if (record == nullptr || record[0] != 7 || record[3] != 1) {
        return PATHMUX_STATUS_FAILURE;
    }
    const uint32_t wordB = record[1];
    const uint32_t wordA = record[2];
    if (wordA == 0) {
        if (gSlot.hooks != nullptr) {
            // The device chosen earlier stays; reopening it ends the scan in
            // progress as a fresh connection would. A reopen that fails leaves
            // no device, its cause the answer of every command.
            gSlot.hooks->close(gSlot.self);
            const uint32_t status = gSlot.hooks->open(gSlot.self, 0, wordB);
            if (status != PATHMUX_STATUS_GOOD) {
                if (gSlot.hooks == &SimulatorBackend()) {
                    DeleteSimulator(gSlot.self);
                } else {
                    DeleteDevice(gSlot.self);
                }
                gSlot = {};
                gOpenFailure = status;
            }
            return status;
        }
        if (gOpenFailure != PATHMUX_STATUS_GOOD) {
            // A real device was chosen and could not be opened: the driver
            // must not meet a simulator in its place.
            return gOpenFailure;
        }
        return OpenSimulator(PATHMUX_PROFILE_FLATBED600, wordB);
    }
    if (wordA < PATHMUX_PROFILE_COUNT) {
        return OpenSimulator(wordA, wordB);
    }
    if (wordA >= 0x100 && wordA <= 0x1FF) {
        char path[32];
        DevicePath(static_cast<unsigned>(wordA - 0x100), path, sizeof path);
        return OpenSystemDevice(path);
    }
    InstallSlot({});
    gOpenFailure = PATHMUX_STATUS_GOOD;
    return PATHMUX_STATUS_FAILURE;
}

extern "C" PATHMUX_API int PATHMUX_CALL PathmuxSelectScsiGeneric(const char *path) {
    if (path == nullptr) {
        return -1;
    }
    return OpenSystemDevice(path) == PATHMUX_STATUS_GOOD ? 0 : -1;
}

extern "C" PATHMUX_API void PATHMUX_CALL PathmuxClose(void) {
    InstallSlot({});
    gOpenFailure = PATHMUX_STATUS_GOOD;
}

extern "C" PATHMUX_API uint32_t PATHMUX_CALL PathmuxOpenFailure(void) {
    return gOpenFailure;
}

extern "C" PATHMUX_API uint32_t PATHMUX_CALL PathmuxLargestTransfer(void) {
    return gSlot.hooks != nullptr ? gSlot.hooks->largestTransfer(gSlot.self) : 0;
}

extern "C" PATHMUX_API int PATHMUX_CALL PathmuxSelectSimulator(int profile, uint32_t seed) {
    if (profile < 0 || profile >= PATHMUX_PROFILE_COUNT) {
        return -1;
    }
    // Profile 0 is replaced here because a device word of 0 means the default choice, not a
    // profile of its own.
    return OpenSimulator(static_cast<uint32_t>(profile == 0 ? PATHMUX_PROFILE_FLATBED600 : profile), seed) ==
                   PATHMUX_STATUS_GOOD
               ? 0
               : -1;
}

// Goes straight to the system device backend without consulting the slot, whichever backend is
// current.
extern "C" PATHMUX_API void PATHMUX_CALL PathmuxInterrupt(void) {
    pathmux::InterruptDevice();
}
