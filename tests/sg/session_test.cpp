// The front-end core's scan session over the SCSI generic backend and the
// stand-in kernel: a scanner that hangs in an image read is let go by the
// session's cancel from another thread (a SANE front end's sane_cancel, an
// eSCL job's DELETE), without a signal.
#include "frontend/offer.h"
#include "frontend/request.h"
#include "frontend/scanner.h"
#include "frontend/session.h"
#include "orvand/pathmux32.h"
#include "platform/sleep.h"
#include "sg_fake.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace sgfake;
using namespace orvand::frontend;

namespace {

void NoSleep(uint32_t) {}

TEST(SgSession, ACancelFromAnotherThreadEndsAReadTheScannerHangsIn) {
    const orvand::SleepFunction previous = orvand::SetSleepFunction(NoSleep);
    {
        Kernel kernel;
        kernel.AddScanner(5, PATHMUX_PROFILE_GREY8, 11);
        kernel.stallImageRead = 2; // the frame's second block
        Scanner scanner;
        ASSERT_FALSE(scanner.Open("/dev/sg5"));
        Offer offer;
        ASSERT_FALSE(ReadOffer(scanner, Source::Flatbed, offer));
        ScanRequest request;
        request.mode = Mode::Grey;
        request.resolution = 100;
        request.width = request.height = 25.4;
        ScanPlan plan;
        ASSERT_FALSE(CheckRequest(offer, request, Fit::Refuse, plan));

        Session session;
        SessionOptions options;
        options.blockBytes = 16 * 100; // 16 lines a block
        std::atomic<bool> finished{false};
        uint32_t lines = 0;
        auto scanning = std::async(std::launch::async, [&] {
            if (!session.Start(plan, options)) {
                FrameGeometry g;
                LineSpan span;
                while (session.NextFrame(g) && !session.Failed()) {
                    while (session.NextLines(span)) {
                        lines += span.lines;
                    }
                }
            }
            finished = true;
        });
        while (!kernel.stalling && !finished) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(kernel.stalling) << "the second image read never came";
        const int interrupts = kernel.interrupts;
        session.Cancel();
        const bool interrupted = kernel.interrupts == interrupts + 1;
        EXPECT_TRUE(interrupted) << "the cancel ends the wait of the command in progress";
        if (!interrupted || scanning.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "the cancel did not end the stalled read";
            while (scanning.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
                pathmux::sg::Hooks().interrupt();
            }
        }
        scanning.get();
        EXPECT_EQ(lines, 16u) << "the first block only";
        EXPECT_EQ(session.error().kind, ErrorKind::Cancelled);
        EXPECT_EQ(ExitCodeFor(session.error()), kExitCancelled);
        EXPECT_FALSE(session.Active());
        EXPECT_EQ(kernel.imageReads, 2u) << "the stalled read is not sent again";
        // The driver holds no scan afterwards, and the scanner was told: its
        // last command is the cancelling READ of length 0.
        ASSERT_FALSE(kernel.requests.empty());
        EXPECT_EQ(kernel.requests.back().cdb, (Bytes{0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
        PathmuxClose();
        EXPECT_EQ(kernel.openFds, 0);
    }
    orvand::SetSleepFunction(previous);
}

} // namespace
