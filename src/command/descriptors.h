// The driver's SCSI command descriptors: one writable record per command,
// holding the CDB and the two header values the transport receives with it.
// The operations patch their variable CDB bytes before every call; patched
// bytes keep their last values until the same operation writes them again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace orvand {

// 0: no data phase; 1: data in (read from the scanner); 2: data out (sent).
enum class CommandDirection : std::uint8_t { None = 0, In = 1, Out = 2 };

inline constexpr std::size_t kMaxCdbLength = 10;

struct CommandDescriptor {
    std::uint16_t waitLimit = 0;
    std::uint16_t cdbLength = 0; // 6 or 10
    std::array<std::uint8_t, kMaxCdbLength> cdb{};
};

// SCSI operation codes and the READ(10)/SEND(10) data type codes.
inline constexpr std::uint8_t kOpTestUnitReady = 0x00;
inline constexpr std::uint8_t kOpRequestSense = 0x03;
inline constexpr std::uint8_t kOpInquiry = 0x12;
inline constexpr std::uint8_t kOpSetWindow = 0x24;
inline constexpr std::uint8_t kOpRead10 = 0x28;
inline constexpr std::uint8_t kOpSend10 = 0x2A;

inline constexpr std::uint32_t kRequestSenseLength = 14;
inline constexpr std::uint32_t kInquiryLength = 37;
inline constexpr std::uint32_t kWindowListLength = 69;
inline constexpr std::uint32_t kDeviceInfoLength = 48;

// The table as held at load.
struct CommandDescriptors {
    CommandDescriptor testUnitReady{1, 6, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
    CommandDescriptor requestSense{1, 6, {0x03, 0x00, 0x00, 0x00, 0x0E, 0x00}};
    CommandDescriptor inquiry{1, 6, {0x12, 0x00, 0x00, 0x00, 0x25, 0x00}};
    CommandDescriptor setWindow{30, 10, {0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x45, 0x00}};
    CommandDescriptor readImageData{240, 10, {0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
    CommandDescriptor transferShading{30, 10, {0x28, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
    CommandDescriptor transferHalftone{30, 10, {0x28, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00}};
    CommandDescriptor transferGamma{30, 10, {0x28, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
    CommandDescriptor readScanGeometry{30, 10, {0x28, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00}};
    CommandDescriptor transferModePage{60, 10, {0x28, 0x00, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00}};
    CommandDescriptor readDeviceInfo{30, 10, {0x28, 0x00, 0x82, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00}};
    CommandDescriptor startScan{120, 10, {0x28, 0x00, 0x83, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}};
    // The two short mode page reads that call the transport directly.
    CommandDescriptor holderStatusRead{60, 10, {0x28, 0x00, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00}};
    CommandDescriptor sensorRead{1, 10, {0x28, 0x00, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00}};
};

// The last REQUEST SENSE data (fixed format; ASC in byte 12, ASCQ in byte 13).
inline constexpr std::size_t kSenseLength = 14;
using SenseData = std::array<std::uint8_t, kSenseLength>;

struct SenseState {
    SenseData senseData{};         // zero before the first REQUEST SENSE
    std::uint32_t nestedSense = 0; // REQUEST SENSE commands now in progress
};

} // namespace orvand
