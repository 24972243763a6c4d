#include "calibration/shading.h"

#include "driver_state.h"

namespace orvand {

bool SelectShadingRoutines() {
    return false;
}

std::uint16_t PlainMean(std::uint16_t *, std::uint32_t, std::uint32_t) {
    return 0;
}
std::uint16_t TrimmedMean(std::uint16_t *, std::uint32_t, std::uint32_t) {
    return 0;
}
std::uint16_t MedianWindowMean(std::uint16_t *, std::uint32_t, std::uint32_t) {
    return 0;
}

bool WhiteGains14() {
    return false;
}
bool WhiteGains12() {
    return false;
}
bool WhiteGains10() {
    return false;
}
bool TaggedWhiteGains12() {
    return false;
}
bool TaggedWhiteGains10() {
    return false;
}
bool DarkLevelWords() {
    return false;
}
bool DarkLevelBytes() {
    return false;
}
bool TaggedDarkLevelBytes() {
    return false;
}

bool CollectSegments(std::uint32_t, const std::uint8_t *) {
    return false;
}

} // namespace orvand
