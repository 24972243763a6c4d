// The interface subsystem's part of DriverState. Each record below holds the fields
// of one area of the subsystem; default member initialisers are the values
// the driver has when it is loaded.
#pragma once

#include <cstdint>

namespace orvand {

// Focus settings: taken from the mode page by initialisation, changed by the
// film focus call, sent with the next scan's mode page.
struct FocusState {
    std::int32_t autoFocusFlag = 1; // on at load; 40h or 0 from the page; 1 or 0 from the host
    std::int32_t focusPosition = 0; // -100..100
};

// Lamp, multi-sample and lens controls set by the host between scans.
struct DeviceControlState {
    std::uint8_t lampOffMinutes = 15; // 0..127, re-applied by every scan
    bool lampTimerFlag = false;       // bit 15 of the host's last lamp word
    std::uint16_t sampleLines = 1;    // lines averaged per delivered line; 1 = off
    std::uint16_t sampleLinesMax = 32;
    std::int32_t multiSampleSupport = -1; // -1 not yet asked, 0 no, 1 yes
    std::int32_t driverLensCount = 1;     // lenses for which an index is accepted
    std::int32_t lensIndex = 0;           // low byte selects the device info lens
};

// Film holder and paper sensor bookkeeping.
struct HolderState {
    bool holderAbsent = true;
    std::uint16_t lastHolderFlag = 0; // 0x80, 0x40, 0x20 or 0
    std::int32_t quietPolls = 0;      // polls without an event, counted up to 5
    std::int32_t eventSequence = 0;   // number of the current event poll, 1..99
};

struct InterfaceState {
    FocusState focus;
    DeviceControlState controls;
    HolderState holder;
};

} // namespace orvand
