/*
 * Stateless conversions in which mils link millimetres to the pixels of a resolution.
 */
#include "frontend/units.h"

#include <cmath>

namespace orvand::frontend {

uint32_t MmToMils(double mm) {
    // Negated because NaN fails every ordered comparison, so it lands here too.
    if (!(mm > 0)) {
        return 0;
    }
    return static_cast<uint32_t>(std::lround(mm * 1000.0 / 25.4));
}

double MilsToMm(uint32_t mils) {
    return mils * 25.4 / 1000.0;
}

uint32_t MilsToPixels(uint32_t mils, uint32_t resolution) {
    // The 64-bit product cannot overflow; 5 mils at 300 give (1500 + 500) / 1000 = 2.
    return static_cast<uint32_t>((static_cast<uint64_t>(mils) * resolution + 500) / 1000);
}

double PixelsToMm(uint32_t pixels, uint32_t resolution) {
    return resolution == 0 ? 0.0 : pixels * 25.4 / resolution;
}

uint32_t SignificantBits(uint16_t depthMask) {
    // Tested first, so 12 wins when both bits are set.
    if (depthMask & (1u << 11)) {
        return 12;
    }
    if (depthMask & (1u << 9)) {
        return 10;
    }
    return 14;
}

uint32_t LineBytes(uint32_t pixels, uint32_t channels, uint32_t bits) {
    // Bi-level ignores channels: 10 pixels take 2 bytes.
    return bits == 1 ? (pixels + 7) / 8 : pixels * channels * (bits / 8);
}

} // namespace orvand::frontend
