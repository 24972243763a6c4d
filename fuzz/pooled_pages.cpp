// The page range hooks of the device and host-block fuzzers: a pool of mappings that outlive
// their release, so that a run does not map, fault in and unmap fresh pages
// for every tone table, reference buffer and line store of every scan. A range
// handed out again is zeroed first, as a fresh mapping is, so no input sees
// what an earlier one left. Pooled ranges, the pages of a pooled range beyond
// the size asked for, and one guard page after every mapping are poisoned: a
// use after release or a run past a range's end is reported as heap misuse
// is, whatever the pool held before.
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/system.h"

namespace orvand::sys {
namespace {

struct Mapping {
    std::uint8_t *base = nullptr; // the address MapPages answered
    std::size_t capacity = 0;     // whole pages mapped for the caller (the guard page follows)
};

// Larger ranges are mapped and unmapped as they come (a device can ask for
// ranges that are never touched); released ranges are kept up to a total.
constexpr std::size_t kMostPooledRange = 16u << 20;
constexpr std::size_t kMostPooledBytes = 64u << 20;

// Fixed tables, so that the hooks never use the heap whose balance libFuzzer
// watches per input. The driver holds a handful of ranges at a time.
constexpr std::size_t kTableSize = 64;
struct Table {
    Mapping at[kTableSize];
    std::size_t count = 0;

    void Remove(std::size_t i) {
        for (--count; i < count; ++i) {
            at[i] = at[i + 1];
        }
    }
};
Table gLive;
Table gPooled; // oldest release first
std::size_t gPooledBytes = 0;

// Gives a mapping back; `pooled` when all of it is poisoned, else only its
// guard page is (unpoisoning a range never touched would fill its shadow).
void Unmap(const Mapping &m, bool pooled) {
    if (pooled) {
        ASAN_UNPOISON_MEMORY_REGION(m.base, m.capacity + PageSize());
    } else {
        ASAN_UNPOISON_MEMORY_REGION(m.base + m.capacity, PageSize());
    }
    munmap(m.base, m.capacity + PageSize());
}

void ReleaseOldest() {
    gPooledBytes -= gPooled.at[0].capacity;
    Unmap(gPooled.at[0], true);
    gPooled.Remove(0);
}

// The smallest pooled range that holds `bytes` without wasting more than it
// holds; gPooled.count when none.
std::size_t BestFit(std::size_t bytes) {
    std::size_t best = gPooled.count;
    for (std::size_t i = 0; i < gPooled.count; ++i) {
        const std::size_t c = gPooled.at[i].capacity;
        if (c >= bytes && c / 2 <= bytes && (best == gPooled.count || c < gPooled.at[best].capacity)) {
            best = i;
        }
    }
    return best;
}

} // namespace

void *MapPages(std::size_t size) {
    const std::size_t page = PageSize();
    if (size == 0 || size > SIZE_MAX - 2 * page) {
        return nullptr;
    }
    const std::size_t bytes = (size + page - 1) / page * page;
    if (gLive.count == kTableSize) {
        __builtin_trap(); // far more ranges held than any scan needs
    }
    Mapping m;
    const std::size_t fit = bytes <= kMostPooledRange ? BestFit(bytes) : gPooled.count;
    if (fit < gPooled.count) {
        m = gPooled.at[fit];
        gPooled.Remove(fit);
        gPooledBytes -= m.capacity;
        ASAN_UNPOISON_MEMORY_REGION(m.base, bytes);
        std::memset(m.base, 0, bytes);
    } else {
        void *base = mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) {
            return nullptr;
        }
        m.base = static_cast<std::uint8_t *>(base);
        m.capacity = bytes;
        ASAN_POISON_MEMORY_REGION(m.base + bytes, page);
    }
    gLive.at[gLive.count++] = m;
    return m.base;
}

void UnmapPages(void *address) {
    std::size_t i = 0;
    while (i < gLive.count && gLive.at[i].base != address) {
        ++i;
    }
    if (i == gLive.count) {
        __builtin_trap(); // not a range MapPages answered, or one released before
    }
    const Mapping m = gLive.at[i];
    gLive.Remove(i);
    if (m.capacity > kMostPooledRange) {
        Unmap(m, false);
        return;
    }
    ASAN_POISON_MEMORY_REGION(m.base, m.capacity);
    if (gPooled.count == kTableSize) {
        ReleaseOldest();
    }
    gPooled.at[gPooled.count++] = m;
    gPooledBytes += m.capacity;
    while (gPooledBytes > kMostPooledBytes) {
        ReleaseOldest();
    }
}

} // namespace orvand::sys
