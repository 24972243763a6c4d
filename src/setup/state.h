// The setup subsystem's part of DriverState. Each record below holds the fields
// of one area of the subsystem; default member initialisers are the values
// the driver has when it is loaded.
#pragma once

#include "setup/halftone.h"
#include "setup/pipeline_config.h"
#include "setup/settings.h"
#include "setup/start.h"
#include "setup/tone.h"

namespace orvand {

struct SetupState {
    ScanValues values; // per-scan values of the last prepare step
    ScanState scan;    // the open scan and its film frames
    BinariserState binariser;
    StartState start;
    PipelineValues pipeline;
    ToneState tone;
};

} // namespace orvand
