// The calibration sequence: dark and white reference scans through the driver's own
// calibration window, reduced to shading tables that are sent to the scanner.
#pragma once

#include <cstdint>

namespace orvand {

struct ScanSettings;

enum class ReferencePass : std::uint8_t { white, dark };

// Performs the calibration the device needs, or none. 1: done or not needed;
// 0: the device has no calibration the driver knows (nothing sent); otherwise the
// failing code, which is also in the block's result.
int RunCalibration(ScanSettings &settings);

// The two forms; each leaves its outcome in the block's result.
void CalibrateDarkAndWhite(ScanSettings &settings);
void CalibrateWhiteOnly(ScanSettings &settings);

// Steps: each stores its code in the block's result and answers 1 or 0.
int SetCalibrationMode(ScanSettings &settings, std::uint8_t controlByte);
int SetCalibrationWindow(ScanSettings &settings, ReferencePass pass);
int ReadCalibrationGeometry(ScanSettings &settings);
int ScanReferenceLines(ScanSettings &settings);
int SendShadingTable(ScanSettings &settings, ReferencePass table);

} // namespace orvand
