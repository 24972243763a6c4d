// Hostile hosts: malformed blocks for every export, against the simulated
// scanner. Each case asserts the result the host reads (the whole 32-bit
// `result`) and that the driver touches nothing but what the host handed
// over: blocks, tables, patterns, level points, frame lists and image
// buffers sit flush against inaccessible pages, so a read or write one byte
// beyond (or, where the case says, before) them faults.
#include "e2e_support.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace e2e {
namespace {

// `size` bytes between inaccessible pages: flush against the page after them
// (the default) or against the page before them.
class Guarded {
  public:
    enum Side { AgainstEnd, AgainstStart };
    explicit Guarded(std::size_t size, Side side = AgainstEnd) : size_(size) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t inner = (size + page - 1) / page * page;
        length_ = inner + 2 * page;
        void *map = mmap(nullptr, length_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            map_ = nullptr;
            return;
        }
        map_ = static_cast<std::uint8_t *>(map);
        if (inner != 0 && mprotect(map_ + page, inner, PROT_READ | PROT_WRITE) != 0) {
            munmap(map_, length_);
            map_ = nullptr;
            return;
        }
        data_ = side == AgainstEnd ? map_ + page + inner - size : map_ + page;
        std::memset(data_, 0xA5, size);
    }
    ~Guarded() {
        if (map_ != nullptr) {
            munmap(map_, length_);
        }
    }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;

    template <class T> T *As() { return reinterpret_cast<T *>(data_); }
    std::uint8_t *Bytes() { return data_; }
    std::size_t Size() const { return size_; }

  private:
    std::uint8_t *map_ = nullptr;
    std::uint8_t *data_ = nullptr;
    std::size_t size_ = 0, length_ = 0;
};

// The host's own header bytes, as a block carries them in.
void MarkHeader(void *block) {
    auto *b = static_cast<std::uint8_t *>(block);
    const std::uint8_t mark[10] = {0x11, 0x22, 0xEE, 0xEE, 0xEE, 0xEE, 0x33, 0x44, 0x55, 0x66};
    std::memcpy(b, mark, sizeof mark);
}
bool HeaderKept(const void *block) {
    const auto *b = static_cast<const std::uint8_t *>(block);
    return b[0] == 0x11 && b[1] == 0x22 && b[6] == 0x33 && b[7] == 0x44 && b[8] == 0x55 && b[9] == 0x66;
}
template <class Block> std::uint32_t ResultOf(const Block *block) {
    std::uint32_t result;
    std::memcpy(&result, reinterpret_cast<const std::uint8_t *>(block) + 2, 4);
    return result;
}

// Settings of a small grey scan on the 300 dpi grey unit (no calibration wait):
// 50 x 40 pixels at 100 dpi.
void SmallScan(ScanSettings &s, std::uint16_t source = 0x80) {
    s.sourceFlags = source;
    vDefaultAttribute(&s);
    s.imageMode = 1;
    s.bitsPerSample = 8;
    s.binarisation = 1;
    s.resolution = 100;
    s.areaLeft = 500;
    s.areaTop = 400;
    s.areaRight = 999;
    s.areaBottom = 799;
    s.optionFlags = 0;
    s.levelPoints = nullptr;
    s.toneTable = nullptr;
    s.userPattern = nullptr;
    s.userPatternSize = 0;
}

// Delivers the open scan into a buffer of exactly `blockLines` lines flush
// against guard pages; answers the lines delivered and the last result.
struct Delivery {
    std::uint32_t lines = 0, result = 0;
};
Delivery DeliverGuarded(std::uint32_t lineBytes, std::uint32_t blockLines, std::uint32_t request,
                        Guarded::Side side = Guarded::AgainstEnd) {
    Delivery d;
    Guarded buffer(std::size_t{lineBytes} * blockLines, side);
    for (int call = 0; call < 100000; ++call) {
        GetImageBlock get{};
        get.buffer = buffer.Bytes();
        get.linesRequested = request;
        vScannerGetImage(&get);
        d.result = get.result;
        if (get.result != 1 || get.linesDelivered == 0xFFFFFFFFu) {
            break;
        }
        d.lines += get.linesDelivered;
        if (get.linesRemaining == 0) {
            break;
        }
    }
    return d;
}

class HostileHost : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(OpenProfile(PATHMUX_PROFILE_GREY8), 1u); }
    void TearDown() override {
        ParamBlock abort{};
        vScannerAbortScan(&abort);
        SampleLinesBlock one{};
        one.sampleLines = 1;
        vSetSampleLines(&one);
    }
};

// ---------------------------------------------------------------------------
// Null blocks: every export returns without touching memory.
// ---------------------------------------------------------------------------
TEST_F(HostileHost, NullBlocksAreRefusedForEveryExport) {
    EXPECT_EQ(vInitializeScanner(nullptr), 0);
    EXPECT_EQ(vScannerCapability(nullptr), 0);
    EXPECT_EQ(vDefaultAttribute(nullptr), 0);
    EXPECT_EQ(vScannerStartScan(nullptr), 0);
    EXPECT_EQ(vAPSScannerStartScan(nullptr), 0);
    EXPECT_EQ(vScannerGetImage(nullptr), ORVAND_RESULT_NO_SCAN_IN_PROGRESS);
    vScannerAbortScan(nullptr);
    vScannerMutiLens(nullptr);
    vAPSHolderStatus(nullptr);
    vAPSFilmEject(nullptr);
    vAPSFilmFocus(nullptr);
    vAPSFilmScroll(nullptr);
    vGetLampStatus(nullptr);
    vSetLampStatus(nullptr);
    vGetSampleLines(nullptr);
    vSetSampleLines(nullptr);
    // The driver still works.
    ScanSettings s{};
    SmallScan(s);
    EXPECT_EQ(vScannerStartScan(&s), 1);
    EXPECT_EQ(DeliverGuarded(s.lineWidth, s.lineCount, s.lineCount).lines, 40u);
}

