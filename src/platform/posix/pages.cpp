// Page ranges on POSIX: anonymous private mappings.
#include "platform/system.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

namespace orvand::sys {
namespace {

// munmap needs the length: every range is mapped with one leading page whose
// last bytes record the mapped length.
struct RangeRecord {
    std::uint64_t magic;
    std::uint64_t mappedLength;
};
constexpr std::uint64_t kRangeMagic = 0x4F5256414E445047ull;

} // namespace

void *MapPages(std::size_t size) {
    const std::size_t page = PageSize();
    if (size == 0 || size > SIZE_MAX - 2 * page) {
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

void UnmapPages(void *address) {
    const std::size_t page = PageSize();
    auto *bytes = static_cast<std::uint8_t *>(address) - page;
    RangeRecord record{};
    std::memcpy(&record, bytes + page - sizeof(RangeRecord), sizeof record);
    if (record.magic == kRangeMagic) {
        munmap(bytes, static_cast<std::size_t>(record.mappedLength));
    }
}

} // namespace orvand::sys
