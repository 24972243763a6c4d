// A scan as orvand-scan plans it: the core's checked plan, and where and how
// the image goes.
#pragma once

#include "frontend/request.h"
#include "orvand_scan/options.h"

namespace orvand::cli {

struct ScanJob {
    frontend::ScanPlan plan;
    FileFormat format = FileFormat::Pnm;
    bool filePerFrame = false; // one file per film frame, unless a multi-page TIFF or PDF takes them all
};

// Checks the options against the scanner's offer and fills the job; an exit
// code (kExitOk when the scan may start). With -n it prints what would be done.
int PlanScan(const Options &options, const frontend::Scanner &scanner, ScanJob &job);

// What can be told of the output before the scanner is opened: the name is
// not empty, its format is known, the folder it goes in exists and may be
// written, an existing file may be written, and image data does not go to a
// terminal. An exit code (kExitOk when the output can be written).
int CheckOutput(const Options &options);

// The page layout of a frame, for the writers.
PageFormat PageOf(const frontend::FrameGeometry &geometry);

} // namespace orvand::cli
