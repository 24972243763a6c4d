// The scan as the driver holds it between the host's calls: the per-scan values
// that the prepare step derives from the host's ScanSettings block and the
// device information page, and the scan and frame state that tells image
// delivery whether a scan is open, which film frame comes next and whether the
// scanner has run out of data. Also the small readings of the block that several
// steps share (scan source, the channel a one-channel scan uses, level points).
#pragma once

#include <cstdint>

#include "base/result.h"
#include "orvand/orvand.h"

namespace orvand {

// The host's scan description as the driver's steps take it: the public packed
// block, unchanged (no members of its own, so the same bytes and size). Its fields
// are read by value; packed members must not be bound to references.
struct ScanSettings : ::ScanSettings {};
static_assert(sizeof(ScanSettings) == sizeof(::ScanSettings));

// The driver's view of a host block. A film block starts with the same fields;
// its frame list follows them.
inline ScanSettings &DriverView(::ScanSettings &block) {
    return static_cast<ScanSettings &>(block);
}
inline ScanSettings &DriverView(::FilmScanSettings &block) {
    return *reinterpret_cast<ScanSettings *>(&block);
}

// Values of one scan, replaced by every prepare step; zero at load.
struct ScanValues {
    bool colourScan = false;               // imageMode 14
    bool reuseCalibration = false;         // sourceFlags bit 1
    std::uint8_t lineSpacing = 0;          // colourLineGap of the device information page
    std::uint8_t frameLimit = 0;           // film frame positions; every frame number is below it
    bool deviceFlag29 = false;             // largeTransfer (page byte 29 bit 0)
    std::uint32_t baseResolution = 0;      // all window geometry is in pixels of this resolution
    std::uint32_t maxResolutionX = 0;      // bi-level: bilevelResolutionX; else baseResolution
    std::uint32_t maxResolutionY = 0;      // bi-level: bilevelResolutionY; else baseResolution
    std::uint32_t bedWidthPixels = 0;      // usable width in baseResolution pixels
    std::uint32_t bedLengthPixels = 0;     // usable length in baseResolution pixels
    std::uint32_t bedWidthMils = 0;        // width in thousandths of an inch (16 bits significant)
    std::uint32_t bedLengthMils = 0;       // length in thousandths of an inch (16 bits significant)
    std::uint32_t requestedResolution = 0; // the host's resolution, dpi
    std::int32_t bitsPerSample = 0;        // the host's bits per sample
    std::uint32_t deviceToneEntries = 0;   // entries of the scanner's tone tables
    bool wordToneTables = false;           // tone tables have 16-bit entries (set by every prepare)
    bool mirroredX = false;                // the scanner's X axis runs from the far edge
    bool calibrationInEffect = false;      // shading calibration applies to this scan
    bool biLevel = false;                  // bitsPerSample 1
    bool lineArt = false;                  // biLevel with a fixed threshold
    bool driverBinarises = false;          // the scanner sends 8-bit grey; the driver makes the bits
    bool scaleBeyondDevice = false;        // the requested resolution exceeds what the scanner scans
    std::uint32_t scanResolutionX = 0;     // resolutions sent in the window
    std::uint32_t scanResolutionY = 0;
    std::uint16_t sampleLines = 1; // lines averaged per line, fixed at the start (1 = off)
    std::int32_t lensIndex = 0;    // the lens the windows name, fixed at the start like sampleLines

