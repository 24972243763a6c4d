// Every fault at every step. Four whole scans go through the exports against
// the simulated scanner: colour with dark-and-white calibration, tagged colour,
// a film frame list with multi-sampling and grey that the driver binarises. A
// clean run records the commands each scan sends; then, for every one of them
// in turn, the command fails in each way the transport can fail (a check
// condition with one sense pair for every code the sense step gives and one
// pair without a code, becoming ready, a unit attention, busy three times,
// status 2, status 24, end of data in the middle of an image read, a data-in
// phase cut short, a transfer that breaks off), and:
//   - the export that sent it reports the code its failure maps to (a busy
//     device, end of data on an image read and too many windows on a later
//     frame are no failures, nor are a scanner becoming ready and a unit
//     attention before the scan's window; a block that had produced lines
//     before the failure hands them over and the next call answers the
//     failure);
//   - every line the host was given is the clean scan's line at that place
//     (after an end of data the host's buffer is left alone);
//   - after vScannerAbortScan the page ranges and movable blocks the driver
//     holds are back to what they were before the scan;
//   - a new start on the same device delivers the clean scan's image, byte
//     for byte (compared with a clean run on a device that made as many
//     starts before it, since the simulated noise follows the start count).
// The driver objects are linked in directly, so no wait really sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "orvand/orvand.h"
#include "orvand/pathmux32.h"
#include "platform/memory.h"
#include "platform/sleep.h"

namespace orvand::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kSeed = 7;
constexpr std::uint8_t kFill = 0xA5; // the host's buffer before every call
constexpr std::uint32_t kUnset = 0xDEADBEEFu;

// Results as the host reads the 32-bit field: codes of command steps are
// stored zero-extended.
constexpr std::uint32_t kSuccess = 1;
constexpr std::uint32_t Step(int code) {
    return static_cast<std::uint16_t>(code);
}

void NoSleep(std::uint32_t) {}

struct ScanKind {
    const char *name;
    int profile;
    std::uint16_t source; // 0x80 flatbed, 0x20 film
    std::uint16_t imageMode;
    std::uint16_t bits;
    std::uint16_t binarisation;
    std::uint16_t resolution;
    std::uint16_t left, top, width, height; // thousandths of an inch
    std::uint16_t samples;
    std::vector<std::int32_t> frames; // film frame list without its end marker; empty: one scan
    std::uint32_t blockLines;
};

// Tiny areas at low resolutions, several blocks each.
const std::vector<ScanKind> &Kinds() {
    static const std::vector<ScanKind> kinds = {
        {"colour_calibrated", PATHMUX_PROFILE_FLATBED600, 0x80, 14, 8, 1, 50, 500, 400, 200, 160, 1, {}, 3},
        {"tagged_colour", PATHMUX_PROFILE_TAGGED300, 0x80, 14, 8, 1, 50, 500, 400, 200, 160, 1, {}, 3},
        {"film_frames_multisampled",
         PATHMUX_PROFILE_FILM,
         0x20,
         14,
         8,
         1,
         100,
         100,
         100,
         100,
         60,
         2,
         {1, 3},
         4},
        {"lineart_driver_binarised", PATHMUX_PROFILE_GREY8, 0x80, 1, 1, 1, 100, 500, 400, 200, 100, 1, {}, 3},
    };
    return kinds;
}

std::uint32_t CommandCount() {
    PathmuxSimStatus status{};
    PathmuxSimGetStatus(&status);
    return status.commands;
}

std::uint32_t StartCount() {
    PathmuxSimStatus status{};
    PathmuxSimGetStatus(&status);
    return status.scansStarted + status.referenceScans;
}

enum class Export { Capability, SampleLines, Defaults, Start, GetImage };

const char *ExportName(Export e) {
    switch (e) {
    case Export::Capability:
        return "vScannerCapability";
    case Export::SampleLines:
        return "vSetSampleLines";
    case Export::Defaults:
        return "vDefaultAttribute";
    case Export::Start:
        return "start";
    case Export::GetImage:
        return "vScannerGetImage";
    }
    return "?";
}

