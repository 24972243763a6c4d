// Helpers of the interface suites: blocks pre-filled with a marker so that
// every byte an export leaves alone can be checked, byte-exact block
// comparison, and builders of the vendor pages the scripted device answers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "command/pages.h"
#include "orvand/orvand.h"
#include "support/fake_transport.h"

namespace orvand::test {

inline constexpr std::uint8_t kMarker = 0xEE;
inline constexpr std::uint32_t kMarkerWord = 0xEEEEEEEEu;

// A block whose every byte holds the marker (header fields included).
template <class Block> Block MarkedBlock() {
    Block block;
    std::memset(static_cast<void *>(&block), kMarker, sizeof block);
    return block;
}

// Byte-exact comparison with a list of the differing offsets.
template <class Block>::testing::AssertionResult SameBytes(const Block &actual, const Block &expected) {
    const auto *a = reinterpret_cast<const std::uint8_t *>(&actual);
    const auto *e = reinterpret_cast<const std::uint8_t *>(&expected);
    std::ostringstream diff;
    bool same = true;
    for (std::size_t i = 0; i < sizeof(Block); ++i) {
        if (a[i] != e[i]) {
            same = false;
            diff << " [" << i << "] " << Hex(&a[i], 1) << " expected " << Hex(&e[i], 1) << ";";
        }
    }
    if (same)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "block differs:" << diff.str();
}

// A packed block field as a value: assertions take their arguments by
// reference, which a packed (unaligned) member must not be bound to.
template <class T> T Val(T value) {
    return value;
}

inline ByteVector ToVector(const std::uint8_t *data, std::size_t size) {
    return ByteVector(data, data + size);
}
template <std::size_t N> ByteVector ToVector(const std::array<std::uint8_t, N> &a) {
    return ByteVector(a.begin(), a.end());
}

// CDBs as the command table holds them.
inline const char *const kCdbTestUnitReady = "00 00 00 00 00 00";
inline const char *const kCdbInquiry = "12 00 00 00 25 00";
inline const char *const kCdbRequestSense = "03 00 00 00 0E 00";
inline const char *const kCdbReadModePage = "28 00 81 00 00 00 00 00 0C 00";
inline const char *const kCdbSendModePage = "2A 00 81 00 00 00 00 00 0C 00";
inline const char *const kCdbHolderRead = "28 00 81 00 00 00 00 00 0A 00";
inline const char *const kCdbSensorRead = "28 00 81 00 00 00 00 00 09 00";
inline const char *const kCdbCancel = "28 00 00 00 00 00 00 00 00 00";
// READ of the device information page: lens in byte 4, source in byte 5.
inline std::string DeviceInfoCdb(std::uint8_t source, std::uint8_t lens = 0) {
    const std::uint8_t cdb[10] = {0x28, 0, 0x82, 0, lens, source, 0, 0, 0x30, 0};
    return Hex(cdb, sizeof cdb);
}

// A device information page, written at the device's byte offsets.
struct DeviceInfoFields {
    std::uint8_t byte0 = 0x81; // colour sensor, pixel-interleaved
    std::uint16_t bilevelResolutionX = 600;
    std::uint16_t bilevelResolutionY = 1200;
    std::uint16_t bedWidth = 2550;
    std::uint16_t bedLength = 3508;
    std::uint16_t baseResolution = 300;
    std::uint8_t featureFlags = 0x14;
    std::uint8_t auxByte18 = 0;
    std::uint8_t lensCount = 1;
    std::uint8_t byte29 = 0;
    std::uint8_t frameCount = 0;
    std::uint8_t byte47 = 0;

    ByteVector Bytes() const {
        ByteVector p(kDeviceInfoPageSize, 0);
        auto be16 = [&p](std::size_t at, std::uint16_t v) {
            p[at] = static_cast<std::uint8_t>(v >> 8);
            p[at + 1] = static_cast<std::uint8_t>(v);
        };
        p[0] = byte0;
        be16(3, bilevelResolutionX);
        be16(5, bilevelResolutionY);
        be16(7, bedWidth);
        be16(9, bedLength);
        be16(11, baseResolution);
        p[13] = featureFlags;
        p[18] = auxByte18;
        p[27] = lensCount;
        p[29] = byte29;
        p[46] = frameCount;
        p[47] = byte47;
        return p;
    }
};

// A 12-byte mode page from its hex bytes.
inline ByteVector ModePage(std::string_view hex) {
    ByteVector page = orvand::test::Bytes(hex);
    page.resize(kModePageSize, 0);
    return page;
}

} // namespace orvand::test
