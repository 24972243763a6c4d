// The scan source over the front-end core: the open scanner's offer in eSCL
// terms, jobs checked by the core's request check, pages scanned by a core
// session and encoded by the writers library as they arrive.
#pragma once

#include "scan_source.h"

#include <memory>
#include <string>

namespace orvand::serve {

// Opens `device` (names as orvand-scan takes them; "sim" by default) and reads
// the offer of its attached source. Null with `error` on failure.
std::unique_ptr<ScanSource> OpenCoreSource(const std::string &device, std::string &error);

// The area the driver is asked for, in mils, so that it delivers at least
// `pixels` = UnitsToPixels(units, resolution) pixels: the mils value nearest to
// units * 10 / 3 whose driver size (mils * resolution / 1000, half up) is
// `pixels`, or the least above it where none is.
uint32_t MilsForPixels(uint32_t units, uint32_t resolution);

// The eSCL resolutions offered: the usual ones within the scanner's range.
std::vector<uint32_t> EsclResolutions(uint32_t min, uint32_t max);

} // namespace orvand::serve
