#include "pipeline/mirror.h"

#include <algorithm>
#include <cstring>

namespace orvand {

namespace {

constexpr std::uint8_t ReverseBits(std::uint8_t v) {
    std::uint8_t r = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (v & (1u << bit))
            r = static_cast<std::uint8_t>(r | (0x80u >> bit));
    return r;
}

constexpr std::array<std::uint8_t, 256> BuildBitReversal() {
    std::array<std::uint8_t, 256> table{};
    for (unsigned v = 0; v < 256; ++v)
        table[v] = ReverseBits(static_cast<std::uint8_t>(v));
    return table;
}

// Reverses the order of the items in one 64-bit word of 1- or 2-byte items
// (the word as read from memory on a little-endian host).
template <unsigned ItemBytes> std::uint64_t ReverseWord(std::uint64_t x) {
    if constexpr (ItemBytes == 1) {
        return __builtin_bswap64(x);
    } else {
        x = (x >> 32) | (x << 32);
        return ((x >> 16) & 0x0000FFFF0000FFFFull) | ((x & 0x0000FFFF0000FFFFull) << 16);
    }
}

std::uint64_t Load64(const std::uint8_t *p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void Store64(std::uint8_t *p, std::uint64_t v) {
    std::memcpy(p, &v, sizeof v);
}

// Reverses a run of n items of ItemBytes bytes in place: the first item is
// swapped with the last, the second with the last but one, and so on; the
// middle item of an odd run stays.
template <unsigned ItemBytes> void ReverseRun(std::uint8_t *run, std::uint32_t n) {
    std::uint8_t *front = run;
    std::uint8_t *back = run + static_cast<std::size_t>(n) * ItemBytes;
    if constexpr (ItemBytes == 1 || ItemBytes == 2) {
        // Whole words from both ends while they do not overlap.
        while (back - front >= 16) {
            back -= 8;
            const std::uint64_t head = Load64(front);
            const std::uint64_t tail = Load64(back);
            Store64(front, ReverseWord<ItemBytes>(tail));
            Store64(back, ReverseWord<ItemBytes>(head));
            front += 8;
        }
    }
    while (back - front >= static_cast<std::ptrdiff_t>(2 * ItemBytes)) {
        back -= ItemBytes;
        std::uint8_t head[ItemBytes];
        std::memcpy(head, front, ItemBytes);
        std::memcpy(front, back, ItemBytes);
        std::memcpy(back, head, ItemBytes);
        front += ItemBytes;
    }
}

// Mirrors each of `lines` lines of `pixels` items, `lineBytes` apart, starting
// `skip` bytes into the line.
template <unsigned ItemBytes>
void MirrorEach(std::uint8_t *first, std::uint32_t lines, std::size_t lineBytes, std::uint32_t skip,
                std::uint32_t pixels) {
    // A line never gives up more items than it holds.
    const std::size_t room = lineBytes > skip ? (lineBytes - skip) / ItemBytes : 0;
    const auto items = static_cast<std::uint32_t>(std::min<std::size_t>(pixels, room));
    for (std::uint32_t i = 0; i < lines; ++i)
        ReverseRun<ItemBytes>(first + i * lineBytes + skip, items);
}

void MirrorOneBit(std::uint8_t *first, std::uint32_t lines, std::size_t lineBytes, std::uint32_t pixels) {
    const std::size_t bytes = std::min<std::size_t>((static_cast<std::size_t>(pixels) + 7) / 8, lineBytes);
    for (std::uint32_t i = 0; i < lines; ++i) {
        std::uint8_t *line = first + i * lineBytes;
        ReverseRun<1>(line, static_cast<std::uint32_t>(bytes));
        for (std::size_t b = 0; b < bytes; ++b)
            line[b] = kBitReversal[line[b]];
    }
}

} // namespace

const std::array<std::uint8_t, 256> kBitReversal = BuildBitReversal();

void MirrorLines(std::uint32_t kind, std::int32_t bitsPerSample, std::uint32_t pixels,
                 std::uint32_t lineBytes, std::uint32_t lines, std::uint8_t *first) {
    if (first == nullptr || lines == 0)
        return;
    const bool wide = bitsPerSample > 8;
    switch (static_cast<MirrorKind>(kind)) {
    case MirrorKind::OneBit:
        MirrorOneBit(first, lines, lineBytes, pixels);
        break;
    case MirrorKind::Grey:
        if (wide)
            MirrorEach<2>(first, lines, lineBytes, 0, pixels);
        else
            MirrorEach<1>(first, lines, lineBytes, 0, pixels);
        break;
    case MirrorKind::PixelInterleaved:
        if (wide)
            MirrorEach<6>(first, lines, lineBytes, 0, pixels);
        else
            MirrorEach<3>(first, lines, lineBytes, 0, pixels);
        break;
    case MirrorKind::LineSequential: {
        // Three segments per line, a third of the line distance each, one after
        // the other through the whole block; the colour tag and the byte after
        // it lead every segment.
        const std::uint32_t segment = lineBytes / 3;
        const std::uint32_t segments = 3 * lines;
        if (wide)
            MirrorEach<2>(first, segments, segment, 2, pixels);
        else
            MirrorEach<1>(first, segments, segment, 2, pixels);
        break;
    }
    }
}

} // namespace orvand
