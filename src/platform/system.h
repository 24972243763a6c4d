// What the driver asks of the operating system: the one seam between the
// portable platform code (memory.cpp, sleep.cpp) and one implementation per
// system, chosen by the build (posix/ on Linux, win32/ on Windows). Nothing
// above the platform layer includes this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvand/pathmux32.h"

namespace orvand::sys {

// Page ranges. MapPages returns at least `size` (> 0) bytes of committed,
// zero-filled, readable and writable whole pages, page-aligned, or null when
// the system refuses. UnmapPages takes an address MapPages returned (exactly
// once) and gives the whole range back.
void *MapPages(std::size_t size);
void UnmapPages(void *address);
// The system's page size in bytes.
std::size_t PageSize();

// Movable memory. AllocMovable returns an opaque block of at least `size`
// (> 0) zero-filled bytes, or null. LockMovable gives the block's address,
// valid until the matching UnlockMovable (locks nest); FreeMovable releases
// the block whether or not it is locked. Blocks are never shared across
// threads by the driver.
void *AllocMovable(std::size_t size);
void *LockMovable(void *block);
void UnlockMovable(void *block);
void FreeMovable(void *block);

// Blocks the calling thread for at least `milliseconds`, a signal or an
// alert notwithstanding.
void Sleep(std::uint32_t milliseconds);

// The transport library's PathmuxLargestTransfer as the system's loader found
// it beside ExecuteCommand and OpenDevice, or null when the loaded transport
// lacks it (an older or another Pathmux32): the driver then loads and works
// without it. Called once, at process attach.
using LargestTransferCall = std::uint32_t(PATHMUX_CALL *)();
LargestTransferCall FindLargestTransferCall();

} // namespace orvand::sys
