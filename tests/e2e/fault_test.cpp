// Device faults through the exports: the documented outcome, and nothing that
// was delivered is lost.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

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

// An image read that fails after the scanner has sent part of its data (a
// transfer that breaks off, the scanner moving on by what it sent) or with a
// check condition: the host gets only lines equal to a fault-free run of the
// same scan, then the read's failure on every later call, and the next start
// on the same scanner scans the whole image again.
struct BrokenRead {
    const char *name;
    ScanRequest request;
    PathmuxFault fault;
    uint32_t result; // of the failing vScannerGetImage
};

ScanRequest BrokenReadScan(int profile, uint16_t imageMode, uint16_t samples = 1) {
    ScanRequest r = GreyScan();
    r.profile = profile;
    r.imageMode = imageMode;
    r.samples = samples;
    r.source = profile == PATHMUX_PROFILE_FILM ? 0x20 : 0x80;
    r.left = profile == PATHMUX_PROFILE_FILM ? 100 : 500;
    r.top = profile == PATHMUX_PROFILE_FILM ? 100 : 400;
    r.width = profile == PATHMUX_PROFILE_FILM ? 400 : 1500;
    r.height = profile == PATHMUX_PROFILE_FILM ? 300 : 1000;
    r.resolution = profile == PATHMUX_PROFILE_FILM ? 300 : 100;
    return r;
}

PathmuxFault Broken(uint32_t skip, uint32_t bytes) {
    PathmuxFault f = Fault(PATHMUX_FAULT_BROKEN_TRANSFER, kRead, kImage);
    f.skip = skip;
    f.lines = bytes;
    return f;
}

class FailedRead : public ::testing::TestWithParam<BrokenRead> {};

TEST_P(FailedRead, DeliversOnlyTheScannersLinesThenTheFailureAndTheNextStartScans) {
    const BrokenRead &c = GetParam();
    const ScanResult clean = Scan(c.request);
    ASSERT_EQ(clean.getResult, 1u);
    ASSERT_EQ(clean.frames.size(), 1u);
    const Image &want = clean.frames[0];
    ASSERT_EQ(want.linesDelivered, want.lines);

    ScanRequest r = c.request;
    r.imageFaults.push_back(c.fault);
    const ScanResult broken = Scan(r);
    ASSERT_EQ(broken.startResult, 1u);
    EXPECT_EQ(broken.getResult, c.result);
    ASSERT_EQ(broken.frames.size(), 1u);
    const Image &got = broken.frames[0];
    EXPECT_LT(got.linesDelivered, want.lines);
    EXPECT_TRUE(SameLines(got, want, 0, got.linesDelivered)) << got.linesDelivered << " lines";

    // Every later call of the frame answers the failure and reads nothing.
    PathmuxSimStatus before{}, after{};
    PathmuxSimGetStatus(&before);
    std::vector<uint8_t> buffer(size_t{r.blockLines} * want.lineBytes);
    for (int again = 0; again < 2; ++again) {
        GetImageBlock get{};
        get.buffer = buffer.data();
        get.linesRequested = r.blockLines;
        vScannerGetImage(&get);
        EXPECT_EQ(uint32_t{get.result}, c.result);
    }
    PathmuxSimGetStatus(&after);
    EXPECT_EQ(after.commands, before.commands);

    // The next start scans the whole image.
    ScanRequest next = c.request;
    next.open = false;
    const ScanResult again = Scan(next);
    ASSERT_EQ(again.startResult, 1u);
    ASSERT_EQ(again.getResult, 1u);
    ASSERT_EQ(again.frames.size(), 1u);
    EXPECT_EQ(again.frames[0].linesDelivered, want.lines);
    EXPECT_GE(PsnrBetween(again.frames[0], TargetLevel8(r.profile), want, TargetLevel8(r.profile)), 35.0);
}

// The grey unit's lines go straight into the host's buffer; the flatbed's
// and the tagged unit's colour go through the line store; the film unit
// averages two samples a line. Each transfer breaks off in the middle of a
// line of a read after the first.
INSTANTIATE_TEST_SUITE_P(
    Paths, FailedRead,
    ::testing::Values(BrokenRead{"direct", BrokenReadScan(PATHMUX_PROFILE_GREY8, 1), Broken(2, 70),
                                 0x0000FC14u},
                      BrokenRead{"direct_data_phase_error", BrokenReadScan(PATHMUX_PROFILE_GREY8, 1),
                                 [] {
                                     PathmuxFault f = Check(kRead, kImage, 0x4B, 0x00);
                                     f.skip = 2;
                                     return f;
                                 }(),
                                 0x0000FDA6u},
                      BrokenRead{"store_colour", BrokenReadScan(PATHMUX_PROFILE_FLATBED600, 14),
                                 Broken(1, 1001), 0x0000FC14u},
                      BrokenRead{"tagged_colour", BrokenReadScan(PATHMUX_PROFILE_TAGGED300, 14),
                                 Broken(1, 333), 0x0000FC14u},
                      BrokenRead{"multi_sampled", BrokenReadScan(PATHMUX_PROFILE_FILM, 14, 2), Broken(1, 500),
                                 0x0000FC14u}),
    [](const ::testing::TestParamInfo<BrokenRead> &p) { return std::string(p.param.name); });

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

// Image data that ends in the middle of a line: the part of the line is
// dropped, the whole lines before it go out, and the frame is finished
// without data like any end of data.
TEST(Faults, EndOfDataInTheMiddleOfALineDropsThePartLine) {
    const ScanRequest r = GreyScan(); // 8-bit grey, straight into the host's lines
    const ScanResult clean = Scan(r);
    ASSERT_EQ(clean.frames.size(), 1u);
    const uint32_t lineBytes = clean.frames[0].lineBytes;
    ScanRequest cutRequest = r;
    PathmuxFault f = Fault(PATHMUX_FAULT_END_OF_DATA_BYTES, kRead, kStart);
    f.lines = 40 * lineBytes + lineBytes / 2;
    cutRequest.faults.push_back(f);
    const ScanResult cut = Scan(cutRequest);
    ASSERT_EQ(cut.getResult, 1u);
    ASSERT_EQ(cut.frames.size(), 1u);
    EXPECT_TRUE(SameLines(cut.frames[0], clean.frames[0], 0, 40));
    // The half line is not delivered: from line 40 on the host's buffer is untouched.
    const std::vector<uint8_t> &data = cut.frames[0].data;
    EXPECT_TRUE(
        std::all_of(data.begin() + size_t{40} * lineBytes, data.end(), [](uint8_t b) { return b == 0xA5; }));
    ParamBlock abort{};
    vScannerAbortScan(&abort);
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
