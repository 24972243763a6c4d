#include "driver_state.h"
#include "interface/result.h"
#include "orvand/orvand.h"

extern "C" ORVAND_API int vScannerGetImage(GetImageBlock *block) {
    if (block != nullptr)
        orvand::StoreOwnResult(block, orvand::rc::NO_SCAN_IN_PROGRESS);
    return orvand::rc::NO_SCAN_IN_PROGRESS;
}
