// The scan start: prepare the per-scan values, calibrate, program mode, tone tables,
// halftone and window, configure the pipeline and start the scanner. The two start
// exports (vScannerStartScan, vAPSScannerStartScan) are defined in start.cpp.
#pragma once

#include "command/pages.h"

namespace orvand {

struct ScanSettings;

// What the prepare step read for the scan: the device information page of the scan's
// source and lens (later steps and later film frames read its line format).
struct StartState {
    DeviceInfoBytes deviceInfoPage{};
};

// Reads the device information page of the scan's source and lens, derives the
// per-scan values, loads the calibration parameters and reads the mode page into the
// cache (lamp-off time applied there). Stores its last code in result; true on success.
bool PrepareScan(ScanSettings &settings);

// Builds the scan's mode in the cached mode page and sends it. Used for the first frame
// and by image delivery for every following film frame. Stores the code in result.
bool SetScanMode(ScanSettings &settings);

} // namespace orvand
