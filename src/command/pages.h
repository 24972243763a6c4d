// The scanner's three vendor pages, read and written with READ(10)/SEND(10):
// the mode page (data type 81h, 12 bytes), the device information page (82h,
// 48 bytes) and the scan geometry page (80h, 26 or 16 bytes). Every field is
// reached through a named accessor over the raw bytes; multi-byte fields are
// big-endian. The accessors take fixed-size spans, so a page buffer of the
// wrong size does not compile and no field read can leave the buffer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvand {

inline constexpr std::size_t kModePageSize = 12;
inline constexpr std::size_t kDeviceInfoPageSize = 48;
inline constexpr std::size_t kScanGeometryPageSize = 26;
// Calibration reads only the leading part of the geometry page.
inline constexpr std::size_t kScanGeometryShortSize = 16;

// Short mode page reads: the holder status (first 10 bytes) and the paper
// sensor (first 9 bytes). Both land in a full 12-byte page buffer.
inline constexpr std::size_t kHolderReadSize = 10;
inline constexpr std::size_t kSensorReadSize = 9;

// Vendor data type codes (READ/SEND byte 2).
inline constexpr std::uint8_t kScanGeometryType = 0x80;
inline constexpr std::uint8_t kModePageType = 0x81;
inline constexpr std::uint8_t kDeviceInfoType = 0x82;
inline constexpr std::uint8_t kStartScanType = 0x83;

// Scan sources as the device numbers them; 0 is "none attached".
using SourceCode = std::uint8_t;
inline constexpr SourceCode kSourceNone = 0;
inline constexpr SourceCode kSource4 = 4;
inline constexpr SourceCode kSource5 = 5;
inline constexpr SourceCode kSource6 = 6;

// The host's source bits (sourceFlags) for the three sources.
inline constexpr std::uint16_t kSourceFlag4 = 0x80;
inline constexpr std::uint16_t kSourceFlag5 = 0x40;
inline constexpr std::uint16_t kSourceFlag6 = 0x20;

using ModePageBytes = std::array<std::uint8_t, kModePageSize>;
using DeviceInfoBytes = std::array<std::uint8_t, kDeviceInfoPageSize>;
using ScanGeometryBytes = std::array<std::uint8_t, kScanGeometryPageSize>;
using ScanGeometryShortBytes = std::array<std::uint8_t, kScanGeometryShortSize>;

using ModePageView = std::span<const std::uint8_t, kModePageSize>;
using ModePageSpan = std::span<std::uint8_t, kModePageSize>;
using DeviceInfoView = std::span<const std::uint8_t, kDeviceInfoPageSize>;
using ScanGeometryView = std::span<const std::uint8_t, kScanGeometryPageSize>;
using ScanGeometryShortView = std::span<const std::uint8_t, kScanGeometryShortSize>;

// The driver's one image of the mode page: zero at load, filled by every full
// read through it, modified and sent by the lamp, film and scan set-up calls.
struct ModePageCache {
    ModePageBytes bytes{};
};

// Source code <-> host source bit. FlagForSource gives 0 for any code other
// than 4, 5, 6. SourceForFlagsHighFirst tests 0x80, 0x40, 0x20 in that order
// (capabilities and defaults); 0 when none is set.
constexpr std::uint16_t FlagForSource(SourceCode code) {
    switch (code) {
    case kSource4:
        return kSourceFlag4;
    case kSource5:
        return kSourceFlag5;
    case kSource6:
        return kSourceFlag6;
    default:
        return 0;
    }
}

constexpr SourceCode SourceForFlagsHighFirst(std::uint16_t sourceFlags) {
    if (sourceFlags & kSourceFlag4) {
        return kSource4;
    }
    if (sourceFlags & kSourceFlag5) {
        return kSource5;
    }
    if (sourceFlags & kSourceFlag6) {
        return kSource6;
    }
    return kSourceNone;
}

