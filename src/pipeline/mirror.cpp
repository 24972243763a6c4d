#include "pipeline/mirror.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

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

using RunRoutine = void (*)(std::uint8_t *run, std::uint32_t n);

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define ORVAND_MIRROR_SHUFFLES 1

// Processors with byte shuffles (SSSE3) reverse 16 or 48 bytes of items at a
// time from both ends of a run; the middle that is left goes item by item.
typedef std::uint8_t Bytes16 __attribute__((vector_size(16)));

// A chunk of items whose order is reversed: 16 bytes of 1- or 2-byte items, 48
// bytes of 3- or 6-byte items. Each 16-byte piece of the reversed chunk draws
// from at most 32 consecutive source bytes, read as two 16-byte loads.
template <unsigned ItemBytes> struct Chunk {
    static constexpr unsigned kBytes = ItemBytes % 3 == 0 ? 48 : 16;
    static constexpr unsigned kItems = kBytes / ItemBytes;
    static constexpr unsigned Source(unsigned out) {
        return (kItems - 1 - out / ItemBytes) * ItemBytes + out % ItemBytes;
    }
    static constexpr unsigned Low(unsigned piece) {
        unsigned low = kBytes;
        for (unsigned j = 0; j < 16; ++j)
            low = std::min(low, Source(16 * piece + j));
        return low;
    }
    static constexpr unsigned High(unsigned piece) {
        unsigned high = 0;
        for (unsigned j = 0; j < 16; ++j)
            high = std::max(high, Source(16 * piece + j));
        return high;
    }
    static constexpr unsigned Second(unsigned piece) {
        return High(piece) >= Low(piece) + 16 ? High(piece) - 15 : Low(piece);
    }
    static constexpr int Index(unsigned piece, unsigned j) {
        const unsigned source = Source(16 * piece + j);
        return static_cast<int>(source < Low(piece) + 16 ? source - Low(piece) : 16 + source - Second(piece));
    }
};

[[gnu::always_inline, gnu::target("ssse3")]] inline Bytes16 Load16(const std::uint8_t *p) {
    Bytes16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline, gnu::target("ssse3")]] inline void Store16(std::uint8_t *p, Bytes16 v) {
    std::memcpy(p, &v, sizeof v);
}

template <unsigned ItemBytes, unsigned Piece, std::size_t... J>
[[gnu::always_inline, gnu::target("ssse3")]] inline Bytes16 ReversedPiece(const std::uint8_t *chunk,
                                                                          std::index_sequence<J...>) {
    using C = Chunk<ItemBytes>;
    // Constants, so that no build evaluates the loops behind them at run time.
    constexpr unsigned kLow = C::Low(Piece);
    constexpr unsigned kSecond = C::Second(Piece);
    return __builtin_shufflevector(Load16(chunk + kLow), Load16(chunk + kSecond), C::Index(Piece, J)...);
}

template <unsigned ItemBytes, std::size_t... P>
[[gnu::always_inline, gnu::target("ssse3")]] inline void
ReverseChunks(std::uint8_t *front, std::uint8_t *back, std::index_sequence<P...>) {
    const std::make_index_sequence<16> bytes;
    const Bytes16 toFront[] = {ReversedPiece<ItemBytes, P>(back, bytes)...};
    const Bytes16 toBack[] = {ReversedPiece<ItemBytes, P>(front, bytes)...};
    for (unsigned p = 0; p < sizeof...(P); ++p) {
        Store16(front + 16 * p, toFront[p]);
        Store16(back + 16 * p, toBack[p]);
    }
}

template <unsigned ItemBytes>
[[gnu::always_inline, gnu::target("ssse3")]] inline void ReverseRunShuffled(std::uint8_t *run,
                                                                            std::uint32_t n) {
    constexpr unsigned kBytes = Chunk<ItemBytes>::kBytes;
    std::uint8_t *front = run;
    std::uint8_t *back = run + static_cast<std::size_t>(n) * ItemBytes;
    while (back - front >= static_cast<std::ptrdiff_t>(2 * kBytes)) {
        back -= kBytes;
        ReverseChunks<ItemBytes>(front, back, std::make_index_sequence<kBytes / 16>());
        front += kBytes;
    }
    ReverseRun<ItemBytes>(front, static_cast<std::uint32_t>((back - front) / ItemBytes));
}

[[gnu::target("ssse3")]] void ReverseRun1Shuffled(std::uint8_t *run, std::uint32_t n) {
    ReverseRunShuffled<1>(run, n);
}
[[gnu::target("ssse3")]] void ReverseRun2Shuffled(std::uint8_t *run, std::uint32_t n) {
    ReverseRunShuffled<2>(run, n);
}
[[gnu::target("ssse3")]] void ReverseRun3Shuffled(std::uint8_t *run, std::uint32_t n) {
    ReverseRunShuffled<3>(run, n);
}
[[gnu::target("ssse3")]] void ReverseRun6Shuffled(std::uint8_t *run, std::uint32_t n) {
    ReverseRunShuffled<6>(run, n);
}

