#include "support/driver_test.h"

#include "driver_state.h"
#include "platform/sleep.h"

namespace orvand::test {
namespace {
std::vector<std::uint32_t> gSleeps;
void RecordSleep(std::uint32_t milliseconds) {
    gSleeps.push_back(milliseconds);
}
} // namespace

const std::vector<std::uint32_t> &Sleeps() {
    return gSleeps;
}
void ClearSleeps() {
    gSleeps.clear();
}

void DriverTest::SetUp() {
    gDriver = DriverState{};
    Transport().Reset();
    gSleeps.clear();
    SetSleepFunction(&RecordSleep);
}

void DriverTest::TearDown() {
    // Keep a recording sleep installed: no suite may really wait.
    Transport().Reset();
}

} // namespace orvand::test
