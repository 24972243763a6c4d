#include "pipeline/line_store.h"

#include "driver_state.h"

namespace orvand {

bool PlanScanBuffers(std::uint32_t) {
    return false;
}

void ReleaseFrameBuffers(bool) {}

void ReleaseScanBuffers() {
    ReleaseFrameBuffers(false);
}

ResultCode CheckSampleCombination(std::uint32_t sampleLines, bool colourScan, std::uint32_t colourLineFormat,
                                  bool biLevel, bool driverBinarises) {
    if (sampleLines <= 1)
        return kSuccess;
    if (colourScan && colourLineFormat != 1)
        return rc::MULTI_SAMPLE_UNSUPPORTED;
    if (!colourScan && biLevel && !driverBinarises)
        return rc::MULTI_SAMPLE_UNSUPPORTED;
    return kSuccess;
}

} // namespace orvand
