#include "platform/sleep.h"

#include <time.h>

#include <cerrno>

namespace orvand {
namespace {
SleepFunction gSleep = &SystemSleep;
} // namespace

void SystemSleep(std::uint32_t milliseconds) {
    timespec request{static_cast<time_t>(milliseconds / 1000u),
                     static_cast<long>(milliseconds % 1000u) * 1000000L};
    timespec remaining{};
    // Sleep out the whole time even when a signal interrupts.
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
        request = remaining;
    }
}

void SleepMilliseconds(std::uint32_t milliseconds) {
    gSleep(milliseconds);
}

SleepFunction SetSleepFunction(SleepFunction sleep) {
    const SleepFunction previous = gSleep;
    gSleep = sleep != nullptr ? sleep : &SystemSleep;
    return previous;
}

} // namespace orvand
