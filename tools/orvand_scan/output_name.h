// File names of the pages of a film scan.
#pragma once

#include <string>

namespace orvand::cli {

// True when name holds a frame-number field: %d, with an optional zero flag and
// width (%03d). %% stands for a percent sign.
bool HasFrameField(const std::string &name);

// The name of frame `frame`: the %d field replaced by the number; without a
// field, "-<frame>" is put before the extension (scan.png -> scan-5.png).
std::string FrameFileName(const std::string &name, int frame);

} // namespace orvand::cli
