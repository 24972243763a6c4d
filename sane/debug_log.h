// Debug messages of the backend, in the way SANE backends conventionally give
// them: SANE_DEBUG_ORVAND=<level> in the environment prints every message of
// that level and below on standard error, each prefixed with "[orvand] ".
// Levels: 1 errors, 2 warnings, 3 the driver's result messages, 4 scan
// progress, 5 every call, 7 data details.
#pragma once

namespace orvand::sane {

void DebugInit();
[[gnu::format(printf, 2, 3)]] void Debug(int level, const char *format, ...);

} // namespace orvand::sane
