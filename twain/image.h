// The frame's rows as TWAIN hands them out: memory strips top-down with
// chocolate bi-level pixels (0 black), and the native transfer's DIB.
#pragma once

#include "frontend/request.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvand::twain {

// One transferred row: bi-level 1 bit a pixel (first pixel in bit 7, 0 black,
// the bits past the last pixel 0), grey one byte, colour R, G, B; no padding.
struct RowFormat {
    uint32_t bytesPerRow = 0;
};
RowFormat RowFormatOf(const frontend::FrameGeometry &frame);

// Appends `lines` driver lines (frame.lineBytes each, as the session hands
// them out) to `out` as rows.
void AppendRows(const frontend::FrameGeometry &frame, const RowFormat &rows, const uint8_t *lines,
                uint32_t count, std::vector<uint8_t> &out);

// A device-independent bitmap of the whole frame from its rows, in a new
// handle (host::AllocHandle): BITMAPINFOHEADER, for grey and bi-level a
// palette (256 greys; black then white), then the rows bottom-up, each padded
// to 4 bytes; colour as B, G, R. Null when there is no memory or the bitmap
// would exceed 2 GiB.
void *MakeDib(const frontend::FrameGeometry &frame, const RowFormat &rows, const uint8_t *data);

// The DIB's parts, as a reader finds them.
constexpr std::size_t kDibHeaderBytes = 40;
uint32_t DibPaletteEntries(const frontend::FrameGeometry &frame);
uint32_t DibStride(const frontend::FrameGeometry &frame);

} // namespace orvand::twain
