// Calibration parameters: what the device information page of the scan's source and
// lens says about calibrating it, and the fixed counts of the reference passes.
#pragma once

#include <cstdint>
#include <span>

namespace orvand {

// Loads the parameters from the 48-byte device information page that the scan's
// preparation has just read, and the sample-line count of the multi-sample control.
// Always answers 1.
int LoadCalibrationParameters(std::span<const std::uint8_t> deviceInfoPage, std::uint16_t sampleLines);

} // namespace orvand
