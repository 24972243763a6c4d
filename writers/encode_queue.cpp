/*
 * Moves line encoding to a second thread by circulating a fixed set of blocks between two deques.
 * WriteLine takes a block from free_ and fills it, Push moves it to ready_, and Encode writes its
 * lines to the inner writer and returns it to free_. One mutex guards the deques and the state
 * flags. Page calls go through Drain first, so they never overlap with line writes in the inner
 * writer.
 */
#include "writers/encode_queue.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace orvand::writers {
namespace {

struct Block {
    std::vector<uint8_t> data;
    uint32_t lines = 0;
};

class QueuedWriter final : public ImageWriter {
  public:
    explicit QueuedWriter(std::unique_ptr<ImageWriter> inner) : inner_(std::move(inner)) {
        for (size_t i = 0; i < kQueueBlocks; ++i) {
            free_.push_back(std::make_unique<Block>());
        }
        thread_ = std::thread([this] { Encode(); });
    }

    // Encode leaves as soon as it sees stop_, even with blocks still queued, so EndPage or Close
    // must come first if those lines are to be kept.
    ~QueuedWriter() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        ready_cv_.notify_all();
        thread_.join();
    }

    bool BeginPage(const PageFormat &format) override {
        if (!Drain()) {
            return false;
        }
        // The encoder reads lineBytes_ without the lock. Changing it is sound only here, after
        // Drain has found the encoder idle.
        lineBytes_ = format.lineBytes;
        // With 3000-byte lines a block holds 1048576 / 3000 = 349 lines. A line longer than a
        // block's target still gets one, and a zero length does not divide by zero.
        blockLines_ = static_cast<uint32_t>(std::max<size_t>(1, kQueueBlockBytes / std::max(1u, lineBytes_)));
        return inner_->BeginPage(format);
    }

    bool WriteLine(const uint8_t *line) override {
        if (!filling_) {
            std::unique_lock<std::mutex> lock(mutex_);
            free_cv_.wait(lock, [this] { return !free_.empty() || failed_; });
            if (failed_) {
                return false;
            }
            filling_ = std::move(free_.front());
            free_.pop_front();
            filling_->lines = 0;
            filling_->data.resize(static_cast<size_t>(blockLines_) * lineBytes_);
        }
        std::memcpy(filling_->data.data() + static_cast<size_t>(filling_->lines) * lineBytes_, line,
                    lineBytes_);
        if (++filling_->lines == blockLines_) {
            return Push();
        }
        return true;
    }

    bool EndPage() override { return Drain() && inner_->EndPage(); }
    bool DropPage() override { return Drain() && inner_->DropPage(); }
    // Unlike EndPage, this closes the inner writer even after a failed line, and still reports
    // that failure.
    bool Close() override {
        const bool drained = Drain();
        return inner_->Close() && drained;
    }
    std::string Error() const override { return inner_->Error(); }

  private:
    bool Push() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (failed_) {
                free_.push_back(std::move(filling_));
                return false;
            }
            ready_.push_back(std::move(filling_));
        }
        ready_cv_.notify_one();
        return true;
    }

    // Queues the partial block and waits until the encoder is idle.
    bool Drain() {
        if (filling_ && filling_->lines > 0) {
            Push();
        } else if (filling_) {
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(std::move(filling_));
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // An empty ready_ is not enough: the encoder removes the last block before writing it, and
        // busy_ covers that time.
        free_cv_.wait(lock, [this] { return ready_.empty() && !busy_; });
        return !failed_;
    }

    void Encode() {
        for (;;) {
            std::unique_ptr<Block> block;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_cv_.wait(lock, [this] { return stop_ || !ready_.empty(); });
                if (stop_) {
                    return;
                }
                block = std::move(ready_.front());
                ready_.pop_front();
                busy_ = true;
            }
            bool ok = true;
            // Only this thread changes failed_, so it may read it unlocked. After a failure,
            // blocks are still taken and returned unwritten, which lets Drain finish. The flag is
            // never cleared.
            if (!failed_) {
                for (uint32_t i = 0; i < block->lines && ok; ++i) {
                    ok = inner_->WriteLine(block->data.data() + static_cast<size_t>(i) * lineBytes_);
                }
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                failed_ = failed_ || !ok;
                busy_ = false;
                free_.push_back(std::move(block));
            }
            free_cv_.notify_all();
        }
    }

    std::unique_ptr<ImageWriter> inner_;
    uint32_t lineBytes_ = 0, blockLines_ = 1;
    std::unique_ptr<Block> filling_; // the caller's
    std::mutex mutex_;
    std::condition_variable ready_cv_, free_cv_;
    std::deque<std::unique_ptr<Block>> ready_, free_;
    bool busy_ = false, failed_ = false, stop_ = false;
    std::thread thread_;
};

} // namespace

std::unique_ptr<ImageWriter> MakeQueuedWriter(std::unique_ptr<ImageWriter> inner) {
    return std::make_unique<QueuedWriter>(std::move(inner));
}

} // namespace orvand::writers
