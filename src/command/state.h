// The command subsystem's part of DriverState. Each record below holds the fields
// of one area of the subsystem; default member initialisers are the values
// the driver has when it is loaded.
#pragma once

#include "command/descriptors.h"
#include "command/pages.h"

namespace orvand {

struct CommandState {
    ModePageCache modePageCache;
    CommandDescriptors descriptors;
    SenseState sense;
    // A window of the open scan is in the scanner (see ForgetScanSettings).
    bool scanSettingsSent = false;
};

} // namespace orvand