struct Call {
    Export what;
    std::uint32_t firstCommand = 0; // relative to the start of the scan
    std::uint32_t commands = 0;
    std::uint32_t result = kUnset;
    std::uint32_t delivered = 0;
    std::uint32_t frame = 0;          // frame the call delivered into
    std::uint32_t frameDelivered = 0; // lines of that frame delivered after the call
};

struct Frame {
    std::uint32_t lineBytes = 0, lines = 0;
    Bytes data;                  // delivered lines, lines x lineBytes (kFill where none came)
    std::uint32_t delivered = 0; // lines the host was told of (all of them once the frame ended)
    std::uint32_t received = 0;  // lines the calls reported as written
};

// What a host saw of one scan.
struct HostRun {
    std::vector<Call> calls;
    std::vector<Frame> frames;
    bool failed = false;    // a call answered other than 1; the host stopped there
    bool endOfList = false; // a later frame answered end of list
    bool blockKept = true;  // failed calls left linesDelivered and linesRemaining alone
};

// The host: capabilities, sample lines, defaults, start, then blocks until
// every frame is delivered. Stops at the first call that fails.
HostRun Host(const ScanKind &k) {
    HostRun run;
    const std::uint32_t base = CommandCount();
    auto record = [&](Export what, std::uint32_t before, std::uint32_t result) -> Call & {
        Call c;
        c.what = what;
        c.firstCommand = before - base;
        c.commands = CommandCount() - before;
        c.result = result;
        run.calls.push_back(c);
        if (result != kSuccess) {
            run.failed = true;
        }
        return run.calls.back();
    };

    std::vector<std::int32_t> t1(256), t2(256), t3(256);
    CapabilityBlock caps{};
    caps.sourceFlags = k.source;
    caps.valueTable1 = t1.data();
    caps.valueTable2 = t2.data();
    caps.valueTable3 = t3.data();
    std::uint32_t before = CommandCount();
    vScannerCapability(&caps);
    if (record(Export::Capability, before, caps.result).result != kSuccess) {
        return run;
    }
    if (k.samples > 1) {
        SampleLinesBlock samples{};
        samples.sampleLines = k.samples;
        before = CommandCount();
        vSetSampleLines(&samples);
        if (record(Export::SampleLines, before, samples.result).result != kSuccess) {
            return run;
        }
    }
    FilmScanSettings film{};
    ScanSettings &s = *reinterpret_cast<ScanSettings *>(&film);
    s.sourceFlags = k.source;
    before = CommandCount();
    vDefaultAttribute(&s);
    if (record(Export::Defaults, before, s.result).result != kSuccess) {
        return run;
    }
    s.imageMode = k.imageMode;
    s.bitsPerSample = k.bits;
    s.binarisation = k.binarisation;
    s.patternIndex = 5;
    s.resolution = k.resolution;
    s.areaLeft = k.left;
    s.areaTop = k.top;
    s.areaRight = static_cast<std::uint16_t>(k.left + k.width - 1);
    s.areaBottom = static_cast<std::uint16_t>(k.top + k.height - 1);
    s.optionFlags = 0;
    s.levelPoints = nullptr;
    s.toneTable = nullptr;
    std::vector<std::int32_t> list = k.frames;
    list.push_back(-1);
    before = CommandCount();
    if (k.frames.empty()) {
        vScannerStartScan(&s);
    } else {
        film.frameList = list.data();
        vAPSScannerStartScan(&film);
    }
    if (record(Export::Start, before, s.result).result != kSuccess) {
        return run;
    }

    const std::size_t frameCount = k.frames.empty() ? 1 : k.frames.size();
    const std::uint32_t channels = k.imageMode == 14 ? 3 : 1;
    GetImageBlock get{};
    Bytes buffer;
    for (int guard = 0; guard < 1000 && run.frames.size() <= frameCount; ++guard) {
        if (run.frames.empty() || run.frames.back().delivered >= run.frames.back().lines) {
            if (run.frames.size() == frameCount) {
                break;
            }
            Frame f;
            f.lineBytes = k.bits == 1 ? s.lineWidth : s.lineWidth * channels * (k.bits > 8 ? 2u : 1u);
            f.lines = s.lineCount;
            f.data.assign(std::size_t{f.lines} * f.lineBytes, kFill);
            run.frames.push_back(f);
            buffer.assign(std::size_t{k.blockLines} * f.lineBytes, kFill);
        }
        Frame &f = run.frames.back();
        std::fill(buffer.begin(), buffer.end(), kFill);
        get.buffer = buffer.data();
        get.linesRequested = k.blockLines;
        get.linesDelivered = kUnset;
        const std::uint32_t remainingBefore = get.linesRemaining;
        before = CommandCount();
        vScannerGetImage(&get);
        Call &c = record(Export::GetImage, before, get.result);
        c.frame = static_cast<std::uint32_t>(run.frames.size() - 1);
        if (c.result != kSuccess) {
            run.blockKept = get.linesDelivered == kUnset && get.linesRemaining == remainingBefore;
            return run;
        }
        if (get.linesDelivered == 0xFFFFFFFFu) {
            run.endOfList = true;
            run.frames.pop_back();
            return run;
        }
        c.delivered = get.linesDelivered; // copied out: the block is packed
        const std::uint32_t n = std::min(c.delivered, f.lines - f.delivered);
        std::memcpy(f.data.data() + std::size_t{f.delivered} * f.lineBytes, buffer.data(),
                    std::size_t{n} * f.lineBytes);
        f.delivered += n;
        f.received = f.delivered;
        if (get.linesRemaining == 0) {
            f.delivered = f.lines;
        }
        c.frameDelivered = f.delivered;
    }
    return run;
}

