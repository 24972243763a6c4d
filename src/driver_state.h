// DriverState: the one process-wide record of the driver, one member per
// subsystem. The host must not call two exports at once, so nothing here is
// guarded; load and unload (platform/lifecycle) reset it to its initialisers.
#pragma once

#include "calibration/state.h"
#include "command/state.h"
#include "interface/state.h"
#include "pipeline/state.h"
#include "setup/state.h"

namespace orvand {

struct DriverState {
    InterfaceState interface;
    CommandState command;
    SetupState setup;
    CalibrationState calibration;
    PipelineState pipeline;
};

extern DriverState gDriver;

} // namespace orvand
