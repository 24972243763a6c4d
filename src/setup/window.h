// The window: what the scanner is to scan (area, resolutions, composition and
// depth) and the tone settings it applies itself, as the 69-byte parameter list
// of SET WINDOW. Calibration's reference windows use the same list format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/result.h"

namespace orvand {

struct ScanSettings;

inline constexpr std::size_t kWindowListSize = 69;
using WindowList = std::array<std::uint8_t, kWindowListSize>;

// Byte offsets within the list (multi-byte fields big-endian).
namespace window {
inline constexpr std::size_t kDescriptorLength = 6; // 2 bytes: 61
inline constexpr std::size_t kFrameNumber = 9;
inline constexpr std::size_t kResolutionX = 10; // 2 bytes
inline constexpr std::size_t kResolutionY = 12; // 2 bytes
inline constexpr std::size_t kUpperLeftX = 14;  // 4 bytes
inline constexpr std::size_t kUpperLeftY = 18;  // 4 bytes
inline constexpr std::size_t kWidth = 22;       // 4 bytes
inline constexpr std::size_t kLength = 26;      // 4 bytes
inline constexpr std::size_t kBrightness = 30;
inline constexpr std::size_t kThreshold = 31;
inline constexpr std::size_t kContrast = 32;
inline constexpr std::size_t kComposition = 33;
inline constexpr std::size_t kBitsPerPixel = 34;
inline constexpr std::size_t kBalance = 35;
inline constexpr std::size_t kByte36 = 36;
inline constexpr std::size_t kPaddingType = 37;
inline constexpr std::size_t kLens = 38;
inline constexpr std::size_t kSourceOption = 39;
inline constexpr std::size_t kSampleLines = 44;
inline constexpr std::size_t kMasterShadow = 48;
inline constexpr std::size_t kMasterMidtone = 49;
inline constexpr std::size_t kMasterHighlight = 50;
inline constexpr std::size_t kRedGroup = 51;
inline constexpr std::size_t kGreenGroup = 57;
inline constexpr std::size_t kBlueGroup = 63;
inline constexpr std::size_t kGroupSize = 6;
// Offsets within a channel group.
inline constexpr std::size_t kGroupBrightness = 0;
inline constexpr std::size_t kGroupContrast = 1;
inline constexpr std::size_t kGroupBalance = 2;
inline constexpr std::size_t kGroupShadow = 3;
inline constexpr std::size_t kGroupMidtone = 4;
inline constexpr std::size_t kGroupHighlight = 5;

// Image composition codes (byte 33).
inline constexpr std::uint8_t kBiLevelThreshold = 0;
inline constexpr std::uint8_t kBiLevelHalftone = 1;
inline constexpr std::uint8_t kGrey = 2;
inline constexpr std::uint8_t kColour = 5;
} // namespace window

// The neutral calibration window (12 bits, no source, byte 36 zero). Calibration
// copies it and fills the pass's bytes into the copy before each reference scan.
extern const WindowList CalibrationWindowTemplate;

// Builds the scan's window list from the block and the per-scan values.
// On success answers 1 and fills `list`; otherwise answers the code that refuses
// the scan (-312 for 9 to 13 bits per sample, -704 without a source,
// -706 for an area whose right edge lies left of its left edge or whose bottom
// lies above its top, or a zero base resolution) and leaves `list` unspecified.
ResultCode BuildWindowList(const ScanSettings &settings, std::uint8_t frameByte, WindowList &list);

// Builds a fresh window list and sends it with SET WINDOW. The code goes into the
// block's result (a refusal before sending sign-extended, the command's code
// zero-extended); answers true when it is 1.
bool SendWindow(ScanSettings &settings, std::uint8_t frameByte);

// The balance byte of a window: percent halved, truncating toward zero, as a
// two's complement byte.
constexpr std::uint8_t HalvedBalance(std::int32_t percent) {
    return static_cast<std::uint8_t>(static_cast<std::uint32_t>(percent / 2) & 0xFFu);
}

} // namespace orvand
