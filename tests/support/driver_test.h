// Base fixture of the white-box suites: every test starts from the driver as
// loaded, with an empty scripted transport and a sleep that records its
// waits instead of sleeping.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "orvand/orvand.h"
#include "support/fake_transport.h"

namespace orvand::test {

// The value of a field of a packed parameter block. gtest's assertions take
// their arguments by reference, and a reference to a misaligned packed field
// is undefined behaviour: EXPECT_EQ(Value(block.result), 0xFFFFFC15u).
template <class T> constexpr T Value(T field) {
    return field;
}

// What a host sets for a scan. SetScanFields writes these into a settings block
// and plain values into the other fields a scan reads: no tone changes (contrast,
// brightness and balance 0), no host pattern, level points or tone tables, and
// no option flags. Header, line size, source and the default fields stay.
// Given in this order: {mode, bits, binarisation, pattern, dpi, left, top, right, bottom}.
struct ScanFields {
    std::uint16_t imageMode, bitsPerSample, binarisation, patternIndex, resolution;
    std::uint16_t areaLeft, areaTop, areaRight, areaBottom;
};
void SetScanFields(::ScanSettings &block, const ScanFields &fields);

// The waits the driver asked for since the fixture began, in milliseconds.
const std::vector<std::uint32_t> &Sleeps();
void ClearSleeps();

class DriverTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    FakeTransport &transport() { return Transport(); }
    const std::vector<std::uint32_t> &sleeps() const { return Sleeps(); }
};

} // namespace orvand::test
