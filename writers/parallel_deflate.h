// Deflate on worker threads: strips of an image are compressed concurrently
// and handed back in the order they were submitted, on the submitting thread.
// At most `inFlight` strips are held at once, so memory stays flat in the
// page size.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orvand::writers {

struct DeflateJob {
    std::vector<uint8_t> input;
    // Runs on the worker before compression (a row filter or predictor); it
    // may rewrite `input`.
    std::function<void(DeflateJob &)> prepare;
    int level = 6;
    // Raw: a piece of one deflate stream joined with its neighbours (ends with
    // a sync flush, or with the final block when `last`); else a whole zlib stream.
    bool raw = false;
    bool last = false;
    std::vector<uint8_t> output;
    // The prepared input's Adler-32 and size. The input itself is released
    // once compressed, so a strip waiting for its turn holds only its output.
    uint32_t adler = 1;
    size_t inputBytes = 0;
    bool ok = false;
};

class ParallelDeflate {
  public:
    using Sink = std::function<bool(DeflateJob &)>;
    // workers 0: one per core.
    explicit ParallelDeflate(unsigned workers = 0, size_t inFlight = 0);
    ~ParallelDeflate();
    ParallelDeflate(const ParallelDeflate &) = delete;
    ParallelDeflate &operator=(const ParallelDeflate &) = delete;

    // Queues a job; while the queue is full, finished jobs go to sink in order.
    // False when a job failed or sink returned false.
    bool Submit(std::unique_ptr<DeflateJob> job, const Sink &sink);
    // Waits for every queued job and passes each to sink in order.
    bool Finish(const Sink &sink);
    unsigned Workers() const { return static_cast<unsigned>(threads_.size()); }

  private:
    bool EmitOldest(const Sink &sink);
    void Work();

    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<std::unique_ptr<DeflateJob>> order_; // submitted, oldest first
    std::deque<DeflateJob *> todo_;                 // not yet started
    std::vector<DeflateJob *> finished_;
    size_t inFlight_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// Compresses one job in the calling thread.
void CompressJob(DeflateJob &job);

// The two bytes that start a zlib stream of the level.
void ZlibHeader(int level, uint8_t out[2]);

// Walks a raw deflate stream's blocks without inflating them: the bit at which
// the final block's header starts and the bit just after that block. False for
// a stream that is not valid deflate or ends before its final block.
bool FindFinalBlock(const uint8_t *data, size_t size, size_t &finalHeaderBit, size_t &endBit);

} // namespace orvand::writers
