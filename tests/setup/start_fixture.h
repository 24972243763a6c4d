// Helpers of the scan start suites: vendor pages built field by field, a scan
// settings block with plain defaults, and a scripted scanner that answers the
// page reads, reference scans and image reads of a start by data type, with a
// failure injectable at any command.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "command/pages.h"
#include "orvand/orvand.h"
#include "platform/memory.h"
#include "setup/settings.h"
#include "support/driver_test.h"
#include "support/fake_transport.h"

namespace orvand::test {

inline void PutBe16(ByteVector &b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void PutBe32(ByteVector &b, std::size_t at, std::uint32_t v) {
    PutBe16(b, at, v >> 16);
    PutBe16(b, at + 2, v & 0xFFFF);
}
inline void PutBe24(ByteVector &b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 16);
    PutBe16(b, at + 1, v & 0xFFFF);
}

// A device information page, field by field.
struct DeviceInfo {
    std::uint8_t format = 1; // colourLineFormat (byte 0 bits 0..2)
    bool farEdge = false;    // byte 1 bit 0
    std::uint8_t colourLineGap = 0;
    std::uint16_t bilevelX = 600, bilevelY = 600;
    std::uint16_t bedWidth = 5100, bedLength = 7020;
    std::uint16_t baseResolution = 600;
    std::uint8_t featureFlags = 0x08; // colour offered
    std::uint8_t deviceDepth = 0x48;  // 14 bits
    std::uint8_t byte17 = 0;
    std::int32_t calibrationOffsetY = 0;
    std::uint8_t byte29 = 0; // calibrationType << 2 | largeTransfer
    std::uint16_t targets[3] = {230, 230, 230};
    std::uint8_t frameCount = 0;
    std::uint8_t byte47 = 0;

    ByteVector Bytes() const {
        ByteVector b(48, 0);
        b[0] = format;
        b[1] = farEdge ? 1 : 0;
        b[2] = colourLineGap;
        PutBe16(b, 3, bilevelX);
        PutBe16(b, 5, bilevelY);
        PutBe16(b, 7, bedWidth);
        PutBe16(b, 9, bedLength);
        PutBe16(b, 11, baseResolution);
        b[13] = featureFlags;
        b[16] = deviceDepth;
        b[17] = byte17;
        PutBe32(b, 19, static_cast<std::uint32_t>(calibrationOffsetY));
        b[29] = byte29;
        for (int k = 0; k < 3; ++k)
            PutBe16(b, 30 + 2 * static_cast<std::size_t>(k), targets[k]);
        b[46] = frameCount;
        b[47] = byte47;
        return b;
    }
};

// A scan geometry page of 26 bytes (the reference passes read its first 16).
inline ByteVector Geometry(std::uint32_t pixelsPerLine, std::uint32_t bytesPerLine, std::uint32_t totalLines,
                           std::uint16_t red = 0, std::uint16_t green = 0, std::uint16_t blue = 0) {
    ByteVector b(26, 0);
    PutBe32(b, 0, pixelsPerLine);
    PutBe32(b, 4, bytesPerLine);
    PutBe32(b, 8, totalLines);
    PutBe16(b, 16, red);
    PutBe16(b, 18, green);
    PutBe16(b, 20, blue);
    // Bytes the driver does not interpret.
    b[12] = 0xA1;
    b[22] = 0xB2;
    b[25] = 0xC3;
    return b;
}

// A block with every byte marked, then plain settings: 8-bit grey at 300 dpi over
// one inch square from source 4 (flag 0x80).
inline ::ScanSettings PlainSettings() {
    ::ScanSettings s;
    std::memset(static_cast<void *>(&s), 0xEE, sizeof s);
    s.lineWidth = 0;
    s.lineCount = 0;
    s.sourceFlags = 0x80;
    SetScanFields(s, {1, 8, 1, 0, 300, 0, 0, 999, 999}); // grey, 8 bits, threshold, one inch square
    return s;
}

inline ScanSettings &View(::ScanSettings &s) {
    return DriverView(s);
}

// A scanner answering by data type: device information, mode page, geometry
// (one page per read, in order; the last one repeats), image data (from a line
// generator), anything else good with no data. A failure can be put on the n-th
// command (0-based, counted over every command the driver sends).
struct ScriptedScanner {
    ByteVector deviceInfo = DeviceInfo{}.Bytes();
    ByteVector modePage = ByteVector(12, 0);
    std::deque<ByteVector> geometries;
    // Fills `length` bytes of an image read.
    std::function<void(std::uint8_t *, std::uint32_t)> image;
    std::map<std::size_t, std::uint32_t> failures; // command index -> transport status
    // Command index -> check condition, the following REQUEST SENSE answered
    // with these bytes (the REQUEST SENSE counts as a command of its own).
    std::map<std::size_t, ByteVector> senses;
    ByteVector pendingSense;
    // Sees every command before it is answered.
    std::function<void(const RecordedCommand &)> observer;
    std::size_t seen = 0;

