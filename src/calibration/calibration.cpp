#include "calibration/calibration.h"

#include "driver_state.h"

namespace orvand {

int RunCalibration(ScanSettings &) {
    return 0;
}
void CalibrateDarkAndWhite(ScanSettings &) {}
void CalibrateWhiteOnly(ScanSettings &) {}
int SetCalibrationMode(ScanSettings &, std::uint8_t) {
    return 0;
}
int SetCalibrationWindow(ScanSettings &, ReferencePass) {
    return 0;
}
int ReadCalibrationGeometry(ScanSettings &) {
    return 0;
}
int ScanReferenceLines(ScanSettings &) {
    return 0;
}
int SendShadingTable(ScanSettings &, ReferencePass) {
    return 0;
}

} // namespace orvand
