#include "writers/parallel_deflate.h"

#include <zlib.h>

#include <algorithm>

namespace orvand::writers {

void CompressJob(DeflateJob &job) {
    if (job.prepare) {
        job.prepare(job);
    }
    z_stream z{};
    const int windowBits = job.raw ? -15 : 15;
    if (deflateInit2(&z, job.level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        job.ok = false;
        return;
    }
    // A sync flush adds an empty stored block (5 bytes) beyond the bound.
    job.output.resize(deflateBound(&z, static_cast<uLong>(job.input.size())) + 16);
    z.next_in = job.input.data();
    z.avail_in = static_cast<uInt>(job.input.size());
    z.next_out = job.output.data();
    z.avail_out = static_cast<uInt>(job.output.size());
    const int flush = job.raw && !job.last ? Z_SYNC_FLUSH : Z_FINISH;
    const int rc = deflate(&z, flush);
    job.ok = flush == Z_FINISH ? rc == Z_STREAM_END : rc == Z_OK && z.avail_in == 0;
    job.output.resize(job.output.size() - z.avail_out);
    deflateEnd(&z);
    job.adler = static_cast<uint32_t>(adler32(1, job.input.data(), static_cast<uInt>(job.input.size())));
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