// ---------------------------------------------------------------------------
// Every block flush against a guard page after it and, separately, before it:
// the driver reads and writes exactly the block's bytes and keeps the header.
// ---------------------------------------------------------------------------
struct BlockCase {
    const char *name;
    std::size_t size;
    std::uint32_t (*run)(std::uint8_t *block); // fills the inputs, calls, answers `result`
    std::uint32_t expected;
};

template <class Block> Block *Prepare(std::uint8_t *bytes) {
    MarkHeader(bytes);
    return reinterpret_cast<Block *>(bytes);
}

const BlockCase kBlockCases[] = {
    {"InitializeScanner", sizeof(InitializeBlock),
     [](std::uint8_t *b) {
         auto *block = Prepare<InitializeBlock>(b);
         block->deviceWordA = PATHMUX_PROFILE_GREY8;
         block->deviceWordB = 0;
         vInitializeScanner(block);
         return ResultOf(block);
     },
     0x00000001u},
    {"Capability", sizeof(CapabilityBlock),
     [](std::uint8_t *b) {
         auto *block = Prepare<CapabilityBlock>(b);
         std::vector<std::int32_t> t1(256), t2(256), t3(256);
         block->valueTable1 = t1.data();
         block->valueTable2 = t2.data();
         block->valueTable3 = t3.data();
         block->resolutionList = nullptr;
         block->patternList = nullptr;
         block->sourceFlags = 0x80;
         block->capabilityFlags = 0x8000;
         vScannerCapability(block);
         return ResultOf(block);
     },
     0x00000001u},
    {"CapabilityWithoutSource", sizeof(CapabilityBlock),
     [](std::uint8_t *b) {
         auto *block = Prepare<CapabilityBlock>(b);
         block->valueTable1 = block->valueTable2 = block->valueTable3 = nullptr;
         block->resolutionList = block->patternList = nullptr;
         block->sourceFlags = 0;
         vScannerCapability(block);
         return ResultOf(block);
     },
     0x00000001u},
    {"DefaultAttribute", sizeof(ScanSettings),
     [](std::uint8_t *b) {
         auto *block = Prepare<ScanSettings>(b);
         block->sourceFlags = 0x80;
         vDefaultAttribute(block);
         return ResultOf(block);
     },
     0x00000001u},
    {"DefaultAttributeWithoutSource", sizeof(ScanSettings),
     [](std::uint8_t *b) {
         auto *block = Prepare<ScanSettings>(b);
         block->sourceFlags = 0x1F; // none of the three source bits
         vDefaultAttribute(block);
         return ResultOf(block);
     },
     0xFFFFFD40u},
    {"StartScan", sizeof(ScanSettings),
     [](std::uint8_t *b) {
         ScanSettings s{};
         SmallScan(s);
         std::memcpy(b, &s, sizeof s);
         auto *block = Prepare<ScanSettings>(b);
         vScannerStartScan(block);
         return ResultOf(block);
     },
     0x00000001u},
    {"StartScanWithoutSource", sizeof(ScanSettings),
     [](std::uint8_t *b) {
         ScanSettings s{};
         SmallScan(s);
         s.sourceFlags = 0x02;
         std::memcpy(b, &s, sizeof s);
         auto *block = Prepare<ScanSettings>(b);
         vScannerStartScan(block);
         return ResultOf(block);
     },
     0xFFFFFD40u},
    // The film start reads the block's frame list address, which ends the block.
    {"FilmStartWithoutFrameList", sizeof(FilmScanSettings),
     [](std::uint8_t *b) {
         ScanSettings s{};
         SmallScan(s);
         std::memcpy(b, &s, sizeof s);
         auto *block = Prepare<FilmScanSettings>(b);
         block->frameList = nullptr;
         vAPSScannerStartScan(block);
         return ResultOf(block);
     },
     0xFFFFFED2u},
    {"GetImageWithoutScan", sizeof(GetImageBlock),
     [](std::uint8_t *b) {
         auto *block = Prepare<GetImageBlock>(b);
         std::uint8_t line[64];
         block->buffer = line;
         block->linesRequested = 1;
         vScannerGetImage(block);
         return ResultOf(block);
     },
     0xFFFFFC15u},
    {"GetImageWithoutBuffer", sizeof(GetImageBlock),
     [](std::uint8_t *b) {
         ScanSettings s{};
         SmallScan(s);
         vScannerStartScan(&s);
         auto *block = Prepare<GetImageBlock>(b);
         block->buffer = nullptr;
         block->linesRequested = 1;
         vScannerGetImage(block);
         return ResultOf(block);
     },
     0xFFFFFC15u},
    {"GetImage", sizeof(GetImageBlock),
     [](std::uint8_t *b) {
         ScanSettings s{};
         SmallScan(s);
         vScannerStartScan(&s);
         std::vector<std::uint8_t> image(std::size_t{s.lineWidth} * s.lineCount);
         auto *block = Prepare<GetImageBlock>(b);
         block->buffer = image.data();
         block->linesRequested = s.lineCount;
         vScannerGetImage(block);
         EXPECT_EQ(+block->linesDelivered, 40u);
         EXPECT_EQ(+block->linesRemaining, 0u);
         return ResultOf(block);
     },
     0x00000001u},
    {"AbortScan", sizeof(ParamBlock),
     [](std::uint8_t *b) {
         ScanSettings s{};
         SmallScan(s);
         vScannerStartScan(&s);
         auto *block = Prepare<ParamBlock>(b);
         vScannerAbortScan(block);
         return ResultOf(block);
     },
     0x00000001u},
    {"MutiLens", sizeof(LensBlock),
     [](std::uint8_t *b) {
         auto *block = Prepare<LensBlock>(b);
         block->lensIndex = 0;
         vScannerMutiLens(block);
         return ResultOf(block);
     },
     0x0000FFFFu},
    {"HolderStatus", sizeof(HolderStatusBlock),
     [](std::uint8_t *b) {
         auto *block = Prepare<HolderStatusBlock>(b);
         vAPSHolderStatus(block);
         return ResultOf(block);
     },
     0x00000001u},
    {"FilmEject", sizeof(ParamBlock),
     [](std::uint8_t *b) {
         auto *block = Prepare<ParamBlock>(b);
         vAPSFilmEject(block);
         return ResultOf(block);
     },
     0x0000FF32u}, // the grey unit has no holder: media eject failed (53h/00h), -206
    {"FilmFocus", sizeof(FilmFocusBlock),
     [](std::uint8_t *b) {
         auto *block = Prepare<FilmFocusBlock>(b);
         block->autoFocus = 0;
         block->focusPosition = INT32_MIN;
         vAPSFilmFocus(block);
         return ResultOf(block);
     },
     0x00000001u},
    {"FilmScroll", sizeof(FilmScrollBlock),
     [](std::uint8_t *b) {
         auto *block = Prepare<FilmScrollBlock>(b);
         block->scrollAmount = 0xFFFF;
         vAPSFilmScroll(block);
         return ResultOf(block);
     },
     0x0000FF32u},
    {"GetLampStatus", sizeof(LampBlock),
     [](std::uint8_t *b) {
         auto *block = Prepare<LampBlock>(b);
         vGetLampStatus(block);
         return ResultOf(block);
     },
     0x00000001u},
    {"SetLampStatus", sizeof(LampBlock),
     [](std::uint8_t *b) {
         auto *block = Prepare<LampBlock>(b);
         block->lampWord = 0xFFFF;
         block->lampOffTime = INT32_MAX;
         vSetLampStatus(block);
         return ResultOf(block);
     },
     0x00000001u},
    {"GetSampleLines", sizeof(SampleLinesBlock),
     [](std::uint8_t *b) {
         auto *block = Prepare<SampleLinesBlock>(b);
         vGetSampleLines(block);
         return ResultOf(block);
     },
     0xFFFFFC0Eu}, // the grey unit does not multi-sample
    {"SetSampleLines", sizeof(SampleLinesBlock),
     [](std::uint8_t *b) {
         auto *block = Prepare<SampleLinesBlock>(b);
         block->sampleLines = 0xFFFF;
         vSetSampleLines(block);
         return ResultOf(block);
     },
     0xFFFFFC0Eu},
};

