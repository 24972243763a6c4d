#include "writers/parallel_deflate.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace orvand::writers {
namespace {

// One compressor per worker thread, kept while the level stays the same
// (allocating one costs more than compressing a small strip).
class CompressorCache {
  public:
    ~CompressorCache() { libdeflate_free_compressor(compressor_); }
    libdeflate_compressor *Get(int level) {
        if (compressor_ == nullptr || level != level_) {
            libdeflate_free_compressor(compressor_);
            compressor_ = libdeflate_alloc_compressor(level);
            level_ = level;
        }
        return compressor_;
    }

  private:
    libdeflate_compressor *compressor_ = nullptr;
    int level_ = -1;
};

thread_local CompressorCache tCompressors;

// Reads a deflate stream's bits, least significant first, through a 64-bit
// buffer; past the stream's end it reads zeros and Overrun() tells so.
class BitReader {
  public:
    BitReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    size_t Position() const { return pos_; }
    bool Overrun() const { return pos_ > size_ * 8; }
    // The next n (at most 32) bits.
    uint32_t Peek(unsigned n) {
        if (count_ < n) {
            Refill();
        }
        return static_cast<uint32_t>(buffer_ & ((uint64_t{1} << n) - 1));
    }
    void Skip(unsigned n) {
        if (count_ < n) {
            Refill();
        }
        buffer_ >>= n;
        count_ -= n;
        pos_ += n;
    }
    uint32_t Take(unsigned n) {
        const uint32_t v = Peek(n);
        Skip(n);
        return v;
    }
    // Moves to the next byte boundary, then n bytes on.
    void SkipBytes(size_t n) { Seek((pos_ + 7) / 8 * 8 + n * 8); }

  private:
    void Seek(size_t bit) {
        pos_ = bit;
        next_ = std::min(bit / 8, size_);
        buffer_ = 0;
        count_ = 0;
        Refill();
        const unsigned drop = static_cast<unsigned>(bit % 8);
        buffer_ >>= drop;
        count_ -= drop;
    }
    void Refill() {
        if (next_ + 8 <= size_) {
            // Whole bytes up to 56 bits or more, from one 8-byte load.
            uint64_t word = 0;
            for (unsigned i = 0; i < 8; ++i) {
                word |= static_cast<uint64_t>(data_[next_ + i]) << (8 * i);
            }
            buffer_ |= word << count_;
            const unsigned bytes = (63 - count_) / 8;
            next_ += bytes;
            count_ += 8 * bytes;
            return;
        }
        while (count_ <= 56) {
            const uint64_t byte = next_ < size_ ? data_[next_++] : 0;
            buffer_ |= byte << count_;
            count_ += 8;
        }
    }

    const uint8_t *data_;
    size_t size_;
    size_t next_ = 0; // the next byte to load
    size_t pos_ = 0;  // bits taken
    uint64_t buffer_ = 0;
    unsigned count_ = 0;
};

// A canonical Huffman code as one lookup table indexed by the next `bits_`
// stream bits (its longest code's length): each entry the symbol (high bits)
// and the code's length (low four bits; 0 where no code starts).
class HuffmanTable {
  public:
    static constexpr unsigned kMaxBits = 15;
    bool Build(const uint8_t *lengths, unsigned count) {
        unsigned perLength[kMaxBits + 1] = {};
        bits_ = 1;
        for (unsigned i = 0; i < count; ++i) {
            ++perLength[lengths[i]];
            bits_ = std::max<unsigned>(bits_, lengths[i]);
        }
        perLength[0] = 0;
        unsigned next[kMaxBits + 2] = {};
        for (unsigned len = 1; len <= kMaxBits; ++len) {
            next[len + 1] = (next[len] + perLength[len]) << 1;
        }
        const unsigned entries = 1u << bits_;
        std::fill(table_.begin(), table_.begin() + entries, 0);
        for (unsigned sym = 0; sym < count; ++sym) {
            const unsigned len = lengths[sym];
            if (len == 0) {
                continue;
            }
            const unsigned code = next[len]++;
            if (code >= (1u << len)) {
                return false; // over-subscribed
            }
            unsigned reversed = 0;
            for (unsigned b = 0; b < len; ++b) {
                reversed |= ((code >> b) & 1u) << (len - 1 - b);
            }
            for (unsigned i = reversed; i < entries; i += 1u << len) {
                table_[i] = static_cast<uint16_t>(sym << 4 | len);
            }
        }
        return true;
    }
    // The next symbol, or -1 where the bits start no code.
    int Decode(BitReader &in) const {
        const uint16_t entry = table_[in.Peek(bits_)];
        if ((entry & 15) == 0) {
            return -1;
        }
        in.Skip(entry & 15);
        return entry >> 4;
    }

