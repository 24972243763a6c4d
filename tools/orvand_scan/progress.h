// The progress bar on standard error: "frame 2 [#####     ]  50% ETA 0:12",
// and a note while the scanner gets ready ("calibrating…").
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace orvand::cli {

// " ETA m:ss" for `done` of `total` lines after `elapsed` seconds, at the
// pace so far; empty before the first line or once all are done.
inline std::string EtaText(double elapsed, uint32_t done, uint32_t total) {
    if (done == 0 || done >= total || !(elapsed >= 0)) {
        return {};
    }
    const auto seconds = static_cast<unsigned long>(std::lround(elapsed * (total - done) / done));
    char text[32];
    std::snprintf(text, sizeof text, " ETA %lu:%02lu", seconds / 60, seconds % 60);
    return text;
}

class ProgressBar {
  public:
    explicit ProgressBar(bool on) : on_(on) {}
    bool On() const { return on_; }
    void Start(const std::string &label, uint32_t total) {
        label_ = label;
        total_ = total;
        last_ = -1;
        begun_ = std::chrono::steady_clock::now();
        Show(0);
    }
    // A line of its own until the bar starts: what the scanner is doing.
    void Note(const std::string &text) {
        if (on_) {
            std::fprintf(stderr, "\r%s", text.c_str());
            std::fflush(stderr);
            last_ = 0;
        }
    }
    void Show(uint32_t done) {
        if (!on_ || total_ == 0) {
            return;
        }
        const int percent = static_cast<int>(100ull * std::min(done, total_) / total_);
        if (percent == last_) {
            return;
        }
        last_ = percent;
        const int width = 40, filled = percent * width / 100;
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begun_).count();
        // Padded so that a shorter line covers a longer one before it.
        std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%%-10s", label_.c_str(), filled,
                     "########################################", width - filled, "", percent,
                     EtaText(elapsed, done, total_).c_str());
        std::fflush(stderr);
    }
    void Finish() {
        if (on_ && last_ >= 0) {
            std::fputc('\n', stderr);
        }
        last_ = -1;
    }

  private:
    bool on_;
    std::string label_;
    uint32_t total_ = 0;
    int last_ = -1;
    std::chrono::steady_clock::time_point begun_{};
};

} // namespace orvand::cli