// A fresh simulated device of the scan's profile, opened by the driver.
void OpenDevice(const ScanKind &k) {
    InitializeBlock init{};
    init.deviceWordA = static_cast<std::uint16_t>(k.profile);
    init.deviceWordB = kSeed;
    vInitializeScanner(&init);
    ASSERT_EQ(+init.result, kSuccess);
}

struct Command {
    Bytes cdb;
    std::size_t call = 0; // the host's call that sent it
};

bool IsImageRead(const Bytes &cdb) {
    return cdb[0] == 0x28 && cdb[2] == 0x00 && (cdb[6] | cdb[7] | cdb[8]) != 0;
}
bool HasDataIn(const Bytes &cdb) {
    return cdb[0] == 0x03 || cdb[0] == 0x12 || (cdb[0] == 0x28 && (cdb[6] | cdb[7] | cdb[8]) != 0);
}
std::uint32_t TransferLength(const Bytes &cdb) {
    return static_cast<std::uint32_t>(cdb[6] << 16 | cdb[7] << 8 | cdb[8]);
}
bool IsStart(const Bytes &cdb) {
    return cdb[0] == 0x28 && cdb[2] == 0x83;
}

// The clean scan and what the faults are measured against.
struct CleanScan {
    HostRun run;
    std::vector<Command> commands;
    std::uint8_t window[69] = {};             // the last image window, for burning starts
    std::uint32_t bytesPerLine = 0;           // the scanner's lines of the image
    std::vector<std::uint32_t> imageStarts;   // steps that start an image (not a reference) scan
    std::map<std::uint32_t, HostRun> rescans; // by starts made before the rescan
};

Bytes Geometry() {
    Bytes g(26, 0);
    const std::uint8_t cdb[10] = {0x28, 0, 0x80, 0, 0, 0, 0, 0, 26, 0};
    const CommandHeader h{30, 10, cdb};
    const DataBuffer in{26, g.data()};
    const DataBuffer out{0, nullptr};
    EXPECT_EQ(ExecuteCommand(&h, &in, &out), 0u);
    return g;
}

// Starts the scanner `n` times on the window of the clean scan, without the
// driver: the device's start count then equals that of a device that saw a
// failed scan.
void BurnStarts(const CleanScan &clean, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t setWindow[10] = {0x24, 0, 0, 0, 0, 0, 0, 0, 69, 0};
        const std::uint8_t start[10] = {0x28, 0, 0x83, 0, 0, 0, 0, 0, 0, 0};
        const std::uint8_t cancel[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        const DataBuffer none{0, nullptr};
        const DataBuffer window{69, const_cast<std::uint8_t *>(clean.window)};
        const CommandHeader w{30, 10, setWindow}, s{120, 10, start}, c{240, 10, cancel};
        ASSERT_EQ(ExecuteCommand(&w, &none, &window), 0u);
        ASSERT_EQ(ExecuteCommand(&s, &none, &none), 0u);
        ASSERT_EQ(ExecuteCommand(&c, &none, &none), 0u);
    }
}

