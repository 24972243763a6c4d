// Tone tables: the builders as pure functions over tables, and the tone step's
// conversation with the scanner (what is sent, when it is skipped, what is kept).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "setup/tone.h"

namespace orvand {
namespace {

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
    const std::uint32_t n = count / 256, q = 256 / n;
    std::vector<std::uint16_t> d(count);
    std::uint32_t prev = h[0];
    std::uint32_t pos = 0;
    for (std::uint32_t s = 0; s < 256; ++s) {
        const std::uint32_t cur = h[s];
        for (std::uint32_t k = 1; k < n; ++k) {
            const std::uint32_t v = ((n - k) * prev + k * cur) / n;
            d[pos++] = static_cast<std::uint16_t>(v * n + v / q);
        }
        d[pos++] = static_cast<std::uint16_t>(cur * n + cur / q);
        prev = cur;
    }
    return d;
}

TEST(ToneBuilders, HostEntriesFollowTheSizeCode) {
    const struct {
        std::uint16_t code;
        std::uint32_t entries;
    } cases[] = {{4, 1024}, {16, 4096}, {64, 16384}, {128, 65536}, {0, 256}, {5, 256}, {256, 256}};
    for (const auto &c : cases)
        EXPECT_EQ(HostToneEntries(c.code), c.entries) << c.code;
}

TEST(ToneBuilders, IdentityOfWordsAndOfByteRuns) {
    std::vector<std::uint16_t> words(1024, 0xAAAA);
    FillIdentity(ToneTable{1024, 2, words.data()});
    for (std::uint32_t j = 0; j < 1024; ++j)
        ASSERT_EQ(words[j], j);

    std::vector<std::uint8_t> bytes(1024, 0xAA);
    FillIdentity(ToneTable{1024, 1, bytes.data()});
    for (std::uint32_t j = 0; j < 1024; ++j)
        ASSERT_EQ(bytes[j], j / 4) << j;

    FillIdentity(ToneTable{1024, 2, nullptr}); // no table: nothing
}

TEST(ToneBuilders, IdentityHostTableIntoFourteenBitDevice) {
    const auto h = ByteRamp(256);
    std::vector<std::uint16_t> d(16384, 0xBEEF);
    ExpandTable(ToneTable{16384, 2, d.data()}, HostToneTable{256, 1, h.data()});
    for (int j = 0; j <= 126; ++j)
        ASSERT_EQ(d[j], 0) << j;
    EXPECT_EQ(d[127], 64);
    EXPECT_EQ(d[16383], 16383);
    EXPECT_EQ(d, ReferenceInterpolate(h, 16384));
}

TEST(ToneBuilders, InterpolationMatchesReferenceForEveryDeviceSize) {
    // A curve that falls and rises so both directions of a run are exercised.
    std::vector<std::uint8_t> h(256);
    std::uint32_t seed = 12345;
    for (auto &v : h) {
        seed = seed * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(seed >> 24);
    }
    for (std::uint32_t count : {256u, 1024u, 4096u, 16384u, 65536u}) {
        std::vector<std::uint16_t> d(count);
        InterpolateToWords(ToneTable{count, 2, d.data()}, HostToneTable{256, 1, h.data()});
        EXPECT_EQ(d, ReferenceInterpolate(h, count)) << count;
    }
    // 65536 entries stretch a level by 257: 255 reaches the top.
    std::vector<std::uint8_t> flat(256, 255);
    std::vector<std::uint16_t> d(65536);
    InterpolateToWords(ToneTable{65536, 2, d.data()}, HostToneTable{256, 1, flat.data()});
    EXPECT_EQ(d[0], 65535);
    EXPECT_EQ(d[65535], 65535);
}

TEST(ToneBuilders, LongerHostTablesAreReadAsTheirFirst256EntriesWhenInterpolating) {
    // A 1024-entry 8-bit host table into a 4096-entry device table: only h[0..255] count.
    std::vector<std::uint8_t> h(1024, 0xFF);
    for (int s = 0; s < 256; ++s)
        h[s] = static_cast<std::uint8_t>(s);
    std::vector<std::uint16_t> d(4096);
    ExpandTable(ToneTable{4096, 2, d.data()}, HostToneTable{1024, 1, h.data()});
    EXPECT_EQ(d, ReferenceInterpolate(std::vector<std::uint8_t>(h.begin(), h.begin() + 256), 4096));
}

TEST(ToneBuilders, ByteInterpolationHasNoStretch) {
    const auto h = ByteRamp(256);
    std::vector<std::uint8_t> d(1024, 0xAA);
    ExpandTable(ToneTable{1024, 1, d.data()}, HostToneTable{256, 1, h.data()});
    // Run s rises from s-1 to s over four entries; the first run is flat at 0.
    const std::uint8_t expectStart[] = {0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2};
    for (std::size_t j = 0; j < sizeof expectStart; ++j)
        EXPECT_EQ(d[j], expectStart[j]) << j;
    EXPECT_EQ(d[1023], 255);
}

TEST(ToneBuilders, ExpandTableCases) {
    const auto h256 = ByteRamp(256);

    // Byte host with at least as many entries: first count entries stretched, no resampling.
    std::vector<std::uint8_t> h1024(1024);
    for (std::size_t i = 0; i < h1024.size(); ++i)
        h1024[i] = static_cast<std::uint8_t>(255 - (i % 256));
    std::vector<std::uint16_t> d(1024);
    ExpandTable(ToneTable{1024, 2, d.data()}, HostToneTable{1024, 1, h1024.data()});
    for (std::uint32_t j = 0; j < 1024; ++j) {
        const std::uint32_t v = h1024[j];
        ASSERT_EQ(d[j], v * 4 + v / 64) << j; // n = 4, q = 64
    }
    std::vector<std::uint16_t> d256(256);
    ExpandTable(ToneTable{256, 2, d256.data()}, HostToneTable{256, 1, h256.data()});
    for (std::uint32_t j = 0; j < 256; ++j)
        ASSERT_EQ(d256[j], j);

    // Byte host into a byte device table of the same size: a plain copy.
    std::vector<std::uint8_t> b(256, 0);
    ExpandTable(ToneTable{256, 1, b.data()}, HostToneTable{256, 1, h1024.data()});
    EXPECT_EQ(0, std::memcmp(b.data(), h1024.data(), 256));

    // Word host, shorter than the device table: copied, the rest left as it was.
    std::vector<std::uint16_t> hw(1024);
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
    ExpandTable(ToneTable{256, 2, ds.data()}, HostToneTable{1024, 2, hw.data()});
    EXPECT_EQ(0, std::memcmp(ds.data(), hw.data(), 512));
    // Word host into a byte device table: nothing.
    std::vector<std::uint8_t> untouched(256, 9);
    ExpandTable(ToneTable{256, 1, untouched.data()}, HostToneTable{256, 2, hw.data()});
    EXPECT_EQ(untouched, std::vector<std::uint8_t>(256, 9));

    // No host table: identity.
    std::vector<std::uint16_t> id(256, 9);
    ExpandTable(ToneTable{256, 2, id.data()}, HostToneTable{256, 1, nullptr});
    for (std::uint32_t j = 0; j < 256; ++j)
        ASSERT_EQ(id[j], j);
}

TEST(ToneBuilders, DecimateTakesEveryFourthEntry) {
    std::vector<std::uint16_t> hw(65536);
    for (std::size_t i = 0; i < hw.size(); ++i)
        hw[i] = static_cast<std::uint16_t>(i * 7 + 3);
    std::vector<std::uint16_t> d(16384);
    DecimateTable(ToneTable{16384, 2, d.data()}, HostToneTable{65536, 2, hw.data()});
    for (std::size_t j = 0; j < 16384; ++j)
        ASSERT_EQ(d[j], hw[4 * j] >> 2) << j;

    std::vector<std::uint8_t> hb(65536);
    for (std::size_t i = 0; i < hb.size(); ++i)
        hb[i] = static_cast<std::uint8_t>(i / 256);
    std::vector<std::uint16_t> d2(4096);
    DecimateTable(ToneTable{4096, 2, d2.data()}, HostToneTable{65536, 1, hb.data()});
    for (std::size_t j = 0; j < 4096; ++j)
        ASSERT_EQ(d2[j], hb[4 * j] * 64) << j;

    // A host table shorter than four times the device: reads stop at its end.
    std::vector<std::uint16_t> shortHost(64, 400);
    std::vector<std::uint16_t> d3(256, 1);
    DecimateTable(ToneTable{256, 2, d3.data()}, HostToneTable{64, 2, shortHost.data()});
    for (std::size_t j = 0; j < 16; ++j)
        ASSERT_EQ(d3[j], 100);
    for (std::size_t j = 16; j < 256; ++j)
        ASSERT_EQ(d3[j], 1);
}

TEST(ToneBuilders, SetFormsFollowTheMaskRedFirst) {
    std::vector<std::uint16_t> buffer(3 * 256, 0xEEEE);
    ToneTableSet device{256, 2, 7, {buffer.data(), buffer.data() + 256, buffer.data() + 512}};
    std::vector<std::uint8_t> host(3 * 256);
    for (int k = 0; k < 3; ++k)
        for (int s = 0; s < 256; ++s)
            host[static_cast<std::size_t>(k * 256 + s)] =
                static_cast<std::uint8_t>(k == 1 ? 255 - s : s / (k + 1));
    // Only green in the host mask: red and blue stay untouched.
    HostToneTableSet greenOnly{256, 1, 2, {nullptr, host.data() + 256, nullptr}};
    ExpandTable(device, greenOnly);
    EXPECT_EQ(buffer[0], 0xEEEE);
    EXPECT_EQ(buffer[256], 255);
    EXPECT_EQ(buffer[511], 0);
    EXPECT_EQ(buffer[512], 0xEEEE);

    HostToneTableSet all{256, 1, 7, {host.data(), host.data() + 256, host.data() + 512}};
    ExpandTable(device, all);
    for (int k = 0; k < 3; ++k)
        for (int s = 0; s < 256; ++s)
            ASSERT_EQ(buffer[static_cast<std::size_t>(k * 256 + s)],
                      host[static_cast<std::size_t>(k * 256 + s)]);

    FillIdentity(ToneTableSet{256, 2, 5, {buffer.data(), buffer.data() + 256, buffer.data() + 512}});
    EXPECT_EQ(buffer[255], 255);
    EXPECT_EQ(buffer[256 + 5], host[256 + 5]); // green not in the mask
    EXPECT_EQ(buffer[512 + 200], 200);
}

} // namespace
} // namespace orvand
