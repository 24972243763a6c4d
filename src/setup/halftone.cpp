#include "setup/halftone.h"

#include "driver_state.h"
#include "setup/settings.h"

namespace orvand {

const std::array<BuiltInPattern, kBuiltInPatternCount> kBuiltInPatterns{};
const std::array<std::uint16_t, kBuiltInPatternCount> kPatternDescriptors{};

bool LoadHalftone(ScanSettings &) {
    return true;
}

void SelectBinariser(std::int32_t, const std::uint8_t *, std::int32_t, std::uint8_t *, const std::uint8_t *,
                     std::uint16_t) {}

void DitherLine(std::uint8_t *, const std::uint8_t *, std::int32_t) {}
void ThresholdLine(std::uint8_t *, const std::uint8_t *, std::int32_t) {}

void Binarise(std::uint8_t *destination, const std::uint8_t *source, std::int32_t pixelCount) {
    if (gDriver.setup.binariser.routine != nullptr)
        gDriver.setup.binariser.routine(destination, source, pixelCount);
}

} // namespace orvand
