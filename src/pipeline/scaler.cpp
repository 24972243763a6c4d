#include "pipeline/scaler.h"

#include "driver_state.h"

namespace orvand {

bool ConfigureScaler(const ScaleSetup &setup) {
    gDriver.pipeline.scaler.setup = setup;
    return false;
}

void ReleaseScaler() {}

std::int32_t ScaleBlock(LineRun dst, LineRun src, std::uint32_t &consumed, std::uint32_t &produced) {
    (void)dst;
    (void)src;
    consumed = 0;
    produced = 0;
    return 0;
}

void ScaleLine(std::uint8_t *dst, const std::uint8_t *src) {
    (void)dst;
    (void)src;
}

std::uint32_t ExtrapolateEdge(std::uint32_t a, std::uint32_t b) {
    (void)b;
    return a;
}

} // namespace orvand