    void Install() {
        seen = 0;
        Transport().SetHandler([this](const RecordedCommand &c, std::uint8_t *in) -> std::uint32_t {
            if (observer)
                observer(c);
            const std::size_t index = seen++;
            if (auto f = failures.find(index); f != failures.end())
                return f->second;
            if (auto f = senses.find(index); f != senses.end()) {
                pendingSense = f->second;
                return 1;
            }
            if (c.cdb[0] == 0x03 && in) {
                std::memset(in, 0, c.dataInLength);
                std::memcpy(in, pendingSense.data(),
                            std::min<std::size_t>(c.dataInLength, pendingSense.size()));
                return 0;
            }
            if (c.cdb.size() < 10 || c.cdb[0] != 0x28 || !in)
                return 0;
            const std::uint32_t n = c.dataInLength;
            auto copy = [&](const ByteVector &from) {
                std::memset(in, 0, n);
                std::memcpy(in, from.data(), std::min<std::size_t>(n, from.size()));
            };
            switch (c.cdb[2]) {
            case 0x82:
                copy(deviceInfo);
                break;
            case 0x81:
                copy(modePage);
                break;
            case 0x80:
                if (!geometries.empty()) {
                    copy(geometries.front());
                    if (geometries.size() > 1)
                        geometries.pop_front();
                }
                break;
            case 0x00:
                if (image)
                    image(in, n);
                else
                    std::memset(in, 0, n);
                break;
            default:
                break;
            }
            return 0;
        });
    }
};

template <std::size_t N> ByteVector ToBytes(const std::array<std::uint8_t, N> &a) {
    return ByteVector(a.begin(), a.end());
}

// The data-out bytes of command i as hex.
inline std::string SentHex(std::size_t i) {
    return Hex(Transport().Command(i).dataOut);
}

// CDBs of the operations a start uses.
inline const char *const kReadMode = "28 00 81 00 00 00 00 00 0C 00";
inline const char *const kSendMode = "2A 00 81 00 00 00 00 00 0C 00";
inline const char *const kSetWindow = "24 00 00 00 00 00 00 00 45 00";
inline const char *const kReadGeometry16 = "28 00 80 00 00 00 00 00 10 00";
inline const char *const kReadGeometry26 = "28 00 80 00 00 00 00 00 1A 00";
inline const char *const kStartScan = "28 00 83 00 00 00 00 00 00 00";

inline std::string ReadDeviceInfoCdb(std::uint8_t source) {
    ByteVector b = Bytes("28 00 82 00 00 00 00 00 30 00");
    b[5] = source;
    return Hex(b);
}
inline std::string DataTypeCdb(std::uint8_t opcode, std::uint8_t type, std::uint8_t qualifier,
                               std::uint32_t length) {
    ByteVector b(10, 0);
    b[0] = opcode;
    b[2] = type;
    b[5] = qualifier;
    PutBe24(b, 6, length);
    return Hex(b);
}
inline std::string ReadImageCdb(std::uint32_t length) {
    return DataTypeCdb(0x28, 0x00, 0, length);
}
inline std::string SendShadingCdb(std::uint8_t qualifier, std::uint32_t length) {
    return DataTypeCdb(0x2A, 0x01, qualifier, length);
}
inline std::string SendGammaCdb(std::uint8_t qualifier) {
    return DataTypeCdb(0x2A, 0x03, qualifier, 32768);
}

// A start's command as the scanner must see it: the CDB and, where given, the
// bytes sent.
struct Sent {
    std::string cdb;
    std::string data; // hex of the bytes sent; empty: not checked here
};

// The commands sent equal `expected`: every CDB, and the data where given.
inline void ExpectConversation(const std::vector<Sent> &expected) {
    const auto &commands = Transport().Commands();
    std::vector<std::string> cdbs, want;
    for (const auto &c : commands)
        cdbs.push_back(c.CdbHex());
    for (const auto &e : expected)
        want.push_back(e.cdb);
    ASSERT_EQ(cdbs, want);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (!expected[i].data.empty()) {
            EXPECT_EQ(Hex(commands[i].dataOut), expected[i].data) << "data of command " << i;
        }
    }
}

