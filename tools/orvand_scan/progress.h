// The progress bar on standard error: "frame 2 [#####     ]  50%".
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

namespace orvand::cli {

// Start resets the bar and draws 0%, Show redraws it in place, and Finish ends the line. With a
// total of 0 nothing is drawn.
class ProgressBar {
  public:
    explicit ProgressBar(bool on) : on_(on) {}
    void Start(const std::string &label, uint32_t total) {
        label_ = label;
        total_ = total;
        last_ = -1;
        Show(0);
    }
    void Show(uint32_t done) {
        if (!on_ || total_ == 0) {
            return;
        }
        // The 64-bit factor keeps 100 * done from overflowing, and min holds the result at 100.
        const int percent = static_cast<int>(100ull * std::min(done, total_) / total_);
        if (percent == last_) {
            return;
        }
        last_ = percent;
        // At 50 percent, filled is 20, leaving 20 blanks. width must not exceed the length of the
        // literal row.
        const int width = 40, filled = percent * width / 100;
        std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", label_.c_str(), filled,
                     "########################################", width - filled, "", percent);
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
};

} // namespace orvand::cli
