// The connection as a host adapter and the kernel's sg driver make it: the
// adapter's largest transfer learnt at open and held to, the node opened for
// one program at a time, and each way an open or a command fails answered
// with a status of its own (so that the driver and the front ends name it).
#include "e2e/e2e_support.h"
#include "orvand/orvand.h"
#include "orvand/pathmux32.h"
#include "platform/sleep.h"
#include "sg_fake.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace sgfake;

namespace {

uint32_t Command(const Bytes &cdb, Bytes *in = nullptr, const Bytes *out = nullptr) {
    const CommandHeader header{30, static_cast<uint16_t>(cdb.size()), cdb.data()};
    const DataBuffer dataIn{in ? static_cast<uint32_t>(in->size()) : 0, in ? in->data() : nullptr};
    const DataBuffer dataOut{out ? static_cast<uint32_t>(out->size()) : 0,
                             out ? const_cast<uint8_t *>(out->data()) : nullptr};
    return ExecuteCommand(&header, &dataIn, &dataOut);
}

Bytes ReadOf(uint32_t length) {
    return {0x28,
            0,
            0x00,
            0,
            0,
            0,
            static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length),
            0};
}

const Bytes kTestUnitReady{0x00, 0, 0, 0, 0, 0};

void NoSleep(uint32_t) {}

// What BLKSECTGET and the reserved buffer tell, what the backend makes of it.
TEST(SgConnection, LearnsTheAdaptersLargestTransferAndRaisesTheReservedBuffer) {
    struct Case {
        const char *name;
        uint32_t blkSectGet; // 0: the ioctl fails
        int reserved;        // before
        std::vector<int> sets;
        uint32_t limit;
    };
    const Case cases[] = {
        {"usb bridge", 122880, 32768, {122880}, 122880},
        {"card of 4 MiB: the buffer to 2 MiB", 4u << 20, 32768, {2 << 20}, 4u << 20},
        {"buffer already larger", 65536, 131072, {}, 65536},
        {"buffer as large", 65536, 65536, {}, 65536},
        {"no BLKSECTGET: the reserved size holds", 0, 65536, {}, 65536},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Kernel kernel;
        Node &node = kernel.AddNode(3);
        node.largestTransfer = c.blkSectGet;
        node.reservedSize = c.reserved;
        ASSERT_EQ(PathmuxSelectScsiGeneric("/dev/sg3"), 0);
        EXPECT_EQ(node.reservedSets, c.sets);
        EXPECT_EQ(PathmuxLargestTransfer(), c.limit);
        // A command with as much data as the limit is sent; one byte more is
        // refused before it reaches the kernel, in both directions.
        kernel.requests.clear();
        Bytes in(c.limit);
        EXPECT_EQ(Command(ReadOf(c.limit), &in), 0u);
        EXPECT_EQ(kernel.requests.size(), 1u);
        Bytes more(c.limit + 1);
        EXPECT_EQ(Command(ReadOf(c.limit + 1), &more), uint32_t{PATHMUX_STATUS_TRANSFER_TOO_LARGE});
        const Bytes out(c.limit + 1, 0x11);
        EXPECT_EQ(Command({0x2A, 0, 0x01, 0, 0, 0, 0, 0, 0, 0}, nullptr, &out),
                  uint32_t{PATHMUX_STATUS_TRANSFER_TOO_LARGE});
        EXPECT_EQ(kernel.requests.size(), 1u) << "nothing more sent";
        PathmuxClose();
        EXPECT_EQ(PathmuxLargestTransfer(), 0u) << "no device, no limit";
    }
}

