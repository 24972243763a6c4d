#include "setup/window.h"

#include "setup/settings.h"

namespace orvand {

WindowList CalibrationWindowTemplate{};
const WindowList kCalibrationWindowInitial{};

ResultCode BuildWindowList(const ScanSettings &, std::uint8_t, WindowList &) {
    return rc::PARAMETER_VALUE_INVALID;
}

bool SendWindow(ScanSettings &, std::uint8_t) {
    return false;
}

} // namespace orvand
