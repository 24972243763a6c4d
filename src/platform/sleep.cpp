/*
 * Forwards each wait through one shared function pointer, which starts at the system sleep and can
 * be swapped.
 */
#include "platform/sleep.h"

#include "platform/system.h"

namespace orvand {
namespace {
SleepFunction gSleep = &SystemSleep;
} // namespace

void SystemSleep(std::uint32_t milliseconds) {
    sys::Sleep(milliseconds);
}

void SleepMilliseconds(std::uint32_t milliseconds) {
    gSleep(milliseconds);
}

SleepFunction SetSleepFunction(SleepFunction sleep) {
    const SleepFunction previous = gSleep;
    // Keeps gSleep non-null, because SleepMilliseconds calls it unchecked.
    gSleep = sleep != nullptr ? sleep : &SystemSleep;
    return previous;
}

} // namespace orvand