TEST_F(HostileHost, EveryExportTouchesOnlyItsBlock) {
    for (const BlockCase &c : kBlockCases) {
        SCOPED_TRACE(c.name);
        for (Guarded::Side side : {Guarded::AgainstEnd, Guarded::AgainstStart}) {
            SCOPED_TRACE(side == Guarded::AgainstEnd ? "guard after" : "guard before");
            Guarded block(c.size, side);
            EXPECT_EQ(c.run(block.Bytes()), c.expected);
            EXPECT_TRUE(HeaderKept(block.Bytes()));
            ParamBlock abort{};
            vScannerAbortScan(&abort);
        }
    }
}

// vPaperReady takes no block: it answers 200 during a scan and otherwise the
// sensor's state, and reads no host memory.
TEST_F(HostileHost, PaperReadyDuringAndOutsideAScan) {
    EXPECT_NE(vPaperReady(), 200);
    ScanSettings s{};
    SmallScan(s);
    ASSERT_EQ(vScannerStartScan(&s), 1);
    EXPECT_EQ(vPaperReady(), 200);
}

// ---------------------------------------------------------------------------
// The controls' values at 0, at their limits, one beyond and at the ends of
// their fields.
// ---------------------------------------------------------------------------
TEST_F(HostileHost, LampOffTimesAreClampedToWholeMinutesUpTo127) {
    ASSERT_EQ(OpenProfile(PATHMUX_PROFILE_FLATBED600), 1u);
    // Seconds in, the time read back (the unit reports it in bytes 16..19).
    const struct {
        std::int32_t seconds, readBack;
    } cases[] = {
        {0, 0},         {29, 0}, {127 * 60 + 29, 127 * 60}, {127 * 60 + 30, 127 * 60}, {INT32_MAX, 127 * 60},
        {-1, 0},          // unsigned: 0xFFFFFFFF + 30 wraps to 29
        {-31, 127 * 60}}; // unsigned: 0xFFFFFFFF, far above 127 minutes
    for (const auto &c : cases) {
        SCOPED_TRACE(c.seconds);
        Guarded set(sizeof(LampBlock)), get(sizeof(LampBlock));
        auto *in = set.As<LampBlock>();
        in->lampWord = 0x0003;
        in->lampOffTime = c.seconds;
        vSetLampStatus(in);
        EXPECT_EQ(ResultOf(in), 0x00000001u);
        auto *out = get.As<LampBlock>();
        vGetLampStatus(out);
        EXPECT_EQ(ResultOf(out), 0x00000001u);
        EXPECT_EQ(+out->secondLampTime, c.readBack);
    }
}

