#include "calibration/parameters.h"

#include "driver_state.h"

namespace orvand {

int LoadCalibrationParameters(std::span<const std::uint8_t>, std::uint16_t) {
    return 1;
}

} // namespace orvand