// One-bit lines: the bytes reversed 16 at a time from both ends and the bit
// order of each byte reversed on the way, each nibble looked up reversed in a
// 16-entry table and moved to the other half of its byte.
[[gnu::always_inline, gnu::target("ssse3")]] inline Bytes16 ReverseBits16(Bytes16 v) {
    const Bytes16 nibbleLow = {0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE,
                               0x1, 0x9, 0x5, 0xD, 0x3, 0xB, 0x7, 0xF};
    const Bytes16 nibbleHigh = nibbleLow << 4;
    return __builtin_shuffle(nibbleHigh, v & 0x0F) | __builtin_shuffle(nibbleLow, (v >> 4) & 0x0F);
}

[[gnu::target("ssse3")]] void MirrorBitsShuffled(std::uint8_t *line, std::size_t count) {
    std::uint8_t *front = line;
    std::uint8_t *back = line + count;
    const std::make_index_sequence<16> bytes;
    while (back - front >= 32) {
        back -= 16;
        const Bytes16 toFront = ReverseBits16(ReversedPiece<1, 0>(back, bytes));
        const Bytes16 toBack = ReverseBits16(ReversedPiece<1, 0>(front, bytes));
        Store16(front, toFront);
        Store16(back, toBack);
        front += 16;
    }
    const auto middle = static_cast<std::size_t>(back - front);
    if (middle >= 16) {
        // 16 to 31 bytes left: the first and the last 16 of them, overlapping;
        // both stores agree on the bytes they share.
        const Bytes16 toFront = ReverseBits16(ReversedPiece<1, 0>(back - 16, bytes));
        const Bytes16 toBack = ReverseBits16(ReversedPiece<1, 0>(front, bytes));
        Store16(front, toFront);
        Store16(back - 16, toBack);
        return;
    }
    ReverseRun<1>(front, static_cast<std::uint32_t>(middle));
    for (std::size_t b = 0; b < middle; ++b)
        front[b] = kBitReversal[front[b]];
}

bool HasShuffles() {
    return __builtin_cpu_supports("ssse3");
}

template <unsigned ItemBytes> RunRoutine ChooseReverse() {
    if (HasShuffles()) {
        if constexpr (ItemBytes == 1)
            return &ReverseRun1Shuffled;
        if constexpr (ItemBytes == 2)
            return &ReverseRun2Shuffled;
        if constexpr (ItemBytes == 3)
            return &ReverseRun3Shuffled;
        if constexpr (ItemBytes == 6)
            return &ReverseRun6Shuffled;
    }
    return &ReverseRun<ItemBytes>;
}
#else
template <unsigned ItemBytes> RunRoutine ChooseReverse() {
    return &ReverseRun<ItemBytes>;
}
#endif

void MirrorBitsByTable(std::uint8_t *line, std::size_t count) {
    ReverseRun<1>(line, static_cast<std::uint32_t>(count));
    for (std::size_t b = 0; b < count; ++b)
        line[b] = kBitReversal[line[b]];
}

// Mirrors each of `lines` lines of `pixels` items, `lineBytes` apart, starting
// `skip` bytes into the line.
template <unsigned ItemBytes>
void MirrorEach(std::uint8_t *first, std::uint32_t lines, std::size_t lineBytes, std::uint32_t skip,
                std::uint32_t pixels) {
    // A line never gives up more items than it holds.
    const std::size_t room = lineBytes > skip ? (lineBytes - skip) / ItemBytes : 0;
    const auto items = static_cast<std::uint32_t>(std::min<std::size_t>(pixels, room));
    const RunRoutine reverse = ChooseReverse<ItemBytes>();
    for (std::uint32_t i = 0; i < lines; ++i)
        reverse(first + i * lineBytes + skip, items);
}

// Moves the bits of a line of `bytes` bytes `shift` (1..7) places towards its
// first bit; the last byte's low bits become 0.
void ShiftBitsUp(std::uint8_t *line, std::size_t bytes, unsigned shift) {
    for (std::size_t b = 0; b + 1 < bytes; ++b)
        line[b] = static_cast<std::uint8_t>((line[b] << shift) | (line[b + 1] >> (8 - shift)));
    line[bytes - 1] = static_cast<std::uint8_t>(line[bytes - 1] << shift);
}

// A line of `pixels` bits ends in scanner order with its padding bits. Mirrored
// byte by byte they would lead the line and shift every pixel; they are moved
// back to the end.
void MirrorOneBit(std::uint8_t *first, std::uint32_t lines, std::size_t lineBytes, std::uint32_t pixels) {
    const std::size_t bytes = std::min<std::size_t>((static_cast<std::size_t>(pixels) + 7) / 8, lineBytes);
    const unsigned padding = bytes * 8 > pixels ? static_cast<unsigned>(bytes * 8 - pixels) : 0u;
#ifdef ORVAND_MIRROR_SHUFFLES
    void (*const mirror)(std::uint8_t *, std::size_t) =
        HasShuffles() ? &MirrorBitsShuffled : &MirrorBitsByTable;
#else
    void (*const mirror)(std::uint8_t *, std::size_t) = &MirrorBitsByTable;
#endif
    for (std::uint32_t i = 0; i < lines; ++i) {
        mirror(first + i * lineBytes, bytes);
        if (padding != 0)
            ShiftBitsUp(first + i * lineBytes, bytes, padding);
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
