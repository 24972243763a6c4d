// Driver lines to TWAIN rows and to a DIB.
#include "twain/image.h"

#include "twain/host.h"

#include <cmath>
#include <cstring>

namespace orvand::twain {
namespace {

// Turns the driver's scan lines into TWAIN rows and packs an image into a device-independent
// bitmap. RowFormatOf fixes the row length; AppendRows collects rows of that length, and MakeDib
// reads them back with the same RowFormat, adding the palette, row padding and bottom-up order.
// Header numbers are written byte by byte, low byte first, so neither alignment nor the machine's
// byte order matters.
void Put16(uint8_t *at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t *at, uint32_t v) {
    Put16(at, v);
    Put16(at + 2, v >> 16);
}

} // namespace

RowFormat RowFormatOf(const frontend::FrameGeometry &frame) {
    RowFormat r;
    // A line of 2550 one-bit pixels takes (2550 + 7) / 8 = 319 bytes, the last one partly used.
    r.bytesPerRow =
        frame.bits == 1 ? (frame.pixels + 7) / 8 : frame.pixels * frame.channels * (frame.bits / 8);
    return r;
}

void AppendRows(const frontend::FrameGeometry &frame, const RowFormat &rows, const uint8_t *lines,
                uint32_t count, std::vector<uint8_t> &out) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(count) * rows.bytesPerRow);
    // Taken after the resize, which may move the buffer.
    uint8_t *to = out.data() + at;
    // The bits of the last byte that hold pixels.
    const uint32_t tail = frame.pixels % 8;
    // 2550 pixels leave 6 in the last byte, so the mask is 0xFC. It is needed because inverting
    // turns unused 0 bits into 1.
    const auto tailMask = static_cast<uint8_t>(tail == 0 ? 0xFF : 0xFF << (8 - tail));
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *from = lines + static_cast<std::size_t>(i) * frame.lineBytes;
        if (frame.bits == 1) {
            // The driver's 1 is black; TWAIN's chocolate 0 is.
            for (uint32_t b = 0; b < rows.bytesPerRow; ++b) {
                to[b] = static_cast<uint8_t>(~from[b]);
            }
            if (rows.bytesPerRow > 0) {
                to[rows.bytesPerRow - 1] &= tailMask;
            }
        } else {
            std::memcpy(to, from, rows.bytesPerRow);
        }
        to += rows.bytesPerRow;
    }
}

uint32_t DibPaletteEntries(const frontend::FrameGeometry &frame) {
    return frame.channels == 3 ? 0 : frame.bits == 1 ? 2 : 256;
}

// Rounds up to whole 32-bit words: 2550 one-bit pixels need 80 words, or 320 bytes.
uint32_t DibStride(const frontend::FrameGeometry &frame) {
    const uint64_t bits = static_cast<uint64_t>(frame.pixels) * frame.channels * frame.bits;
    return static_cast<uint32_t>((bits + 31) / 32 * 4);
}

// Null means too large, no memory or no lock; otherwise the caller owns the unlocked handle.
void *MakeDib(const frontend::FrameGeometry &frame, const RowFormat &rows, const uint8_t *data) {
    const uint32_t palette = DibPaletteEntries(frame);
    const uint64_t stride = DibStride(frame);
    const uint64_t image = stride * frame.lines;
    const uint64_t total = kDibHeaderBytes + palette * 4ull + image;
    if (total > 0x7FFFFFFFull) {
        return nullptr;
    }
    void *handle = host::AllocHandle(static_cast<std::size_t>(total));
    auto *p = static_cast<uint8_t *>(handle ? host::LockHandle(handle) : nullptr);
    if (p == nullptr) {
        if (handle != nullptr) {
            host::FreeHandle(handle);
        }
        return nullptr;
    }
    // Zeroed: biCompression (BI_RGB), biClrImportant and the rows' padding stay 0.
    std::memset(p, 0, static_cast<std::size_t>(total));
    // The header wants pixels per metre: 300 dpi become 11811.
    const auto ppm = static_cast<uint32_t>(std::lround(frame.resolution / 0.0254));
    Put32(p + 0, kDibHeaderBytes);
    Put32(p + 4, frame.pixels);
    Put32(p + 8, frame.lines); // positive: bottom-up
    Put16(p + 12, 1);
    Put16(p + 14, frame.channels * frame.bits);
    Put32(p + 20, static_cast<uint32_t>(image));
    Put32(p + 24, ppm);
    Put32(p + 28, ppm);
    Put32(p + 32, palette);
    uint8_t *entry = p + kDibHeaderBytes;
    for (uint32_t i = 0; i < palette; ++i) {
        // For line art, 0 is black and 1 is white, matching the bits AppendRows inverted; grey
        // levels map to themselves.
        const auto v = static_cast<uint8_t>(palette == 2 ? i * 255 : i);
        entry[4 * i] = entry[4 * i + 1] = entry[4 * i + 2] = v;
    }
    uint8_t *bits = entry + palette * 4;
    for (uint32_t y = 0; y < frame.lines; ++y) {
        const uint8_t *from = data + static_cast<std::size_t>(y) * rows.bytesPerRow;
        // Bottom-up: the first scan line goes into the last row.
        uint8_t *to = bits + static_cast<std::size_t>(frame.lines - 1 - y) * stride;
        if (frame.channels == 3) {
            for (uint32_t x = 0; x < frame.pixels; ++x) {
                // A DIB stores blue first, so red and blue change places.
                to[3 * x] = from[3 * x + 2];
                to[3 * x + 1] = from[3 * x + 1];
                to[3 * x + 2] = from[3 * x];
            }
        } else {
            std::memcpy(to, from, rows.bytesPerRow);
        }
    }
    host::UnlockHandle(handle);
    return handle;
}

} // namespace orvand::twain
