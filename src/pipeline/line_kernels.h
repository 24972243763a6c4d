// The per-sample routines of line acquisition, chosen once per frame for the
// sample depth (`wide`: 16-bit samples) and the colour of the scan.
#pragma once

#include "pipeline/acquire.h"

namespace orvand {

// Averages groups of sampleCount raw lines; through the kept tone table when `withTable`.
AverageRoutine AverageRoutineFor(bool wide, bool colour, bool withTable);
// Writes an averaged line out: as it is (grey, bi-level) or from realigned planes (colour).
EmitRoutine EmitRoutineFor(bool wide, bool colour);
// Interleaves three tagged segments into one colour line.
InterleaveRoutine InterleaveRoutineFor(bool wide);

} // namespace orvand