// The CDBs of the first `count` commands of a conversation.
inline std::vector<std::string> CdbsOf(const std::vector<Sent> &expected, std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count && i < expected.size(); ++i)
        out.push_back(expected[i].cdb);
    return out;
}

inline std::string IdentityHex(std::uint32_t entries, std::uint32_t total) {
    ByteVector b(2 * std::size_t{total}, 0);
    for (std::uint32_t j = 0; j < entries && j < total; ++j) {
        b[2 * j] = static_cast<std::uint8_t>(j);
        b[2 * j + 1] = static_cast<std::uint8_t>(j >> 8);
    }
    return Hex(b);
}

// Bytes of two blocks compared outside the fields a start writes (result,
// lineWidth, lineCount).
inline ::testing::AssertionResult SameOutsideOutputs(const void *after, const void *before,
                                                     std::size_t size) {
    const auto *a = static_cast<const std::uint8_t *>(after);
    const auto *b = static_cast<const std::uint8_t *>(before);
    for (std::size_t i = 0; i < size; ++i) {
        if ((i >= 2 && i < 6) || (i >= 10 && i < 14))
            continue;
        if (a[i] != b[i])
            return ::testing::AssertionFailure() << "block byte " << i << " changed";
    }
    return ::testing::AssertionSuccess();
}

// Starts `block` through `start` and checks what a host sees of a start that
// succeeds: the whole conversation, the answer and result 1, a 300 x 300
// output, every other byte of the block left alone.
template <class Block>
void ExpectStarted(int (*start)(Block *), Block &block, const std::vector<Sent> &conversation) {
    const Block before = block;

    const int answer = start(&block);

    ExpectConversation(conversation);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(+block.result, 0x00000001u);
    EXPECT_EQ(+block.lineWidth, 300);
    EXPECT_EQ(+block.lineCount, 300);
    EXPECT_TRUE(SameOutsideOutputs(&block, &before, sizeof block));
}

// Colour with dark-and-white calibration on a 14-bit device: the scanner, the
// block and the conversation of the whole start.
struct ColourScan {
    DeviceInfo info;
    ::ScanSettings block = PlainSettings();

