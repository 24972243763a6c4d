// Tone curves as the driver takes them: `channels` tables back to back,
// one-byte entries for 8-bit scans, two-byte host-order entries on the
// scanner's own scale (2^significantBits of them) for 16-bit scans.
#pragma once

#include "frontend/errors.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvand::frontend {

// A tone curve: a gamma value, or entries of output levels, flat: one table
// for every channel or one per channel. Entries beyond the scale are clamped.
struct ToneCurve {
    std::optional<double> gamma; // 1.0 leaves the tones as scanned (a table is still sent)
    std::vector<long> entries;
    std::string origin; // where the entries came from, for messages (a file name)
    bool empty() const { return !gamma && entries.empty(); }
};

// The driver's tables of a curve, and the settings block's toneTableSize code
// (0 for 256 entries, 4, 16, 64 or 128 for 2^10 .. 2^16). Usage error (named
// by `name`, e.g. "--gamma") when the entries are not one table or one per channel.
Error BuildToneTable(const ToneCurve &curve, uint32_t bitsPerSample, uint32_t significantBits,
                     uint32_t channels, const char *name, std::vector<uint8_t> &bytes, uint16_t &sizeCode);

// The level both the scanner and the driver binarise line art at: grey
// levels below it are black. A threshold of it needs no table.
inline constexpr uint32_t kFixedThreshold = 128;
inline constexpr int32_t kThresholdMin = 0, kThresholdMax = 255;

// Maps the 256 one-byte entries of a line-art tone table so that input levels
// whose entry lies below `threshold` binarise black at the fixed level and the
// rest white; `table` empty stands for the identity. `threshold` is 0..255.
void ApplyThreshold(uint32_t threshold, std::vector<uint8_t> &table);

} // namespace orvand::frontend