TEST_F(HostileHost, SampleLineCountsAreClampedToOneAndTheMaximum) {
    ASSERT_EQ(OpenProfile(PATHMUX_PROFILE_FILM), 1u);
    // The support answer is kept from the first device asked; the capability read renews it.
    CapabilityBlock caps{};
    caps.sourceFlags = 0x20;
    vScannerCapability(&caps);
    ASSERT_EQ(+caps.result, 0x00000001u);
    const struct {
        std::uint16_t requested, stored;
    } cases[] = {{0, 1}, {1, 1}, {32, 32}, {33, 32}, {0xFFFF, 32}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.requested);
        Guarded set(sizeof(SampleLinesBlock)), get(sizeof(SampleLinesBlock));
        auto *in = set.As<SampleLinesBlock>();
        in->sampleLines = c.requested;
        vSetSampleLines(in);
        EXPECT_EQ(ResultOf(in), 0x00000001u);
        auto *out = get.As<SampleLinesBlock>();
        vGetSampleLines(out);
        EXPECT_EQ(ResultOf(out), 0x00000001u);
        EXPECT_EQ(+out->sampleLines, c.stored);
        EXPECT_EQ(+out->sampleLinesMaximum, 32);
    }
}

TEST_F(HostileHost, LensFocusAndScrollAtTheEndsOfTheirFields) {
    ASSERT_EQ(OpenProfile(PATHMUX_PROFILE_FILM), 1u);
    for (std::uint16_t index : {std::uint16_t{0}, std::uint16_t{1}, std::uint16_t{0xFFFF}}) {
        LensBlock lens{};
        lens.lensIndex = index;
        vScannerMutiLens(&lens);
        EXPECT_EQ(+lens.result, 0x0000FFFFu) << index; // one lens: every index refused
    }
    for (std::int32_t position : {INT32_MIN, -101, -100, 100, 101, INT32_MAX}) {
        FilmFocusBlock focus{};
        focus.autoFocus = INT32_MIN;
        focus.focusPosition = position;
        vAPSFilmFocus(&focus);
        EXPECT_EQ(+focus.result, 0x00000001u) << position;
    }
    for (std::uint16_t amount : {std::uint16_t{0}, std::uint16_t{0x00FF}, std::uint16_t{0xFFFF}}) {
        FilmScrollBlock scroll{};
        scroll.scrollAmount = amount;
        vAPSFilmScroll(&scroll);
        EXPECT_EQ(+scroll.result, 0x00000001u) << amount;
    }
}

// ---------------------------------------------------------------------------
// The capability tables: each exactly its documented length against a guard
// page; null lists and tables are skipped.
// ---------------------------------------------------------------------------
TEST_F(HostileHost, CapabilityTablesOfExactlyTheirLength) {
    Guarded t1(256 * 4), t2(256 * 4), t3(256 * 4), resolutions(150 * 2), patterns(13 * 2);
    Guarded before(256 * 4, Guarded::AgainstStart);
    CapabilityBlock caps{};
    caps.valueTable1 = t1.As<std::int32_t>();
    caps.valueTable2 = before.As<std::int32_t>();
    caps.valueTable3 = t3.As<std::int32_t>();
    caps.resolutionList = resolutions.As<std::uint16_t>();
    caps.patternList = patterns.As<std::uint16_t>();
    caps.sourceFlags = 0x80;
    vScannerCapability(&caps);
    EXPECT_EQ(+caps.result, 0x00000001u);
    EXPECT_EQ(t1.As<std::int32_t>()[0], -128);
    EXPECT_EQ(t1.As<std::int32_t>()[255], 127);
    EXPECT_EQ(before.As<std::int32_t>()[0], -128);
    EXPECT_EQ(t3.As<std::int32_t>()[255], 510);
}

TEST_F(HostileHost, CapabilityWithEachAddressNull) {
    for (int missing = 0; missing < 5; ++missing) {
        SCOPED_TRACE(missing);
        std::vector<std::int32_t> t1(256), t2(256), t3(256);
        std::vector<std::uint16_t> resolutions(150), patterns(13);
        CapabilityBlock caps{};
        caps.valueTable1 = missing == 0 ? nullptr : t1.data();
        caps.valueTable2 = missing == 1 ? nullptr : t2.data();
        caps.valueTable3 = missing == 2 ? nullptr : t3.data();
        caps.resolutionList = missing == 3 ? nullptr : resolutions.data();
        caps.patternList = missing == 4 ? nullptr : patterns.data();
        caps.sourceFlags = 0x80;
        vScannerCapability(&caps);
        EXPECT_EQ(+caps.result, 0x00000001u);
        if (missing != 2) {
            EXPECT_EQ(t3[255], 510);
        }
    }
}