CleanScan &Clean(std::size_t kind) {
    static std::map<std::size_t, CleanScan> cache;
    auto found = cache.find(kind);
    if (found != cache.end()) {
        return found->second;
    }
    const ScanKind &k = Kinds()[kind];
    CleanScan &clean = cache[kind];
    // The clean scan is taken on a device that has seen one scan of the kind
    // already, as every faulted scan's device has (the driver state of a
    // scan outlives the device).
    OpenDevice(k);
    {
        Host(k);
        ParamBlock abort{};
        vScannerAbortScan(&abort);
    }
    OpenDevice(k);
    const std::uint32_t base = CommandCount();
    clean.run = Host(k);
    const std::uint32_t end = CommandCount();
    for (std::size_t c = 0; c < clean.run.calls.size(); ++c) {
        const Call &call = clean.run.calls[c];
        for (std::uint32_t i = 0; i < call.commands; ++i) {
            Command cmd;
            cmd.cdb.assign(10, 0);
            EXPECT_GE(PathmuxSimGetCommand(base + call.firstCommand + i, cmd.cdb.data()), 6);
            cmd.call = c;
            clean.commands.push_back(cmd);
        }
    }
    EXPECT_EQ(clean.commands.size(), end - base);
    // Image starts: the last start of the start call, and every start of a later call.
    for (std::uint32_t i = 0; i < clean.commands.size(); ++i) {
        const Command &c = clean.commands[i];
        if (!IsStart(c.cdb)) {
            continue;
        }
        bool lastOfCall = true;
        for (std::uint32_t j = i + 1; j < clean.commands.size() && clean.commands[j].call == c.call; ++j) {
            lastOfCall = lastOfCall && !IsStart(clean.commands[j].cdb);
        }
        if (lastOfCall || clean.run.calls[c.call].what == Export::GetImage) {
            clean.imageStarts.push_back(i);
        }
    }
    PathmuxSimStatus status{};
    PathmuxSimGetStatus(&status);
    std::memcpy(clean.window, status.lastWindow, sizeof clean.window);
    const Bytes g = Geometry();
    clean.bytesPerLine = static_cast<std::uint32_t>(g[4] << 24 | g[5] << 16 | g[6] << 8 | g[7]);
    ParamBlock abort{};
    vScannerAbortScan(&abort);
    return clean;
}

// The clean scan on a device that has made `starts` starts before it.
const HostRun &CleanRescan(std::size_t kind, std::uint32_t starts) {
    CleanScan &clean = Clean(kind);
    auto found = clean.rescans.find(starts);
    if (found != clean.rescans.end()) {
        return found->second;
    }
    OpenDevice(Kinds()[kind]);
    BurnStarts(clean, starts);
    HostRun &run = clean.rescans[starts];
    run = Host(Kinds()[kind]);
    ParamBlock abort{};
    vScannerAbortScan(&abort);
    return run;
}

// One way to fail; `asc`/`ascq` for a check condition.
enum class Kind {
    Busy,
    Check,
    Status2,
    Status24,
    EndOfData,
    ShortData,
    BrokenTransfer,
    UnitAttention,
    NoSense
};

struct FaultCase {
    Kind kind;
    std::uint8_t asc = 0, ascq = 0;
    int code = 1; // what the failure maps to
    const char *name;
};

