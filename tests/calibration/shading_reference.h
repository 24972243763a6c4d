// Plain reference implementations of the shading arithmetic: full sorts and ordinary
// division, written straight from the formulas, for comparison with the driver's
// routines. Also builders of raw reference lines.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace orvand::test {

using Column = std::vector<std::uint16_t>;

// The 32-bit total cannot wrap for columns of up to 65537 samples, since 65537 * 65535 is exactly
// 2^32 - 1. An empty column gives 0.
inline std::uint32_t Sum(const Column &c) {
    std::uint32_t s = 0;
    for (auto v : c)
        s += v;
    return s;
}

// The divisor is 2^shift and not the column size, so the result is a true mean only for 2^shift
// samples, such as 64 lines with shift 6.
inline std::uint16_t RefPlainMean(const Column &c, std::uint32_t shift) {
    return static_cast<std::uint16_t>(Sum(c) / (1u << shift));
}

// One lowest and one highest sample leave the sum before the division, so a true mean needs
// 2^shift + 2 samples: 66 lines with shift 6. The column must not be empty, because both iterators
// are dereferenced.
inline std::uint16_t RefTrimmedMean(const Column &c, std::uint32_t shift) {
    const auto [lo, hi] = std::minmax_element(c.begin(), c.end());
    return static_cast<std::uint16_t>((Sum(c) - *lo - *hi) / (1u << shift));
}

// Averages the samples close to the median and falls back to a trimmed mean when none qualify. The
// column is taken by value because the sort would otherwise reorder the caller's samples.
inline std::uint16_t RefMedianWindowMean(Column c) {
    std::sort(c.begin(), c.end());
    const std::size_t n = c.size();
    const std::uint32_t m = n % 2 ? c[n / 2] : (std::uint32_t{c[n / 2 - 1]} + c[n / 2]) / 2;
    // Both bounds round down and are exclusive: m = 101 gives 95 and 106, so samples from 96 to
    // 105 count. Below m = 20 the upper bound equals m, which shuts out the median itself. The
    // bounds stay in 32 bits because the upper one can exceed 65535.
    const std::uint32_t lower = 95 * m / 100;
    const std::uint32_t upper = 105 * m / 100;
    std::uint32_t sum = 0;
    std::uint32_t count = 0;
    for (auto s : c) {
        if (lower < s && s < upper) {
            sum += s;
            ++count;
        }
    }
    if (count)
        return static_cast<std::uint16_t>(sum / count);
    // After the sort, front and back are the extremes. This path needs at least three samples, as
    // n - 2 is zero for two and wraps for one. Sixty-six tens give (660 - 20) / 64 = 10.
    return static_cast<std::uint16_t>((Sum(c) - c.front() - c.back()) / (n - 2));
}

// Gain of white mean a at depth 14, 12 or 10 for target T (gainTarget), percentage P.
inline std::uint16_t RefGain(int depth, std::uint32_t a, std::uint32_t target, std::uint32_t percent) {
    std::uint32_t t, h, n, highest, lowest;
    if (depth == 14) {
        // The 16-bit mask turns target 1024 into 0. Then h is 0 too, so a zero mean gets 0xFFFF
        // and all others get 0x2000.
        t = (target * 64) & 0xFFFF;
        h = t * 8;
        n = t * 65536;
        // This test comes first because it catches a zero mean before the division and keeps the
        // quotient below 65536. At a = h the quotient would be exactly 0x2000, so the lower limit
        // joins without a jump.
        if (a <= t)
            return 0xFFFF;
        if (a >= h)
            return 0x2000;
        return static_cast<std::uint16_t>(n / a);
    }
    t = target;
    std::uint32_t g;
    if (depth == 12) {
        h = t * 32;
        n = t * 65536;
        highest = 0xFFFF;
        lowest = 0x0800;
        g = a <= t ? highest : a >= h ? lowest : n / a;
    } else {
        h = t * 8;
        n = t * 4096;
        highest = 0x0FFF;
        lowest = 0x0200;
        // The upper limit starts only at 16 * a <= t, so means just above t / 16 give quotients
        // beyond `highest`: target 256 and mean 100 give 10485. The same test keeps the quotient
        // within 16 bits.
        g = 16 * a <= t ? highest : a >= h ? lowest : n / a;
    }
    // Percentages up to 100, including 0, return the gain unscaled and unclamped. Only larger ones
    // scale and limit it: a 12-bit gain of 5592 at 110 percent becomes 6151.
    if (percent <= 100)
        return static_cast<std::uint16_t>(g);
    const std::uint64_t p = std::uint64_t{g % 65536} * percent;
    if (p >= std::uint64_t{highest} * 100)
        return static_cast<std::uint16_t>(highest);
    if (p <= std::uint64_t{lowest} * 100)
        return static_cast<std::uint16_t>(lowest);
    return static_cast<std::uint16_t>(p / 100);
}

// Raw reference lines: sample(k, c, j) of line k, channel c, pixel j.
struct RawLines {
    std::uint32_t lines = 0;
    std::uint32_t channels = 0;
    std::uint32_t pixels = 0;
    std::vector<std::uint16_t> samples; // [k][c][j]

    std::uint16_t &At(std::uint32_t k, std::uint32_t c, std::uint32_t j) {
        // Samples are planar within a line: all pixels of one channel, then the next channel. The
        // index is widened before multiplying, and nothing checks its range.
        return samples[(static_cast<std::size_t>(k) * channels + c) * pixels + j];
    }
    std::uint16_t At(std::uint32_t k, std::uint32_t c, std::uint32_t j) const {
        return samples[(static_cast<std::size_t>(k) * channels + c) * pixels + j];
    }
    Column ColumnOf(std::uint32_t c, std::uint32_t j) const {
        Column col(lines);
        for (std::uint32_t k = 0; k < lines; ++k)
            col[k] = At(k, c, j);
        return col;
    }
};