// ---------------------------------------------------------------------------
// The start's host data: halftone patterns, level points and tone tables of
// exactly the documented size against a guard page, null addresses, sizes at
// their limits and one beyond.
// ---------------------------------------------------------------------------
struct StartCase {
    const char *name;
    int profile;
    std::uint16_t imageMode, bits, binarisation, patternIndex, userPatternSize;
    bool pattern;              // a pattern of userPatternSize^2 bytes (else null)
    std::uint16_t optionFlags; // 0x0007 level points, 0x0008 tone tables
    bool levelPoints;          // nine u16 (else null)
    std::uint16_t levelValue;  // every level point
    std::uint16_t toneTableSize;
    std::size_t toneTableBytes; // 0: null
    std::uint32_t expected;
};

// Units without a dark reference, whose calibration does not wait.
constexpr int kGrey8 = PATHMUX_PROFILE_GREY8, kLineArt = PATHMUX_PROFILE_LINEART,
              kTagged = PATHMUX_PROFILE_TAGGED300;
constexpr std::uint16_t kLevels = 0x0007, kTones = 0x0008;

// Columns: name, profile, mode, bits, binarisation, pattern index, pattern side, pattern given, option flags,
// level points given, level value, tone table size code, tone table bytes, result.
// clang-format off
const StartCase kStartCases[] = {
    // Depths: 9 to 13 bits are refused before anything is sent.
    {"Depth9", kGrey8, 1, 9, 1, 0, 0, false, 0, false, 0, 0, 0, 0xFFFFFEC8u},
    {"Depth13", kGrey8, 1, 13, 1, 0, 0, false, 0, false, 0, 0, 0, 0xFFFFFEC8u},
    // A depth the unit lacks goes to the scanner, which refuses the window field.
    {"Depth16OnEightBitUnit", kGrey8, 1, 16, 1, 0, 0, false, 0, false, 0, 0, 0, 0x0000FD43u},
    // Colour from a unit without a colour sensor.
    {"ColourOnGreyUnit", kGrey8, 14, 8, 1, 0, 0, false, 0, false, 0, 0, 0, 0xFFFFFECCu},
    // Host halftone patterns the scanner receives: side up to 11, 12 refused.
    {"ScannerPatternSide11", kLineArt, 1, 1, 4, 0, 11, true, 0, false, 0, 0, 0, 0x00000001u},
    {"ScannerPatternSide12", kLineArt, 1, 1, 4, 0, 12, true, 0, false, 0, 0, 0, 0xFFFFFD3Eu},
    {"ScannerPatternNull", kLineArt, 1, 1, 4, 0, 4, false, 0, false, 0, 0, 0, 0xFFFFFD3Eu},
    // Host patterns the driver dithers with: side up to 16, 17 refused; null falls back to the threshold.
    {"DriverPatternSide16", kGrey8, 1, 1, 4, 0, 16, true, 0, false, 0, 0, 0, 0x00000001u},
    {"DriverPatternSide17", kGrey8, 1, 1, 4, 0, 17, true, 0, false, 0, 0, 0, 0xFFFFFD3Eu},
    {"DriverPatternNull", kGrey8, 1, 1, 4, 0, 8, false, 0, false, 0, 0, 0, 0x00000001u},
    // Built-in patterns 0..11 when the scanner halftones; 12 refused; the driver's own set takes any index.
    {"ScannerBuiltInPattern12", kLineArt, 1, 1, 2, 12, 0, false, 0, false, 0, 0, 0, 0xFFFFFD3Eu},
    {"DriverBuiltInPatternFFFF", kGrey8, 1, 1, 2, 0xFFFF, 0, false, 0, false, 0, 0, 0, 0x00000001u},
    // Level points: null with the flags set, and values beyond a byte (only the low byte counts).
    {"LevelPointsNull", kGrey8, 1, 8, 1, 0, 0, false, kLevels, false, 0, 0, 0, 0x00000001u},
    {"LevelPointsFFFF", kGrey8, 1, 8, 1, 0, 0, false, kLevels, true, 0xFFFF, 0, 0, 0x00000001u},
    {"LevelPoints100", kGrey8, 1, 8, 1, 0, 0, false, kLevels, true, 0x0100, 0, 0, 0x00000001u},
    // Tone tables of exactly the size their code gives, one byte or two per entry.
    {"ToneTableNull", kGrey8, 1, 8, 1, 0, 0, false, kTones, false, 0, 4, 0, 0x00000001u},
    {"ToneTable256", kGrey8, 1, 8, 1, 0, 0, false, kTones, false, 0, 0, 256, 0x00000001u},
    {"ToneTableCode5Is256", kGrey8, 1, 8, 1, 0, 0, false, kTones, false, 0, 5, 256, 0x00000001u},
    {"ToneTableCodeFFFFIs256", kGrey8, 1, 8, 1, 0, 0, false, kTones, false, 0, 0xFFFF, 256, 0x00000001u},
    {"ToneTable1024", kGrey8, 1, 8, 1, 0, 0, false, kTones, false, 0, 4, 1024, 0x00000001u},
    {"ToneTable4096", kGrey8, 1, 8, 1, 0, 0, false, kTones, false, 0, 16, 4096, 0x00000001u},
    {"ToneTable16384", kGrey8, 1, 8, 1, 0, 0, false, kTones, false, 0, 64, 16384, 0x00000001u},
    {"ToneTable65536", kGrey8, 1, 8, 1, 0, 0, false, kTones, false, 0, 128, 65536, 0x00000001u},
    {"ToneTable65536Wide", kLineArt, 1, 16, 1, 0, 0, false, kTones, false, 0, 128, 131072, 0x00000001u},
    // Bi-level: the level table samples the first host table at the code's stride.
    // Colour: three tables back to back.
    {"ColourToneTables65536Wide", kTagged, 14, 16, 1, 0, 0, false, kTones, false, 0, 128, 3 * 131072, 0x00000001u},
    {"ColourLevelPoints", kTagged, 14, 8, 1, 0, 0, false, kLevels, true, 0xFFFF, 0, 0, 0x00000001u},
    {"ThresholdToneTable1024", kLineArt, 1, 1, 1, 0, 0, false, kTones, false, 0, 4, 1024, 0x00000001u},
    {"ThresholdToneTable4096", kGrey8, 1, 1, 1, 0, 0, false, kTones, false, 0, 16, 4096, 0x00000001u},
    {"ThresholdToneTable256", kGrey8, 1, 1, 1, 0, 0, false, kTones, false, 0, 0, 256, 0x00000001u},
};
// clang-format on

