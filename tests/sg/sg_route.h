// What a kernel with autosense makes of a command of the simulated scanner:
// the SCSI status, the sense fetched at once with a check condition, and the
// residual count of a data-in phase cut short. Shared by the stand-in kernel
// of the backend tests and the stand-in node that a whole orvand-scan run
// meets through LD_PRELOAD.
#pragma once

#include "sim/scanner.h"

#include <cstdint>
#include <scsi/sg.h>

namespace sgfake {

// The fill of the part of a data-in buffer that a check condition cut short,
// as stale kernel buffer contents would be; the backend must not pass it on.
constexpr uint8_t kStale = 0xDB;

// Runs the command *io describes on the scanner and fills in its outcome.
void RouteToScanner(pathmux::sim::Scanner &scanner, sg_io_hdr_t &io);

} // namespace sgfake
