/*
 * Writes messages to standard error when their level does not exceed the one DebugInit reads from
 * the environment; before that call the threshold is 0.
 */
#include "debug_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace orvand::sane {
namespace {
int gLevel = 0;
}

void DebugInit() {
    const char *text = std::getenv("SANE_DEBUG_ORVAND");
    gLevel = text ? std::atoi(text) : 0;
}

void Debug(int level, const char *format, ...) {
    if (level > gLevel) {
        return;
    }
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "[orvand] %s\n", line);
}

} // namespace orvand::sane
