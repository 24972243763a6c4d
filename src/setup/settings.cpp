/*
 * Picks one channel's shadow, midtone and highlight out of the host's level points, reading the
 * block without changing it.
 */
#include "setup/settings.h"

namespace orvand {

ChannelLevels LevelsOfChannel(const ScanSettings &settings, int channel) {
    ChannelLevels levels;
    const std::uint16_t *points = settings.levelPoints;
    if (points == nullptr) {
        return levels;
    }
    const std::uint16_t options = settings.optionFlags;
    // Entries are grouped by level, so green (1) reads 1, 4 and 7; only the low byte counts.
    const auto entry = [&](int k) { return static_cast<std::uint8_t>(points[k] & 0xFFu); };
    levels.shadow = (options & kOptionShadow) ? entry(channel) : std::uint8_t{0};
    levels.highlight = (options & kOptionHighlight) ? entry(6 + channel) : std::uint8_t{0xFF};
    // Shadow 0 and highlight 255 give 128, the neutral midtone.
    levels.midtone = (options & kOptionMidtone)
                         ? entry(3 + channel)
                         : static_cast<std::uint8_t>((unsigned{levels.shadow} + levels.highlight + 1u) / 2u);
    return levels;
}

} // namespace orvand
