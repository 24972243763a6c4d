// A scanner behind the scripted transport for the image pipeline suites: it
// answers image reads from a byte stream (ending it with an end-of-data check
// condition where asked), the scan geometry page, the start command and the
// window, and records the transfer length of every image read. Also sets a
// frame up the way the start sequence and the pipeline configuration leave it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "driver_state.h"
#include "pipeline/line_store.h"
#include "pipeline/scaler.h"
#include "platform/memory.h"
#include "setup/halftone.h"
#include "support/driver_test.h"
#include "support/fake_transport.h"

namespace orvand::test {

struct SimulatedScanner {
    ByteVector image;                                                  // bytes the scanner delivers, in order
    std::size_t sent = 0;                                              // bytes delivered so far
    std::size_t endOfDataAt = std::numeric_limits<std::size_t>::max(); // end of data after this many bytes
    ByteVector geometry = ByteVector(26, 0);                           // the scan geometry page
    std::vector<std::uint32_t> imageReads;                             // transfer length of every image read
    std::vector<std::uint8_t *> imageTargets;                          // where every image read landed
    std::uint32_t cancels = 0;                                         // image reads of length 0
    std::map<std::size_t, std::pair<std::uint8_t, std::uint8_t>> readFailures; // read index -> ASC/ASCQ
    std::map<std::size_t, std::uint32_t> readStatuses; // read index -> transport status, nothing moved
    std::map<std::size_t, ByteVector> readSenses;      // read index -> check condition with these sense bytes
    std::deque<std::pair<std::uint8_t, std::uint8_t>> windowFailures; // next SET WINDOWs fail with these
    std::deque<std::pair<std::uint8_t, std::uint8_t>> startFailures;  // next starts fail with these
    ByteVector sense;                                                 // answered to the next REQUEST SENSE

    void Attach() {
        Transport().SetHandler([this](const RecordedCommand &c, std::uint8_t *in) { return Answer(c, in); });
    }

    void SetGeometry(std::uint32_t pixels, std::uint32_t lineBytes, std::uint32_t lines,
                     std::uint16_t red = 0, std::uint16_t green = 0, std::uint16_t blue = 0) {
        geometry.assign(26, 0);
        PutBig(geometry.data(), pixels);
        PutBig(geometry.data() + 4, lineBytes);
        PutBig(geometry.data() + 8, lines);
        const std::uint16_t offsets[3] = {red, green, blue};
        for (int i = 0; i < 3; ++i) {
            geometry[16 + 2 * i] = static_cast<std::uint8_t>(offsets[i] >> 8);
            geometry[17 + 2 * i] = static_cast<std::uint8_t>(offsets[i]);
        }
    }

    static void PutBig(std::uint8_t *p, std::uint32_t v) {
        p[0] = static_cast<std::uint8_t>(v >> 24);
        p[1] = static_cast<std::uint8_t>(v >> 16);
        p[2] = static_cast<std::uint8_t>(v >> 8);
        p[3] = static_cast<std::uint8_t>(v);
    }

    std::uint32_t Fail(std::pair<std::uint8_t, std::uint8_t> code, std::uint32_t information = 0) {
        sense = FixedSense(code.first, code.second, 0);
        PutBig(sense.data() + 8, information);
        return 1;
    }

