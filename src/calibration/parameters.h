// Calibration parameters: what the device information page of the scan's source and
// lens says about calibrating it, and the fixed counts of the reference passes.
#pragma once

#include "command/pages.h"

namespace orvand {

// Loads the parameters from the device information page that the scan's preparation
// has just read, with the current multi-sample line count, and clears the reference
// buffer references. Always answers 1 (the start keeps it as calibrationInEffect).
int LoadCalibrationParameters(DeviceInfoView deviceInfoPage);

} // namespace orvand