// The kernel refuses a request above the adapter's limit with EINVAL (or
// ENOMEM for its buffer): with data that is the transfer's size, without data
// a failure like any other.
TEST(SgConnection, TheKernelsRefusalOfALargeRequestIsNamed) {
    Kernel kernel;
    kernel.AddNode(3);
    ASSERT_EQ(PathmuxSelectScsiGeneric("/dev/sg3"), 0);
    EXPECT_EQ(PathmuxLargestTransfer(), 32768u) << "the default reserved buffer";
    struct Case {
        int error;
        bool withData;
        uint32_t expected;
    };
    const Case cases[] = {
        {EINVAL, true, PATHMUX_STATUS_TRANSFER_TOO_LARGE},
        {ENOMEM, true, PATHMUX_STATUS_TRANSFER_TOO_LARGE},
        {EINVAL, false, PATHMUX_STATUS_FAILURE},
        {ENOMEM, false, PATHMUX_STATUS_FAILURE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.error) + (c.withData ? " with data" : ""));
        kernel.script = {Answer{}.WithError(c.error)};
        Bytes in(100);
        EXPECT_EQ(c.withData ? Command(ReadOf(100), &in) : Command(kTestUnitReady), c.expected);
    }
    PathmuxClose();
}

// Why a node cannot be opened, as the open answers it, PathmuxOpenFailure
// tells it and every command then answers it.
TEST(SgConnection, EachCauseOfAFailedOpenHasItsStatus) {
    struct Case {
        const char *name;
        const char *path;
        int openError;      // 0: opens
        bool heldElsewhere; // another program holds it
        int versionError;   // SG_GET_VERSION_NUM
        uint32_t expected;
    };
    const Case cases[] = {
        {"permission denied", "/dev/sg3", EACCES, false, 0, PATHMUX_STATUS_ACCESS_DENIED},
        {"not permitted", "/dev/sg3", EPERM, false, 0, PATHMUX_STATUS_ACCESS_DENIED},
        {"read-only", "/dev/sg3", EROFS, false, 0, PATHMUX_STATUS_ACCESS_DENIED},
        {"held by another program", "/dev/sg3", 0, true, 0, PATHMUX_STATUS_DEVICE_IN_USE},
        {"open refused busy", "/dev/sg3", EBUSY, false, 0, PATHMUX_STATUS_DEVICE_IN_USE},
        {"no such node", "/dev/sg9", 0, false, 0, PATHMUX_STATUS_NO_SUCH_DEVICE},
        {"a directory", "/dev/sg3", EISDIR, false, 0, PATHMUX_STATUS_NO_SUCH_DEVICE},
        {"below a file", "/dev/sg3", ENOTDIR, false, 0, PATHMUX_STATUS_NO_SUCH_DEVICE},
        {"a file or a FIFO", "/dev/sg3", 0, false, ENOTTY, PATHMUX_STATUS_NO_SUCH_DEVICE},
        {"another driver's node", "/dev/sg3", 0, false, EINVAL, PATHMUX_STATUS_NO_SUCH_DEVICE},
        {"device gone", "/dev/sg3", ENODEV, false, 0, PATHMUX_STATUS_DEVICE_DISCONNECTED},
        {"no device behind the node", "/dev/sg3", ENXIO, false, 0, PATHMUX_STATUS_DEVICE_DISCONNECTED},
        {"gone while asked", "/dev/sg3", 0, false, ENODEV, PATHMUX_STATUS_DEVICE_DISCONNECTED},
        {"anything else", "/dev/sg3", EIO, false, 0, PATHMUX_STATUS_FAILURE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Kernel kernel;
        Node &node = kernel.AddNode(3);
        node.opens = c.openError == 0;
        node.openError = c.openError;
        node.heldElsewhere = c.heldElsewhere;
        node.versionError = c.versionError;
        ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_GREY8, 0), 0);
        EXPECT_EQ(PathmuxSelectScsiGeneric(c.path), -1);
        EXPECT_EQ(PathmuxOpenFailure(), c.expected);
        EXPECT_EQ(Command(kTestUnitReady), c.expected) << "the simulator open before is gone";
        EXPECT_TRUE(kernel.requests.empty());
        EXPECT_EQ(kernel.openFds, 0);
        // Through the open record the same; device word A 0 then asks again
        // and answers the same, never a simulator in the node's place.
        const uint16_t record[4] = {7, 0, static_cast<uint16_t>(c.path[7] == '9' ? 0x109 : 0x103), 1};
        EXPECT_EQ(OpenDevice(record), c.expected);
        const uint16_t again[4] = {7, 0, 0, 1};
        EXPECT_EQ(OpenDevice(again), c.expected);
        EXPECT_EQ(Command(kTestUnitReady), c.expected);
        // The driver's initialisation reports the cause as its result.
        InitializeBlock init{};
        init.deviceWordA = record[2];
        vInitializeScanner(&init);
        EXPECT_EQ(uint32_t{init.result}, c.expected == PATHMUX_STATUS_FAILURE ? 0x0000FC14u : c.expected);
        PathmuxClose();
        EXPECT_EQ(PathmuxOpenFailure(), 0u);
    }
}

