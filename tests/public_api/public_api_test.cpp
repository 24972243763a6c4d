// The shipped library as a host sees it: only the public header, linked
// against liborvand.so.
#include <gtest/gtest.h>

#include <orvand/orvand.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "public_api/c_probe.h"

namespace {

TEST(PublicHeader, CAndCxxSeeTheSameLayout) {
    const std::vector<std::size_t> cxx = {
        sizeof(ParamBlock),
        sizeof(InitializeBlock),
        sizeof(CapabilityBlock),
        sizeof(ScanSettings),
        sizeof(FilmScanSettings),
        sizeof(GetImageBlock),
        sizeof(LampBlock),
        sizeof(SampleLinesBlock),
        sizeof(LensBlock),
        sizeof(HolderStatusBlock),
        sizeof(FilmFocusBlock),
        sizeof(FilmScrollBlock),
        offsetof(CapabilityBlock, patternList),
        offsetof(CapabilityBlock, frameCount),
        offsetof(ScanSettings, toneTable),
        offsetof(FilmScanSettings, frameList),
        offsetof(GetImageBlock, linesRemaining),
    };
    // One slot more than expected, so an extra entry on the C side is not cut off by the capacity.
    // The count is compared first, then the spare zero is dropped before the lists are compared.
    std::vector<std::size_t> c(cxx.size() + 1, 0);
    ASSERT_EQ(OrvandCProbeSizes(c.data(), c.size()), cxx.size());
    c.resize(cxx.size());
    EXPECT_EQ(c, cxx);
}

TEST(PublicHeader, AddressWidthMovesOnlyTheLaterFields) {
    // Each address field widens by (pointer size - 4); nothing else changes.
    constexpr std::size_t w = sizeof(void *) - 4;
    // With 8-byte pointers w is 4, which makes this block 74 + 20 = 94 bytes; with 4-byte pointers
    // w is 0 and the bare numbers remain. The sums leave no room for alignment padding, so a lost
    // packing directive shows up here.
    EXPECT_EQ(sizeof(CapabilityBlock), 74 + 5 * w);
    EXPECT_EQ(sizeof(ScanSettings), 104 + 3 * w);
    EXPECT_EQ(sizeof(FilmScanSettings), 108 + 4 * w);
    EXPECT_EQ(sizeof(GetImageBlock), 26 + w);
    // One address field lies before areaBottom, so it moves by a single w: 78 with 8-byte
    // pointers. All five address fields of CapabilityBlock come before auxRequest, which moves to
    // 88.
    EXPECT_EQ(offsetof(ScanSettings, areaBottom), 74 + w);
    EXPECT_EQ(offsetof(CapabilityBlock, auxRequest), 68 + 5 * w);
}

TEST(PublicLibrary, GetImageWithoutScanIsRefusedFromCAndCxx) {
    std::uint32_t result = 0;
    std::int16_t code = 0;
    EXPECT_TRUE(OrvandCProbeGetImage(&result, &code));
    EXPECT_EQ(code, ORVAND_RESULT_NO_SCAN_IN_PROGRESS);
    EXPECT_EQ(result, 0xFFFFFC15u); // detected by the driver: sign-extended

    GetImageBlock block{};
    std::uint8_t image[64];
    // The C probe passes a null buffer, this call a real one. Both must give the same code, so
    // here the refusal can only come from the missing scan.
    block.buffer = image;
    block.linesRequested = 1;
    vScannerGetImage(&block);
    // The unary plus makes a copy. EXPECT_EQ takes its arguments by reference, and a reference
    // cannot be bound to a packed field.
    EXPECT_EQ(+block.result, 0xFFFFFC15u);
    EXPECT_STREQ(OrvandResultMessage(static_cast<std::int32_t>(block.result)),
                 "no scan is in progress, or no image buffer was given");
}

// With no device opened the transport fails every command. Whatever each
// export makes of that, it writes a result code (never 0) and gives the
// host's header bytes back as they were.
template <class Block> void ExpectHeaderCarriedThrough(const char *name, Block &block, int (*call)(Block *)) {
    SCOPED_TRACE(name);
    auto *bytes = reinterpret_cast<std::uint8_t *>(&block);
    // The six bytes differ from one another and some have the high bit set, so a swapped, shifted
    // or sign-extended copy would not compare equal. They are written as raw bytes at offsets 0
    // and 6, which leaves the result between them alone.
    const std::uint8_t head[2] = {0x5A, 0xA5};
    const std::uint8_t tail[4] = {0x01, 0x80, 0xFE, 0x7F};
    std::memcpy(bytes, head, 2);
    std::memcpy(bytes + 6, tail, 4);
    // Cleared before each call, so a non-zero code afterwards must have been written by this call.
    // That also lets one block serve several calls in a row. Only the low 16 bits are tested,
    // since they hold the code whatever the upper half contains.
    block.result = 0;
    call(&block);
    EXPECT_EQ(std::memcmp(bytes, head, 2), 0);
    EXPECT_EQ(std::memcmp(bytes + 6, tail, 4), 0);
    EXPECT_NE(block.result & 0xFFFFu, 0u) << "result not written";
}

TEST(PublicLibrary, EveryBlockExportCarriesTheHostHeaderThrough) {
    std::array<std::int32_t, 256> table1{}, table2{}, table3{};
    std::array<std::uint16_t, 150> resolutions{};
    std::array<std::uint16_t, 13> patterns{};
    std::array<std::uint8_t, 4096> image{};
    const std::int32_t frames[] = {0, -1};

    // The lists are real arrays that outlive the calls, so an export that fills them before or
    // after the transport fails has somewhere to write. The block type is deduced from both the
    // block and the function pointer, so pairing an export with the wrong block does not compile.
    CapabilityBlock capability{};
    capability.valueTable1 = table1.data();
    capability.valueTable2 = table2.data();
    capability.valueTable3 = table3.data();
    capability.resolutionList = resolutions.data();
    capability.patternList = patterns.data();
    ExpectHeaderCarriedThrough("vScannerCapability", capability, &vScannerCapability);
    capability.sourceFlags = ORVAND_SOURCE_FLAG_4;
    ExpectHeaderCarriedThrough("vScannerCapability source", capability, &vScannerCapability);

    ScanSettings defaults{};
    ExpectHeaderCarriedThrough("vDefaultAttribute", defaults, &vDefaultAttribute);
    // The scan blocks get plausible values, so that a start is not turned away merely for zeroed
    // settings.
    ScanSettings settings{};
    settings.sourceFlags = ORVAND_SOURCE_FLAG_4;
    settings.bitsPerSample = 8;
    settings.imageMode = 1;
    settings.resolution = 100;
    settings.areaRight = 999;
    settings.areaBottom = 999;
    ExpectHeaderCarriedThrough("vScannerStartScan", settings, &vScannerStartScan);
    FilmScanSettings film{};
    film.sourceFlags = ORVAND_SOURCE_FLAG_4;
    film.bitsPerSample = 8;
    film.imageMode = 1;
    film.resolution = 100;
    film.frameList = frames;
    ExpectHeaderCarriedThrough("vAPSScannerStartScan", film, &vAPSScannerStartScan);

    GetImageBlock get{};
    get.buffer = image.data();
    get.linesRequested = 1;
    ExpectHeaderCarriedThrough("vScannerGetImage", get, &vScannerGetImage);
    ParamBlock plain{};
    ExpectHeaderCarriedThrough("vScannerAbortScan", plain, &vScannerAbortScan);
    ExpectHeaderCarriedThrough("vAPSFilmEject", plain, &vAPSFilmEject);
    LensBlock lens{};
    ExpectHeaderCarriedThrough("vScannerMutiLens", lens, &vScannerMutiLens);
    HolderStatusBlock holder{};
    ExpectHeaderCarriedThrough("vAPSHolderStatus", holder, &vAPSHolderStatus);
    FilmFocusBlock focus{};
    focus.focusPosition = 20;
    ExpectHeaderCarriedThrough("vAPSFilmFocus", focus, &vAPSFilmFocus);
    FilmScrollBlock scroll{};
    scroll.scrollAmount = 3;
    ExpectHeaderCarriedThrough("vAPSFilmScroll", scroll, &vAPSFilmScroll);
    LampBlock lamp{};
    ExpectHeaderCarriedThrough("vGetLampStatus", lamp, &vGetLampStatus);
    // The block used for reading is given new values and used again for setting; the helper
    // rewrites its header and clears its result first.
    lamp.lampWord = 3;
    lamp.lampOffTime = 600;
    ExpectHeaderCarriedThrough("vSetLampStatus", lamp, &vSetLampStatus);
    SampleLinesBlock samples{};
    ExpectHeaderCarriedThrough("vGetSampleLines", samples, &vGetSampleLines);
    samples.sampleLines = 2;
    ExpectHeaderCarriedThrough("vSetSampleLines", samples, &vSetSampleLines);

    (void)vPaperReady(); // no block; must simply return
}

} // namespace
