// The SANE backend over the SCSI generic backend and the stand-in kernel: a
// sane_cancel from another thread while the scanner hangs in an image read
// ends that read at once, and the frame stays cancelled for every later read
// until the next sane_start, which scans whole.
#include "orvand/pathmux32.h"
#include "platform/sleep.h"
#include "sane_api.h"
#include "sg_fake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using namespace sgfake;

namespace {

void NoSleep(uint32_t) {}

SANE_Int OptionIndex(SANE_Handle h, const char *name) {
    for (SANE_Int i = 1;; ++i) {
        const SANE_Option_Descriptor *d = sane_get_option_descriptor(h, i);
        if (d == nullptr) {
            return -1;
        }
        if (d->name != nullptr && std::strcmp(d->name, name) == 0) {
            return i;
        }
    }
}

SANE_Status SetWord(SANE_Handle h, const char *name, SANE_Word value) {
    return sane_control_option(h, OptionIndex(h, name), SANE_ACTION_SET_VALUE, &value, nullptr);
}

// Reads the frame until a status other than GOOD: that status, the bytes read.
SANE_Status ReadToEnd(SANE_Handle h, size_t &bytes) {
    std::vector<SANE_Byte> chunk(65536);
    for (;;) {
        SANE_Int length = 0;
        const SANE_Status status = sane_read(h, chunk.data(), static_cast<SANE_Int>(chunk.size()), &length);
        if (status != SANE_STATUS_GOOD) {
            return status;
        }
        bytes += static_cast<size_t>(length);
    }
}

TEST(SgSane, ACancelFromAnotherThreadEndsAHangingReadAndTheFrameStaysCancelled) {
    const orvand::SleepFunction previous = orvand::SetSleepFunction(NoSleep);
    char dir[] = "/tmp/orvand-sg-sane-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::ofstream(std::string(dir) + "/orvand.conf") << "simulators off\nprobe off\n";
    setenv("SANE_CONFIG_DIR", dir, 1);
    {
        Kernel kernel;
        kernel.AddScanner(5, PATHMUX_PROFILE_GREY8, 11);
        SANE_Int version = 0;
        ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
        SANE_Handle h = nullptr;
        ASSERT_EQ(sane_open("orvand:/dev/sg5", &h), SANE_STATUS_GOOD);
        // Grey at 300 dpi over 100 x 100 mm: several blocks of the driver.
        ASSERT_EQ(SetWord(h, "resolution", 300), SANE_STATUS_GOOD);
        ASSERT_EQ(SetWord(h, "br-x", SANE_FIX(100)), SANE_STATUS_GOOD);
        ASSERT_EQ(SetWord(h, "br-y", SANE_FIX(100)), SANE_STATUS_GOOD);
        ASSERT_EQ(sane_control_option(h, OptionIndex(h, "mode"), SANE_ACTION_SET_VALUE,
                                      const_cast<char *>("Gray"), nullptr),
                  SANE_STATUS_GOOD);

        ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
        SANE_Parameters p{};
        ASSERT_EQ(sane_get_parameters(h, &p), SANE_STATUS_GOOD);
        const size_t frameBytes = static_cast<size_t>(p.bytes_per_line) * static_cast<size_t>(p.lines);
        kernel.stallImageRead = kernel.imageReads + 2; // the frame's second block hangs
        size_t before = 0;
        auto reading = std::async(std::launch::async, [&] { return ReadToEnd(h, before); });
        while (!kernel.stalling && reading.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(kernel.stalling) << "the frame's second image read never came";
        sane_cancel(h);
        const bool ended = reading.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the cancel did not end the hanging read";
        while (reading.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            pathmux::sg::Hooks().interrupt();
        }
        EXPECT_EQ(reading.get(), SANE_STATUS_CANCELLED);
        EXPECT_GT(before, 0u);
        EXPECT_LT(before, frameBytes);
        // Every later read of the cancelled frame says so, without a command.
        const size_t requests = kernel.requests.size();
        for (int again = 0; again < 2; ++again) {
            std::vector<SANE_Byte> chunk(4096);
            SANE_Int length = -1;
            EXPECT_EQ(sane_read(h, chunk.data(), static_cast<SANE_Int>(chunk.size()), &length),
                      SANE_STATUS_CANCELLED);
            EXPECT_EQ(length, 0);
        }
        EXPECT_EQ(kernel.requests.size(), requests);
        sane_cancel(h);

        // The next scan is whole.
        ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
        size_t whole = 0;
        EXPECT_EQ(ReadToEnd(h, whole), SANE_STATUS_EOF);
        EXPECT_EQ(whole, frameBytes);
        sane_cancel(h);
        sane_close(h);
        sane_exit();
        PathmuxClose();
        EXPECT_EQ(kernel.openFds, 0);
    }
    unsetenv("SANE_CONFIG_DIR");
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    orvand::SetSleepFunction(previous);
}

} // namespace
