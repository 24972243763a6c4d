// A scanning host driven by fuzz input: it calls the driver's exports in the
// order a front end would (initialise, capabilities, defaults, controls, a
// plain or film start, image blocks until done, abort) with blocks whose
// contents come partly or wholly from the input. Every block and every buffer
// the host hands over is a heap allocation of exactly the size the interface
// promises, so a read or write beyond it is caught by the address sanitizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvand_fuzz {

// Sequential reader over the fuzz input; reads past the end give zeros.
class ByteSource {
  public:
    ByteSource(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    bool Empty() const { return pos_ >= size_; }
    std::size_t Remaining() const { return Empty() ? 0 : size_ - pos_; }
    std::uint8_t Byte() { return Empty() ? std::uint8_t{0} : data_[pos_++]; }
    std::uint16_t U16() {
        const std::uint16_t low = Byte();
        return static_cast<std::uint16_t>(low | (Byte() << 8));
    }
    std::uint32_t U32() {
        const std::uint32_t low = U16();
        return low | (std::uint32_t{U16()} << 16);
    }
    bool Bit() { return (Byte() & 1u) != 0; }
    // Copies up to `length` bytes; answers how many were available.
    std::size_t Take(void *out, std::size_t length) {
        const std::size_t n = length < Remaining() ? length : Remaining();
        if (n != 0) {
            std::memcpy(out, data_ + pos_, n);
            pos_ += n;
        }
        return n;
    }
    // Fills `length` bytes: from the input while it lasts, zeros after it.
    void Fill(void *out, std::size_t length) {
        const std::size_t n = Take(out, length);
        if (n < length) {
            std::memset(static_cast<std::uint8_t *>(out) + n, 0, length - n);
        }
    }

  private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

struct SessionLimits {
    unsigned freeOperations = 24;          // operations after the usual opening sequence
    unsigned imageCalls = 12;              // image calls after each successful start
    std::size_t maxImageBuffer = 4u << 20; // host image buffer cap (lines are dropped to fit)
    // Scan area cap in output pixels (0: none); a larger area loses lines at
    // the bottom. Keeps a simulated scanner from rendering whole pages.
    std::uint64_t maxAreaPixels = 0;
    // Scan area width cap in output pixels (0: none); a wider area loses
    // columns at the right.
    std::uint32_t maxAreaWidth = 0;
};

// Puts the driver into its load-time state with a sleep that does not wait.
void ResetDriver();

// Runs one host session; host choices are read from `host`.
void RunHostSession(ByteSource &host, const SessionLimits &limits);

} // namespace orvand_fuzz