TEST_F(HostileHost, StartReadsOnlyTheHostDataItWasGiven) {
    for (const StartCase &c : kStartCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(OpenProfile(c.profile), 1u);
        ScanSettings s{};
        SmallScan(s);
        s.imageMode = c.imageMode;
        s.bitsPerSample = c.bits;
        s.binarisation = c.binarisation;
        s.patternIndex = c.patternIndex;
        s.userPatternSize = c.userPatternSize;
        Guarded pattern(std::size_t{c.userPatternSize} * c.userPatternSize);
        for (std::size_t i = 0; i < pattern.Size(); ++i) {
            pattern.Bytes()[i] = static_cast<std::uint8_t>(i * 37);
        }
        s.userPattern = c.pattern ? pattern.Bytes() : nullptr;
        s.optionFlags = c.optionFlags;
        Guarded levels(9 * 2);
        for (int i = 0; i < 9; ++i) {
            levels.As<std::uint16_t>()[i] = c.levelValue;
        }
        s.levelPoints = c.levelPoints ? levels.As<std::uint16_t>() : nullptr;
        s.toneTableSize = c.toneTableSize;
        Guarded tones(c.toneTableBytes);
        for (std::size_t i = 0; i < tones.Size(); ++i) {
            tones.Bytes()[i] = static_cast<std::uint8_t>(i);
        }
        s.toneTable = c.toneTableBytes != 0 ? tones.Bytes() : nullptr;

        vScannerStartScan(&s);
        EXPECT_EQ(+s.result, c.expected);
        if (s.result == 1) {
            const std::uint32_t lineBytes =
                c.bits == 1 ? s.lineWidth
                            : s.lineWidth * (c.bits > 8 ? 2u : 1u) * (c.imageMode == 14 ? 3u : 1u);
            const Delivery d = DeliverGuarded(lineBytes, 7, 7);
            EXPECT_EQ(d.result, 0x00000001u);
            EXPECT_EQ(d.lines, 40u);
        }
    }
}

// ---------------------------------------------------------------------------
// The image buffer: exactly the lines asked for, against a guard page after it
// and before it, for blocks of one line, a few and more than the frame has.
// ---------------------------------------------------------------------------
struct BufferCase {
    const char *name;
    int profile;
    std::uint16_t imageMode, bits, binarisation, resolution;
    std::uint32_t request; // lines asked per call; the buffer holds min(request, lineCount)
    Guarded::Side side;    // the guard page after the buffer or before it
};

const BufferCase kBufferCases[] = {
    {"GreyDirectOneLine", kGrey8, 1, 8, 1, 100, 1, Guarded::AgainstEnd},
    {"GreyDirectOneLineGuardBefore", kGrey8, 1, 8, 1, 100, 1, Guarded::AgainstStart},
    {"GreyDirectAllAtOnce", kGrey8, 1, 8, 1, 100, 0xFFFFFFFFu, Guarded::AgainstEnd},
    {"GreyScaledSevenLines", kGrey8, 1, 8, 1, 450, 7, Guarded::AgainstEnd},
    {"GreyScaledSevenLinesGuardBefore", kGrey8, 1, 8, 1, 450, 7, Guarded::AgainstStart},
    {"GreySixteenBitsScaled", kLineArt, 1, 16, 1, 1500, 5, Guarded::AgainstEnd},
    {"ColourTaggedScaled", kTagged, 14, 8, 1, 450, 6, Guarded::AgainstStart},
    {"ColourTaggedSixteenBits", kTagged, 14, 16, 1, 100, 0xFFFFFFFFu, Guarded::AgainstEnd},
    {"DriverThresholdOneLine", kGrey8, 1, 1, 1, 100, 1, Guarded::AgainstEnd},
    {"DriverThresholdOneLineGuardBefore", kGrey8, 1, 1, 1, 100, 1, Guarded::AgainstStart},
    {"DriverDitherAllAtOnce", kGrey8, 1, 1, 2, 100, 0xFFFFFFFFu, Guarded::AgainstEnd},
    {"ScannerThresholdThreeLines", kLineArt, 1, 1, 1, 100, 3, Guarded::AgainstEnd},
    {"MirroredScannerHalftone", PATHMUX_PROFILE_MIRROREDLINEART, 1, 1, 2, 100, 4, Guarded::AgainstStart},
};

