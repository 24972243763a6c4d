#include "calibration/parameters.h"

#include "driver_state.h"

namespace orvand {

int LoadCalibrationParameters(DeviceInfoView page) {
    CalibrationParameters &p = gDriver.calibration.parameters;
    // Multi-sampled scans are balanced by the driver whatever the page says.
    p.softwareBalance = gDriver.setup.values.sampleLines > 1 || device_info::softwareBalance(page);
    p.whiteShift = 6;
    p.darkShift = 6;
    p.whiteLineCount = 66;
    p.whiteWindowLength = 264;
    p.darkLineCount = 64;
    p.calibrationType = device_info::calibrationType(page);
    for (std::size_t c = 0; c < 3; ++c) {
        p.channelTarget[c] = device_info::shadingTarget(page, c);
    }
    p.calibrationOffsetY = device_info::calibrationOffsetY(page);
    p.colourLineFormat = device_info::colourLineFormat(page);

    // No reference buffer outlives a calibration, so there is nothing to release here.
    ReferenceLines &r = gDriver.calibration.reference;
    r.darkBuffer = nullptr;
    r.whiteBuffer = nullptr;
    r.darkLines = nullptr;
    r.whiteLines = nullptr;
    return 1;
}

} // namespace orvand