// One sense pair for every code the sense step gives (a pair missing from
// the table gives 1), then the transport's own failures.
const std::vector<FaultCase> &Faults() {
    static const std::vector<FaultCase> faults = {
        {Kind::Busy, 0, 0, 1, "busy x3"},
        {Kind::Status2, 0, 0, -1004, "status 2"},
        {Kind::Status24, 0, 0, -501, "status 24"},
        {Kind::EndOfData, 0, 0, 1, "end of data"},
        {Kind::ShortData, 0, 0, -1004, "short data"},
        {Kind::Check, 0x40, 0x00, -3, "40/00"},
        {Kind::Check, 0x40, 0x01, -200, "40/01"},
        {Kind::Check, 0x40, 0x02, -201, "40/02"},
        {Kind::Check, 0x40, 0x04, -202, "40/04"},
        {Kind::Check, 0x40, 0x08, -203, "40/08"},
        {Kind::Check, 0x40, 0x10, -208, "40/10"},
        {Kind::Check, 0x40, 0x20, -205, "40/20"},
        {Kind::Check, 0x3D, 0x00, -1, "3D/00"},
        {Kind::Check, 0x24, 0x00, -100, "24/00"},
        {Kind::Check, 0x60, 0x00, -204, "60/00"},
        {Kind::Check, 0x53, 0x00, -206, "53/00"},
        {Kind::Check, 0x00, 0x05, -305, "00/05"},
        {Kind::Check, 0x4A, 0x00, -600, "4A/00"},
        {Kind::Check, 0x2C, 0x00, -601, "2C/00"},
        {Kind::Check, 0x4B, 0x00, -602, "4B/00"},
        {Kind::Check, 0x2C, 0x02, -700, "2C/02"},
        {Kind::Check, 0x26, 0x00, -701, "26/00"},
        {Kind::Check, 0x49, 0x00, -702, "49/00"},
        {Kind::Check, 0x25, 0x00, -703, "25/00"},
        {Kind::Check, 0x3A, 0x00, -704, "3A/00"},
        {Kind::Check, 0x1A, 0x00, -705, "1A/00"},
        {Kind::Check, 0x26, 0x02, -706, "26/02"},
        {Kind::Check, 0x03, 0x00, -707, "03/00"},
        {Kind::Check, 0x2C, 0x01, -708, "2C/01"},
        {Kind::Check, 0x80, 0x00, -709, "80/00"},
        {Kind::Check, 0x54, 0x00, -710, "54/00"},
        {Kind::Check, 0x55, 0x00, -8000, "55/00"},
        {Kind::Check, 0x04, 0x01, 1, "04/01 (becoming ready: waited out)"},
        {Kind::Check, 0x04, 0x00, -1012, "04/00 (not ready)"},
        {Kind::BrokenTransfer, 0, 0, -1004, "broken transfer"},
        // Sent again before the scan's window, the scan's failure after it.
        {Kind::UnitAttention, 0x29, 0x00, -1011, "29/00 (unit attention)"},
        // A command that reads data and ends in a check condition with no
        // additional information did not bring it.
        {Kind::NoSense, 0x00, 0x00, -1004, "00/00 on a read (no sense)"},
    };
    return faults;
}

// The fault aimed at command `step` of the scan (faults count commands from
// when they are added: right before the scan).
bool MakeFault(const CleanScan &clean, std::uint32_t step, const FaultCase &f, PathmuxFault &out) {
    const Bytes &cdb = clean.commands[step].cdb;
    out = PathmuxFault{};
    out.opcode = 0xFF;
    out.dataType = 0xFF;
    out.skip = step;
    out.count = 1;
    switch (f.kind) {
    case Kind::Busy:
        out.kind = PATHMUX_FAULT_BUSY;
        out.count = 3;
        return true;
    case Kind::NoSense:
        if (!HasDataIn(cdb)) {
            return false;
        }
        [[fallthrough]];
    case Kind::Check:
    case Kind::UnitAttention:
        out.kind = PATHMUX_FAULT_CHECK_CONDITION;
        out.asc = f.asc;
        out.ascq = f.ascq;
        return true;
    case Kind::Status2:
    case Kind::Status24:
        out.kind = PATHMUX_FAULT_STATUS;
        out.status = f.kind == Kind::Status2 ? 2 : 24;
        return true;
    case Kind::ShortData:
    case Kind::BrokenTransfer:
        if (!HasDataIn(cdb)) {
            return false;
        }
        out.kind = f.kind == Kind::ShortData ? PATHMUX_FAULT_SHORT_DATA : PATHMUX_FAULT_BROKEN_TRANSFER;
        out.lines = std::max<std::uint32_t>(TransferLength(cdb) / 2, 1);
        return true;
    case Kind::EndOfData: {
        // Image reads of the image scans only: the data of the scan that
        // this read belongs to ends in the middle of it.
        if (!IsImageRead(cdb) || clean.run.calls[clean.commands[step].call].what != Export::GetImage) {
            return false;
        }
        const auto started = std::find_if(clean.imageStarts.rbegin(), clean.imageStarts.rend(),
                                          [&](std::uint32_t i) { return i < step; });
        if (started == clean.imageStarts.rend()) {
            return false;
        }
        const std::uint32_t imageStart = *started;
        const auto startIndex = static_cast<std::uint32_t>(clean.imageStarts.rend() - started - 1);
        std::uint64_t bytesBefore = 0;
        for (std::uint32_t i = imageStart + 1; i < step; ++i) {
            if (IsImageRead(clean.commands[i].cdb)) {
                bytesBefore += TransferLength(clean.commands[i].cdb);
            }
        }
        const std::uint32_t bpl = clean.bytesPerLine;
        out.kind = PATHMUX_FAULT_END_OF_DATA;
        out.opcode = 0x28;
        out.dataType = 0x83;
        out.skip = startIndex;
        out.lines = static_cast<std::uint32_t>(bytesBefore / bpl) + TransferLength(cdb) / bpl / 2;
        return true;
    }
    }
    return false;
}