TEST_F(HostileHost, ImageBuffersOfExactlyTheLinesAskedFor) {
    for (const BufferCase &c : kBufferCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(OpenProfile(c.profile), 1u);
        ScanSettings s{};
        SmallScan(s);
        s.imageMode = c.imageMode;
        s.bitsPerSample = c.bits;
        s.binarisation = c.binarisation;
        s.resolution = c.resolution;
        vScannerStartScan(&s);
        ASSERT_EQ(+s.result, 0x00000001u);
        const std::uint32_t lineBytes =
            c.bits == 1 ? s.lineWidth : s.lineWidth * (c.bits > 8 ? 2u : 1u) * (c.imageMode == 14 ? 3u : 1u);
        const std::uint32_t lines = c.request < s.lineCount ? c.request : s.lineCount;
        const Delivery d = DeliverGuarded(lineBytes, lines, c.request, c.side);
        EXPECT_EQ(d.result, 0x00000001u);
        EXPECT_EQ(d.lines, +s.lineCount);
    }
}

// ---------------------------------------------------------------------------
// Areas and resolutions at 0, at the field's maximum and inverted: whatever
// the start answers, an image it announces fits the lines and widths it
// reported.
// ---------------------------------------------------------------------------
struct AreaCase {
    const char *name;
    std::uint16_t resolution, left, top, right, bottom;
    std::uint32_t expected;
};

const AreaCase kAreaCases[] = {
    {"ResolutionZero", 0, 500, 400, 999, 799, 0x0000FD3Eu},
    {"ResolutionOne", 1, 500, 400, 999, 799, 0x0000FD3Eu},
    {"ResolutionMaximum", 0xFFFF, 500, 400, 509, 409, 0x00000001u},
    {"SinglePoint", 100, 500, 400, 500, 400, 0x0000FD3Eu},
    {"Inverted", 100, 999, 799, 500, 400, 0xFFFFFD3Eu},
    {"RightEdgeAtFieldMaximum", 100, 0, 0, 0xFFFF, 99, 0x00000001u},
    {"OriginBeyondTheBed", 100, 0xFFF0, 0xFFF0, 0xFFFF, 0xFFFF, 0x0000FD3Eu},
};

TEST_F(HostileHost, AreasAndResolutionsAtTheirExtremes) {
    for (const AreaCase &c : kAreaCases) {
        SCOPED_TRACE(c.name);
        ScanSettings s{};
        SmallScan(s);
        s.resolution = c.resolution;
        s.areaLeft = c.left;
        s.areaTop = c.top;
        s.areaRight = c.right;
        s.areaBottom = c.bottom;
        vScannerStartScan(&s);
        std::printf("%s: result %08X, %u x %u\n", c.name, s.result, s.lineWidth, s.lineCount);
        EXPECT_EQ(+s.result, c.expected);
        if (s.result == 1 && s.lineWidth != 0 && s.lineCount != 0) {
            const Delivery d = DeliverGuarded(s.lineWidth, s.lineCount, s.lineCount);
            EXPECT_EQ(d.lines, +s.lineCount);
        }
    }
}

// A request for no lines delivers none and leaves the frame where it was.
TEST_F(HostileHost, RequestForNoLines) {
    ScanSettings s{};
    SmallScan(s);
    ASSERT_EQ(vScannerStartScan(&s), 1);
    Guarded buffer(0);
    std::uint8_t line[64];
    GetImageBlock get{};
    get.buffer = line;
    get.linesRequested = 0;
    vScannerGetImage(&get);
    EXPECT_EQ(+get.result, 0x00000001u);
    EXPECT_EQ(+get.linesDelivered, 0u);
    EXPECT_EQ(+get.linesRemaining, 40u);
    EXPECT_EQ(DeliverGuarded(s.lineWidth, 40, 40).lines, 40u);
}

// ---------------------------------------------------------------------------
// Film frame lists flush against a guard page: ended by their marker, and of
// the holder's 40 frame positions without one. The driver reads no entry
// beyond the list and the scan ends after its last frame.
// ---------------------------------------------------------------------------
struct FrameListCase {
    const char *name;
    std::vector<std::int32_t> entries;
    std::uint32_t frames;
    std::uint16_t samples; // lines averaged per line
};

std::vector<std::int32_t> AllPositions() {
    std::vector<std::int32_t> list(40);
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i] = static_cast<std::int32_t>(i % 25); // frames 0..24 hold pictures
    }
    return list;
}

