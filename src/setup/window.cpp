/*
 * Turns the scan's settings and the prepared per-scan values into the byte list that describes one
 * scan window, and sends it. SendWindow builds a new list on each call through BuildWindowList,
 * which refuses unusable requests before anything reaches the scanner and leaves composition,
 * geometry and tone bytes to one helper each. The per-scan values and the software balance switch
 * are read from gDriver, so the prepare step must have filled them first. The constant calibration
 * list at namespace scope is built separately and depends on no scan.
 */
#include "setup/window.h"

#include <algorithm>

#include "command/commands.h"
#include "driver_state.h"
#include "setup/settings.h"

namespace orvand {

namespace {

// Starts from all zeroes and sets only the bytes whose neutral value is not zero, so shadows,
// balances, resolutions and extents stay 0. Being constexpr, it lets the template below be
// initialised at compile time, before any code that copies it can run.
constexpr WindowList MakeCalibrationTemplate() {
    WindowList list{};
    list[window::kDescriptorLength + 1] = 0x3D;
    list[window::kBrightness] = 0x80;
    list[window::kThreshold] = 0x80;
    list[window::kContrast] = 0x80;
    list[window::kBitsPerPixel] = 12;
    list[window::kMasterMidtone] = 0x80;
    list[window::kMasterHighlight] = 0xFF;
    for (std::size_t group : {window::kRedGroup, window::kGreenGroup, window::kBlueGroup}) {
        list[group + window::kGroupBrightness] = 0x80;
        list[group + window::kGroupContrast] = 0x80;
        list[group + window::kGroupMidtone] = 0x80;
        list[group + window::kGroupHighlight] = 0xFF;
    }
    return list;
}

// Writes the high byte first; bits above the low 16 are dropped.
void PutBe16(WindowList &list, std::size_t at, std::uint32_t value) {
    list[at] = static_cast<std::uint8_t>(value >> 8);
    list[at + 1] = static_cast<std::uint8_t>(value);
}

void PutBe32(WindowList &list, std::size_t at, std::uint32_t value) {
    list[at] = static_cast<std::uint8_t>(value >> 24);
    list[at + 1] = static_cast<std::uint8_t>(value >> 16);
    list[at + 2] = static_cast<std::uint8_t>(value >> 8);
    list[at + 3] = static_cast<std::uint8_t>(value);
}

// 128 plus the low byte of a signed setting, modulo 256.
std::uint8_t Offset128(std::int32_t value) {
    // Examples: 0 gives 128, -1 gives 0x80 + 0xFF = 0x17F, kept as 127, and -128 gives 0. A
    // setting of 128 also wraps to 0, so the useful range is -128 to 127.
    return static_cast<std::uint8_t>(0x80u + (static_cast<std::uint32_t>(value) & 0xFFu));
}

// Relies on shadow, midtone and highlight being adjacent in that order, both in the master bytes
// and in each group; the offset passed in must be the shadow's.
void PutLevels(WindowList &list, std::size_t at, const ChannelLevels &levels) {
    list[at] = levels.shadow;
    list[at + 1] = levels.midtone;
    list[at + 2] = levels.highlight;
}

// Upper-left X, width and length in baseResolution pixels. The width always
// counts from areaLeft; with the X axis running from the far edge the left edge
// of the window is the area's right edge seen from there.
void PutGeometry(const ScanSettings &settings, const ScanValues &v, WindowList &list) {
    // The caller must already have rejected inverted areas and a zero base, because the
    // subtractions below are unsigned.
    const std::uint32_t base = v.baseResolution;
    const std::uint32_t left = settings.areaLeft;
    const std::uint32_t top = settings.areaTop;
    const std::uint32_t right = settings.areaRight;
    const std::uint32_t bottom = settings.areaBottom;

    std::uint32_t upperLeftMils = left;
    if (v.mirroredX) {
        // The area's edges are inclusive, hence the extra 1. With a bed of 8500 mils and an area
        // from 0 to 1999, the window starts at 8500 - 1 - 1999 = 6500 and its 2000 mils end at
        // 8499. A right edge at or beyond the bed's width gives 0 instead of wrapping.
        upperLeftMils = right < v.bedWidthMils ? v.bedWidthMils - 1u - right : 0u;
    }
    PutBe32(list, window::kUpperLeftX, MilsToDevicePixels(upperLeftMils, base));
    PutBe32(list, window::kUpperLeftY, MilsToDevicePixels(top, base));

    const std::uint32_t widthMils = std::min(right - left + 1u, v.bedWidthMils - left);
    // Limited twice: in mils to what remains of the bed from the left edge, then in pixels to the
    // bed's own pixel count, so the conversion cannot yield more than the bed holds.
    PutBe32(list, window::kWidth, std::min(MilsToDevicePixels(widthMils, base), v.bedWidthPixels));
    const std::uint32_t lengthMils = std::min(bottom - top + 1u, v.bedLengthMils - top);
    PutBe32(list, window::kLength, std::min(MilsToDevicePixels(lengthMils, base), v.bedLengthPixels));
}

// Image composition (byte 33) and bits per pixel (byte 34).
ResultCode PutComposition(const ScanValues &v, WindowList &list) {
    // When the driver makes the bi-level image itself, the scanner has to deliver 8-bit grey
    // whatever depth was requested, so this case comes before the depth check.
    if (v.driverBinarises) {
        list[window::kComposition] = window::kGrey;
        list[window::kBitsPerPixel] = 8;
        return kSuccess;
    }
    const std::int32_t bits = v.bitsPerSample;
    if (bits >= 9 && bits <= 13) {
        return rc::UNSUPPORTED_DEPTH;
    }
    if (v.colourScan) {
        list[window::kComposition] = window::kColour;
    } else if (!v.biLevel) {
        list[window::kComposition] = window::kGrey;
    } else {
        list[window::kComposition] = v.lineArt ? window::kBiLevelThreshold : window::kBiLevelHalftone;
    }
    // Depths of 14 and above are all requested as 14, so a 16-bit scan sends 14; 8 or less goes
    // through unchanged.
    list[window::kBitsPerPixel] = static_cast<std::uint8_t>(bits >= 14 ? 14 : bits);
    return kSuccess;
}

// Brightness, contrast, balance and levels: a colour window carries them per
// channel in the three groups and neutral master bytes; a one-channel window
// carries its channel's in the master bytes and neutral groups.
void PutToneSettings(const ScanSettings &settings, const ScanValues &v, bool softwareBalance,
                     WindowList &list) {
    // With software balance the tone step already works the percentages into the tables, so the
    // window sends 0 to keep the balance from being applied twice. Otherwise -25 percent becomes
    // -12, stored as 0xF4.
    const auto balanceByte = [&](int channel) {
        return softwareBalance ? std::uint8_t{0} : HalvedBalance(settings.balance[channel]);
    };
    constexpr std::size_t groups[3] = {window::kRedGroup, window::kGreenGroup, window::kBlueGroup};
    if (v.colourScan) {
        list[window::kBrightness] = 0x80;
        list[window::kContrast] = 0x80;
        list[window::kBalance] = 0;
        PutLevels(list, window::kMasterShadow, ChannelLevels{});
        for (int c = 0; c < 3; ++c) {
            const std::size_t g = groups[c];
            list[g + window::kGroupBrightness] = Offset128(settings.brightness[c]);
            list[g + window::kGroupContrast] = Offset128(settings.contrast[c]);
            list[g + window::kGroupBalance] = balanceByte(c);
            PutLevels(list, g + window::kGroupShadow, LevelsOfChannel(settings, c));
        }
        return;
    }
    // A one-channel scan still reads its settings from one of the three channel slots, chosen by
    // the image mode.
    const int channel = SettingsChannel(settings.imageMode);
    list[window::kBrightness] = Offset128(settings.brightness[channel]);
    list[window::kContrast] = Offset128(settings.contrast[channel]);
    list[window::kBalance] = balanceByte(channel);
    PutLevels(list, window::kMasterShadow, LevelsOfChannel(settings, channel));
    for (std::size_t g : groups) {
        list[g + window::kGroupBrightness] = 0x80;
        list[g + window::kGroupContrast] = 0x80;
        list[g + window::kGroupBalance] = 0;
        PutLevels(list, g + window::kGroupShadow, ChannelLevels{});
    }
}

} // namespace

const WindowList CalibrationWindowTemplate = MakeCalibrationTemplate();

ResultCode BuildWindowList(const ScanSettings &settings, std::uint8_t frameByte, WindowList &list) {
    const ScanValues &v = gDriver.setup.values;

    // Bytes that no later step writes must go out as 0, and the caller's list may be
    // uninitialised.
    list.fill(0);
    // Checked first, so an unsupported depth is the code reported even if the source or area is
    // bad too.
    const ResultCode depth = PutComposition(v, list);
    if (depth != kSuccess) {
        return depth;
    }

    const std::uint16_t sourceFlags = settings.sourceFlags;
    const std::uint8_t source = ScanSourceCode(sourceFlags);
    if (source == 0) {
        return rc::MEDIUM_NOT_PRESENT;
    }

    // An area turned inside out would wrap the unsigned extents into a window
    // running to the bed's edge; a zero base resolution would make every extent 0.
    if (settings.areaRight < settings.areaLeft || settings.areaBottom < settings.areaTop ||
        v.baseResolution == 0) {
        return rc::PARAMETER_VALUE_INVALID;
    }

    // The length excludes the 8 bytes up to and including this field: 69 - 8 = 61, the same 0x3D
    // as in the calibration template.
    PutBe16(list, window::kDescriptorLength, kWindowListSize - 8);
    list[window::kFrameNumber] = frameByte;
    PutBe16(list, window::kResolutionX, v.scanResolutionX & 0xFFFFu);
    PutBe16(list, window::kResolutionY, v.scanResolutionY & 0xFFFFu);
    PutGeometry(settings, v, list);
    list[window::kThreshold] = 0x80;
    PutToneSettings(settings, v, gDriver.calibration.parameters.softwareBalance, list);
    list[window::kByte36] = 0x80;
    list[window::kLens] = static_cast<std::uint8_t>(v.lensIndex);

    const std::uint16_t options = settings.optionFlags;
    std::uint8_t sourceOption = 0;
    // Bit 7 takes precedence: with both options set only 0x08 is sent. The chosen bit shares its
    // byte with the source code.
    if (options & kOptionBit7) {
        sourceOption = 0x08;
    } else if (options & kOptionBit8) {
        sourceOption = 0x10;
    }
    // A count of 0 or 1 means no multi-sampling and is sent as 0, the same limit by which the tone
    // step decides whether to keep a curve for averaging.
    list[window::kSourceOption] = static_cast<std::uint8_t>(sourceOption | source);
    list[window::kSampleLines] =
        v.sampleLines > 1 ? static_cast<std::uint8_t>(v.sampleLines) : std::uint8_t{0};
    return kSuccess;
}

bool SendWindow(ScanSettings &settings, std::uint8_t frameByte) {
    WindowList list;
    // A refusal ends here with its code stored and no command issued, so the partly filled list is
    // never sent.
    const ResultCode refusal = BuildWindowList(settings, frameByte, list);
    if (refusal != kSuccess) {
        StoreOwnResult(&settings, refusal);
        return false;
    }
    const ResultCode code = SetWindow(list.data());
    StoreStepResult(&settings, code);
    return code == kSuccess;
}

} // namespace orvand
