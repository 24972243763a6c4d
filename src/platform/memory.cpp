#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace orvand {
namespace {

std::size_t gPageRangeLimit = kNoPageRangeLimit;

std::size_t PageSize() {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096u;
}

// A range is mapped with one leading page that records the mapped length, so
// that FreePages needs only the address the caller holds.
struct RangeRecord {
    std::uint64_t magic;
    std::uint64_t mappedLength;
};
constexpr std::uint64_t kRangeMagic = 0x4F5256414E445047ull;

} // namespace

void SetPageRangeLimit(std::size_t maxBytes) {
    gPageRangeLimit = maxBytes;
}

void *AllocPages(std::size_t size) {
    if (size == 0 || size > gPageRangeLimit) {
        return nullptr;
    }
    const std::size_t page = PageSize();
    if (size > SIZE_MAX - 2 * page) {
        return nullptr;
    }
    const std::size_t pages = (size + page - 1) / page;
    const std::size_t mapped = (pages + 1) * page;
    // Anonymous private mappings are committed on first touch and zero-filled.
    void *base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        return nullptr;
    }
    auto *bytes = static_cast<std::uint8_t *>(base);
    const RangeRecord record{kRangeMagic, mapped};
    std::memcpy(bytes + page - sizeof(RangeRecord), &record, sizeof record);
    return bytes + page;
}

void FreePagesAt(void **address) {
    if (address == nullptr || *address == nullptr) {
        return;
    }
    const std::size_t page = PageSize();
    auto *bytes = static_cast<std::uint8_t *>(*address) - page;
    RangeRecord record{};
    std::memcpy(&record, bytes + page - sizeof(RangeRecord), sizeof record);
    if (record.magic == kRangeMagic) {
        munmap(bytes, static_cast<std::size_t>(record.mappedLength));
    }
    *address = nullptr;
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
        void *memory = std::calloc(size == 0 ? 1 : size, 1);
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
    ++slot->locks;
    return slot->memory;
}

bool UnlockGlobal(GlobalHandle handle) {
    GlobalSlot *slot = SlotOf(handle);
    if (slot == nullptr) {
        return false;
    }
    if (slot->locks > 0) {
        --slot->locks;
    }
    return slot->locks > 0;
}

void FreeGlobal(GlobalHandle *handle) {
    if (handle == nullptr || *handle == kNoGlobal) {
        return;
    }
    if (GlobalSlot *slot = SlotOf(*handle)) {
        std::free(slot->memory);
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