// Samples around `level` with a spread and an occasional outlier, limited to `maxValue`.
inline RawLines RandomLines(std::mt19937 &rng, std::uint32_t lines, std::uint32_t channels,
                            std::uint32_t pixels, std::uint32_t maxValue) {
    RawLines raw{lines, channels, pixels, std::vector<std::uint16_t>(std::size_t{lines} * channels * pixels)};
    std::uniform_int_distribution<std::uint32_t> any(0, maxValue);
    std::uniform_int_distribution<int> kind(0, 9);
    for (std::uint32_t c = 0; c < channels; ++c) {
        for (std::uint32_t j = 0; j < pixels; ++j) {
            const std::uint32_t level = any(rng);
            // About three pixels in ten get a spread of 12.5 percent, which reaches past the 5
            // percent median window; the others stay near 2.5 percent. Adding 1 keeps the range
            // open at level 0.
            const std::uint32_t spread = kind(rng) < 3 ? level / 8 + 1 : level / 40 + 1;
            // The lower end is tested before subtracting, since an unsigned difference would wrap
            // for small levels.
            std::uniform_int_distribution<std::uint32_t> near(level > spread ? level - spread : 0,
                                                              std::min(maxValue, level + spread));
            for (std::uint32_t k = 0; k < lines; ++k)
                raw.At(k, c, j) = static_cast<std::uint16_t>(kind(rng) == 0 ? any(rng) : near(rng));
        }
    }
    return raw;
}

inline void PutLe16(std::uint8_t *p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Pixel-interleaved bytes: per line, pixel by pixel, channel by channel; lines of lineBytes.
inline std::vector<std::uint8_t> InterleavedBytes(const RawLines &raw, std::uint32_t lineBytes) {
    // The nonzero fill marks spare bytes at the line ends. Each line must have room for 2 *
    // channels * pixels bytes, or the last one writes past the vector.
    std::vector<std::uint8_t> out(std::size_t{raw.lines} * lineBytes, 0xA5);
    for (std::uint32_t k = 0; k < raw.lines; ++k)
        for (std::uint32_t j = 0; j < raw.pixels; ++j)
            for (std::uint32_t c = 0; c < raw.channels; ++c)
                PutLe16(&out[std::size_t{k} * lineBytes + 2 * (c + raw.channels * j)], raw.At(k, c, j));
    return out;
}

// Tagged line-sequential bytes: each line three segments of segmentBytes, in the
// colour order given per line (0 red, 1 green, 2 blue), each "R"/"G"/"B", one byte, samples.
inline std::vector<std::uint8_t> TaggedBytes(const RawLines &raw, std::uint32_t lineBytes,
                                             const std::vector<std::array<int, 3>> &orderPerLine) {
    // The division rounds down, and bytes left over keep the fill value: 255 bytes give segments
    // of 85, of which 40 pixels use 82.
    const std::uint32_t segmentBytes = lineBytes / 3;
    std::vector<std::uint8_t> out(std::size_t{raw.lines} * lineBytes, 0x5A);
    static constexpr char kTags[3] = {'R', 'G', 'B'};
    for (std::uint32_t k = 0; k < raw.lines; ++k) {
        // Orders repeat cyclically when there are fewer than lines, so the list must not be empty.
        const auto &order = orderPerLine[k % orderPerLine.size()];
        for (int s = 0; s < 3; ++s) {
            const int c = order[static_cast<std::size_t>(s)];
            std::uint8_t *seg = &out[std::size_t{k} * lineBytes + std::size_t(s) * segmentBytes];
            seg[0] = static_cast<std::uint8_t>(kTags[c]);
            seg[1] = 0x00;
            for (std::uint32_t j = 0; j < raw.pixels; ++j)
                PutLe16(seg + 2 + 2 * j, raw.At(k, static_cast<std::uint32_t>(c), j));
        }
    }
    return out;
}

// Expected tables, planar.
inline std::vector<std::uint8_t> RefWhiteTable(const RawLines &raw, int depth, bool trimmed,
                                               const std::uint16_t target[3],
                                               const std::uint16_t percent[3]) {
    std::vector<std::uint8_t> out(std::size_t{raw.channels} * raw.pixels * 2);
    for (std::uint32_t c = 0; c < raw.channels; ++c) {
        for (std::uint32_t j = 0; j < raw.pixels; ++j) {
            const Column col = raw.ColumnOf(c, j);
            // Shift 6 fits the trimmed mean to 66 white lines; the median form takes its divisor
            // from the column itself.
            const std::uint16_t a = trimmed ? RefTrimmedMean(col, 6) : RefMedianWindowMean(col);
            PutLe16(&out[(std::size_t{c} * raw.pixels + j) * 2], RefGain(depth, a, target[c], percent[c]));
        }
    }
    return out;
}

inline std::vector<std::uint8_t> RefDarkTable(const RawLines &raw, bool words) {
    std::vector<std::uint8_t> out(std::size_t{raw.channels} * raw.pixels * (words ? 2 : 1));
    for (std::uint32_t c = 0; c < raw.channels; ++c) {
        for (std::uint32_t j = 0; j < raw.pixels; ++j) {
            // In byte form only the low byte of the mean is kept, so a dark mean of 300 is stored
            // as 44.
            const std::uint16_t d = RefPlainMean(raw.ColumnOf(c, j), 6);
            if (words)
                PutLe16(&out[(std::size_t{c} * raw.pixels + j) * 2], d);
            else
                out[std::size_t{c} * raw.pixels + j] = static_cast<std::uint8_t>(d);
        }
    }
    return out;
}

} // namespace orvand::test