// One program at a time: a node another program holds is refused at once;
// once it is free, it opens; this process's own open of a node it holds
// closes the old descriptor first.
TEST(SgConnection, ANodeHeldElsewhereIsRefusedAtOnceAndOpensWhenFree) {
    Kernel kernel;
    Node &node = kernel.AddNode(3);
    node.heldElsewhere = true;
    EXPECT_EQ(PathmuxSelectScsiGeneric("/dev/sg3"), -1);
    EXPECT_EQ(PathmuxOpenFailure(), uint32_t{PATHMUX_STATUS_DEVICE_IN_USE});
    node.heldElsewhere = false;
    EXPECT_EQ(PathmuxSelectScsiGeneric("/dev/sg3"), 0);
    EXPECT_EQ(PathmuxOpenFailure(), 0u);
    EXPECT_EQ(node.holders, 1);
    EXPECT_EQ(PathmuxSelectScsiGeneric("/dev/sg3"), 0) << "selected again: closed, then opened";
    EXPECT_EQ(node.holders, 1);
    const uint16_t again[4] = {7, 0, 0, 1};
    EXPECT_EQ(OpenDevice(again), 0u);
    EXPECT_EQ(node.holders, 1);
    // Reopened while another program took the node meanwhile: no device is
    // left, and commands answer why.
    const int closes = kernel.closes;
    node.heldElsewhere = true;
    EXPECT_EQ(OpenDevice(again), uint32_t{PATHMUX_STATUS_DEVICE_IN_USE});
    EXPECT_EQ(kernel.closes, closes + 1);
    EXPECT_EQ(node.holders, 0);
    EXPECT_EQ(PathmuxOpenFailure(), uint32_t{PATHMUX_STATUS_DEVICE_IN_USE});
    EXPECT_EQ(Command(kTestUnitReady), uint32_t{PATHMUX_STATUS_DEVICE_IN_USE});
    EXPECT_EQ(PathmuxLargestTransfer(), 0u);
    node.heldElsewhere = false;
    EXPECT_EQ(OpenDevice(again), uint32_t{PATHMUX_STATUS_DEVICE_IN_USE})
        << "nothing chosen is left to reopen";
    PathmuxClose();
    EXPECT_EQ(node.holders, 0);
}

