// Line mirroring: some scanners deliver every line right to left. MirrorLines
// reverses the pixels of each line in place; the samples of a pixel keep their
// order, the header bytes of a colour segment stay put and one-bit lines also
// reverse the bits of each byte.
#pragma once

#include <array>
#include <cstdint>

namespace orvand {

// How the lines of a block are laid out.
enum class MirrorKind : std::uint32_t {
    OneBit = 0,          // eight pixels per byte, first pixel in the top bit
    Grey = 1,            // one sample per pixel
    LineSequential = 2,  // three segments per line: two header bytes, then one colour's samples
    PixelInterleaved = 3 // red, green, blue samples per pixel
};

// Entry v: v with its eight bits in the opposite order.
extern const std::array<std::uint8_t, 256> kBitReversal;

// Mirrors `lines` lines from `first` on, `lineBytes` apart, each of `pixels`
// pixels; bits per sample above 8 means 16-bit samples. Bytes of a line beyond
// the pixels it reverses stay as they are. A one-bit line whose pixels do not
// fill its last byte keeps its padding bits at the end, as zeros.
void MirrorLines(std::uint32_t kind, std::int32_t bitsPerSample, std::uint32_t pixels,
                 std::uint32_t lineBytes, std::uint32_t lines, std::uint8_t *first);

} // namespace orvand
