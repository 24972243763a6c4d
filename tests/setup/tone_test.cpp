// Tone tables: the builders as pure functions over tables, and the tone step's
// conversation with the scanner (what is sent, when it is skipped, what is kept).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "driver_state.h"
#include "setup/start_fixture.h"
#include "setup/tone.h"

namespace orvand::test {
namespace {

// Checks the table builders against plain reference arithmetic, then runs LoadToneTables over a
// scripted transport and examines the commands it recorded. The builder tests work on in-memory
// tables, many of them prefilled with a marker value so that an entry left unwritten shows. The
// step tests share gDriver, which the ToneStepTest fixture sets to an 8-bit colour scan with
// neutral balance; tests then alter driver values or the settings block before the call. State
// outlives a call there: the last balance, the tables the scanner holds and a kept multi-sampling
// curve carry over to the next step, so the order of calls within a test matters.
std::vector<std::uint8_t> ByteRamp(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i);
    return v;
}

// ---------------------------------------------------------------------------
// Reference forms of the builders, written as plainly as the rules read.
// ---------------------------------------------------------------------------
std::vector<std::uint16_t> ReferenceInterpolate(const std::vector<std::uint8_t> &h, std::uint32_t count) {
    // n is the number of device entries per host level and q the divisor that fills the low bits.
    // For 1024 entries n = 4 and q = 64; for 65536 n = 256 and q = 1. The count must be a multiple
    // of 256 from 256 to 65536: below that n is 0 and the next division fails, above it q is 0.
    const std::uint32_t n = count / 256, q = 256 / n;
    std::vector<std::uint16_t> d(count);
    // Starting from h[0] makes the first run flat, since there is no level before it to rise from.
    std::uint32_t prev = h[0];
    std::uint32_t pos = 0;
    for (std::uint32_t s = 0; s < 256; ++s) {
        const std::uint32_t cur = h[s];
        // Writes the n - 1 steps between two levels. With 256 entries n is 1, so this loop does
        // not run and each level yields one entry.
        for (std::uint32_t k = 1; k < n; ++k) {
            // The weights add up to n, so a falling run needs no negative numbers in unsigned
            // arithmetic. With n = 4, from 8 down to 4, the first step is (3 x 8 + 1 x 4) / 4 = 7.
            const std::uint32_t v = ((n - k) * prev + k * cur) / n;
            // Multiplying by n alone would stop short of the top: 255 x 64 = 16320. Adding v / q
            // closes the gap, here 255 / 4 = 63, which gives 16383.
            d[pos++] = static_cast<std::uint16_t>(v * n + v / q);
        }
        // The level itself stands at the end of its run, at index s x n + n - 1, so the 256 runs
        // fill the table exactly.
        d[pos++] = static_cast<std::uint16_t>(cur * n + cur / q);
        prev = cur;
    }
    return d;
}

// Codes 4, 16 and 64 count in units of 256 entries, but 128 means 65536 rather than 32768. Codes
// outside these four, including 0 and 256, fall back to 256 entries.
TEST(ToneBuilders, HostEntriesFollowTheSizeCode) {
    const struct {
        std::uint16_t code;
        std::uint32_t entries;
    } cases[] = {{4, 1024}, {16, 4096}, {64, 16384}, {128, 65536}, {0, 256}, {5, 256}, {256, 256}};
    for (const auto &c : cases)
        EXPECT_EQ(HostToneEntries(c.code), c.entries) << c.code;
}

// With two-byte entries an entry holds its own index. One-byte entries cannot reach 1023, so the
// index is scaled to the byte range: entries 0 to 3 hold 0 and entries 1020 to 1023 hold 255.
TEST(ToneBuilders, IdentityOfWordsAndOfByteRuns) {
    std::vector<std::uint16_t> words(1024, 0xAAAA);
    FillIdentity(ToneTable{1024, 2, words.data()});
    for (std::uint32_t j = 0; j < 1024; ++j)
        ASSERT_EQ(words[j], j);

    std::vector<std::uint8_t> bytes(1024, 0xAA);
    FillIdentity(ToneTable{1024, 1, bytes.data()});
    for (std::uint32_t j = 0; j < 1024; ++j)
        ASSERT_EQ(bytes[j], j / 4) << j;

    // The count is still 1024 here, so it is the null pointer that must stop the fill. The check
    // is that the call returns without writing.
    FillIdentity(ToneTable{1024, 2, nullptr}); // no table: nothing
}

TEST(ToneBuilders, IdentityHostTableIntoFourteenBitDevice) {
    const auto h = ByteRamp(256);
    std::vector<std::uint16_t> d(16384, 0xBEEF);
    ExpandTable(ToneTable{16384, 2, d.data()}, HostToneTable{256, 1, h.data()});
    for (int j = 0; j <= 126; ++j)
        ASSERT_EQ(d[j], 0) << j;
    // Each level covers 64 entries. Run 0 is flat at 0, and run 1 divides k x 1 by 64, which stays
    // 0 until its end point at index 127. There the level is 1, stretched to 1 x 64 + 1 / 4 = 64.
    EXPECT_EQ(d[127], 64);
    EXPECT_EQ(d[16383], 16383);
    EXPECT_EQ(d, ReferenceInterpolate(h, 16384));
}

TEST(ToneBuilders, InterpolationMatchesReferenceForEveryDeviceSize) {
    // A curve that falls and rises so both directions of a run are exercised.
    std::vector<std::uint8_t> h(256);
    // A fixed seed gives the same curve on each run, so a mismatch can be reproduced. The unsigned
    // multiplication wraps at 32 bits by definition.
    std::uint32_t seed = 12345;
    for (auto &v : h) {
        seed = seed * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        v = static_cast<std::uint8_t>(seed >> 24);
    }
    // These sizes give n = 1, 4, 16, 64 and 256, from no interpolated entries at all to a full
    // 256-step run per level.
    for (std::uint32_t count : {256u, 1024u, 4096u, 16384u, 65536u}) {
        std::vector<std::uint16_t> d(count);
        InterpolateToWords(ToneTable{count, 2, d.data()}, HostToneTable{256, 1, h.data()});
        EXPECT_EQ(d, ReferenceInterpolate(h, count)) << count;
    }
    // 65536 entries stretch a level by 257: 255 reaches the top.
    std::vector<std::uint8_t> flat(256, 255);
    // The flat curve has no slope, so the first entry is already at the top: 255 x 256 + 255 / 1 =
    // 65535, the largest value a 16-bit entry holds.
    std::vector<std::uint16_t> d(65536);
    InterpolateToWords(ToneTable{65536, 2, d.data()}, HostToneTable{256, 1, flat.data()});
    EXPECT_EQ(d[0], 65535);
    EXPECT_EQ(d[65535], 65535);
}

TEST(ToneBuilders, LongerHostTablesAreReadAsTheirFirst256EntriesWhenInterpolating) {
    // A 1024-entry 8-bit host table into a 4096-entry device table: only h[0..255] count.
    std::vector<std::uint8_t> h(1024, 0xFF);
    // The entries after the first 256 stay at 0xFF, so reading past the ramp would pull the result
    // away from the reference.
    for (int s = 0; s < 256; ++s)
        h[s] = static_cast<std::uint8_t>(s);
    std::vector<std::uint16_t> d(4096);
    // Interpolation is chosen because the host table, at 1024 entries, is shorter than the 4096 of
    // the device. The ratio of the two lengths plays no part; n is still 4096 / 256 = 16.
    ExpandTable(ToneTable{4096, 2, d.data()}, HostToneTable{1024, 1, h.data()});
    EXPECT_EQ(d, ReferenceInterpolate(std::vector<std::uint8_t>(h.begin(), h.begin() + 256), 4096));
}

TEST(ToneBuilders, ByteInterpolationHasNoStretch) {
    const auto h = ByteRamp(256);
    std::vector<std::uint8_t> d(1024, 0xAA);
    // A byte entry holds the interpolated level itself. The stretch used for words would give 255
    // x 4 = 1020, which does not fit a byte.
    ExpandTable(ToneTable{1024, 1, d.data()}, HostToneTable{256, 1, h.data()});
    // Run s rises from s-1 to s over four entries; the first run is flat at 0.
    const std::uint8_t expectStart[] = {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2};
    // Entries 8 to 11 show the rounding: from 1 to 2 the steps are 5 / 4, 6 / 4 and 7 / 4, each
    // cut to 1, and then the level 2.
    for (std::size_t j = 0; j < sizeof expectStart; ++j)
        EXPECT_EQ(d[j], expectStart[j]) << j;
    EXPECT_EQ(d[1023], 255);
}

TEST(ToneBuilders, ExpandTableCases) {
    const auto h256 = ByteRamp(256);

    // Byte host with at least as many entries: first count entries stretched, no resampling.
    std::vector<std::uint8_t> h1024(1024);
    // The falling sawtooth repeats four times across the table. Taking entries one for one keeps
    // the repeats, whereas interpolating the first 256 would give a single slow fall.
    for (std::size_t i = 0; i < h1024.size(); ++i)
        h1024[i] = static_cast<std::uint8_t>(255 - (i % 256));
    std::vector<std::uint16_t> d(1024);
    ExpandTable(ToneTable{1024, 2, d.data()}, HostToneTable{1024, 1, h1024.data()});
    for (std::uint32_t j = 0; j < 1024; ++j) {
        const std::uint32_t v = h1024[j];
        ASSERT_EQ(d[j], v * 4 + v / 64) << j; // n = 4, q = 64
    }
    std::vector<std::uint16_t> d256(256);
    // Equal sizes count as long enough for the direct path. Here n = 1 and q = 256, so the stretch
    // adds nothing and each level passes through unchanged.
    ExpandTable(ToneTable{256, 2, d256.data()}, HostToneTable{256, 1, h256.data()});
    for (std::uint32_t j = 0; j < 256; ++j)
        ASSERT_EQ(d256[j], j);

    // Byte host into a byte device table of the same size: a plain copy.
    std::vector<std::uint8_t> b(256, 0);
    ExpandTable(ToneTable{256, 1, b.data()}, HostToneTable{256, 1, h1024.data()});
    EXPECT_EQ(0, std::memcmp(b.data(), h1024.data(), 256));

    // Word host, shorter than the device table: copied, the rest left as it was.
    std::vector<std::uint16_t> hw(1024);
    // The values run from 60000 down to 58977, beyond the byte range and far from the filler 7, so
    // a scaled, truncated or missing copy would show.
    for (std::size_t i = 0; i < hw.size(); ++i)
        hw[i] = static_cast<std::uint16_t>(60000 - i);
    std::vector<std::uint16_t> dw(4096, 7);
    ExpandTable(ToneTable{4096, 2, dw.data()}, HostToneTable{1024, 2, hw.data()});
    for (std::size_t j = 0; j < 1024; ++j)
        ASSERT_EQ(dw[j], hw[j]);
    for (std::size_t j = 1024; j < 4096; ++j)
        ASSERT_EQ(dw[j], 7);
    // Word host, longer: only the device's count.
    std::vector<std::uint16_t> ds(256, 7);
    // The device table sets the limit when the host has more: 256 words, the 512 bytes compared
    // below.
    ExpandTable(ToneTable{256, 2, ds.data()}, HostToneTable{1024, 2, hw.data()});
    EXPECT_EQ(0, std::memcmp(ds.data(), hw.data(), 512));
    // Word host into a byte device table: nothing.
    std::vector<std::uint8_t> untouched(256, 9);
    // Words are not narrowed to bytes. The device table keeps its 9s and does not fall back to
    // identity, unlike the case of a missing host table.
    ExpandTable(ToneTable{256, 1, untouched.data()}, HostToneTable{256, 2, hw.data()});
    EXPECT_EQ(untouched, std::vector<std::uint8_t>(256, 9));

    // No host table: identity.
    std::vector<std::uint16_t> id(256, 9);
    // It is the null pointer that selects identity, although the host count and entry size are
    // filled in.
    ExpandTable(ToneTable{256, 2, id.data()}, HostToneTable{256, 1, nullptr});
    for (std::uint32_t j = 0; j < 256; ++j)
        ASSERT_EQ(id[j], j);
}

TEST(ToneBuilders, DecimateTakesEveryFourthEntry) {
    std::vector<std::uint16_t> hw(65536);
    // Neighbouring entries differ by 7, which still changes the value after the shift by two, so
    // reading 4j + 1 instead of 4j would fail the comparison. The cast wraps the ramp at 16 bits.
    for (std::size_t i = 0; i < hw.size(); ++i)
        hw[i] = static_cast<std::uint16_t>(i * 7 + 3);
    std::vector<std::uint16_t> d(16384);
    // Word entries lose two bits on the way, turning 65535 into 16383, the top of a 14-bit table.
    DecimateTable(ToneTable{16384, 2, d.data()}, HostToneTable{65536, 2, hw.data()});
    for (std::size_t j = 0; j < 16384; ++j)
        ASSERT_EQ(d[j], hw[4 * j] >> 2) << j;

    std::vector<std::uint8_t> hb(65536);
    for (std::size_t i = 0; i < hb.size(); ++i)
        hb[i] = static_cast<std::uint8_t>(i / 256);
    std::vector<std::uint16_t> d2(4096);
    // The step stays at four even though 65536 / 4096 is 16. The last device entry therefore reads
    // hb[16380], which is 63, and stores 63 x 64 = 4032; the rest of the host table is not read.
    DecimateTable(ToneTable{4096, 2, d2.data()}, HostToneTable{65536, 1, hb.data()});
    for (std::size_t j = 0; j < 4096; ++j)
        ASSERT_EQ(d2[j], hb[4 * j] * 64) << j;

    // A host table shorter than four times the device: reads stop at its end.
    std::vector<std::uint16_t> shortHost(64, 400);
    std::vector<std::uint16_t> d3(256, 1);
    // Entry 15 reads host index 60. Entry 16 would need index 64, one past the end, so entries
    // from 16 on keep their filler. The others hold 400 >> 2 = 100.
    DecimateTable(ToneTable{256, 2, d3.data()}, HostToneTable{64, 2, shortHost.data()});
    for (std::size_t j = 0; j < 16; ++j)
        ASSERT_EQ(d3[j], 100);
    for (std::size_t j = 16; j < 256; ++j)
        ASSERT_EQ(d3[j], 1);
}

TEST(ToneBuilders, SetFormsFollowTheMaskRedFirst) {
    std::vector<std::uint16_t> buffer(3 * 256, 0xEEEE);
    // The third member is the channel mask: 1 is red, 2 green and 4 blue, in the order of the
    // three pointers.
    ToneTableSet device{256, 2, 7, {buffer.data(), buffer.data() + 256, buffer.data() + 512}};
    std::vector<std::uint8_t> host(3 * 256);
    for (int k = 0; k < 3; ++k)
        for (int s = 0; s < 256; ++s)
            host[static_cast<std::size_t>(k * 256 + s)] =
                static_cast<std::uint8_t>(k == 1 ? 255 - s : s / (k + 1));
    // Only green in the host mask: red and blue stay untouched.
    HostToneTableSet greenOnly{256, 1, 2, {nullptr, host.data() + 256, nullptr}};
    // A channel takes part when both masks name it. One missing from the host mask is skipped, not
    // filled with identity as the single-table form does for a null host table.
    ExpandTable(device, greenOnly);
    EXPECT_EQ(buffer[0], 0xEEEE);
    EXPECT_EQ(buffer[256], 255);
    EXPECT_EQ(buffer[511], 0);
    EXPECT_EQ(buffer[512], 0xEEEE);

    HostToneTableSet all{256, 1, 7, {host.data(), host.data() + 256, host.data() + 512}};
    // The device has 256 entries, so levels arrive unstretched and the three different curves can
    // be compared directly. A swapped channel would show.
    ExpandTable(device, all);
    for (int k = 0; k < 3; ++k)
        for (int s = 0; s < 256; ++s)
            ASSERT_EQ(buffer[static_cast<std::size_t>(k * 256 + s)],
                      host[static_cast<std::size_t>(k * 256 + s)]);

    // Mask 5 names red and blue. Green keeps the reversed curve from the step before, 250 at entry
    // 5, while blue at 200 changes from 200 / 3 = 66 to 200.
    FillIdentity(ToneTableSet{256, 2, 5, {buffer.data(), buffer.data() + 256, buffer.data() + 512}});
    EXPECT_EQ(buffer[255], 255);
    EXPECT_EQ(buffer[256 + 5], host[256 + 5]); // green not in the mask
    EXPECT_EQ(buffer[512 + 200], 200);
}

// ---------------------------------------------------------------------------
// The tone step
// ---------------------------------------------------------------------------
std::vector<std::uint16_t> Words(const ByteVector &bytes) {
    // Rebuilds 16-bit entries from the bytes sent, low byte first, whatever the byte order of the
    // machine running the test.
    std::vector<std::uint16_t> w(bytes.size() / 2);
    for (std::size_t i = 0; i < w.size(); ++i)
        w[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return w;
}

std::vector<std::uint16_t> Identity(std::uint32_t n) {
    std::vector<std::uint16_t> w(n);
    for (std::uint32_t j = 0; j < n; ++j)
        w[j] = static_cast<std::uint16_t>(j);
    return w;
}

// Fixture for the tone step. Its starting state is one in which a repeated step sends nothing, so
// a test can add a single reason to send and attribute the commands to it.
class ToneStepTest : public DriverTest {
  protected:
    ::ScanSettings block = PlainSettings();

    void SetUp() override {
        // The base set-up goes first, so the values below are written on top of the state it
        // leaves.
        DriverTest::SetUp();
        ScanValues &v = gDriver.setup.values;
        v.colourScan = true;
        v.bitsPerSample = 8;
        v.deviceToneEntries = 16384;
        v.calibrationInEffect = true;
        v.wordToneTables = true;
        Percent(100, 100, 100);
        block.imageMode = 14;
        // A marker that is none of the expected codes, so a step that leaves result alone can be
        // told from one that writes it.
        block.result = 0xDEADBEEF;
    }
    void TearDown() override {
        // A multi-sampling step leaves its curve allocated in gDriver.setup.tone after it returns,
        // even when a transfer fails, so it has to be released between tests.
        ReleaseSampleToneTable();
        DriverTest::TearDown();
    }
    static void Percent(std::uint16_t r, std::uint16_t g, std::uint16_t b) {
        std::uint16_t *p = gDriver.calibration.sequence.balancePercent;
        p[0] = r;
        p[1] = g;
        p[2] = b;
    }
    static void OneChannel() { gDriver.setup.values.colourScan = false; }
    std::vector<std::string> Cdbs() const { return Transport().CdbsHex(); }
    // Answers the data of the i-th command since the transport was last reset, as 16-bit entries.
    static std::vector<std::uint16_t> Sent(std::size_t i) { return Words(Transport().Command(i).dataOut); }
};

TEST_F(ToneStepTest, ColourSendsThreeIdentityTablesRedGreenBlue) {
    ASSERT_TRUE(LoadToneTables(View(block)));

    EXPECT_EQ(Cdbs(), (std::vector<std::string>{SendGammaCdb(0x01), SendGammaCdb(0x21), SendGammaCdb(0x41)}));
    for (std::size_t k = 0; k < 3; ++k) {
        // 16384 entries of two bytes each.
        EXPECT_EQ(Transport().Command(k).dataOutLength, 32768u);
        EXPECT_EQ(Transport().Command(k).waitLimit, 30);
        EXPECT_EQ(Sent(k), Identity(16384)) << k;
    }
    // The unary plus makes a temporary copy. EXPECT_EQ takes its arguments by reference, which
    // cannot be bound to a field of a packed structure.
    EXPECT_EQ(+block.result, 0x00000001u);
    // The step records the balance it worked with, and the next step compares against it to decide
    // whether to send.
    EXPECT_EQ(gDriver.setup.tone.lastBalancePercent[0], 100);
    EXPECT_EQ(gDriver.setup.tone.sampleToneTable, nullptr);
}

TEST_F(ToneStepTest, SkippedOnlyWhenNothingAsksForTables) {
    // The first step after loading always sends (the kept percentages start at 0xFFFF).
    ASSERT_TRUE(LoadToneTables(View(block)));
    ASSERT_EQ(Transport().CommandCount(), 3u);

    // Calibration in effect, no host tables, neutral and unchanged balance: the
    // scanner keeps what it has; result is left alone.
    Transport().Reset();
    // The first step wrote 1 here, so the marker is put back before checking that a skipped step
    // writes nothing.
    block.result = 0xDEADBEEF;
    EXPECT_TRUE(LoadToneTables(View(block)));
    EXPECT_EQ(Transport().CommandCount(), 0u);
    EXPECT_EQ(+block.result, 0xDEADBEEFu);

    std::vector<std::uint8_t> host(3 * 256, 0x40);
    const struct {
        const char *what;
        std::function<void()> arrange;
    } reasons[] = {
        {"calibration not in effect", [] { gDriver.setup.values.calibrationInEffect = false; }},
        {"host tables",
         [&] {
             block.optionFlags = 0x0008;
             block.toneTable = host.data();
         }},
        {"balance not neutral", [] { Percent(100, 90, 100); }},
        {"multi-sampling", [] { gDriver.setup.values.sampleLines = 2; }},
    };
    for (const auto &reason : reasons) {
        // Back to the skipping state, then one reason to send.
        gDriver.setup.values.calibrationInEffect = true;
        gDriver.setup.values.sampleLines = 1;
        block.optionFlags = 0;
        block.toneTable = nullptr;
        Percent(100, 100, 100);
        // This call may or may not send, depending on what the previous reason left behind, so its
        // outcome is not checked. It brings the kept state back to identity and neutral balance.
        LoadToneTables(View(block));
        Transport().Reset();
        ASSERT_TRUE(LoadToneTables(View(block))) << reason.what;
        // Proves that the starting state skips, so the three commands counted below come from the
        // reason arranged next.
        ASSERT_EQ(Transport().CommandCount(), 0u) << reason.what;

        reason.arrange();
        EXPECT_TRUE(LoadToneTables(View(block))) << reason.what;
        EXPECT_EQ(Transport().CommandCount(), 3u) << reason.what;
    }

    // A change back to 100 after another value is a change: sent once more.
    gDriver.setup.values.sampleLines = 1;
    block.optionFlags = 0;
    block.toneTable = nullptr;
    Percent(100, 90, 100);
    LoadToneTables(View(block));
    // Clears the commands of the step at 90 percent. What is counted below belongs to the return
    // to 100, where the balance is neutral again and only differs from the last one.
    Transport().Reset();
    Percent(100, 100, 100);
    EXPECT_TRUE(LoadToneTables(View(block)));
    EXPECT_EQ(Transport().CommandCount(), 3u);
}

// The skip rests on the scanner holding identity tables: after host tables,
// or after a transfer that failed, the next plain step sends identity again.
TEST_F(ToneStepTest, NotSkippedWhileTheScannerHoldsOtherThanIdentity) {
    std::vector<std::uint8_t> host(3 * 256, 0x40);
    ASSERT_TRUE(LoadToneTables(View(block)));
    block.optionFlags = 0x0008;
    block.toneTable = host.data();
    ASSERT_TRUE(LoadToneTables(View(block)));
    block.optionFlags = 0;
    block.toneTable = nullptr;
    // Balance and calibration have not changed since the first step, so the curves left in the
    // scanner are the remaining cause for sending.
    Transport().Reset();
    EXPECT_TRUE(LoadToneTables(View(block)));
    ASSERT_EQ(Transport().CommandCount(), 3u) << "the host's curves are replaced";
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(Sent(k), Identity(16384)) << k;
    }
    Transport().Reset();
    EXPECT_TRUE(LoadToneTables(View(block)));
    EXPECT_EQ(Transport().CommandCount(), 0u) << "identity held: skipped";

    // Host tables again, and the green transfer fails: the next plain step sends
    // identity to all three once more.
    block.optionFlags = 0x0008;
    block.toneTable = host.data();
    Transport().Reset();
    // Red succeeds and green fails with status 2, which leaves the scanner with the host's red
    // curve and the step ended before blue.
    Transport().Good().Status(2);
    EXPECT_FALSE(LoadToneTables(View(block)));
    // The 16-bit code is zero-extended: the upper half is 0, not 0xFFFF.
    EXPECT_EQ(+block.result, 0x0000FC14u);
    block.optionFlags = 0;
    block.toneTable = nullptr;
    Transport().Reset();
    EXPECT_TRUE(LoadToneTables(View(block)));
    EXPECT_EQ(Transport().CommandCount(), 3u);
    Transport().Reset();
    // A complete identity transfer makes the skip available again after the failure.
    EXPECT_TRUE(LoadToneTables(View(block)));
    EXPECT_EQ(Transport().CommandCount(), 0u);
}

TEST_F(ToneStepTest, OneChannelSendsOneTableAsGreen) {
    OneChannel();
    gDriver.setup.values.deviceToneEntries = 1024;
    ASSERT_TRUE(LoadToneTables(View(block)));
    // The single table goes out under 0x21, the value that marks green in a colour scan.
    ASSERT_EQ(Cdbs(), std::vector<std::string>{SendGammaCdb(0x21)});
    std::vector<std::uint16_t> expected(16384, 0); // a 1024-entry table, then zeros
    for (std::uint16_t j = 0; j < 1024; ++j)
        expected[j] = j;
    EXPECT_EQ(Sent(0), expected);
}

TEST_F(ToneStepTest, ShortDeviceTablesNeverSendBytesFromBeyondTheBuffer) {
    // 4096 entries per channel: each transfer still carries 32768 bytes, the channel's
    // table followed by the tables after it and then zeros.
    gDriver.setup.values.deviceToneEntries = 4096;
    ASSERT_TRUE(LoadToneTables(View(block)));
    ASSERT_EQ(Transport().CommandCount(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        // Green starts at position 4096 and reaches the end of the three tables at its entry 8192;
        // blue starts at 8192 and reaches it at entry 4096. From there on zeros are expected.
        const auto sent = Sent(k);
        ASSERT_EQ(sent.size(), 16384u);
        for (std::uint32_t j = 0; j < 16384; ++j) {
            const std::uint32_t at = static_cast<std::uint32_t>(k) * 4096 + j; // position in the buffer
            const std::uint16_t want = at < 3 * 4096 ? static_cast<std::uint16_t>(at % 4096) : 0;
            ASSERT_EQ(sent[j], want) << "channel " << k << " entry " << j;
        }
    }
}

TEST_F(ToneStepTest, HostByteTablesAreInterpolatedPerChannel) {
    std::vector<std::uint8_t> host(3 * 256);
    // Three different shapes, rising, falling and a half slope from 64 to 191, so that a table
    // sent for the wrong channel is noticed.
    for (int s = 0; s < 256; ++s) {
        host[static_cast<std::size_t>(s)] = static_cast<std::uint8_t>(s);
        host[static_cast<std::size_t>(256 + s)] = static_cast<std::uint8_t>(255 - s);
        host[static_cast<std::size_t>(512 + s)] = static_cast<std::uint8_t>(s / 2 + 64);
    }
    block.optionFlags = 0x0008;
    block.toneTable = host.data();
    ASSERT_TRUE(LoadToneTables(View(block)));
    ASSERT_EQ(Transport().CommandCount(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        // The host's tables lie one after another, red first, 256 bytes each.
        const std::vector<std::uint8_t> channel(host.begin() + static_cast<long>(256 * k),
                                                host.begin() + static_cast<long>(256 * (k + 1)));
        EXPECT_EQ(Sent(k), ReferenceInterpolate(channel, 16384)) << k;
    }
}

TEST_F(ToneStepTest, SixteenBitHostTablesOf65536EntriesAreDecimated) {
    OneChannel();
    gDriver.setup.values.bitsPerSample = 16;
    std::vector<std::uint16_t> host(65536);
    for (std::size_t i = 0; i < host.size(); ++i)
        host[i] = static_cast<std::uint16_t>(65535 - i);
    block.optionFlags = 0x0008;
    // Size code 128 stands for 65536 entries, four for each of the 16384 device entries. The first
    // entry sent is 65535 >> 2 = 16383 and the last is 3 >> 2 = 0.
    block.toneTableSize = 128;
    block.toneTable = host.data();
    ASSERT_TRUE(LoadToneTables(View(block)));
    const auto sent = Sent(0);
    for (std::size_t j = 0; j < 16384; ++j)
        ASSERT_EQ(sent[j], host[4 * j] >> 2) << j;
}

TEST_F(ToneStepTest, DriverBinarisingScanSendsIdentityWhateverTheHostTables) {
    OneChannel();
    gDriver.setup.values.driverBinarises = true;
    // An all-zero host curve differs from identity at every entry but the first, so using it would
    // be plain to see.
    std::vector<std::uint8_t> host(256, 0x00);
    block.optionFlags = 0x0008;
    block.toneTable = host.data();
    ASSERT_TRUE(LoadToneTables(View(block)));
    EXPECT_EQ(Sent(0), Identity(16384));
}

TEST_F(ToneStepTest, SoftwareBalanceRescalesEachChannel) {
    gDriver.calibration.parameters.softwareBalance = true;
    gDriver.setup.values.deviceToneEntries = 1024;
    // Half, unchanged and double. The doubled channel passes the top at entry 512, where 1024 is
    // held at 1023.
    Percent(50, 100, 200);
    ASSERT_TRUE(LoadToneTables(View(block)));
    ASSERT_EQ(Transport().CommandCount(), 3u);
    const auto red = Sent(0), green = Sent(1), blue = Sent(2);
    // Each transfer carries more than these 1024 entries; the loop checks the channel's own table
    // at its start.
    for (std::uint32_t j = 0; j < 1024; ++j) {
        ASSERT_EQ(red[j], j / 2) << j;
        ASSERT_EQ(green[j], j) << j;
        ASSERT_EQ(blue[j], j < 512 ? 2 * j : 1023) << j;
    }
    EXPECT_EQ(gDriver.setup.tone.sampleToneTable, nullptr);
}

TEST_F(ToneStepTest, MultiSamplingSendsIdentityAndKeepsTheCurve) {
    gDriver.setup.values.sampleLines = 4;
    gDriver.calibration.parameters.softwareBalance = true;
    // Blue alone is off neutral, while the three host curves are equal, so any difference between
    // the kept curves comes from the balance.
    Percent(100, 100, 50);
    const auto ramp = ByteRamp(256);
    std::vector<std::uint8_t> host;
    for (int k = 0; k < 3; ++k)
        host.insert(host.end(), ramp.begin(), ramp.end());
    block.optionFlags = 0x0008;
    block.toneTable = host.data();

    ASSERT_TRUE(LoadToneTables(View(block)));

    ASSERT_EQ(Transport().CommandCount(), 3u);
    // Neither the host's curve nor the balance reaches the scanner here; both go into the table
    // kept by the driver.
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_EQ(Sent(k), Identity(16384)) << k;
    const std::uint16_t *kept = gDriver.setup.tone.sampleToneTable;
    ASSERT_NE(kept, nullptr);
    const auto curve = ReferenceInterpolate(ramp, 65536);
    for (std::uint32_t j = 0; j < 65536; ++j) {
        ASSERT_EQ(kept[j], curve[j]) << j;
        ASSERT_EQ(kept[65536 + j], curve[j]) << j;
        // Balance acts on the index, not on the result: blue at entry 65535 takes the curve's
        // value at 32767. The three curves of 65536 entries lie in one allocation, red first.
        ASSERT_EQ(kept[2 * 65536 + j], curve[j / 2]) << j;
    }

    // The next step releases the kept table before anything else.
    Transport().Reset();
    gDriver.setup.values.sampleLines = 1;
    gDriver.calibration.parameters.softwareBalance = false;
    ASSERT_TRUE(LoadToneTables(View(block)));
    EXPECT_EQ(gDriver.setup.tone.sampleToneTable, nullptr);
}

TEST_F(ToneStepTest, FailedTransferEndsTheStepAndLeavesItsCode) {
    Transport().Good().Status(2);
    EXPECT_FALSE(LoadToneTables(View(block)));
    // The second command fails, so blue is not attempted.
    EXPECT_EQ(Cdbs(), (std::vector<std::string>{SendGammaCdb(0x01), SendGammaCdb(0x21)}));
    EXPECT_EQ(+block.result, 0x0000FC14u);
}

TEST_F(ToneStepTest, FailedTransferKeepsTheMultiSamplingCurve) {
    gDriver.setup.values.sampleLines = 2;
    gDriver.calibration.parameters.softwareBalance = true;
    Transport().Status(7);
    EXPECT_FALSE(LoadToneTables(View(block)));
    EXPECT_EQ(Transport().CommandCount(), 1u);
    EXPECT_EQ(+block.result, 0x00000007u);
    // The curve exists although the very first transfer failed, so it is built before anything is
    // sent. It stays allocated until the next step or ReleaseSampleToneTable.
    EXPECT_NE(gDriver.setup.tone.sampleToneTable, nullptr);
}

TEST_F(ToneStepTest, NoBufferMeansOutOfMemoryAndNothingSent) {
    for (bool balance : {false, true}) {
        gDriver.calibration.parameters.softwareBalance = balance;
        // Puts back the starting value of the kept balance. It matches no real percentage, so the
        // step cannot be skipped before it tries to allocate.
        gDriver.setup.tone.lastBalancePercent[0] = 0xFFFF;
        // Declared outside the inner block so the cap is gone by the time the expectations run,
        // which may need memory themselves.
        bool loaded;
        {
            // The first buffer (3 x 16384 entries) does not fit under the cap.
            AddressSpaceCap cap;
            ASSERT_TRUE(cap.active());
            loaded = LoadToneTables(View(block));
        }
        EXPECT_FALSE(loaded);
        // This code is sign-extended, with an upper half of 0xFFFF, unlike the zero-extended codes
        // of a failed transfer.
        EXPECT_EQ(+block.result, 0xFFFFFC11u);
        EXPECT_EQ(Transport().CommandCount(), 0u);
        EXPECT_EQ(gDriver.setup.tone.sampleToneTable, nullptr);
    }
}

} // namespace
} // namespace orvand::test