    // Member by member: the padding between the flags and the words is not part of the value.
    bool operator==(const ScanValues &) const = default;
};

// The open scan and its film frames; one scan per process.
struct ScanState {
    std::int32_t scanActive = 0;   // a scan is open
    std::int32_t framePending = 1; // the next image call begins a frame
    std::int32_t frameStarted = 0; // the start call has already started the current frame
    std::int32_t endOfData = 0;    // the scanner has reported end of data
    // The code of an image read that failed. Such a read may have moved the
    // scanner on by the bytes it did send, so it is never sent again: the
    // frame's later calls answer this code until a start or an abort.
    ResultCode readFailure = kSuccess;
    const std::int32_t *frameCursor = nullptr; // position in the host's frame list; null for a single scan
    std::int32_t currentFrame = 0;             // frame number the next frame set-up uses
    // Entries of the host's list after the one at frameCursor that may still be read.
    // A list has at most frameLimit entries (one per frame position), so one that
    // lacks its end marker is never read past that many. The film start sets it.
    std::uint32_t frameEntriesLeft = UINT32_MAX;
    ScanSettings *savedSettings = nullptr; // host block later film frames are re-armed from
};

// imageMode values.
inline constexpr std::uint16_t kImageModeColour = 14;
inline constexpr std::uint16_t kImageModeGrey = 1;
inline constexpr std::uint16_t kImageModeRed = 2;
inline constexpr std::uint16_t kImageModeGreen = 4;
inline constexpr std::uint16_t kImageModeBlue = 8;

// sourceFlags bits other than the source selection.
inline constexpr std::uint16_t kReuseCalibrationFlag = 0x0002;

// optionFlags bits.
inline constexpr std::uint16_t kOptionShadow = 0x0001;
inline constexpr std::uint16_t kOptionMidtone = 0x0002;
inline constexpr std::uint16_t kOptionHighlight = 0x0004;
inline constexpr std::uint16_t kOptionHostTones = 0x0008;
inline constexpr std::uint16_t kOptionNoModeBit3 = 0x0020;
inline constexpr std::uint16_t kOptionBit7 = 0x0080;
inline constexpr std::uint16_t kOptionBit8 = 0x0100;

// binarisation methods.
inline constexpr std::uint16_t kBinariseThreshold = 1;
inline constexpr std::uint16_t kBinariseBuiltIn = 2;
inline constexpr std::uint16_t kBinariseHostPattern = 4;

// Channel indexes of the per-channel settings.
inline constexpr int kRed = 0;
inline constexpr int kGreen = 1;
inline constexpr int kBlue = 2;

// The scan source a scan uses: 0x20 gives 6, else 0x40 gives 5, else 0x80 gives 4;
// 0 when no source bit is set.
constexpr std::uint8_t ScanSourceCode(std::uint16_t sourceFlags) {
    if (sourceFlags & 0x20) {
        return 6;
    }
    if (sourceFlags & 0x40) {
        return 5;
    }
    if (sourceFlags & 0x80) {
        return 4;
    }
    return 0;
}

// The per-channel settings a one-channel scan uses: imageMode 1 or 2 red, 4 green,
// 8 blue. Any other mode (colour included) reads the red settings.
constexpr int SettingsChannel(std::uint16_t imageMode) {
    switch (imageMode) {
    case kImageModeGreen:
        return kGreen;
    case kImageModeBlue:
        return kBlue;
    default:
        return kRed;
    }
}

// Thousandths of an inch to pixels of `resolution`, truncating, in unsigned 32-bit
// arithmetic.
constexpr std::uint32_t MilsToDevicePixels(std::uint32_t mils, std::uint32_t resolution) {
    return mils * resolution / 1000u;
}

// Shadow, midtone and highlight of one channel from the block's level points.
struct ChannelLevels {
    std::uint8_t shadow = 0;
    std::uint8_t midtone = 0x80;
    std::uint8_t highlight = 0xFF;
};

// --- Reading and answering through the block ------------------------------------
// Packed fields are read by value and written whole; these spare the steps the
// casts.

inline std::uint16_t SettingsImageMode(const ScanSettings &s) {
    return s.imageMode;
}
inline std::uint16_t SettingsSourceFlags(const ScanSettings &s) {
    return s.sourceFlags;
}
inline std::uint16_t SettingsOptionFlags(const ScanSettings &s) {
    return s.optionFlags;
}
inline std::uint16_t SettingsBitsPerSample(const ScanSettings &s) {
    return s.bitsPerSample;
}
// Per-channel values (channel 0 red, 1 green, 2 blue).
inline std::int32_t SettingsContrast(const ScanSettings &s, int channel) {
    return s.contrast[channel];
}
inline std::int32_t SettingsBrightness(const ScanSettings &s, int channel) {
    return s.brightness[channel];
}
inline std::int32_t SettingsBalance(const ScanSettings &s, int channel) {
    return s.balance[channel];
}

// The block's result: a command step's code (or a success) zero-extended, a code
// the driver detects itself sign-extended.
inline void SettingsStoreStepResult(ScanSettings &s, ResultCode code) {
    StoreStepResult(&s, code);
}
inline void SettingsStoreOwnResult(ScanSettings &s, ResultCode code) {
    StoreOwnResult(&s, code);
}
inline ResultCode SettingsResult(const ScanSettings &s) {
    return ResultOf(&s);
}

// Shadow, midtone and highlight of a channel: neutral without level points; else
// each from its entry when its optionFlags bit is set, the midtone otherwise halfway
// (rounded up) between shadow and highlight.
ChannelLevels LevelsOfChannel(const ScanSettings &settings, int channel);

// Frame numbers of a film frame list: the list ends at the first negative entry.
constexpr bool IsFrameListEnd(std::int32_t entry) {
    return entry < 0;
}
// ... and, for a device with frameLimit frame positions, at the first entry not below it.
constexpr bool IsFrameListEnd(std::int32_t entry, std::uint32_t frameLimit) {
    return entry < 0 || static_cast<std::uint32_t>(entry) >= frameLimit;
}

} // namespace orvand
