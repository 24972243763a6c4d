#include "support/driver_test.h"

#include "driver_state.h"
#include "platform/sleep.h"

namespace orvand::test {
namespace {
std::vector<std::uint32_t> gSleeps;
void RecordSleep(std::uint32_t milliseconds) {
    gSleeps.push_back(milliseconds);
}
} // namespace

const std::vector<std::uint32_t> &Sleeps() {
    return gSleeps;
}
void ClearSleeps() {
    gSleeps.clear();
}

void DriverTest::SetUp() {
    gDriver = DriverState{};
    Transport().Reset();
    gSleeps.clear();
    SetSleepFunction(&RecordSleep);
}

void DriverTest::TearDown() {
    // Keep a recording sleep installed: no suite may really wait.
    Transport().Reset();
}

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