    ColourScan() {
        info.byte29 = (49 << 2) | 1; // dark and white, page targets; large transfers
        info.calibrationOffsetY = -100;
        block.imageMode = 14;
        block.bitsPerSample = 16;
    }
    void Arrange(ScriptedScanner &scanner) const {
        scanner.deviceInfo = info.Bytes();
        // Lamp time select and the film requests set; they must not go back set.
        scanner.modePage = Bytes("01 10 05 00 0F 2A 04 00 00 10 AB 00");
        scanner.geometries = {Geometry(8, 48, 64), Geometry(8, 48, 264), Geometry(300, 1800, 300)};
    }
    static std::vector<Sent> Conversation() {
        const std::string zeros48 = Hex(ByteVector(48, 0x00)), ones48 = Hex(ByteVector(48, 0xFF));
        return {
            {ReadDeviceInfoCdb(4), ""},
            {kReadMode, ""},
            // Calibration: dark reference with both lamps off.
            {kReadMode, ""},
            {kSendMode, "18 00 05 00 0F 02 04 00 00 10 AB 00"},
            {kSetWindow,
             "00 00 00 00 00 00 00 3D 00 00 02 58 02 58 00 00 00 00 FF FF FF 9C 00 00 13 EC 00 00 00 40 "
             "80 80 80 05 0E 00 00 00 00 64 00 00 00 00 00 00 00 00 00 80 FF 80 80 00 00 80 FF 80 80 "
             "00 00 80 FF 80 80 00 00 80 FF"},
            {kReadGeometry16, ""},
            {kStartScan, ""},
            {kReadMode, ""},
            {ReadImageCdb(64 * 48), ""},
            {kSendMode, "0E 00 05 00 0F 02 04 00 00 10 AB 00"},
            {SendShadingCdb(0x63, 48), zeros48},
            // White reference.
            {kSetWindow,
             "00 00 00 00 00 00 00 3D 00 00 02 58 00 96 00 00 00 00 FF FF FF 9C 00 00 13 EC 00 00 01 08 "
             "80 80 80 05 0E 00 00 00 00 24 00 00 00 00 00 00 00 00 00 80 FF 80 80 00 00 80 FF 80 80 "
             "00 00 80 FF 80 80 00 00 80 FF"},
            {kReadGeometry16, ""},
            {kStartScan, ""},
            {kReadMode, ""},
            {ReadImageCdb(66 * 48), ""},
            {SendShadingCdb(0x61, 48), ones48},
            // The scan.
            {kSendMode, "4E 00 05 00 0F 02 04 00 03 10 AB 00"},
            {SendGammaCdb(0x01), IdentityHex(16384, 16384)},
            {SendGammaCdb(0x21), IdentityHex(16384, 16384)},
            {SendGammaCdb(0x41), IdentityHex(16384, 16384)},
            {kSetWindow,
             "00 00 00 00 00 00 00 3D 00 00 01 2C 01 2C 00 00 00 00 00 00 00 00 00 00 02 58 00 00 02 58 "
             "80 80 80 05 0E 00 80 00 00 04 00 00 00 00 00 00 00 00 00 80 FF 80 80 00 00 80 FF 80 80 "
             "00 00 80 FF 80 80 00 00 80 FF"},
            {kReadGeometry26, ""},
            {kStartScan, ""},
        };
    }
};

// The colour start with command `failing` answering a transport failure: the
// start ends there, nothing after it is sent, the block holds -1004 and its
// size only once the pipeline was configured. Returns the export's answer.
// Commands 2..16 belong to calibration, whose result the export returns.
inline constexpr std::size_t kColourCalibrationFirst = 2, kColourCalibrationLast = 16;
inline int FailColourStartAt(std::size_t failing, ScriptedScanner &scanner) {
    const auto conversation = ColourScan::Conversation();
    ColourScan scan;
    scan.Arrange(scanner);
    scanner.failures[failing] = 2; // transport failure: -1004
    ::ScanSettings block = scan.block;
    const ::ScanSettings before = block;

    const int answer = vScannerStartScan(&block);

    EXPECT_EQ(Transport().CdbsHex(), CdbsOf(conversation, failing + 1));
    EXPECT_EQ(+block.result, 0x0000FC14u);
    EXPECT_TRUE(SameOutsideOutputs(&block, &before, sizeof block));
    const bool pipelineDone = failing >= conversation.size() - 1;
    EXPECT_EQ(+block.lineWidth, pipelineDone ? 300 : 0);
    EXPECT_EQ(+block.lineCount, pipelineDone ? 300 : 0);
    return answer;
}

