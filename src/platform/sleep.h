// The driver's only wait: a sleep of a number of milliseconds on the calling
// thread. The sleep goes through a replaceable function so that tests can
// observe the waits instead of sitting them out; the library really sleeps.
#pragma once

#include <cstdint>

namespace orvand {

using SleepFunction = void (*)(std::uint32_t milliseconds);

void SleepMilliseconds(std::uint32_t milliseconds);

// Installs `sleep` (null: the real sleep) and returns the previous function.
SleepFunction SetSleepFunction(SleepFunction sleep);

// The real sleep.
void SystemSleep(std::uint32_t milliseconds);

} // namespace orvand
