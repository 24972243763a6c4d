#include "pipeline/acquire.h"

#include "driver_state.h"

namespace orvand {

ResultCode AcquireLines() {
    return kSuccess;
}

ResultCode IndexTaggedLines() {
    return kSuccess;
}

void NextColourLine() {}

} // namespace orvand
