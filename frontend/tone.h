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

} // namespace orvand::frontend