  private:
    unsigned bits_ = 1;
    std::array<uint16_t, 1u << kMaxBits> table_{};
};

struct BlockTables {
    HuffmanTable litlen, dist, lengths;
};

bool ReadDynamicTables(BitReader &in, BlockTables &t) {
    static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    const unsigned hlit = in.Take(5) + 257, hdist = in.Take(5) + 1, hclen = in.Take(4) + 4;
    uint8_t codeLengths[19] = {};
    for (unsigned i = 0; i < hclen; ++i) {
        codeLengths[kOrder[i]] = static_cast<uint8_t>(in.Take(3));
    }
    if (!t.lengths.Build(codeLengths, 19)) {
        return false;
    }
    uint8_t lengths[288 + 32] = {};
    for (unsigned i = 0; i < hlit + hdist;) {
        const int sym = t.lengths.Decode(in);
        if (sym < 0) {
            return false;
        }
        if (sym < 16) {
            lengths[i++] = static_cast<uint8_t>(sym);
            continue;
        }
        if (sym == 16 && i == 0) {
            return false;
        }
        const uint8_t value = sym == 16 ? lengths[i - 1] : 0;
        const unsigned repeat = sym == 16 ? 3 + in.Take(2) : sym == 17 ? 3 + in.Take(3) : 11 + in.Take(7);
        if (i + repeat > hlit + hdist) {
            return false;
        }
        std::fill(lengths + i, lengths + i + repeat, value);
        i += repeat;
    }
    return !in.Overrun() && t.litlen.Build(lengths, hlit) && t.dist.Build(lengths + hlit, hdist);
}

void FixedTables(BlockTables &t) {
    uint8_t lengths[288 + 32];
    std::fill(lengths, lengths + 144, 8);
    std::fill(lengths + 144, lengths + 256, 9);
    std::fill(lengths + 256, lengths + 280, 7);
    std::fill(lengths + 280, lengths + 288, 8);
    std::fill(lengths + 288, lengths + 320, 5);
    t.litlen.Build(lengths, 288);
    t.dist.Build(lengths + 288, 32);
}

// Skips a compressed block's symbols up to and including its end-of-block code.
bool SkipSymbols(BitReader &in, const BlockTables &t) {
    static constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    for (;;) {
        const int sym = t.litlen.Decode(in);
        if (sym < 0 || sym > 285 || in.Overrun()) {
            return false;
        }
        if (sym == 256) {
            return true;
        }
        if (sym > 256) {
            in.Skip(kLengthExtra[sym - 257]);
            const int d = t.dist.Decode(in);
            if (d < 0 || d > 29) {
                return false;
            }
            in.Skip(d < 4 ? 0 : static_cast<unsigned>(d / 2 - 1));
        }
    }
}

} // namespace

bool FindFinalBlock(const uint8_t *data, size_t size, size_t &finalHeaderBit, size_t &endBit) {
    BitReader in(data, size);
    // Three tables of 64 KiB: kept per thread rather than on a worker's stack.
    thread_local BlockTables tables;
    for (;;) {
        const size_t header = in.Position();
        const uint32_t final = in.Take(1), type = in.Take(2);
        bool ok = false;
        if (type == 0) {
            in.SkipBytes(0);
            const uint32_t len = in.Take(16);
            const uint32_t nlen = in.Take(16);
            ok = (len ^ nlen) == 0xffff;
            in.SkipBytes(len);
        } else if (type == 1) {
            FixedTables(tables);
            ok = SkipSymbols(in, tables);
        } else if (type == 2) {
            ok = ReadDynamicTables(in, tables) && SkipSymbols(in, tables);
        }
        if (!ok || in.Overrun()) {
            return false;
        }
        if (final) {
            finalHeaderBit = header;
            endBit = in.Position();
            return true;
        }
    }
}

