#include "writers/parallel_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>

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

// libdeflate ends every buffer with a final block. A piece that later pieces
// join must end as zlib's sync flush leaves it: its last block not final, then
// an empty stored block that brings the stream to a byte boundary. zlib's
// inflate, stopping after each block, tells where the final block's header
// bit is and in which bit the block ends.
bool EndWithSyncPoint(std::vector<uint8_t> &out) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) {
        return false;
    }
    uint8_t discard[1 << 15];
    z.next_in = out.data();
    z.avail_in = static_cast<uInt>(out.size());
    size_t finalHeaderBit = 0, endBit = 0;
    bool ended = false;
    while (!ended) {
        z.next_out = discard;
        z.avail_out = sizeof discard;
        const uInt before = z.avail_in;
        const int rc = inflate(&z, Z_BLOCK);
        if ((rc != Z_OK && rc != Z_BUF_ERROR) || (rc == Z_BUF_ERROR && z.avail_in == before)) {
            break;
        }
        if (z.data_type & 128) {
            // At a block boundary: the bit after the last one read.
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
    if (!ended) {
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
