// Device faults through the exports: the documented outcome, and nothing that
// was delivered is lost.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <cstring>

namespace e2e {
namespace {

PathmuxFault Fault(uint32_t kind, uint8_t opcode, uint8_t dataType) {
    PathmuxFault f{};
    f.kind = kind;
    f.opcode = opcode;
    f.dataType = dataType;
    f.count = 1;
    return f;
}

constexpr uint8_t kRead = 0x28;
constexpr uint8_t kImage = 0x00, kStart = 0x83, kDeviceInfo = 0x82;

// The grey unit calibrates itself, so its image reads and its start are the
// only ones of a scan.
ScanRequest GreyScan() {
    ScanRequest r;
    r.profile = PATHMUX_PROFILE_GREY8;
    r.imageMode = 1;
    r.resolution = 100;
    r.left = 500;
    r.top = 400;
    r.width = 1500;
    r.height = 1000;
    r.blockLines = 16;
    return r;
}

bool SameLines(const Image &a, const Image &b, uint32_t first, uint32_t count) {
    return a.lineBytes == b.lineBytes &&
           std::memcmp(a.data.data() + size_t{first} * a.lineBytes,
                       b.data.data() + size_t{first} * b.lineBytes, size_t{count} * a.lineBytes) == 0;
}

TEST(Faults, ABusyStartIsRetriedAndTheImageIsWhole) {
    const ScanResult clean = Scan(GreyScan());
    ScanRequest r = GreyScan();
    r.faults.push_back(Fault(PATHMUX_FAULT_BUSY, kRead, kStart));
    const ScanResult busy = Scan(r);
    ASSERT_EQ(busy.startResult, 1u);
    ASSERT_EQ(busy.getResult, 1u);
    ASSERT_EQ(busy.frames.size(), 1u);
    EXPECT_TRUE(SameLines(busy.frames[0], clean.frames[0], 0, clean.frames[0].lines));
}

struct StartFault {
    const char *name;
    PathmuxFault fault;
    uint32_t result; // `result` of the start as the host reads it
};

class FailedStart : public ::testing::TestWithParam<StartFault> {};

TEST_P(FailedStart, ReportsTheConditionAndDeliversNothing) {
    ScanRequest r = GreyScan();
    r.faults.push_back(GetParam().fault);
    const ScanResult scan = Scan(r);
    EXPECT_EQ(scan.startResult, GetParam().result);
    EXPECT_TRUE(scan.frames.empty());
}

PathmuxFault Check(uint8_t opcode, uint8_t dataType, uint8_t asc, uint8_t ascq) {
    PathmuxFault f = Fault(PATHMUX_FAULT_CHECK_CONDITION, opcode, dataType);
    f.asc = asc;
    f.ascq = ascq;
    return f;
}

PathmuxFault Status(uint8_t opcode, uint8_t dataType, uint16_t status) {
    PathmuxFault f = Fault(PATHMUX_FAULT_STATUS, opcode, dataType);
    f.status = status;
    return f;
}

// Codes from command steps are stored zero-extended.
PathmuxFault Skip(PathmuxFault f, uint32_t skip) {
    f.skip = skip;
    return f;
}

// The host reads the device information page twice before the start
// (capabilities and defaults); the start's own read is the third.
INSTANTIATE_TEST_SUITE_P(
    Conditions, FailedStart,
    ::testing::Values(StartFault{"lamp_failure", Check(kRead, kStart, 0x60, 0x00), 0x0000FF34u},
                      StartFault{"medium_not_present", Skip(Check(kRead, kDeviceInfo, 0x3A, 0x00), 2),
                                 0x0000FD40u},
                      StartFault{"transport_failure", Skip(Status(kRead, kDeviceInfo, 2), 2), 0x0000FC14u},
                      StartFault{"transport_status_24", Status(kRead, kStart, 24), 0x0000FE0Bu},
                      StartFault{"transport_status_7", Status(kRead, kStart, 7), 0x00000007u}),
    [](const ::testing::TestParamInfo<StartFault> &p) { return std::string(p.param.name); });

// A data phase error on the third image read of a grey scan; the host then
// carries on. Returns the lines the host received after the failure.
struct ResumedScan {
    Image clean;
    ScanResult first;
    std::vector<uint8_t> rest;
    uint32_t restLines = 0;
    uint64_t scannerBytes = 0;
};

ResumedScan ScanThroughAFailedRead() {
    ResumedScan out;
    const ScanResult clean = Scan(GreyScan());
    if (clean.frames.size() != 1) {
        ADD_FAILURE() << "clean scan failed";
        return out;
    }
    out.clean = clean.frames[0];
    ScanRequest r = GreyScan();
    PathmuxFault f = Check(kRead, kImage, 0x4B, 0x00); // data phase error
    f.skip = 2;
    r.faults.push_back(f);
    out.first = Scan(r);
    const Image &want = out.clean;
    out.rest.assign(size_t{want.lines} * want.lineBytes, 0xA5);
    for (int calls = 0; calls < 100 && out.restLines < want.lines; ++calls) {
        GetImageBlock get{};
        get.buffer = out.rest.data() + size_t{out.restLines} * want.lineBytes;
        get.linesRequested = 16;
        vScannerGetImage(&get);
        if (get.result != 1) {
            ADD_FAILURE() << "read after the failure: " << std::hex << get.result;
            break;
        }
        out.restLines += get.linesDelivered;
        if (get.linesRemaining == 0) {
            break;
        }
    }
    PathmuxSimStatus status{};
    PathmuxSimGetStatus(&status);
    out.scannerBytes = status.imageBytes;
    return out;
}

TEST(Faults, AFailedImageReadKeepsWhatWasDeliveredAndTheScanGoesOn) {
    const ResumedScan s = ScanThroughAFailedRead();
    const Image &want = s.clean;
    ASSERT_EQ(s.first.startResult, 1u);
    EXPECT_EQ(s.first.getResult, 0x0000FDA6u);
    ASSERT_EQ(s.first.frames.size(), 1u);
    // Two blocks came before the failure, and were right.
    EXPECT_TRUE(SameLines(s.first.frames[0], want, 0, 32));
    // The failed block was not counted: the frame still has its 68 lines.
    ASSERT_EQ(s.restLines, want.lines - 32);
    // The lines after the failure continue where the scanner stopped, with no gap.
    EXPECT_EQ(std::memcmp(s.rest.data(), want.data.data() + size_t{32} * want.lineBytes,
                          size_t{48} * want.lineBytes),
              0);
}

// The lines of the failed read are taken as read: the frame ends before the
// scanner's last lines were fetched and delivers lines without content in
// their place. Enable once a failed read no longer counts its lines.
TEST(Faults, AFailedImageReadLosesNoLinesAtTheEndOfTheFrame) {
    const ResumedScan s = ScanThroughAFailedRead();
    const Image &want = s.clean;
    ASSERT_EQ(s.restLines, want.lines - 32);
    EXPECT_EQ(s.scannerBytes, uint64_t{want.lines} * want.lineBytes);
    EXPECT_EQ(std::memcmp(s.rest.data(), want.data.data() + size_t{32} * want.lineBytes,
                          size_t{want.lines - 32} * want.lineBytes),
              0);
}

TEST(Faults, EndOfDataKeepsTheLinesReadAndFinishesTheFrame) {
    for (int profile : {PATHMUX_PROFILE_GREY8, PATHMUX_PROFILE_FLATBED600}) {
        SCOPED_TRACE(profile);
        ScanRequest r = GreyScan();
        r.profile = profile;
        const ScanResult clean = Scan(r);
        ASSERT_EQ(clean.frames.size(), 1u);
        PathmuxFault f = Fault(PATHMUX_FAULT_END_OF_DATA, kRead, kStart);
        f.count = 0;
        f.lines = 30;
        r.faults.push_back(f);
        const ScanResult cut = Scan(r);
        ASSERT_EQ(cut.startResult, 1u);
        EXPECT_EQ(cut.getResult, 1u);
        ASSERT_EQ(cut.frames.size(), 1u);
        const Image &image = cut.frames[0];
        EXPECT_EQ(image.lines, clean.frames[0].lines);
        EXPECT_TRUE(SameLines(image, clean.frames[0], 0, 30));
        // Lines after the end carry no data (the host's buffer is untouched).
        const uint32_t tail = image.lines - 32;
        std::vector<uint8_t> untouched(size_t{tail} * image.lineBytes, 0xA5);
        EXPECT_EQ(
            std::memcmp(image.data.data() + size_t{32} * image.lineBytes, untouched.data(), untouched.size()),
            0);
        ParamBlock abort{};
        vScannerAbortScan(&abort);
    }
}

TEST(Faults, AbortEndsTheScan) {
    ScanRequest r = GreyScan();
    r.blockLines = 8;
    ASSERT_EQ(OpenProfile(r.profile), 1u);
    r.open = false;
    // Start, take one block by hand, then abort.
    ScanSettings s{};
    s.sourceFlags = 0x80;
    vDefaultAttribute(&s);
    s.imageMode = 1;
    s.resolution = 100;
    s.areaRight = 999;
    s.areaBottom = 999;
    vScannerStartScan(&s);
    ASSERT_EQ(uint32_t{s.result}, 1u);
    std::vector<uint8_t> buffer(size_t{s.lineWidth} * 8);
    GetImageBlock get{};
    get.buffer = buffer.data();
    get.linesRequested = 8;
    vScannerGetImage(&get);
    ASSERT_EQ(uint32_t{get.result}, 1u);
    EXPECT_EQ(uint32_t{get.linesRemaining}, 92u);
    ParamBlock abort{};
    vScannerAbortScan(&abort);
    EXPECT_EQ(uint32_t{abort.result}, 1u);
    EXPECT_EQ(vPaperReady(), 0) << "no scan in progress after the abort";
    vScannerGetImage(&get);
    EXPECT_EQ(uint32_t{get.result}, 0xFFFFFC15u);
}

} // namespace
} // namespace e2e
