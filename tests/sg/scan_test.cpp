// Whole scans through the driver's exports and the SCSI generic backend, with
// the stand-in kernel routing every SG_IO request to a simulated scanner: the
// images must equal, byte for byte, those of the same scanner reached through
// the simulator backend directly.
#include "e2e/e2e_support.h"
#include "orvand/orvand.h"
#include "platform/sleep.h"
#include "sg_fake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace sgfake;

namespace {

void NoSleep(uint32_t) {}

struct ScanCase {
    const char *name;
    int profile;
    uint16_t seed;
    uint16_t imageMode, bits, binarisation;
    std::vector<PathmuxFault> faults;
    uint32_t getResult; // of the scan
    uint32_t dataLines; // lines that carry the scanner's data (all: 0xFFFFFFFF)
};

PathmuxFault Fault(uint32_t kind, uint8_t opcode, uint8_t dataType, uint32_t skip, uint8_t asc = 0,
                   uint32_t lines = 0) {
    PathmuxFault f{};
    f.kind = kind;
    f.opcode = opcode;
    f.dataType = dataType;
    f.asc = asc;
    f.skip = skip;
    f.count = kind == PATHMUX_FAULT_END_OF_DATA ? 0 : 1;
    f.lines = lines;
    return f;
}

class SgScan : public ::testing::TestWithParam<ScanCase> {
  protected:
    void SetUp() override { previous_ = orvand::SetSleepFunction(NoSleep); }
    void TearDown() override {
        orvand::SetSleepFunction(previous_);
        PathmuxClose();
    }
    orvand::SleepFunction previous_ = nullptr;
};

TEST_P(SgScan, EqualsTheSimulatorReachedDirectly) {
    const ScanCase &c = GetParam();
    e2e::ScanRequest r;
    r.profile = c.profile;
    r.seed = c.seed;
    r.imageMode = c.imageMode;
    r.bits = c.bits;
    r.binarisation = c.binarisation;
    r.resolution = 100;
    r.left = 500;
    r.top = 400;
    r.width = 1200;
    r.height = 800;
    r.blockLines = 16;
    r.faults = c.faults;
    const e2e::ScanResult direct = e2e::Scan(r);
    PathmuxClose();

    Kernel kernel;
    pathmux::sim::Scanner &scanner = kernel.AddScanner(5, c.profile, c.seed);
    for (const PathmuxFault &f : c.faults) {
        ASSERT_EQ(scanner.AddFault(f), 0);
    }
    InitializeBlock init{};
    init.deviceWordA = 0x100 + 5;
    vInitializeScanner(&init);
    ASSERT_EQ(uint32_t{init.result}, 1u);
    EXPECT_EQ(kernel.opened, std::vector<std::string>{"/dev/sg5"});
    r.open = false;
    r.faults.clear();
    const e2e::ScanResult sg = e2e::Scan(r);

    EXPECT_EQ(direct.startResult, 1u);
    EXPECT_EQ(sg.startResult, direct.startResult);
    EXPECT_EQ(direct.getResult, c.getResult);
    EXPECT_EQ(sg.getResult, direct.getResult);
    ASSERT_EQ(sg.frames.size(), direct.frames.size());
    ASSERT_EQ(direct.frames.size(), 1u);
    const e2e::Image &a = direct.frames[0];
    const e2e::Image &b = sg.frames[0];
    EXPECT_EQ(b.width, a.width);
    EXPECT_EQ(b.lines, a.lines);
    EXPECT_EQ(b.lineBytes, a.lineBytes);
    EXPECT_GT(a.lines, 0u);
    // The lines with the scanner's data are the same bytes; after a scan cut
    // short the host's buffer holds its own fill or zeros, never what a kernel
    // buffer held before (kStale).
    const size_t dataBytes = size_t{std::min(c.dataLines, a.lines)} * a.lineBytes;
    ASSERT_EQ(b.data.size(), a.data.size());
    EXPECT_TRUE(std::equal(a.data.begin(), a.data.begin() + dataBytes, b.data.begin())) << "images differ";
    EXPECT_TRUE(
        std::all_of(b.data.begin() + dataBytes, b.data.end(), [](uint8_t v) { return v == 0 || v == 0xA5; }));
    if (dataBytes < a.data.size()) {
        EXPECT_TRUE(
            std::all_of(a.data.begin() + dataBytes, a.data.end(), [](uint8_t v) { return v == 0xA5; }));
    }

    // Every command went through SG_IO; a check condition's sense came with
    // it, so the driver's REQUEST SENSE never needed a request.
    EXPECT_GT(kernel.requests.size(), 10u);
    EXPECT_EQ(std::count_if(kernel.requests.begin(), kernel.requests.end(),
                            [](const Request &q) { return q.cdb[0] == 0x03; }),
              0);
    PathmuxClose();
    EXPECT_EQ(kernel.openFds, 0);
}

constexpr uint32_t kAll = 0xFFFFFFFF;
constexpr uint8_t kRead = 0x28, kImage = 0x00, kStart = 0x83;

const ScanCase kCases[] = {
    {"ColourWithCalibration", PATHMUX_PROFILE_FLATBED600, 7, 14, 8, 1, {}, 1, kAll},
    {"TaggedColour16Bits", PATHMUX_PROFILE_TAGGED300, 3, 14, 16, 1, {}, 1, kAll},
    {"Grey", PATHMUX_PROFILE_GREY8, 11, 1, 8, 1, {}, 1, kAll},
    {"LineArtThresholdedByTheDevice", PATHMUX_PROFILE_LINEART, 5, 1, 1, 1, {}, 1, kAll},
    // The grey unit calibrates itself: its second READ of image data (after a
    // block of 16 lines) ends in a lamp failure.
    {"CheckConditionMidScan",
     PATHMUX_PROFILE_GREY8,
     11,
     1,
     8,
     1,
     {Fault(PATHMUX_FAULT_CHECK_CONDITION, kRead, kImage, 1, 0x60)},
     0x0000FF34,
     16},
    {"ImageEndsEarly",
     PATHMUX_PROFILE_GREY8,
     11,
     1,
     8,
     1,
     {Fault(PATHMUX_FAULT_END_OF_DATA, kRead, kStart, 0, 0, 37)},
     1,
     37},
};

INSTANTIATE_TEST_SUITE_P(Scans, SgScan, ::testing::ValuesIn(kCases),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace

namespace {

// Scans through a host adapter that moves at most so many bytes per command
// (a USB-SCSI bridge's 120 KiB, a card's 64 KiB): the driver cuts its reads
// into whole lines that fit, and every image equals, byte for byte, the same
// scan of the same scanner reached without a limit.
struct AdapterCase {
    const char *name;
    int profile;
    uint16_t imageMode, bits, resolution;
    uint16_t left, top, width, height; // thousandths of an inch
    uint16_t source;
    uint16_t samples;
    std::vector<int32_t> frames; // film: the frames asked for
};

constexpr uint32_t kAdapterLimits[] = {120 * 1024, 64 * 1024};

class SgAdapter : public ::testing::TestWithParam<AdapterCase> {
  protected:
    void SetUp() override { previous_ = orvand::SetSleepFunction(NoSleep); }
    void TearDown() override {
        SampleLinesBlock one{};
        one.sampleLines = 1;
        vSetSampleLines(&one);
        orvand::SetSleepFunction(previous_);
        PathmuxClose();
    }
    orvand::SleepFunction previous_ = nullptr;
};

TEST_P(SgAdapter, ScansEqualTheSimulatorsAndNoCommandExceedsTheLimit) {
    const AdapterCase &c = GetParam();
    e2e::ScanRequest r;
    r.profile = c.profile;
    r.seed = 9;
    r.imageMode = c.imageMode;
    r.bits = c.bits;
    r.resolution = c.resolution;
    r.left = c.left;
    r.top = c.top;
    r.width = c.width;
    r.height = c.height;
    r.source = c.source;
    r.samples = c.samples;
    const e2e::ScanResult direct = e2e::Scan(r, c.frames);
    PathmuxSimStatus unlimited{};
    PathmuxSimGetStatus(&unlimited);
    std::printf("%s without a limit: %u commands\n", c.name, unlimited.commands);
    PathmuxClose();
    ASSERT_EQ(direct.startResult, 1u);
    ASSERT_EQ(direct.getResult, 1u);
    ASSERT_EQ(direct.frames.size(), c.frames.empty() ? 1u : c.frames.size());

    for (const uint32_t limit : kAdapterLimits) {
        SCOPED_TRACE(limit);
        Kernel kernel;
        kernel.AddScanner(5, c.profile, r.seed);
        Node &node = *kernel.nodes.back();
        node.largestTransfer = limit;
        InitializeBlock init{};
        init.deviceWordA = 0x100 + 5;
        vInitializeScanner(&init);
        ASSERT_EQ(uint32_t{init.result}, 1u);
        EXPECT_EQ(PathmuxLargestTransfer(), limit);
        // The reserved buffer was raised to the limit.
        EXPECT_EQ(node.reservedSets, std::vector<int>{static_cast<int>(limit)});
        e2e::ScanRequest through = r;
        through.open = false;
        const e2e::ScanResult sg = e2e::Scan(through, c.frames);
        EXPECT_EQ(sg.startResult, 1u);
        EXPECT_EQ(sg.getResult, 1u);
        ASSERT_EQ(sg.frames.size(), direct.frames.size());
        for (size_t f = 0; f < direct.frames.size(); ++f) {
            const e2e::Image &a = direct.frames[f];
            const e2e::Image &b = sg.frames[f];
            EXPECT_GT(a.lines, 0u);
            EXPECT_EQ(b.lines, a.lines);
            EXPECT_EQ(b.lineBytes, a.lineBytes);
            EXPECT_TRUE(a.data == b.data) << "frame " << f << " differs";
        }
        // No command carried more than the adapter moves, and the reads were
        // cut close to it rather than into single lines.
        EXPECT_LE(node.largestSent, limit);
        EXPECT_GT(node.largestSent, limit / 2);
        uint32_t imageReads = 0;
        for (const Request &q : kernel.requests) {
            if (q.cdb[0] == 0x28 && q.cdb[2] == 0x00 && q.io.dxfer_len != 0) {
                ++imageReads;
                EXPECT_EQ(q.io.dxfer_len, uint32_t{q.cdb[6]} << 16 | uint32_t{q.cdb[7]} << 8 | q.cdb[8]);
            }
        }
        EXPECT_GT(imageReads, 2u);
        std::printf("%s through %u bytes: %zu commands, %u image and reference reads, largest %u bytes\n",
                    c.name, limit, kernel.requests.size(), imageReads, node.largestSent);
        PathmuxClose();
        EXPECT_EQ(kernel.openFds, 0);
    }
}

const AdapterCase kAdapterCases[] = {
    {"Colour300Page", PATHMUX_PROFILE_FLATBED600, 14, 8, 300, 0, 0, 8500, 11000, 0x80, 1, {}},
    {"Grey600", PATHMUX_PROFILE_FLATBED600, 1, 8, 600, 0, 0, 8500, 3000, 0x80, 1, {}},
    {"ColourArea600Of16Bits", PATHMUX_PROFILE_FLATBED600, 14, 16, 600, 1500, 2000, 4000, 800, 0x80, 1, {}},
    {"TaggedColourOfTheStorePath", PATHMUX_PROFILE_TAGGED300, 14, 16, 300, 0, 0, 8500, 1500, 0x80, 1, {}},
    {"MirroredUnitScaled", PATHMUX_PROFILE_MIRRORED10, 14, 8, 250, 200, 300, 8000, 1200, 0x80, 1, {}},
    {"FilmTwoFrames", PATHMUX_PROFILE_FILM, 14, 16, 1200, 100, 100, 700, 400, 0x20, 1, {2, 5}},
    {"FilmMultiSampled", PATHMUX_PROFILE_FILM, 14, 16, 1200, 100, 100, 700, 300, 0x20, 4, {}},
};

INSTANTIATE_TEST_SUITE_P(Adapters, SgAdapter, ::testing::ValuesIn(kAdapterCases),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