std::string Hex(std::uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08X", v);
    return s;
}

// Lines given to the host are the clean scan's lines at the same place; with
// `allowUntouched`, lines after those may be left untouched (end of data).
void ExpectCleanLines(const HostRun &got, const HostRun &want, bool allowUntouched) {
    for (std::size_t f = 0; f < got.frames.size() && f < want.frames.size(); ++f) {
        const Frame &g = got.frames[f];
        const Frame &w = want.frames[f];
        ASSERT_EQ(g.lineBytes, w.lineBytes) << "frame " << f;
        ASSERT_EQ(g.lines, w.lines) << "frame " << f;
        bool untouchedSeen = false;
        for (std::uint32_t y = 0; y < g.delivered && y < g.lines; ++y) {
            const std::uint8_t *gl = g.data.data() + std::size_t{y} * g.lineBytes;
            const std::uint8_t *wl = w.data.data() + std::size_t{y} * w.lineBytes;
            const bool same = std::memcmp(gl, wl, g.lineBytes) == 0;
            const bool untouched =
                std::all_of(gl, gl + g.lineBytes, [](std::uint8_t b) { return b == kFill; });
            if (allowUntouched && untouched && !same) {
                untouchedSeen = true;
                continue;
            }
            EXPECT_TRUE(same && !untouchedSeen) << "frame " << f << " line " << y << " of " << g.lines
                                                << (untouchedSeen ? " after lines without data" : "");
            if (!same || untouchedSeen) {
                return;
            }
        }
    }
}

bool SameImage(const HostRun &a, const HostRun &b) {
    if (a.frames.size() != b.frames.size() || a.failed != b.failed) {
        return false;
    }
    for (std::size_t f = 0; f < a.frames.size(); ++f) {
        if (a.frames[f].data != b.frames[f].data || a.frames[f].delivered != b.frames[f].delivered) {
            return false;
        }
    }
    return true;
}

class FaultMatrix : public ::testing::TestWithParam<std::size_t> {
  protected:
    void SetUp() override { previousSleep_ = SetSleepFunction(&NoSleep); }
    void TearDown() override {
        SetSleepFunction(previousSleep_);
        // The count outlives the device: back to 1 while a multi-sampling device is open.
        SampleLinesBlock one{};
        one.sampleLines = 1;
        vSetSampleLines(&one);
    }
    SleepFunction previousSleep_ = nullptr;
};

