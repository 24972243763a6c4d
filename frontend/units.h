// Lengths and samples as the driver counts them. The driver's areas are in
// whole thousandths of an inch ("mils"), the right and bottom edges inclusive;
// front ends speak millimetres and pixels.
#pragma once

#include <cstdint>

namespace orvand::frontend {

// Millimetres to mils, rounded to the nearest; below zero (and not a number) is 0.
uint32_t MmToMils(double mm);
double MilsToMm(uint32_t mils);
// Output pixels of an extent in mils at a resolution, rounded half up (as the
// driver sizes its lines).
uint32_t MilsToPixels(uint32_t mils, uint32_t resolution);
// Millimetres of a number of pixels at a resolution.
double PixelsToMm(uint32_t pixels, uint32_t resolution);

// The significant bits of a 16-bit sample on a scanner whose capability
// reports `depthMask`: 12 or 10 where it offers those depths, else the 14 the
// driver asks for.
uint32_t SignificantBits(uint16_t depthMask);

// A sample of `bits` significant bits spread over the whole 16-bit range by
// repeating its top bits; a value above 2^bits - 1 is clamped first.
// Header-only: the writers use it too.
inline uint16_t SpreadSample(uint32_t value, uint32_t bits) {
    if (bits == 0 || bits >= 16) {
        return static_cast<uint16_t>(value);
    }
    const uint32_t max = (1u << bits) - 1;
    if (value > max) {
        value = max;
    }
    uint32_t spread = 0;
    for (int shift = 16 - static_cast<int>(bits);; shift -= static_cast<int>(bits)) {
        spread |= shift >= 0 ? value << shift : value >> -shift;
        if (shift <= 0) {
            break;
        }
    }
    return static_cast<uint16_t>(spread);
}

// Bytes of one line of `pixels` pixels: bi-level lines hold 8 pixels a byte.
uint32_t LineBytes(uint32_t pixels, uint32_t channels, uint32_t bits);

} // namespace orvand::frontend
