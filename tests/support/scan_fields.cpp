// SetScanFields apart from the fixture, so that suites without the driver's
// objects (the Windows DLL's, through the PE32 loader) fill blocks the same way.
#include "support/driver_test.h"

namespace orvand::test {

void SetScanFields(::ScanSettings &block, const ScanFields &fields) {
    for (int k = 0; k < 3; ++k) {
        block.contrast[k] = block.brightness[k] = block.balance[k] = 0;
    }
    block.imageMode = fields.imageMode;
    block.bitsPerSample = fields.bitsPerSample;
    block.binarisation = fields.binarisation;
    block.patternIndex = fields.patternIndex;
    block.userPatternSize = 0;
    block.userPattern = nullptr;
    block.resolution = fields.resolution;
    block.areaLeft = fields.areaLeft;
    block.areaTop = fields.areaTop;
    block.areaRight = fields.areaRight;
    block.areaBottom = fields.areaBottom;
    block.optionFlags = 0;
    block.levelPoints = nullptr;
    block.toneTableSize = 0;
    block.toneTable = nullptr;
}

} // namespace orvand::test