TEST_F(HostileHost, FrameListsReadNoEntryBeyondTheList) {
    const FrameListCase cases[] = {{"TwoFramesAndMarkerMultiSampled", {3, 7, -5}, 2, 4},
                                   {"AllPositionsWithoutMarker", AllPositions(), 40, 1}};
    for (const FrameListCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(OpenProfile(PATHMUX_PROFILE_FILM), 1u);
        CapabilityBlock caps{};
        caps.sourceFlags = 0x20;
        vScannerCapability(&caps);
        SampleLinesBlock samples{};
        samples.sampleLines = c.samples;
        vSetSampleLines(&samples);
        ASSERT_EQ(+samples.result, 0x00000001u);
        Guarded list(c.entries.size() * 4);
        std::memcpy(list.Bytes(), c.entries.data(), c.entries.size() * 4);
        FilmScanSettings film{};
        ScanSettings &s = *reinterpret_cast<ScanSettings *>(&film);
        SmallScan(s, 0x20);
        s.resolution = 50;
        s.areaLeft = 0;
        s.areaTop = 0;
        s.areaRight = 99;
        s.areaBottom = 59;
        s.imageMode = 14;
        film.frameList = list.As<std::int32_t>();
        vAPSScannerStartScan(&film);
        ASSERT_EQ(+film.result, 0x00000001u);
        const std::uint32_t lineBytes = s.lineWidth * 3u;
        Guarded buffer(std::size_t{lineBytes} * s.lineCount);
        std::uint32_t frames = 0;
        for (int call = 0; call < 1000; ++call) {
            GetImageBlock get{};
            get.buffer = buffer.Bytes();
            get.linesRequested = s.lineCount;
            vScannerGetImage(&get);
            if (get.result != 1 || get.linesDelivered == 0xFFFFFFFFu) {
                // After the last frame the scan is over.
                EXPECT_EQ(+get.result, 0xFFFFFC15u);
                break;
            }
            frames += get.linesRemaining == 0;
        }
        EXPECT_EQ(frames, c.frames);
    }
}

// The first entry of a list already past the holder's frames: nothing after it is read.
TEST_F(HostileHost, OneEntryListBeyondTheHolder) {
    ASSERT_EQ(OpenProfile(PATHMUX_PROFILE_FILM), 1u);
    Guarded list(4);
    list.As<std::int32_t>()[0] = 40;
    FilmScanSettings film{};
    ScanSettings &s = *reinterpret_cast<ScanSettings *>(&film);
    SmallScan(s, 0x20);
    s.resolution = 50;
    s.imageMode = 14;
    film.frameList = list.As<std::int32_t>();
    vAPSScannerStartScan(&film);
    // The holder has no frame 40: the scanner refuses the window (too many windows).
    EXPECT_EQ(+film.result, 0x0000FD3Cu);
}

// ---------------------------------------------------------------------------
// Frames beyond 16-bit pixel and line counts: the flatbed scans below such
// resolutions and the driver scales (and binarises) the lines. A frame the
// counts hold scans whole; one beyond them is refused at the start with -706,
// never cut to a narrower or emptier image.
// ---------------------------------------------------------------------------
struct WideCase {
    const char *name;
    std::uint16_t bits, binarisation, resolution, width, height; // thousandths of an inch
    std::uint32_t expected, lineWidth, lineCount;
};

// clang-format off
const WideCase kWideCases[] = {
    // 8499 thousandths at 7710 dpi: 65527 pixels, 8191 bytes of bits.
    {"ThresholdBits65527Pixels", 1, 1, 7710, 8499, 10, 0x00000001u, 8191, 77},
    // 7711 dpi: 65536 pixels; 7712 dpi: 65544 (once a line of 1 byte).
    {"DitherBits65544Pixels", 1, 2, 7712, 8499, 10, 0xFFFFFD3Eu, 0, 0},
    {"Grey65536Pixels", 8, 1, 7711, 8499, 10, 0xFFFFFD3Eu, 0, 0},
    // Lines: 65527 fit, 65536 (once none at all) do not.
    {"Grey65527Lines", 8, 1, 7710, 10, 8499, 0x00000001u, 77, 65527},
    {"Bits65536Lines", 1, 1, 7711, 10, 8499, 0xFFFFFD3Eu, 0, 0},
};
// clang-format on

TEST_F(HostileHost, FramesBeyondSixteenBitCountsAreRefusedAtTheStart) {
    for (const WideCase &c : kWideCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(OpenProfile(PATHMUX_PROFILE_FLATBED600), 1u);
        ScanSettings s{};
        SmallScan(s);
        s.bitsPerSample = c.bits;
        s.binarisation = c.binarisation;
        s.resolution = c.resolution;
        s.areaLeft = 0;
        s.areaRight = static_cast<std::uint16_t>(c.width - 1);
        s.areaTop = 0;
        s.areaBottom = static_cast<std::uint16_t>(c.height - 1);
        s.lineWidth = 0;
        s.lineCount = 0;
        vScannerStartScan(&s);
        EXPECT_EQ(+s.result, c.expected);
        EXPECT_EQ(+s.lineWidth, c.lineWidth);
        EXPECT_EQ(+s.lineCount, c.lineCount);
        if (s.result != 1) {
            // Nothing is open: the host gets no image, not an empty one.
            std::uint8_t line[16];
            GetImageBlock get{};
            get.buffer = line;
            get.linesRequested = 1;
            vScannerGetImage(&get);
            EXPECT_EQ(+get.result, 0xFFFFFC15u);
        } else if (c.lineCount < 1000) {
            const std::uint32_t lineBytes = c.bits == 1 ? s.lineWidth : s.lineWidth * (c.bits > 8 ? 2u : 1u);
            const Delivery d = DeliverGuarded(lineBytes, 8, 8);
            EXPECT_EQ(d.result, 0x00000001u);
            EXPECT_EQ(d.lines, c.lineCount);
        }
    }
}

} // namespace
} // namespace e2e