void RunCase(std::size_t kind, std::uint32_t step, const FaultCase &f, const PathmuxFault &fault) {
    const ScanKind &k = Kinds()[kind];
    CleanScan &clean = Clean(kind);
    const Command &cmd = clean.commands[step];
    const Call &owner = clean.run.calls[cmd.call];
    SCOPED_TRACE(std::string(k.name) + ": step " + std::to_string(step) + " (" + ExportName(owner.what) +
                 " call " + std::to_string(cmd.call) + ", CDB " + Hex(cmd.cdb[0]) + "/" + Hex(cmd.cdb[2]) +
                 "), " + f.name);

    OpenDevice(k);
    const std::size_t pages = LivePageRanges();
    const std::size_t globals = LiveGlobalBlocks();
    ASSERT_EQ(PathmuxSimAddFault(&fault), 0);
    const std::uint32_t base = CommandCount();
    const HostRun run = Host(k);
    // Up to the failing command the scan sends what the clean scan sent.
    for (std::uint32_t i = 0; i <= step && base + i < CommandCount(); ++i) {
        Bytes cdb(10, 0);
        PathmuxSimGetCommand(base + i, cdb.data());
        ASSERT_EQ(cdb, clean.commands[i].cdb) << "command " << i << " differs from the clean scan's";
    }
    ParamBlock abort{};
    vScannerAbortScan(&abort);
    EXPECT_EQ(LivePageRanges(), pages) << "page ranges after the abort";
    EXPECT_EQ(LiveGlobalBlocks(), globals) << "movable blocks after the abort";
    PathmuxSimClearFaults();

    // The documented outcome. A later film frame that the window or start
    // refuses with too many windows ends the list; an end of data (by sense
    // or by the scanner running dry) on an image read ends the frame early.
    const bool laterFrame = owner.what == Export::GetImage && !k.frames.empty() &&
                            clean.run.calls[cmd.call].frame > 0 && (cmd.cdb[0] == 0x24 || IsStart(cmd.cdb));
    const bool imageRead = IsImageRead(cmd.cdb) && owner.what == Export::GetImage;
    const bool shortData = f.kind == Kind::ShortData || f.kind == Kind::BrokenTransfer;
    // The scan's settings are the scanner's from the start's first step after
    // its mode page read (calibration or the scan's mode page) on, and from the
    // window on: a unit attention is sent again only before that.
    const bool settingsSent =
        std::any_of(clean.commands.begin(), clean.commands.begin() + step, [&](const Command &c) {
            return c.cdb[0] == 0x24 || (owner.what == Export::Start && c.call == cmd.call &&
                                        c.cdb[0] == 0x28 && c.cdb[2] == 0x81);
        });
    const int code = shortData && cmd.cdb[0] != 0x28                  ? 1
                     : f.kind == Kind::UnitAttention && !settingsSent ? 1
                                                                      : f.code;
    if (f.kind == Kind::Busy || (code == 1 && f.kind != Kind::EndOfData)) {
        EXPECT_FALSE(run.failed) << "failed at call " << run.calls.size() - 1 << " with "
                                 << Hex(run.calls.back().result);
        EXPECT_TRUE(SameImage(run, clean.run)) << "the image differs from the clean scan";
    } else if (f.kind == Kind::EndOfData || (code == -305 && imageRead)) {
        EXPECT_FALSE(run.failed) << "failed at call " << run.calls.size() - 1 << " with "
                                 << Hex(run.calls.back().result);
        EXPECT_EQ(run.frames.size(), clean.run.frames.size());
        ExpectCleanLines(run, clean.run, true);
        // No call claims a line it did not write: the frame the scanner ended
        // has fewer lines, each the clean scan's, and nothing after them; every
        // other frame (a later one is armed and scanned for real) is whole.
        const std::uint32_t ended = clean.run.calls[cmd.call].frame;
        for (std::size_t fi = 0; fi < run.frames.size() && fi < clean.run.frames.size(); ++fi) {
            const Frame &g = run.frames[fi];
            if (fi != ended) {
                EXPECT_EQ(g.received, g.lines) << "frame " << fi;
                EXPECT_TRUE(g.data == clean.run.frames[fi].data) << "frame " << fi << " differs";
                continue;
            }
            EXPECT_LT(g.received, g.lines) << "frame " << fi << " was not ended early";
            const Bytes &w = clean.run.frames[fi].data;
            const std::size_t real = std::size_t{g.received} * g.lineBytes;
            EXPECT_TRUE(
                std::equal(g.data.begin(), g.data.begin() + static_cast<std::ptrdiff_t>(real), w.begin()));
            EXPECT_TRUE(std::all_of(g.data.begin() + static_cast<std::ptrdiff_t>(real), g.data.end(),
                                    [](std::uint8_t b) { return b == kFill; }))
                << "frame " << fi << ": lines after the scanner's last";
        }
    } else if (code == -708 && laterFrame) {
        EXPECT_FALSE(run.failed) << Hex(run.calls.back().result);
        EXPECT_TRUE(run.endOfList);
        EXPECT_EQ(run.frames.size(), clean.run.calls[cmd.call].frame);
        ExpectCleanLines(run, clean.run, false);
    } else {
        // The call that sent the command fails with its code, or a block that
        // had produced lines before the failure hands them over and the next
        // call answers the failure.
        ASSERT_FALSE(run.calls.empty());
        const std::size_t last = run.calls.size() - 1;
        if (run.failed) {
            const bool cutShort = last == cmd.call + 1 && run.calls[cmd.call].delivered < owner.delivered;
            EXPECT_TRUE(last == cmd.call || cutShort)
                << "a different call failed: " << ExportName(run.calls[last].what);
            EXPECT_EQ(run.calls[last].result, Step(code));
            EXPECT_TRUE(run.blockKept) << "a failed block changed its line counts";
        } else {
            EXPECT_EQ(owner.what, Export::GetImage) << "the failure was not reported";
            if (cmd.call < run.calls.size()) {
                EXPECT_LT(run.calls[cmd.call].delivered, owner.delivered)
                    << "the block that met the failure was not cut short";
            }
        }
        if (shortData && !run.failed && cmd.call < run.calls.size()) {
            // The device has sent the lines of the short read, and the host
            // carried on without them: the lines up to that block count.
            HostRun upTo = run;
            const Call &cut = run.calls[cmd.call];
            upTo.frames.resize(cut.frame + 1);
            upTo.frames.back().delivered = cut.frameDelivered;
            ExpectCleanLines(upTo, clean.run, false);
        } else {
            ExpectCleanLines(run, clean.run, false);
        }
    }

    // A new start on the same device scans the clean image.
    const std::uint32_t starts = StartCount();
    const HostRun again = Host(k);
    {
        ParamBlock end{};
        vScannerAbortScan(&end);
    }
    EXPECT_EQ(LivePageRanges(), pages) << "page ranges after the new scan";
    EXPECT_EQ(LiveGlobalBlocks(), globals) << "movable blocks after the new scan";
    const HostRun &want = CleanRescan(kind, starts);
    EXPECT_FALSE(again.failed) << "the new start failed: " << Hex(again.calls.back().result);
    EXPECT_TRUE(SameImage(again, want)) << "the new scan differs from a clean one";
}

