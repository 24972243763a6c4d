// Profiles of the simulated scanner: the fixed properties of one model, from
// which its device information pages, its sensor and its behaviour follow.
#pragma once

#include <array>
#include <cstdint>

namespace pathmux::sim {

// One scan source (4 flatbed, 5 transparency adapter, 6 APS film holder).
struct SourceProfile {
    uint8_t code = 0;      // 0: slot unused
    uint32_t document = 0; // 0 the reflective test page, 1 film frames
    uint16_t baseResolution = 600;
    uint16_t bedWidth = 0; // pixels at baseResolution
    uint16_t bedLength = 0;
    uint8_t frameCount = 1;    // frame positions reported (DeviceInfoPage byte 46)
    uint8_t framesPresent = 1; // frames a window may name (0..framesPresent-1)
};

struct Profile {
    const char *name = "";
    const char *product = "";  // INQUIRY bytes 16..31
    const char *revision = ""; // INQUIRY bytes 32..35
    std::array<SourceProfile, 3> sources{};
    uint8_t attachedSource = 4;    // mode page byte 6 at power-on
    bool powerOnAttention = false; // answers the first command after power-on with UNIT ATTENTION

    uint8_t nativeBits = 8; // 8, 10, 12 or 14
    bool colourSensor = false;
    uint8_t colourLineFormat = 1; // 1 pixel-interleaved, 3 tagged line-sequential
    bool mirrored = false;        // X axis from the far edge
    uint8_t colourLineGap = 0;    // sensor rows apart, at base resolution

    bool thresholds = false; // makes 1-bit line art itself
    bool halftones = false;  // halftones itself
    uint16_t bilevelResolutionX = 0;
    uint16_t bilevelResolutionY = 0;

    uint8_t calibrationType = 0; // DeviceInfoPage byte 29 >> 2
    bool largeTransfer = false;  // byte 29 bit 0
    std::array<uint16_t, 3> shadingTargets{};
    int32_t calibrationOffsetY = 0;
    bool darkInternal = false;   // subtracts its own dark level (no dark table)
    bool selfCalibrated = false; // applies its own white gains (no calibration by the host)

    bool multiSample = false;     // byte 47 bit 3
    bool softwareBalance = false; // byte 47 bit 1
    bool auxSetting = false;      // byte 18 bit 4
    uint8_t lensCount = 1;
    bool lampTimeSelect = false; // keeps mode page byte 1 bit 4

    // Sensor, in native levels.
    uint16_t darkMin = 0, darkMax = 0;   // per-element dark offset range
    uint16_t whiteMin = 0, whiteMax = 0; // per-element white response (above dark)
    uint16_t noise = 0;                  // peak noise amplitude
    uint16_t selfWhite = 0;              // white level of a self-calibrated unit
    uint32_t seed = 1;
};

// The profile of PathmuxProfile number p (1..7), or null.
const Profile *FindProfile(uint32_t p);

// The source slot of code in profile, or null when the model lacks it.
const SourceProfile *FindSource(const Profile &profile, uint8_t code);

// The 48-byte device information page of a source through a lens.
void BuildDeviceInfoPage(const Profile &profile, const SourceProfile &source, uint8_t *page48);

} // namespace pathmux::sim