// A command the adapter gave up when its time ran out, and a device that went
// away: each answers its own status, is sent once and not again.
TEST(SgConnection, TimeOutAndUnplugAreNamedAndNotRetried) {
    struct Case {
        const char *name;
        Answer answer;
        uint32_t expected;
    };
    const Case cases[] = {
        {"adapter time-out", Answer{}.WithHost(0x03), PATHMUX_STATUS_COMMAND_TIMEOUT},
        {"driver time-out", Answer{}.WithDriver(0x06), PATHMUX_STATUS_COMMAND_TIMEOUT},
        {"request timed out", Answer{}.WithError(ETIMEDOUT), PATHMUX_STATUS_COMMAND_TIMEOUT},
        {"no connection", Answer{}.WithHost(0x01), PATHMUX_STATUS_DEVICE_DISCONNECTED},
        {"bad target", Answer{}.WithHost(0x04), PATHMUX_STATUS_DEVICE_DISCONNECTED},
        {"unplugged", Answer{}.WithError(ENODEV), PATHMUX_STATUS_DEVICE_DISCONNECTED},
        {"no such device", Answer{}.WithError(ENXIO), PATHMUX_STATUS_DEVICE_DISCONNECTED},
        {"bus reset", Answer{}.WithHost(0x08), PATHMUX_STATUS_FAILURE_24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Kernel kernel;
        kernel.AddNode(3);
        ASSERT_EQ(PathmuxSelectScsiGeneric("/dev/sg3"), 0);
        kernel.script = {c.answer};
        EXPECT_EQ(Command(kTestUnitReady), c.expected);
        EXPECT_EQ(kernel.requests.size(), 1u);
        PathmuxClose();
    }
}

// The system's own hooks on what is not a SCSI generic node: a regular file,
// a FIFO, a directory, a character device of another driver, a path that does
// not exist. Each is refused as no such node, nothing is left open, and the
// device open before is gone.
TEST(SgConnection, WhatIsNoSgNodeIsRefusedAsNoSuchNode) {
    const std::string dir = e2e::TempDir();
    const std::string file = dir + "/file", fifo = dir + "/fifo", sub = dir + "/dir";
    ASSERT_EQ(std::system(("printf 'not a node' > '" + file + "'").c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    for (const std::string &path : {file, fifo, sub, std::string("/dev/null"), dir + "/missing"}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_GREY8, 0), 0);
        EXPECT_EQ(PathmuxSelectScsiGeneric(path.c_str()), -1);
        EXPECT_EQ(PathmuxOpenFailure(), uint32_t{PATHMUX_STATUS_NO_SUCH_DEVICE});
        EXPECT_EQ(Command(kTestUnitReady), uint32_t{PATHMUX_STATUS_NO_SUCH_DEVICE});
        PathmuxScannerEntry entry{};
        EXPECT_EQ(PathmuxProbeScanner(path.c_str(), &entry), 0);
        PathmuxClose();
    }
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// The simulator behind an adapter's limit (PathmuxSimSetLargestTransfer): it
// answers the figure, refuses a command above it unrun, and the driver's
// scan through it equals the scan without a limit.
TEST(SgConnection, TheSimulatorTakesALargestTransfer) {
    const auto previous = orvand::SetSleepFunction(NoSleep);
    e2e::ScanRequest r;
    r.imageMode = 14;
    r.bits = 16;
    r.resolution = 300;
    r.width = 8000;
    r.height = 600;
    const e2e::ScanResult unlimited = e2e::Scan(r);
    PathmuxSimSetLargestTransfer(65536);
    const e2e::ScanResult limited = e2e::Scan(r);
    EXPECT_EQ(PathmuxLargestTransfer(), 65536u);
    PathmuxSimStatus before{};
    ASSERT_EQ(PathmuxSimGetStatus(&before), 0);
    Bytes in(65537);
    EXPECT_EQ(Command(ReadOf(65537), &in), uint32_t{PATHMUX_STATUS_TRANSFER_TOO_LARGE});
    const Bytes out(65537, 0);
    EXPECT_EQ(Command({0x2A, 0, 0x03, 0, 0, 0x10, 0x01, 0x00, 0x01, 0}, nullptr, &out),
              uint32_t{PATHMUX_STATUS_TRANSFER_TOO_LARGE});
    PathmuxSimStatus after{};
    ASSERT_EQ(PathmuxSimGetStatus(&after), 0);
    EXPECT_EQ(after.commands, before.commands) << "not run";
    // As much as the limit runs (a tone table read of 65536 bytes is more than
    // the scanner has: it answers what it holds, and the command ran).
    Bytes exactly(65536);
    Command({0x28, 0, 0x03, 0, 0, 0x01, 0x01, 0x00, 0x00, 0}, &exactly);
    ASSERT_EQ(PathmuxSimGetStatus(&after), 0);
    EXPECT_EQ(after.commands, before.commands + 1) << "as much as the limit is run";
    PathmuxSimSetLargestTransfer(0);
    EXPECT_EQ(PathmuxLargestTransfer(), 0u);
    PathmuxClose();
    orvand::SetSleepFunction(previous);
    ASSERT_EQ(unlimited.getResult, 1u);
    ASSERT_EQ(limited.startResult, 1u);
    ASSERT_EQ(limited.getResult, 1u);
    ASSERT_EQ(limited.frames.size(), 1u);
    EXPECT_TRUE(limited.frames[0].data == unlimited.frames[0].data);
}

class SgConnectionScan : public ::testing::Test {
  protected:
    void SetUp() override { previous_ = orvand::SetSleepFunction(NoSleep); }
    void TearDown() override {
        orvand::SetSleepFunction(previous_);
        PathmuxClose();
    }
    // A grey scan of the scanner behind /dev/sg5.
    e2e::ScanResult ScanThrough(Kernel &kernel, uint32_t &initResult) {
        InitializeBlock init{};
        init.deviceWordA = 0x100 + 5;
        vInitializeScanner(&init);
        initResult = init.result;
        e2e::ScanRequest r;
        r.profile = PATHMUX_PROFILE_FLATBED600;
        r.imageMode = 1;
        r.resolution = 300;
        r.width = 4000;
        r.height = 2000;
        r.blockLines = 32;
        r.open = false;
        (void)kernel;
        return e2e::Scan(r);
    }
    orvand::SleepFunction previous_ = nullptr;
};

// Unplugged after N requests, or a command that times out: the scan ends with
// that cause as its result, within the one command; the commands after it are
// the driver's few to end the scan, never a retry of the failed one.
TEST_F(SgConnectionScan, UnplugAndTimeOutEndTheScanWithTheirOwnResult) {
    Kernel probe;
    probe.AddScanner(5, PATHMUX_PROFILE_FLATBED600);
    uint32_t init = 0;
    const e2e::ScanResult whole = ScanThrough(probe, init);
    ASSERT_EQ(init, 1u);
    ASSERT_EQ(whole.getResult, 1u);
    const int total = probe.nodes.back()->served;
    PathmuxClose();
    ASSERT_GT(total, 40);

    struct Case {
        const char *name;
        bool unplug;
        int at; // request index
        uint32_t start, get;
    };
    // The start runs calibration, so an early request fails the start and a
    // late one a block.
    const Case cases[] = {
        {"unplugged during calibration", true, 12, 0x0000FC07, 1},
        {"unplugged mid-image", true, total - 4, 1, 0x0000FC07},
        {"time-out during calibration", false, 12, 0x0000FC06, 1},
        {"time-out mid-image", false, total - 4, 1, 0x0000FC06},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Kernel kernel;
        kernel.AddScanner(5, PATHMUX_PROFILE_FLATBED600);
        Node &node = *kernel.nodes.back();
        (c.unplug ? node.goneAfter : node.timeOutRequest) = c.at;
        const e2e::ScanResult scan = ScanThrough(kernel, init);
        ASSERT_EQ(init, 1u);
        EXPECT_EQ(scan.startResult, c.start);
        EXPECT_EQ(scan.getResult, c.get);
        // The failed request was not sent again: a time-out's command came
        // once, and after an unplug nothing reached the device.
        int sameAsFailed = 0;
        for (size_t i = static_cast<size_t>(c.at) + 1; i < kernel.requests.size(); ++i) {
            sameAsFailed += kernel.requests[i].cdb == kernel.requests[static_cast<size_t>(c.at)].cdb ? 1 : 0;
        }
        EXPECT_EQ(sameAsFailed, 0);
        if (c.unplug) {
            EXPECT_EQ(node.served, c.at);
        }
        EXPECT_LE(kernel.requests.size(), static_cast<size_t>(c.at) + 3);
        PathmuxClose();
        EXPECT_EQ(kernel.openFds, 0);
    }
}

// A single line longer than the adapter moves cannot be read in whole lines:
// the start fails with the transfer's own result, and no command above the
// limit reached the kernel.
TEST_F(SgConnectionScan, ALineLongerThanTheLimitEndsTheScanWithItsResult) {
    Kernel kernel;
    kernel.AddScanner(5, PATHMUX_PROFILE_FLATBED600);
    Node &node = *kernel.nodes.back();
    node.largestTransfer = 4096; // the reference lines of the bed are 30600 bytes
    uint32_t init = 0;
    const e2e::ScanResult scan = ScanThrough(kernel, init);
    ASSERT_EQ(init, 1u);
    EXPECT_EQ(scan.startResult & 0xFFFFu, 0xFC05u);
    EXPECT_LE(node.largestSent, 4096u);
    PathmuxClose();
}

} // namespace
