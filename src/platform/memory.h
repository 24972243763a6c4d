// Operating-system memory for the driver's working buffers.
//
// Page ranges: committed, zero-filled, readable and writable whole pages, used
// for every large working buffer (tone tables, reference lines, line stores).
//
// Movable global memory: small zero-initialised blocks reached through a
// handle; the address is valid between LockGlobal and UnlockGlobal. Used for
// the scaler's line buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvand {

// At least `size` bytes of whole pages, or null (also for size 0).
void *AllocPages(std::size_t size);

// Test seam: page ranges larger than `maxBytes` are refused as if the system
// had no memory left. The shipped library never sets it (no limit).
void SetPageRangeLimit(std::size_t maxBytes);
inline constexpr std::size_t kNoPageRangeLimit = SIZE_MAX;

// Returns the range *address points at and sets *address to null; nothing
// when it is already null.
void FreePagesAt(void **address);

// Number of page ranges allocated and not freed.
std::size_t LivePageRanges();

template <class T> void FreePages(T **address) {
    void *raw = const_cast<void *>(static_cast<const void *>(*address));
    FreePagesAt(&raw);
    *address = nullptr;
}

// Typed allocation of `count` elements of T in pages.
template <class T> T *AllocPagesOf(std::size_t count) {
    if (count > SIZE_MAX / sizeof(T)) {
        return nullptr;
    }
    return static_cast<T *>(AllocPages(count * sizeof(T)));
}

// Handle of a movable global block; 0 is no block.
using GlobalHandle = std::uint32_t;
inline constexpr GlobalHandle kNoGlobal = 0;

// A zero-initialised block of `size` bytes (at least 1), or kNoGlobal.
GlobalHandle AllocGlobal(std::size_t size);
// The block's address until the matching UnlockGlobal; null for a bad handle.
void *LockGlobal(GlobalHandle handle);
// Ends one LockGlobal; returns whether the block is still locked.
bool UnlockGlobal(GlobalHandle handle);
// Frees the block (locked or not); *handle becomes kNoGlobal. Nothing for kNoGlobal.
void FreeGlobal(GlobalHandle *handle);
// Number of global blocks allocated and not freed.
std::size_t LiveGlobalBlocks();

} // namespace orvand
