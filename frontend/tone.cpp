#include "frontend/tone.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvand::frontend {
namespace {

uint16_t SizeCodeFor(uint32_t entries) {
    switch (entries) {
    case 1024:
        return 4;
    case 4096:
        return 16;
    case 16384:
        return 64;
    case 65536:
        return 128;
    default:
        return 0; // 256 entries
    }
}

} // namespace

void ApplyThreshold(uint32_t threshold, std::vector<uint8_t> &table) {
    if (table.size() != 256) {
        table.resize(256);
        for (uint32_t v = 0; v < 256; ++v) {
            table[v] = static_cast<uint8_t>(v);
        }
    }
    // Below the threshold black, from it on white. The level just below it
    // maps to 127, the last black level, not 0: a scanner that spreads the 256
    // entries over its finer scale interpolates between neighbours, and from
    // 127 every interpolated step toward 255 is already white, so the cut
    // stays at the threshold on the scanner's scale too (up to 128 steps per
    // entry).
    for (uint8_t &e : table) {
        const uint32_t level = e;
        e = static_cast<uint8_t>(level >= threshold ? 255 : level + 1 == threshold ? kFixedThreshold - 1 : 0);
    }
}

Error BuildToneTable(const ToneCurve &curve, uint32_t bits, uint32_t significantBits, uint32_t channels,
                     const char *name, std::vector<uint8_t> &bytes, uint16_t &sizeCode) {
    const bool wide = bits > 8;
    const uint32_t entries = wide ? 1u << significantBits : 256;
    const uint32_t max = entries - 1;
    std::vector<uint32_t> values(static_cast<size_t>(entries) * channels);
    if (curve.gamma) {
        for (uint32_t i = 0; i < entries; ++i) {
            // Adding 0.5 makes the truncating cast below round to nearest: gamma 2 over 256
            // entries maps 64 to 128 (127.75 + 0.5, cut).
            const double v = std::pow(static_cast<double>(i) / max, 1.0 / *curve.gamma) * max + 0.5;
            for (uint32_t c = 0; c < channels; ++c) {
                values[c * entries + i] = static_cast<uint32_t>(v);
            }
        }
    } else {
        const std::vector<long> &n = curve.entries;
        if (n.size() != entries && n.size() != static_cast<size_t>(entries) * channels) {
            return Error::Usage(std::string(name) + ": " + curve.origin + " holds " +
                                std::to_string(n.size()) + " entries; expected " + std::to_string(entries) +
                                (channels > 1 ? " or " + std::to_string(entries * channels) : ""));
        }
        for (uint32_t c = 0; c < channels; ++c) {
            for (uint32_t i = 0; i < entries; ++i) {
                // A single table is read again for every channel; with three 256-entry tables,
                // entry 5 of channel 2 is n[517].
                const long v = n[n.size() == entries ? i : c * entries + i];
                // Clamped while still signed, so a negative entry becomes 0 instead of wrapping to
                // a huge level.
                values[c * entries + i] = static_cast<uint32_t>(std::clamp<long>(v, 0, max));
            }
        }
    }
    bytes.assign(values.size() * (wide ? 2 : 1), 0);
    for (size_t i = 0; i < values.size(); ++i) {
        if (wide) {
            const auto v = static_cast<uint16_t>(values[i]);
            std::memcpy(&bytes[2 * i], &v, 2);
        } else {
            bytes[i] = static_cast<uint8_t>(values[i]);
        }
    }
    sizeCode = SizeCodeFor(entries);
    return {};
}

} // namespace orvand::frontend
