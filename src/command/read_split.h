// How reads of lines are cut into commands. One READ carries whole lines only,
// and no more bytes than both its 24-bit transfer length and the host
// adapter's largest transfer allow (a USB-SCSI bridge takes 120 KiB, many
// cards 512 KiB to 4 MiB; the kernel refuses a larger request). Every read of
// image or reference lines is sized here.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace orvand {

// The 24-bit transfer length of one READ(10).
inline constexpr std::uint32_t kMaxReadLength = 0xFFFFFF;

// Whole lines of `lineBytes` per READ: as many as `chunkBytes` holds (at least
// one), then no more than the transfer length and the adapter's largest
// transfer hold. 0 when a single line exceeds either: such lines cannot be
// read.
std::uint32_t LinesPerRead(std::uint32_t lineBytes, std::uint32_t chunkBytes);

// Reads `lines` whole lines of `lineBytes` into `target` with as few READs of
// image data as LinesPerRead allows. The first failing READ ends it with its
// code; TRANSFER_TOO_LARGE, with nothing sent, when a line does not fit.
ResultCode ReadWholeLines(std::uint8_t *target, std::uint32_t lines, std::uint32_t lineBytes);

} // namespace orvand
