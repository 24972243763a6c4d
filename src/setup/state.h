// The setup subsystem's part of DriverState. Each record below holds the fields
// of one area of the subsystem; default member initialisers are the values
// the driver has when it is loaded.
#pragma once

#include "setup/pipeline_config.h"
#include "setup/tone.h"

namespace orvand {

struct SetupState {
    PipelineValues pipeline;
    ToneState tone;
};

} // namespace orvand
