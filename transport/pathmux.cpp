// Transport entry points. One backend is current at a time; until a device is
// opened there is none and every command fails with transport status 2.
#include "transport_backend.h"

namespace pathmux {
namespace {

BackendSlot gSlot;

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
        // The slot is cleared by hand if reopening fails, because InstallSlot would close the same
        // simulator a second time.
        gSlot.hooks->close(gSlot.self);
        if (SimulatorBackend().open(gSlot.self, profile, seed)) {
            return PATHMUX_STATUS_GOOD;
        }
        DeleteSimulator(gSlot.self);
        gSlot = {};
        return PATHMUX_STATUS_FAILURE;
    }
    void *self = NewSimulator();
    if (self == nullptr) {
        // A simulator that can't be created or opened still drops the current device, so later
        // commands fail instead of reaching the old one.
        InstallSlot({});
        return PATHMUX_STATUS_FAILURE;
    }
    if (!SimulatorBackend().open(self, profile, seed)) {
        DeleteSimulator(self);
        InstallSlot({});
        return PATHMUX_STATUS_FAILURE;
    }
    InstallSlot({&SimulatorBackend(), self});
    return PATHMUX_STATUS_GOOD;
}

// Opens the new device before the old one is released, so a failure here leaves the current device
// in place, unlike OpenSimulator.
uint32_t OpenSystemDevice(const char *path) {
    void *self = NewDevice(path);
    if (self == nullptr) {
        return PATHMUX_STATUS_FAILURE;
    }
    if (!DeviceBackend().open(self, 0, 0)) {
        DeleteDevice(self);
        return PATHMUX_STATUS_FAILURE;
    }
    InstallSlot({&DeviceBackend(), self});
    return PATHMUX_STATUS_GOOD;
}

} // namespace
} // namespace pathmux

using namespace pathmux;

extern "C" PATHMUX_API uint32_t PATHMUX_CALL ExecuteCommand(const CommandHeader *header,
                                                            const DataBuffer *dataIn,
                                                            const DataBuffer *dataOut) {
    if (gSlot.hooks == nullptr || header == nullptr) {
        return PATHMUX_STATUS_FAILURE;
    }
    // Backends take references, so an absent buffer becomes one of length 0, meaning no transfer
    // in that direction.
    static const DataBuffer kNone{0, nullptr};
    return gSlot.hooks->execute(gSlot.self, *header, dataIn != nullptr ? *dataIn : kNone,
                                dataOut != nullptr ? *dataOut : kNone);
}

// Reads four words: the first must be 7 and the last 1, or the call fails with the current device
// untouched. The third word picks the device and the second is the seed for a simulator.
extern "C" PATHMUX_API uint32_t PATHMUX_CALL OpenDevice(const uint16_t *record) {
    if (record == nullptr || record[0] != 7 || record[3] != 1) {
        return PATHMUX_STATUS_FAILURE;
    }
    const uint32_t wordB = record[1];
    const uint32_t wordA = record[2];
    if (wordA == 0) {
        if (gSlot.hooks != nullptr) {
            // The device chosen earlier stays; reopening it ends the scan in
            // progress as a fresh connection would.
            gSlot.hooks->close(gSlot.self);
            // If this fails the slot keeps the closed device, so another record with word 0 tries
            // the same device again.
            return gSlot.hooks->open(gSlot.self, 0, wordB) ? PATHMUX_STATUS_GOOD : PATHMUX_STATUS_FAILURE;
        }
        return OpenSimulator(PATHMUX_PROFILE_FLATBED600, wordB);
    }
    if (wordA < PATHMUX_PROFILE_COUNT) {
        return OpenSimulator(wordA, wordB);
    }
    // The low byte is the device number, matching the words discovery hands out: 0x103 gives
    // number 3, which is /dev/sg3 with the SCSI generic backend.
    if (wordA >= 0x100 && wordA <= 0x1FF) {
        char path[32];
        DevicePath(static_cast<unsigned>(wordA - 0x100), path, sizeof path);
        return OpenSystemDevice(path);
    }
    // A device word outside the known ranges closes the current device too.
    InstallSlot({});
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