    std::uint32_t Answer(const RecordedCommand &c, std::uint8_t *in) {
        if (in != nullptr)
            std::memset(in, 0, c.dataInLength);
        if (c.Opcode() == 0x03) {
            if (in != nullptr)
                std::memcpy(in, sense.data(), std::min<std::size_t>(sense.size(), c.dataInLength));
            return 0;
        }
        if (c.Opcode() == 0x24) {
            if (windowFailures.empty())
                return 0;
            const auto code = windowFailures.front();
            windowFailures.pop_front();
            return Fail(code);
        }
        if (c.Opcode() != 0x28)
            return 0;
        switch (c.cdb[2]) {
        case 0x00: {
            const std::uint32_t length =
                (std::uint32_t{c.cdb[6]} << 16) | (std::uint32_t{c.cdb[7]} << 8) | c.cdb[8];
            if (length == 0) {
                ++cancels;
                return 0;
            }
            const std::size_t index = imageReads.size();
            imageReads.push_back(length);
            imageTargets.push_back(in);
            if (auto failure = readFailures.find(index); failure != readFailures.end())
                return Fail(failure->second);
            if (auto status = readStatuses.find(index); status != readStatuses.end())
                return status->second;
            if (auto given = readSenses.find(index); given != readSenses.end()) {
                sense = given->second;
                return 1;
            }
            const std::size_t limit = std::min(endOfDataAt, image.size());
            const std::size_t give = std::min<std::size_t>(length, limit > sent ? limit - sent : 0);
            std::memcpy(in, image.data() + sent, give);
            sent += give;
            if (give < length)
                return Fail({0x00, 0x05}, static_cast<std::uint32_t>(give));
            return 0;
        }
        case 0x80:
            std::memcpy(in, geometry.data(), std::min<std::size_t>(geometry.size(), c.dataInLength));
            return 0;
        case 0x83:
            if (startFailures.empty())
                return 0;
            {
                const auto code = startFailures.front();
                startFailures.pop_front();
                return Fail(code);
            }
        default:
            return 0;
        }
    }
};

// A frame as the start sequence and the pipeline configuration leave it.
struct FrameLayout {
    std::uint32_t kind = 3; // 1 colour, 2 bi-level, 3 grey
    std::uint32_t colourFormat = 1;
    std::int32_t bitsPerSample = 8;
    std::uint32_t scanPixels = 8;
    std::uint32_t scanLineBytes = 0; // 0: what the pixels need (plus 6 tag bytes for tagged colour)
    std::uint32_t totalLines = 8;
    std::uint32_t outPixels = 8;
    std::uint32_t outLines = 8;
    std::uint16_t method = 1;
    bool driverBinarises = false;
    bool scaleBeyondDevice = false;
    bool mirrored = false;
    bool deviceFlag29 = false;
    std::uint16_t sampleLines = 1;
    std::uint16_t offsets[3] = {0, 0, 0};
    std::uint8_t lineSpacing = 0;
    std::uint8_t frameLimit = 1;
    std::uint32_t baseResolution = 300;
    std::uint32_t scanResolutionX = 300;
    // The geometry page's pixels per line; 0: scanPixels, or every bit of the
    // lines the scanner packs.
    std::uint32_t linePixels = 0;
};

inline std::uint32_t SampleBytesOf(const FrameLayout &f) {
    return f.bitsPerSample > 8 ? 2u : 1u;
}
inline std::uint32_t ChannelsOf(const FrameLayout &f) {
    return f.kind == 1 ? 3u : 1u;
}

inline void ArmFrame(const FrameLayout &f) {
    ScanValues &v = gDriver.setup.values;
    v.colourScan = f.kind == 1;
    v.biLevel = f.kind == 2;
    v.lineArt = v.biLevel;
    v.driverBinarises = f.driverBinarises;
    v.scaleBeyondDevice = f.scaleBeyondDevice;
    v.mirroredX = f.mirrored;
    v.deviceFlag29 = f.deviceFlag29;
    v.lineSpacing = f.lineSpacing;
    v.frameLimit = f.frameLimit;
    v.baseResolution = f.baseResolution;
    v.scanResolutionX = f.scanResolutionX;
    v.scanResolutionY = f.scanResolutionX;
    v.requestedResolution = f.scanResolutionX;
    v.bitsPerSample = f.bitsPerSample;
    gDriver.interface.controls.sampleLines = f.sampleLines; // the host's setting
    gDriver.setup.values.sampleLines = f.sampleLines;       // the count the scan was started with

    const bool tagged = f.kind == 1 && f.colourFormat == 3;
    const std::uint32_t pixelBytes = SampleBytesOf(f) * ChannelsOf(f);
    PipelineValues &p = gDriver.setup.pipeline;
    p.scanPixels = f.scanPixels;
    p.scanLineBytes = f.scanLineBytes != 0                  ? f.scanLineBytes
                      : (f.kind == 2 && !f.driverBinarises) ? (f.scanPixels + 7) / 8
                                                            : f.scanPixels * pixelBytes + (tagged ? 6u : 0u);
    p.pipelineKind = f.kind;
    p.colourFormat = f.colourFormat;
    p.scanDataBytes = tagged ? p.scanLineBytes - 6u : p.scanLineBytes;
    p.linePixels = f.linePixels != 0                     ? f.linePixels
                   : (f.kind == 2 && !f.driverBinarises) ? p.scanDataBytes * 8u
                                                         : f.scanPixels;
    p.bitsPerSample = f.bitsPerSample;
    if (f.sampleLines > 1) {
        p.sampledLinesLeft = f.totalLines / f.sampleLines;
        p.redOffset = f.offsets[0];
        p.greenOffset = f.offsets[1];
        p.blueOffset = f.offsets[2];
        p.maxColourOffset = std::max({f.offsets[0], f.offsets[1], f.offsets[2]});
        p.scanLinesLeft = p.sampledLinesLeft - p.maxColourOffset;
    } else {
        p.sampledLinesLeft = 0;
        p.redOffset = p.greenOffset = p.blueOffset = 0;
        p.scanLinesLeft = f.totalLines;
    }
    p.outPixels = f.outPixels;
    p.outLinesLeft = f.outLines;
    if (f.kind != 2)
        p.outLineBytes = f.outPixels * pixelBytes;
    else if (f.driverBinarises)
        p.outLineBytes = (f.outPixels + 7) / 8;
    else {
        p.outLineBytes = p.scanDataBytes;
        p.outLinesLeft = std::min(p.outLinesLeft, p.scanLinesLeft);
    }

    ScaleSetup setup;
    setup.method = f.method;
    setup.colour = f.kind == 1 ? 1 : 0;
    setup.bitsPerSample = static_cast<std::uint16_t>(f.bitsPerSample);
    setup.srcPixels = p.scanPixels;
    setup.srcLines = p.scanLinesLeft;
    setup.srcBytesPerLine = p.scanDataBytes;
    setup.dstPixels = p.outPixels;
    setup.dstLines = p.outLinesLeft;
    setup.dstBytesPerLine = f.driverBinarises ? p.outPixels : p.outLineBytes;
    ConfigureScaler(setup);

    if (f.driverBinarises) {
        std::uint8_t levels[256];
        for (int i = 0; i < 256; ++i)
            levels[i] = static_cast<std::uint8_t>(i);
        SelectBinariser(1, levels, -1, nullptr, nullptr, 0);
    }

    ScanState &s = gDriver.setup.scan;
    s.scanActive = 1;
    s.framePending = 1;
    s.frameStarted = 1;
    s.endOfData = 0;
    s.frameCursor = nullptr;
    s.currentFrame = 0;
}

// Calls vScannerGetImage for `lines` lines into `buffer`.
struct ImageCall {
    GetImageBlock block{};
    int Call(void *buffer, std::uint32_t lines) {
        block.buffer = buffer;
        block.linesRequested = lines;
        return vScannerGetImage(&block);
    }
};

// Every output line of a frame, asked for in blocks of `blockLines`.
inline ByteVector DeliverFrame(std::uint32_t blockLines, std::uint32_t lineBytes,
                               std::uint32_t *calls = nullptr) {
    ByteVector out;
    ImageCall call;
    std::uint32_t n = 0;
    for (int guard = 0; guard < 100000; ++guard) {
        ByteVector buffer(std::size_t{blockLines} * lineBytes + 1, 0xEE);
        call.Call(buffer.data(), blockLines);
        ++n;
        if (call.block.result != 1 || call.block.linesDelivered == 0xFFFFFFFFu)
            break;
        out.insert(out.end(), buffer.begin(),
                   buffer.begin() + std::size_t{call.block.linesDelivered} * lineBytes);
        if (call.block.linesRemaining == 0)
            break;
    }
    if (calls != nullptr)
        *calls = n;
    return out;
}

// Base fixture: the scripted scanner attached; every scan's buffers released after the test.
class PipelineTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        liveGlobals_ = LiveGlobalBlocks();
        scanner.Attach();
    }
    void TearDown() override {
        gDriver.setup.scan.scanActive = 1;
        ReleaseScanBuffers();
        ReleaseScaler();
        Transport().SetHandler(nullptr);
        DriverTest::TearDown();
    }
    std::size_t liveGlobals_ = 0;
    SimulatedScanner scanner;
};

} // namespace orvand::test
