// The focus position the scanner accepts: -100..100.
#pragma once

#include <cstdint>

namespace orvand {

constexpr std::int32_t ClampFocusPosition(std::int32_t position) {
    return position > 100 ? 100 : (position < -100 ? -100 : position);
}

} // namespace orvand