namespace {

// libdeflate ends every buffer with a final block. A piece that later pieces
// join must end as zlib's sync flush leaves it: its last block not final, then
// an empty stored block that brings the stream to a byte boundary.
bool EndWithSyncPoint(std::vector<uint8_t> &out) {
    size_t finalHeaderBit = 0, endBit = 0;
    if (!FindFinalBlock(out.data(), out.size(), finalHeaderBit, endBit)) {
        return false;
    }
    out[finalHeaderBit / 8] = static_cast<uint8_t>(out[finalHeaderBit / 8] & ~(1u << (finalHeaderBit % 8)));
    out.resize((endBit + 7) / 8);
    const unsigned used = endBit % 8;
    if (used != 0) {
        out.back() = static_cast<uint8_t>(out.back() & ((1u << used) - 1));
    }
    // The stored block's three header bits (not final, type 0) are zeros: they
    // fit in the last byte's free bits when there are three, else in a new byte.
    if (used == 0 || used > 5) {
        out.push_back(0);
    }
    const uint8_t emptyStored[4] = {0x00, 0x00, 0xff, 0xff};
    out.insert(out.end(), emptyStored, emptyStored + 4);
    return true;
}

} // namespace

void CompressJob(DeflateJob &job) {
    if (job.prepare) {
        job.prepare(job);
    }
    job.ok = false;
    libdeflate_compressor *c = tCompressors.Get(job.level);
    if (c == nullptr) {
        return;
    }
    // The bound is a little more than the input, mostly unused: the stream is
    // written into the worker's own buffer (kept from job to job, so it is
    // neither cleared nor faulted in again) and copied out at its size.
    thread_local std::vector<uint8_t> scratch;
    const size_t n = job.input.size();
    size_t size = 0;
    if (job.raw) {
        scratch.resize(std::max(scratch.size(), libdeflate_deflate_compress_bound(c, n)));
        size = libdeflate_deflate_compress(c, job.input.data(), n, scratch.data(), scratch.size());
    } else {
        scratch.resize(std::max(scratch.size(), libdeflate_zlib_compress_bound(c, n)));
        size = libdeflate_zlib_compress(c, job.input.data(), n, scratch.data(), scratch.size());
    }
    job.output.reserve(size + 6);
    job.output.assign(scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(size));
    job.ok = size != 0 && (!job.raw || job.last || EndWithSyncPoint(job.output));
    job.adler = libdeflate_adler32(1, job.input.data(), n);
    job.inputBytes = n;
    std::vector<uint8_t>().swap(job.input);
}

void ZlibHeader(int level, uint8_t out[2]) {
    const int flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    out[0] = 0x78; // deflate, 32 KiB window
    unsigned flg = static_cast<unsigned>(flevel) << 6;
    flg += 31 - (0x78u * 256 + flg) % 31;
    out[1] = static_cast<uint8_t>(flg);
}

ParallelDeflate::ParallelDeflate(unsigned workers, size_t inFlight) {
    if (workers == 0) {
        workers = std::max(1u, std::thread::hardware_concurrency());
    }
    inFlight_ = inFlight ? inFlight : workers + 2;
    for (unsigned i = 0; i < workers; ++i) {
        threads_.emplace_back([this] { Work(); });
    }
}

ParallelDeflate::~ParallelDeflate() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    work_.notify_all();
    for (auto &t : threads_) {
        t.join();
    }
}

void ParallelDeflate::Work() {
    for (;;) {
        DeflateJob *job = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            work_.wait(lock, [this] { return stop_ || !todo_.empty(); });
            if (todo_.empty()) {
                return;
            }
            job = todo_.front();
            todo_.pop_front();
        }
        CompressJob(*job);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_.push_back(job);
        }
        done_.notify_all();
    }
}

bool ParallelDeflate::EmitOldest(const Sink &sink) {
    std::unique_ptr<DeflateJob> job;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        DeflateJob *oldest = order_.front().get();
        done_.wait(lock,
                   [&] { return std::find(finished_.begin(), finished_.end(), oldest) != finished_.end(); });
        finished_.erase(std::find(finished_.begin(), finished_.end(), oldest));
        job = std::move(order_.front());
        order_.pop_front();
    }
    return job->ok && sink(*job);
}

bool ParallelDeflate::Submit(std::unique_ptr<DeflateJob> job, const Sink &sink) {
    bool ok = true;
    while (ok && order_.size() >= inFlight_) {
        ok = EmitOldest(sink);
    }
    if (!ok) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        todo_.push_back(job.get());
        order_.push_back(std::move(job));
    }
    work_.notify_one();
    return true;
}

bool ParallelDeflate::Finish(const Sink &sink) {
    // After a failure the rest are only waited for.
    const Sink discard = [](DeflateJob &) { return false; };
    bool ok = true;
    while (!order_.empty()) {
        ok = EmitOldest(ok ? sink : discard) && ok;
    }
    return ok;
}

} // namespace orvand::writers