// A scan that calibrates costs tens of milliseconds (hundreds under the
// sanitizers or an emulated 32-bit build), so by default those scans run
// every 16th (64th) case of their matrix, taken in turn over the faults that
// apply at each step, so that every fault meets every part of the scan over
// the runs of the stride. ORVAND_FAULT_MATRIX=full runs every case.
bool FullMatrix() {
    const char *v = std::getenv("ORVAND_FAULT_MATRIX");
    return v != nullptr && std::strcmp(v, "full") == 0;
}
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStride = 64;
#else
constexpr std::size_t kStride = sizeof(void *) == 4 ? 64 : 16;
#endif

TEST_P(FaultMatrix, EveryFaultAtEveryStep) {
    const std::size_t kind = GetParam();
    const ScanKind &k = Kinds()[kind];
    const bool calibrates = k.profile != PATHMUX_PROFILE_GREY8;
    const std::size_t stride = FullMatrix() || !calibrates ? 1 : kStride;
    const CleanScan &clean = Clean(kind);
    ASSERT_FALSE(clean.run.failed);
    ASSERT_FALSE(clean.run.frames.empty());
    std::size_t applicable = 0, run = 0;
    for (std::uint32_t step = 0; step < clean.commands.size(); ++step) {
        for (const FaultCase &f : Faults()) {
            PathmuxFault fault{};
            if (!MakeFault(clean, step, f, fault)) {
                continue;
            }
            if (applicable++ % stride == 0) {
                RunCase(kind, step, f, fault);
                ++run;
            }
        }
    }
    std::printf("%s: %zu commands, %zu (scan, step, fault) cases, %zu run\n", k.name, clean.commands.size(),
                applicable, run);
}

INSTANTIATE_TEST_SUITE_P(Scans, FaultMatrix, ::testing::Range<std::size_t>(0, 4),
                         [](const ::testing::TestParamInfo<std::size_t> &p) {
                             return std::string(Kinds()[p.param].name);
                         });

} // namespace
} // namespace orvand::test
