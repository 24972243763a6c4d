// Page ranges and movable global memory over the system hooks: the size
// limit seam, the live counts, and the handle table that refuses stale
// handles are the same on every system.
#include "platform/memory.h"

#include <array>

#include "platform/system.h"

namespace orvand {
namespace {

std::size_t gPageRangeLimit = kNoPageRangeLimit;
std::size_t gLivePageRanges = 0;

} // namespace

void SetPageRangeLimit(std::size_t maxBytes) {
    gPageRangeLimit = maxBytes;
}

void *AllocPages(std::size_t size) {
    if (size == 0 || size > gPageRangeLimit) {
        return nullptr;
    }
    void *range = sys::MapPages(size);
    if (range != nullptr) {
        ++gLivePageRanges;
    }
    return range;
}

void FreePagesAt(void **address) {
    if (address == nullptr || *address == nullptr) {
        return;
    }
    sys::UnmapPages(*address);
    --gLivePageRanges;
    *address = nullptr;
}

std::size_t LivePageRanges() {
    return gLivePageRanges;
}

namespace {

// Movable global blocks. A handle is the slot index plus one in its low byte
// and the slot's generation above it, so a stale handle is refused.
struct GlobalSlot {
    void *memory = nullptr;
    std::size_t size = 0;
    std::uint32_t locks = 0;
    std::uint32_t generation = 0;
};
constexpr std::size_t kGlobalSlots = 64;
std::array<GlobalSlot, kGlobalSlots> gGlobals;

GlobalSlot *SlotOf(GlobalHandle handle) {
    const std::uint32_t index = handle & 0xFFu;
    if (index == 0 || index > kGlobalSlots) {
        return nullptr;
    }
    GlobalSlot &slot = gGlobals[index - 1];
    if (slot.memory == nullptr || slot.generation != (handle >> 8)) {
        return nullptr;
    }
    return &slot;
}

} // namespace

GlobalHandle AllocGlobal(std::size_t size) {
    for (std::size_t i = 0; i < kGlobalSlots; ++i) {
        GlobalSlot &slot = gGlobals[i];
        if (slot.memory != nullptr) {
            continue;
        }
        void *memory = sys::AllocMovable(size == 0 ? 1 : size);
        if (memory == nullptr) {
            return kNoGlobal;
        }
        slot.memory = memory;
        slot.size = size;
        slot.locks = 0;
        slot.generation = (slot.generation + 1) & 0x00FFFFFFu;
        if (slot.generation == 0) {
            slot.generation = 1;
        }
        return (slot.generation << 8) | static_cast<std::uint32_t>(i + 1);
    }
    return kNoGlobal;
}

void *LockGlobal(GlobalHandle handle) {
    GlobalSlot *slot = SlotOf(handle);
    if (slot == nullptr) {
        return nullptr;
    }
    void *address = sys::LockMovable(slot->memory);
    if (address != nullptr) {
        ++slot->locks;
    }
    return address;
}

bool UnlockGlobal(GlobalHandle handle) {
    GlobalSlot *slot = SlotOf(handle);
    if (slot == nullptr) {
        return false;
    }
    if (slot->locks > 0) {
        sys::UnlockMovable(slot->memory);
        --slot->locks;
    }
    return slot->locks > 0;
}

void FreeGlobal(GlobalHandle *handle) {
    if (handle == nullptr || *handle == kNoGlobal) {
        return;
    }
    if (GlobalSlot *slot = SlotOf(*handle)) {
        for (; slot->locks > 0; --slot->locks) {
            sys::UnlockMovable(slot->memory);
        }
        sys::FreeMovable(slot->memory);
        slot->memory = nullptr;
        slot->size = 0;
        slot->locks = 0;
    }
    *handle = kNoGlobal;
}

std::size_t LiveGlobalBlocks() {
    std::size_t live = 0;
    for (const GlobalSlot &slot : gGlobals) {
        live += slot.memory != nullptr ? 1u : 0u;
    }
    return live;
}

} // namespace orvand
