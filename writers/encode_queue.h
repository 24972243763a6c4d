// Encoding beside scanning: a writer that hands the lines it is given to
// another writer running on its own encoder thread, through a bounded queue
// of blocks. The caller (the thread that talks to the driver) copies each line
// into the block being filled and goes on scanning; it waits only when every
// block is full. Memory: kQueueBlocks blocks of about kQueueBlockBytes, flat
// in the page size.
//
// Begin/EndPage and Close wait until the encoder has written every queued line
// and then run on the calling thread, so their errors come back at once; a
// failed line write is reported by the next WriteLine (or EndPage).
#pragma once

#include "writers/image_writer.h"

#include <cstddef>
#include <memory>

namespace orvand::writers {

inline constexpr size_t kQueueBlocks = 4;
inline constexpr size_t kQueueBlockBytes = size_t{1} << 20;

std::unique_ptr<ImageWriter> MakeQueuedWriter(std::unique_ptr<ImageWriter> inner);

} // namespace orvand::writers
