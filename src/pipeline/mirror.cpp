#include "pipeline/mirror.h"

namespace orvand {

const std::array<std::uint8_t, 256> kBitReversal{};

void MirrorLines(std::uint32_t kind, std::int32_t bitsPerSample, std::uint32_t pixels,
                 std::uint32_t lineBytes, std::uint32_t lines, std::uint8_t *first) {
    (void)kind;
    (void)bitsPerSample;
    (void)pixels;
    (void)lineBytes;
    (void)lines;
    (void)first;
}

} // namespace orvand