// Film: a frame list (3, then 7) from a holder of 40 frames with white-only
// calibration, the host's block in place.
struct FilmStart {
    void Arrange(ScriptedScanner &scanner) const {
        DeviceInfo info;
        info.byte29 = 5 << 2; // white only, targets 256
        info.frameCount = 40;
        scanner.deviceInfo = info.Bytes();
        scanner.modePage = Bytes("02 00 00 00 0F 00 06 00 00 00 00 00");
        scanner.geometries = {Geometry(4, 24, 264), Geometry(300, 900, 300)};
    }
    static ::FilmScanSettings Block(const std::int32_t *frames) {
        ::FilmScanSettings block;
        std::memset(static_cast<void *>(&block), 0xEE, sizeof block);
        const ::ScanSettings plain = PlainSettings();
        std::memcpy(static_cast<void *>(&block), &plain, sizeof plain);
        block.imageMode = 14;
        block.sourceFlags = 0x20;
        block.frameList = frames;
        return block;
    }
    static std::vector<Sent> Conversation() {
        return {
            {ReadDeviceInfoCdb(6), ""},
            {kReadMode, ""},
            {kSendMode, "0A 00 00 00 0F 00 06 00 00 00 00 00"},
            // The calibration window already carries frame 3.
            {kSetWindow,
             "00 00 00 00 00 00 00 3D 00 03 02 58 00 96 00 00 00 00 00 00 00 00 00 00 13 EC 00 00 01 08 "
             "80 80 80 05 0E 00 00 00 00 26 00 00 00 00 00 00 00 00 00 80 FF 80 80 00 00 80 FF 80 80 00 00 "
             "80 FF 80 80 00 00 80 FF"},
            {kReadGeometry16, ""},
            {kStartScan, ""},
            {kReadMode, ""},
            {ReadImageCdb(66 * 24), ""},
            {SendShadingCdb(0x61, 24), ""},
            // Frame 7 follows: control bit 4.
            {kSendMode, "5E 00 00 00 0F 00 06 00 03 00 00 00"},
            {SendGammaCdb(0x01), ""},
            {SendGammaCdb(0x21), ""},
            {SendGammaCdb(0x41), ""},
            {kSetWindow,
             "00 00 00 00 00 00 00 3D 00 03 01 2C 01 2C 00 00 00 00 00 00 00 00 00 00 02 58 00 00 02 58 "
             "80 80 80 05 08 00 80 00 00 06 00 00 00 00 00 00 00 00 00 80 FF 80 80 00 00 80 FF 80 80 00 00 "
             "80 FF 80 80 00 00 80 FF"},
            {kReadGeometry26, ""},
            {kStartScan, ""},
        };
    }
};

// Starts refused before or right after the device information page.
struct StartRefusal {
    const char *what;
    std::uint16_t sourceFlags;
    std::uint16_t imageMode;
    DeviceInfo info;
    std::uint32_t result;
    std::size_t commands;
};
inline std::vector<StartRefusal> StartRefusals() {
    DeviceInfo noColour;
    noColour.featureFlags = 0x00;
    DeviceInfo noBase;
    noBase.baseResolution = 0;
    return {
        {"no source, reuse bit only", 0x0002, 1, DeviceInfo{}, 0xFFFFFD40u, 0},
        {"colour from a source without colour", 0x0080, 14, noColour, 0xFFFFFECCu, 1},
        {"zero base resolution", 0x0080, 1, noBase, 0xFFFFFD3Eu, 1},
    };
}

// Runs one refused start against `scanner` (installed, fresh driver) and checks
// what the host sees: the code, how far it got, the block left alone.
inline void ExpectRefusedStart(const StartRefusal &c, ScriptedScanner &scanner) {
    scanner.deviceInfo = c.info.Bytes();
    ::ScanSettings block = PlainSettings();
    block.sourceFlags = c.sourceFlags;
    block.imageMode = c.imageMode;
    const ::ScanSettings before = block;

    EXPECT_EQ(vScannerStartScan(&block), 0);

    EXPECT_EQ(+block.result, c.result);
    EXPECT_EQ(Transport().CommandCount(), c.commands);
    EXPECT_TRUE(SameOutsideOutputs(&block, &before, sizeof block));
    EXPECT_EQ(+block.lineWidth, 0);
}

// While alive, no page range larger than `margin` bytes can be had, so the
// allocations of working buffers fail.
class AddressSpaceCap {
  public:
    explicit AddressSpaceCap(std::size_t margin = 64 * 1024) { SetPageRangeLimit(margin); }
    ~AddressSpaceCap() { Lift(); }
    void Lift() {
        SetPageRangeLimit(kNoPageRangeLimit);
        active_ = false;
    }
    bool active() const { return active_; }
    AddressSpaceCap(const AddressSpaceCap &) = delete;
    AddressSpaceCap &operator=(const AddressSpaceCap &) = delete;

  private:
    bool active_ = true;
};

} // namespace orvand::test
