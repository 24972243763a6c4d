#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/memory.h"
#include "platform/sleep.h"

namespace orvand {
namespace {

// The suite runs in each build with its target's own char and byte order:
// the arm64 build's char is unsigned, x86's signed, both little-endian (the
// driver stores 16-bit samples low byte first and reads them as host words).
// A build whose flags made them alike would check nothing of the other.
TEST(Target, CharSignednessAndByteOrderAreTheTargets) {
#if defined(__aarch64__)
    EXPECT_FALSE(std::is_signed_v<char>);
#elif defined(__x86_64__) || defined(__i386__)
    EXPECT_TRUE(std::is_signed_v<char>);
#endif
    EXPECT_TRUE(std::endian::native == std::endian::little);
    const std::uint8_t bytes[2] = {0x34, 0x12};
    std::uint16_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    EXPECT_EQ(word, 0x1234);
}

TEST(Pages, WholeZeroFilledWritablePagesAndFreeNullsTheVariable) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t live = LivePageRanges();
    for (std::size_t size : {std::size_t{1}, page - 1, page, page + 1, 3 * page + 17, std::size_t{1} << 20}) {
        SCOPED_TRACE(size);
        auto *bytes = static_cast<std::uint8_t *>(AllocPages(size));
        ASSERT_NE(bytes, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % page, 0u);
        // Rounds the request up to full pages: with 4096-byte pages, 4097 gives 8192 and 12305
        // gives 16384. The checks run to this end, so the slack behind the requested size must be
        // zeroed and writable too.
        const std::size_t whole = (size + page - 1) / page * page;
        for (std::size_t i = 0; i < whole; ++i)
            ASSERT_EQ(bytes[i], 0) << i;
        std::memset(bytes, 0x5A, whole);
        EXPECT_EQ(LivePageRanges(), live + 1);
        FreePages(&bytes);
        EXPECT_EQ(LivePageRanges(), live);
        EXPECT_EQ(bytes, nullptr);
        FreePages(&bytes); // nothing when already null
        EXPECT_EQ(bytes, nullptr);
    }
}

TEST(Pages, ImpossibleSizesFail) {
    EXPECT_EQ(AllocPages(0), nullptr);
    EXPECT_EQ(AllocPages(SIZE_MAX), nullptr);
    // The element count fits in size_t but four times that count does not, so an unchecked
    // multiplication would wrap.
    EXPECT_EQ(AllocPagesOf<std::uint32_t>(SIZE_MAX / 2), nullptr);
    std::uint16_t *table = AllocPagesOf<std::uint16_t>(65536);
    ASSERT_NE(table, nullptr);
    table[65535] = 7;
    FreePages(&table);
    EXPECT_EQ(table, nullptr);
}

TEST(GlobalMemory, ZeroInitialisedLockUnlockAndFree) {
    const std::size_t before = LiveGlobalBlocks();
    GlobalHandle handle = AllocGlobal(100);
    ASSERT_NE(handle, kNoGlobal);
    EXPECT_EQ(LiveGlobalBlocks(), before + 1);
    auto *bytes = static_cast<std::uint8_t *>(LockGlobal(handle));
    ASSERT_NE(bytes, nullptr);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(bytes[i], 0);
    std::memset(bytes, 0x11, 100);
    EXPECT_EQ(LockGlobal(handle), bytes); // nested lock, same block
    // Two locks are open here. The first unlock reports true because one lock remains, the second
    // reports false because the count has reached zero. The block itself survives, as the next
    // lock still finds 0x11 in byte 99.
    EXPECT_TRUE(UnlockGlobal(handle));
    EXPECT_FALSE(UnlockGlobal(handle));
    EXPECT_EQ(static_cast<std::uint8_t *>(LockGlobal(handle))[99], 0x11);
    const GlobalHandle stale = handle;
    FreeGlobal(&handle); // also while locked
    EXPECT_EQ(handle, kNoGlobal);
    EXPECT_EQ(LiveGlobalBlocks(), before);
    EXPECT_EQ(LockGlobal(stale), nullptr);
    EXPECT_FALSE(UnlockGlobal(stale));
    FreeGlobal(&handle); // nothing for no block
    EXPECT_EQ(LockGlobal(kNoGlobal), nullptr);

    // A slot used again gets a new handle; the stale one stays refused.
    GlobalHandle again = AllocGlobal(8);
    ASSERT_NE(again, kNoGlobal);
    EXPECT_NE(again, stale);
    EXPECT_EQ(LockGlobal(stale), nullptr);
    FreeGlobal(&again);
}

TEST(GlobalMemory, ManyBlocksFailCleanlyWhenTheTableIsFull) {
    std::vector<GlobalHandle> handles;
    for (int i = 0; i < 1000; ++i) {
        GlobalHandle h = AllocGlobal(16);
        if (h == kNoGlobal)
            break;
        handles.push_back(h);
    }
    // The table must refuse somewhere before 1000 blocks, yet hold at least 16.
    EXPECT_LT(handles.size(), 1000u);
    EXPECT_GE(handles.size(), 16u);
    for (GlobalHandle &h : handles)
        FreeGlobal(&h);
    // Compares with zero rather than with an earlier count, so a block left behind by another test
    // in this process fails here.
    EXPECT_EQ(LiveGlobalBlocks(), 0u);
}

// Record gets no context argument, so the waits it sees are collected at namespace level.
std::vector<std::uint32_t> gWaits;
void Record(std::uint32_t ms) {
    gWaits.push_back(ms);
}

TEST(Sleep, SeamReplacesTheSleepAndNullRestoresTheRealOne) {
    const SleepFunction previous = SetSleepFunction(&Record);
    SleepMilliseconds(2000);
    SleepMilliseconds(1000);
    EXPECT_EQ(gWaits, (std::vector<std::uint32_t>{2000, 1000}));
    EXPECT_EQ(SetSleepFunction(nullptr), &Record);
    // The value handed back is SystemSleep, which shows that null was stored as the real function
    // and not as null.
    EXPECT_EQ(SetSleepFunction(previous), &SystemSleep);
    SystemSleep(0); // the real sleep returns
}

// The one test of the real sleep (every other suite replaces it). The bounds are
// loose for a shared machine but a sleep a thousand times too short or too long,
// or one that drops the whole seconds, falls outside them.
TEST(Sleep, TheRealSleepWaitsTheMillisecondsAsked) {
    const SleepFunction previous = SetSleepFunction(nullptr);
    // 1005 crosses one second: a sleep that kept only the remainder would last 5 ms and miss the
    // lower bound of 1005000 microseconds.
    for (std::uint32_t ms : {50u, 1005u}) {
        SCOPED_TRACE(ms);
        const auto start = std::chrono::steady_clock::now();
        SleepMilliseconds(ms);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_GE(elapsed.count(), std::int64_t{ms} * 1000);
        EXPECT_LT(elapsed.count(), std::int64_t{ms} * 1000 + 5'000'000);
    }
    SetSleepFunction(previous);
}

} // namespace
} // namespace orvand
