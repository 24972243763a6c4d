// The system hooks on POSIX beside the page ranges (pages.cpp): the page
// size, the C heap for movable memory (a block never moves, so locking is its
// address) and nanosleep.
#include "platform/system.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

// The extension is referenced weakly: the dynamic linker resolves it at load
// time in the driver's own scope (the transport it needs, or a library loaded
// before it) and leaves it null when no loaded transport has it.
extern "C" __attribute__((weak, visibility("default"))) std::uint32_t PathmuxLargestTransfer(void);

namespace orvand::sys {

LargestTransferCall FindLargestTransferCall() {
    return &PathmuxLargestTransfer;
}

std::size_t PageSize() {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096u;
}

void *AllocMovable(std::size_t size) {
    return std::calloc(size, 1);
}

void *LockMovable(void *block) {
    return block;
}

void UnlockMovable(void * /*block*/) {}

void FreeMovable(void *block) {
    std::free(block);
}

void Sleep(std::uint32_t milliseconds) {
    timespec request{static_cast<time_t>(milliseconds / 1000u),
                     static_cast<long>(milliseconds % 1000u) * 1000000L};
    timespec remaining{};
    // Sleep out the whole time even when a signal interrupts.
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) {
        request = remaining;
    }
}

} // namespace orvand::sys