namespace detail {
constexpr std::uint16_t Be16(const std::uint8_t *p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
constexpr std::uint32_t Be32(const std::uint8_t *p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}
constexpr void SetBit(std::uint8_t &byte, std::uint8_t mask, bool on) {
    byte = static_cast<std::uint8_t>(on ? (byte | mask) : (byte & ~mask));
}
} // namespace detail

// ---------------------------------------------------------------------------
// Mode page (81h)
// ---------------------------------------------------------------------------
namespace mode_page {

// Byte offsets.
inline constexpr std::size_t kControlOffset = 0;    // lamps, control bits, autoFocus
inline constexpr std::size_t kLampSelectOffset = 1; // lampTimeSelect
inline constexpr std::size_t kAuxOffset = 2;        // auxSetting, sensor bit 6
inline constexpr std::size_t kLampTimeOffset = 4;   // lampTime, lampTimerFlag
inline constexpr std::size_t kRequestOffset = 5;    // sensor bit 1, eject, scroll
inline constexpr std::size_t kSourceOffset = 6;     // SourceCode
inline constexpr std::size_t kEventOffset = 7;      // eventByte
inline constexpr std::size_t kControlByte8Offset = 8;
inline constexpr std::size_t kFocusOffset = 9; // focusPosition
inline constexpr std::size_t kScrollAmountOffset = 11;

// Byte 0 bits.
inline constexpr std::uint8_t kLamp1 = 0x01;
inline constexpr std::uint8_t kLamp2 = 0x02;
inline constexpr std::uint8_t kControlBit2 = 0x04;
inline constexpr std::uint8_t kControlBit3 = 0x08;
inline constexpr std::uint8_t kControlBit4 = 0x10;
inline constexpr std::uint8_t kControlBit5 = 0x20;
inline constexpr std::uint8_t kAutoFocus = 0x40;
// Byte 1.
inline constexpr std::uint8_t kLampTimeSelect = 0x10;
// Byte 2.
inline constexpr std::uint8_t kAuxValueMask = 0x3F;
inline constexpr std::uint8_t kAuxSensorBit = 0x40;
inline constexpr std::uint8_t kAuxEnable = 0x80;
// Byte 4.
inline constexpr std::uint8_t kLampTimeMask = 0x7F;
inline constexpr std::uint8_t kLampTimerFlag = 0x80;
// Byte 5.
inline constexpr std::uint8_t kSensorBit = 0x02;
inline constexpr std::uint8_t kEjectRequest = 0x08;
inline constexpr std::uint8_t kScrollRequest = 0x20;
// Byte 6.
inline constexpr std::uint8_t kSourceCodeMask = 0x07;

// Readers.
constexpr std::uint8_t controlByte(ModePageView p) {
    return p[kControlOffset];
}
constexpr bool lamp1(ModePageView p) {
    return (p[kControlOffset] & kLamp1) != 0;
}
constexpr bool lamp2(ModePageView p) {
    return (p[kControlOffset] & kLamp2) != 0;
}
constexpr bool controlBit5(ModePageView p) {
    return (p[kControlOffset] & kControlBit5) != 0;
}
constexpr bool autoFocus(ModePageView p) {
    return (p[kControlOffset] & kAutoFocus) != 0;
}
constexpr bool lampTimeSelect(ModePageView p) {
    return (p[kLampSelectOffset] & kLampTimeSelect) != 0;
}
constexpr std::uint8_t auxByte(ModePageView p) {
    return p[kAuxOffset];
}
constexpr std::uint8_t auxSettingValue(ModePageView p) {
    return static_cast<std::uint8_t>(p[kAuxOffset] & kAuxValueMask);
}
constexpr bool auxSettingEnabled(ModePageView p) {
    return (p[kAuxOffset] & kAuxEnable) != 0;
}
constexpr bool auxSensorBit(ModePageView p) {
    return (p[kAuxOffset] & kAuxSensorBit) != 0;
}
constexpr std::uint8_t lampTime(ModePageView p) {
    return static_cast<std::uint8_t>(p[kLampTimeOffset] & kLampTimeMask);
}
constexpr bool lampTimerFlag(ModePageView p) {
    return (p[kLampTimeOffset] & kLampTimerFlag) != 0;
}
constexpr bool sensorBit(ModePageView p) {
    return (p[kRequestOffset] & kSensorBit) != 0;
}
constexpr bool ejectRequest(ModePageView p) {
    return (p[kRequestOffset] & kEjectRequest) != 0;
}
constexpr bool scrollRequest(ModePageView p) {
    return (p[kRequestOffset] & kScrollRequest) != 0;
}
constexpr SourceCode sourceCode(ModePageView p) {
    return static_cast<SourceCode>(p[kSourceOffset] & kSourceCodeMask);
}
constexpr std::uint8_t eventByte(ModePageView p) {
    return p[kEventOffset];
}
constexpr std::uint8_t controlByte8(ModePageView p) {
    return p[kControlByte8Offset];
}
constexpr std::int8_t focusPosition(ModePageView p) {
    return static_cast<std::int8_t>(p[kFocusOffset]);
}
constexpr std::uint8_t scrollAmount(ModePageView p) {
    return p[kScrollAmountOffset];
}

// Writers. Each changes only the bits it names.
constexpr void setControlByte(ModePageSpan p, std::uint8_t value) {
    p[kControlOffset] = value;
}
constexpr void setLamp1(ModePageSpan p, bool on) {
    detail::SetBit(p[kControlOffset], kLamp1, on);
}
constexpr void setLamp2(ModePageSpan p, bool on) {
    detail::SetBit(p[kControlOffset], kLamp2, on);
}
constexpr void setAutoFocus(ModePageSpan p, bool on) {
    detail::SetBit(p[kControlOffset], kAutoFocus, on);
}
constexpr void setLampTimeSelect(ModePageSpan p, bool on) {
    detail::SetBit(p[kLampSelectOffset], kLampTimeSelect, on);
}
constexpr void setAuxByte(ModePageSpan p, std::uint8_t value) {
    p[kAuxOffset] = value;
}
// Switches the aux setting off: clears the enable bit and bit 6 with it.
constexpr void clearAuxSetting(ModePageSpan p) {
    p[kAuxOffset] = static_cast<std::uint8_t>(p[kAuxOffset] & ~(kAuxEnable | kAuxSensorBit));
}
// lampTime gets minutes (bits 0..6); the timer flag (bit 7) is left alone.
constexpr void setLampTime(ModePageSpan p, std::uint8_t minutes) {
    p[kLampTimeOffset] =
        static_cast<std::uint8_t>((p[kLampTimeOffset] & kLampTimerFlag) | (minutes & kLampTimeMask));
}
constexpr void setLampTimerFlag(ModePageSpan p, bool on) {
    detail::SetBit(p[kLampTimeOffset], kLampTimerFlag, on);
}
constexpr void setLampTimeByte(ModePageSpan p, std::uint8_t value) {
    p[kLampTimeOffset] = value;
}
constexpr void setEjectRequest(ModePageSpan p, bool on) {
    detail::SetBit(p[kRequestOffset], kEjectRequest, on);
}
constexpr void setScrollRequest(ModePageSpan p, bool on) {
    detail::SetBit(p[kRequestOffset], kScrollRequest, on);
}
// The one-shot film requests must never ride along on an unrelated send.
constexpr void clearFilmRequests(ModePageSpan p) {
    p[kRequestOffset] = static_cast<std::uint8_t>(p[kRequestOffset] & ~(kEjectRequest | kScrollRequest));
}
constexpr void setEventByte(ModePageSpan p, std::uint8_t value) {
    p[kEventOffset] = value;
}
constexpr void setControlByte8(ModePageSpan p, std::uint8_t value) {
    p[kControlByte8Offset] = value;
}
constexpr void setFocusPosition(ModePageSpan p, std::int8_t position) {
    p[kFocusOffset] = static_cast<std::uint8_t>(position);
}
constexpr void setScrollAmount(ModePageSpan p, std::uint8_t amount) {
    p[kScrollAmountOffset] = amount;
}

} // namespace mode_page

// ---------------------------------------------------------------------------
// Device information page (82h): one source through one lens
// ---------------------------------------------------------------------------
namespace device_info {

inline constexpr std::size_t kFormatOffset = 0;
inline constexpr std::size_t kDirectionOffset = 1;
inline constexpr std::size_t kColourLineGapOffset = 2;
inline constexpr std::size_t kBilevelResolutionXOffset = 3;
inline constexpr std::size_t kBilevelResolutionYOffset = 5;
inline constexpr std::size_t kBedWidthOffset = 7;
inline constexpr std::size_t kBedLengthOffset = 9;
inline constexpr std::size_t kBaseResolutionOffset = 11;
inline constexpr std::size_t kFeatureFlagsOffset = 13;
inline constexpr std::size_t kDeviceDepthOffset = 16;
inline constexpr std::size_t kHalftoneOffset = 17;
inline constexpr std::size_t kAuxOffset = 18;
inline constexpr std::size_t kCalibrationOffsetYOffset = 19;
inline constexpr std::size_t kLensCountOffset = 27;
inline constexpr std::size_t kTransferOffset = 29;
inline constexpr std::size_t kShadingTargetOffset = 30;
inline constexpr std::size_t kFrameCountOffset = 46;
inline constexpr std::size_t kSampleOffset = 47;

// Colour line formats (byte 0 bits 0..2).
inline constexpr std::uint8_t kPixelInterleaved = 1;
inline constexpr std::uint8_t kLineSequentialTagged = 3;

// featureFlags (byte 13) bits.
inline constexpr std::uint8_t kDeviceThresholds = 0x01;
inline constexpr std::uint8_t kDeviceHalftones = 0x02;
inline constexpr std::uint8_t kDepth8 = 0x04;
inline constexpr std::uint8_t kThreeChannelColour = 0x08;
inline constexpr std::uint8_t kDepth4 = 0x10;
inline constexpr std::uint8_t kDepth10 = 0x20;
inline constexpr std::uint8_t kDepth12 = 0x40;
inline constexpr std::uint8_t kDepth16 = 0x80;

constexpr std::uint8_t colourLineFormat(DeviceInfoView p) {
    return static_cast<std::uint8_t>(p[kFormatOffset] & 0x07);
}
constexpr bool colourSensor(DeviceInfoView p) {
    return (p[kFormatOffset] & 0x80) != 0;
}
constexpr bool xFromFarEdge(DeviceInfoView p) {
    return (p[kDirectionOffset] & 0x01) != 0;
}
constexpr std::uint8_t colourLineGap(DeviceInfoView p) {
    return p[kColourLineGapOffset];
}
constexpr std::uint16_t bilevelResolutionX(DeviceInfoView p) {
    return detail::Be16(&p[kBilevelResolutionXOffset]);
}
constexpr std::uint16_t bilevelResolutionY(DeviceInfoView p) {
    return detail::Be16(&p[kBilevelResolutionYOffset]);
}
constexpr std::uint16_t bedWidth(DeviceInfoView p) {
    return detail::Be16(&p[kBedWidthOffset]);
}
constexpr std::uint16_t bedLength(DeviceInfoView p) {
    return detail::Be16(&p[kBedLengthOffset]);
}
constexpr std::uint16_t baseResolution(DeviceInfoView p) {
    return detail::Be16(&p[kBaseResolutionOffset]);
}
constexpr std::uint8_t featureFlags(DeviceInfoView p) {
    return p[kFeatureFlagsOffset];
}
// The device makes 1-bit line art itself (up to bilevelResolutionX).
constexpr bool deviceThresholds(DeviceInfoView p) {
    return (p[kFeatureFlagsOffset] & kDeviceThresholds) != 0;
}
// The device halftones itself: byte 13 bit 1 together with byte 17 bit 7.
constexpr bool deviceHalftones(DeviceInfoView p) {
    return (p[kFeatureFlagsOffset] & kDeviceHalftones) != 0 && (p[kHalftoneOffset] & 0x80) != 0;
}
constexpr bool threeChannelColour(DeviceInfoView p) {
    return (p[kFeatureFlagsOffset] & kThreeChannelColour) != 0;
}
constexpr std::uint8_t deviceDepth(DeviceInfoView p) {
    return p[kDeviceDepthOffset];
}
// Entries of the scanner's tone tables from deviceDepth: 16384, 4096, 1024 or 256.
constexpr std::uint32_t deviceToneEntries(DeviceInfoView p) {
    const std::uint8_t depth = p[kDeviceDepthOffset];
    if (depth & 0x48) {
        return 16384;
    }
    if (depth & 0x18) {
        return 4096;
    }
    if (depth & 0x06) {
        return 1024;
    }
    return 256;
}
constexpr bool auxSettingAvailable(DeviceInfoView p) {
    return (p[kAuxOffset] & 0x10) != 0;
}
// Raw signed Y position of the calibration window.
constexpr std::int32_t calibrationOffsetYRaw(DeviceInfoView p) {
    return static_cast<std::int32_t>(detail::Be32(&p[kCalibrationOffsetYOffset]));
}
// As used: a positive value counts as 0.
constexpr std::int32_t calibrationOffsetY(DeviceInfoView p) {
    const std::int32_t raw = calibrationOffsetYRaw(p);
    return raw > 0 ? 0 : raw;
}
constexpr std::uint8_t lensCount(DeviceInfoView p) {
    return p[kLensCountOffset];
}
constexpr bool largeTransfer(DeviceInfoView p) {
    return (p[kTransferOffset] & 0x01) != 0;
}
// Byte 29 bit 1: reported to the host together with auxSettingAvailable.
constexpr bool auxCapabilityBit(DeviceInfoView p) {
    return (p[kTransferOffset] & 0x02) != 0;
}
constexpr std::uint8_t calibrationType(DeviceInfoView p) {
    return static_cast<std::uint8_t>(p[kTransferOffset] >> 2);
}
// White target of channel 0 (red), 1 (green) or 2 (blue); other indices give 0.
constexpr std::uint16_t shadingTarget(DeviceInfoView p, std::size_t channel) {
    return channel < 3 ? detail::Be16(&p[kShadingTargetOffset + 2 * channel]) : std::uint16_t{0};
}
constexpr std::uint16_t shadingTarget0(DeviceInfoView p) {
    return shadingTarget(p, 0);
}
constexpr std::uint16_t shadingTarget1(DeviceInfoView p) {
    return shadingTarget(p, 1);
}
constexpr std::uint16_t shadingTarget2(DeviceInfoView p) {
    return shadingTarget(p, 2);
}
constexpr std::uint8_t frameCount(DeviceInfoView p) {
    return p[kFrameCountOffset];
}
// Byte 47 bit 1: the driver applies the scan's balance itself.
constexpr bool softwareBalance(DeviceInfoView p) {
    return (p[kSampleOffset] & 0x02) != 0;
}
constexpr bool multiSampleSupport(DeviceInfoView p) {
    return (p[kSampleOffset] & 0x08) != 0;
}

// Sample depths the host may ask for; bit d-1 stands for d bits per sample.
constexpr std::uint16_t DepthMask(DeviceInfoView p) {
    const std::uint8_t f = p[kFeatureFlagsOffset];
    std::uint16_t mask = 0x0001;
    if (f & kDepth4) {
        mask |= 0x0008;
    }
    if (f & kDepth8) {
        mask |= 0x0080;
    }
    if (f & kDepth10) {
        mask |= 0x0200;
    }
    if (f & kDepth12) {
        mask |= 0x0800;
    }
    if (f & kDepth16) {
        mask |= 0x8000;
    }
    return mask;
}

// A page is usable for unit conversions only with a non-zero baseResolution;
// every conversion between pixels and thousandths of an inch divides by it.
constexpr bool usable(DeviceInfoView p) {
    return baseResolution(p) != 0;
}

// pixels x 1000 / baseResolution, unsigned 32-bit and truncating, then the low
// 16 bits. A zero baseResolution gives 0 (callers refuse such a page first).
constexpr std::uint16_t MilsFromPixels(std::uint32_t pixels, std::uint32_t base) {
    return base == 0 ? std::uint16_t{0} : static_cast<std::uint16_t>(pixels * 1000u / base);
}
constexpr std::uint16_t bedWidthMils(DeviceInfoView p) {
    return MilsFromPixels(bedWidth(p), baseResolution(p));
}
constexpr std::uint16_t bedLengthMils(DeviceInfoView p) {
    return MilsFromPixels(bedLength(p), baseResolution(p));
}

} // namespace device_info

// The code with which every caller refuses a device information page whose
// baseResolution is 0 ("parameter value invalid"), stored sign-extended.
inline constexpr std::int16_t kUnusableDeviceInfo = -706;

// 1 when the page can be used, else kUnusableDeviceInfo. For capabilities,
// defaults and scan preparation, before any conversion.
constexpr std::int16_t CheckDeviceInfo(DeviceInfoView p) {
    return device_info::usable(p) ? 1 : kUnusableDeviceInfo;
}

// ---------------------------------------------------------------------------
// Scan geometry page (80h), read after a window has been set
// ---------------------------------------------------------------------------
namespace scan_geometry {

inline constexpr std::size_t kPixelsPerLineOffset = 0;
inline constexpr std::size_t kBytesPerLineOffset = 4;
inline constexpr std::size_t kTotalLinesOffset = 8;
inline constexpr std::size_t kRedLineOffsetOffset = 16;
inline constexpr std::size_t kGreenLineOffsetOffset = 18;
inline constexpr std::size_t kBlueLineOffsetOffset = 20;

constexpr std::uint32_t pixelsPerLine(ScanGeometryShortView p) {
    return detail::Be32(&p[kPixelsPerLineOffset]);
}
constexpr std::uint32_t bytesPerLine(ScanGeometryShortView p) {
    return detail::Be32(&p[kBytesPerLineOffset]);
}
constexpr std::uint32_t totalLines(ScanGeometryShortView p) {
    return detail::Be32(&p[kTotalLinesOffset]);
}

constexpr ScanGeometryShortView Leading(ScanGeometryView p) {
    return p.first<kScanGeometryShortSize>();
}
constexpr std::uint32_t pixelsPerLine(ScanGeometryView p) {
    return pixelsPerLine(Leading(p));
}
constexpr std::uint32_t bytesPerLine(ScanGeometryView p) {
    return bytesPerLine(Leading(p));
}
constexpr std::uint32_t totalLines(ScanGeometryView p) {
    return totalLines(Leading(p));
}
constexpr std::uint16_t redLineOffset(ScanGeometryView p) {
    return detail::Be16(&p[kRedLineOffsetOffset]);
}
constexpr std::uint16_t greenLineOffset(ScanGeometryView p) {
    return detail::Be16(&p[kGreenLineOffsetOffset]);
}
constexpr std::uint16_t blueLineOffset(ScanGeometryView p) {
    return detail::Be16(&p[kBlueLineOffsetOffset]);
}
// Line offset of channel 0 (red), 1 (green) or 2 (blue); other indices give 0.
constexpr std::uint16_t lineOffset(ScanGeometryView p, std::size_t channel) {
    return channel < 3 ? detail::Be16(&p[kRedLineOffsetOffset + 2 * channel]) : std::uint16_t{0};
}

} // namespace scan_geometry

} // namespace orvand
