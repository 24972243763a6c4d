// Strips deflated apart and joined into one stream: the block walker that finds
// where a piece's final block starts and ends, and the joined stream as zlib
// inflates it.
#include "writers/parallel_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace orvand::writers {
namespace {

std::vector<uint8_t> Data(const std::string &kind, size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> d(size);
    for (size_t i = 0; i < size; ++i) {
        if (kind == "noise") {
            d[i] = static_cast<uint8_t>(random());
        } else if (kind == "zeros") {
            d[i] = 0;
        } else if (kind == "text") {
            d[i] = static_cast<uint8_t>("the quick brown fox "[random() % 20]);
        } else { // a scanned-looking row: a ramp with a little noise
            d[i] = static_cast<uint8_t>(i / 7 % 251 + random() % 3);
        }
    }
    return d;
}

// zlib's own account of the same stream: stopping after each block, the bit
// at which the final block starts and the bit after it.
bool ZlibFinalBlock(const std::vector<uint8_t> &s, size_t &finalHeaderBit, size_t &endBit) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) {
        return false;
    }
    std::vector<uint8_t> discard(1 << 16);
    z.next_in = const_cast<uint8_t *>(s.data());
    z.avail_in = static_cast<uInt>(s.size());
    bool ended = false;
    while (!ended) {
        z.next_out = discard.data();
        z.avail_out = static_cast<uInt>(discard.size());
        const uInt before = z.avail_in;
        const int rc = inflate(&z, Z_BLOCK);
        if ((rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) ||
            (rc == Z_BUF_ERROR && z.avail_in == before)) {
            break;
        }
        if (z.data_type & 128) {
            const size_t bit = static_cast<size_t>(z.total_in) * 8 - static_cast<size_t>(z.data_type & 7);
            if (z.data_type & 64) {
                endBit = bit;
                ended = true;
            } else {
                finalHeaderBit = bit;
            }
        }
    }
    inflateEnd(&z);
    return ended;
}

DeflateJob Compress(const std::vector<uint8_t> &input, int level, bool raw, bool last) {
    DeflateJob job;
    job.input = input;
    job.level = level;
    job.raw = raw;
    job.last = last;
    CompressJob(job);
    return job;
}

std::vector<uint8_t> Inflate(const std::vector<uint8_t> &zlibStream, size_t expected, int &rc) {
    std::vector<uint8_t> out(expected + 1);
    z_stream z{};
    inflateInit(&z);
    z.next_in = const_cast<uint8_t *>(zlibStream.data());
    z.avail_in = static_cast<uInt>(zlibStream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
}

struct Case {
    const char *kind;
    size_t size;
    int level;
};

const Case kCases[] = {
    {"noise", 70000, 6},  {"noise", 5, 6},     {"zeros", 1 << 20, 6}, {"zeros", 1, 1},
    {"text", 300000, 1},  {"text", 90, 12},    {"scan", 1 << 20, 6},  {"scan", 700001, 9},
    {"scan", 200000, 12}, {"noise", 40000, 0}, {"text", 17, 6},       {"scan", 3, 0},
};

TEST(ParallelDeflate, TheBlockWalkerFindsTheFinalBlockWhereZlibDoes) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size) + " level " +
                     std::to_string(c.level));
        const DeflateJob job = Compress(Data(c.kind, c.size, 7), c.level, true, true);
        ASSERT_TRUE(job.ok);
        size_t header = 1, end = 1, zHeader = 0, zEnd = 0;
        ASSERT_TRUE(ZlibFinalBlock(job.output, zHeader, zEnd));
        ASSERT_TRUE(FindFinalBlock(job.output.data(), job.output.size(), header, end));
        EXPECT_EQ(header, zHeader);
        EXPECT_EQ(end, zEnd);
        // Cut short anywhere, the stream has no final block to find.
        for (size_t cut : {job.output.size() - 1, job.output.size() / 2, size_t{0}}) {
            EXPECT_FALSE(FindFinalBlock(job.output.data(), cut, header, end)) << "cut at " << cut;
        }
    }
    // A block of the reserved type 3, and a dynamic block whose code-length
    // code gives three symbols codes of one bit.
    const auto pack = [](std::initializer_list<std::pair<uint32_t, unsigned>> fields) {
        std::vector<uint8_t> out(16, 0);
        size_t bit = 0;
        for (const auto &[value, width] : fields) {
            for (unsigned b = 0; b < width; ++b, ++bit) {
                out[bit / 8] = static_cast<uint8_t>(out[bit / 8] | ((value >> b) & 1u) << (bit % 8));
            }
        }
        return out;
    };
    const std::vector<uint8_t> reserved = pack({{1, 1}, {3, 2}});
    const std::vector<uint8_t> oversubscribed =
        pack({{1, 1}, {2, 2}, {0, 5}, {0, 5}, {0, 4}, {1, 3}, {1, 3}, {1, 3}, {0, 3}});
    size_t header = 0, end = 0;
    EXPECT_FALSE(FindFinalBlock(reserved.data(), reserved.size(), header, end));
    EXPECT_FALSE(FindFinalBlock(oversubscribed.data(), oversubscribed.size(), header, end));
}

// Pieces of every kind and size, each but the last ending at a sync point,
// joined under one zlib header with the combined Adler-32, inflate to the
// whole input in one go.
TEST(ParallelDeflate, PiecesJoinIntoOneZlibStream) {
    std::mt19937 random(11);
    for (int trial = 0; trial < 40; ++trial) {
        const int level = static_cast<int>(random() % 13);
        std::vector<uint8_t> whole, stream(2);
        ZlibHeader(level, stream.data());
        uint32_t adler = 1;
        const int pieces = 1 + static_cast<int>(random() % 5);
        for (int p = 0; p < pieces; ++p) {
            const auto &c = kCases[random() % std::size(kCases)];
            const std::vector<uint8_t> piece =
                Data(c.kind, c.size % 50000 + random() % 3, static_cast<uint32_t>(random()));
            const DeflateJob job = Compress(piece, level, true, p == pieces - 1);
            ASSERT_TRUE(job.ok) << "trial " << trial << " piece " << p;
            EXPECT_EQ(job.inputBytes, piece.size());
            EXPECT_TRUE(job.input.empty()); // released once compressed
            whole.insert(whole.end(), piece.begin(), piece.end());
            stream.insert(stream.end(), job.output.begin(), job.output.end());
            adler =
                static_cast<uint32_t>(adler32_combine(adler, job.adler, static_cast<z_off_t>(piece.size())));
        }
        EXPECT_EQ(adler, adler32(adler32(0, nullptr, 0), whole.data(), static_cast<uInt>(whole.size())));
        for (int shift = 24; shift >= 0; shift -= 8) {
            stream.push_back(static_cast<uint8_t>(adler >> shift));
        }
        int rc = 0;
        EXPECT_EQ(Inflate(stream, whole.size(), rc), whole) << "trial " << trial;
        EXPECT_EQ(rc, Z_STREAM_END) << "trial " << trial;
    }
}

// A whole zlib stream (a TIFF strip) is left as libdeflate made it.
TEST(ParallelDeflate, AWholeStreamInflatesOnItsOwn) {
    const std::vector<uint8_t> input = Data("scan", 300000, 3);
    const DeflateJob job = Compress(input, 6, false, false);
    ASSERT_TRUE(job.ok);
    EXPECT_EQ(job.output[0], 0x78);
    int rc = 0;
    EXPECT_EQ(Inflate(job.output, input.size(), rc), input);
    EXPECT_EQ(rc, Z_STREAM_END);
}

} // namespace
} // namespace orvand::writers
