// The SCSI generic backend against a stand-in kernel: the SG_IO request every
// command becomes, the mapping of SCSI, host and driver statuses and of failed
// requests to transport statuses, sense kept for REQUEST SENSE, short
// transfers reported by the residual count, and opening and closing nodes.
#include "orvand/pathmux32.h"
#include "sg_fake.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

using namespace sgfake;

namespace {

uint32_t Command(const Bytes &cdb, uint16_t waitLimit, DataBuffer in, DataBuffer out) {
    const CommandHeader header{waitLimit, static_cast<uint16_t>(cdb.size()), cdb.data()};
    return ExecuteCommand(&header, &in, &out);
}

uint32_t Command(const Bytes &cdb, Bytes *in = nullptr, const Bytes *out = nullptr) {
    return Command(cdb, 30, DataBuffer{in ? static_cast<uint32_t>(in->size()) : 0, in ? in->data() : nullptr},
                   DataBuffer{out ? static_cast<uint32_t>(out->size()) : 0,
                              out ? const_cast<uint8_t *>(out->data()) : nullptr});
}

const Bytes kTestUnitReady{0x00, 0, 0, 0, 0, 0};
const Bytes kRead100{0x28, 0, 0x00, 0, 0, 0, 0, 0, 100, 0};
const Bytes kRequestSense18{0x03, 0, 0, 0, 18, 0};
// Fixed-format sense: key, asc, ascq.
Bytes Sense(uint8_t key, uint8_t asc, uint8_t ascq) {
    Bytes s(18, 0);
    s[0] = 0x70;
    s[2] = key;
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    return s;
}

class SgBackend : public ::testing::Test {
  protected:
    void SetUp() override {
        kernel_.AddNode(3);
        ASSERT_EQ(PathmuxSelectScsiGeneric("/dev/sg3"), 0);
        kernel_.requests.clear();
    }
    void TearDown() override {
        PathmuxClose();
        EXPECT_EQ(kernel_.openFds, 0) << "every descriptor closed";
    }
    Kernel kernel_;
};

TEST_F(SgBackend, FramesOneRequestPerCommand) {
    struct Case {
        const char *name;
        Bytes cdb;
        uint16_t waitLimit;
        uint32_t inLength, outLength;
        int direction;
        unsigned timeout; // ms
    };
    const Case cases[] = {
        {"read", {0x28, 0, 0x00, 0, 0, 0, 0, 0, 100, 0}, 30, 100, 0, SG_DXFER_FROM_DEV, 30000},
        {"send", {0x2A, 0, 0x03, 0, 0, 0, 0, 1, 0, 0}, 240, 0, 256, SG_DXFER_TO_DEV, 240000},
        {"test unit ready", {0x00, 0, 0, 0, 0, 0}, 1, 0, 0, SG_DXFER_NONE, 1000},
        {"no wait limit", {0x00, 0, 0, 0, 0, 0}, 0, 0, 0, SG_DXFER_NONE, 60000},
        {"inquiry", {0x12, 0, 0, 0, 37, 0}, 120, 37, 0, SG_DXFER_FROM_DEV, 120000},
        {"start", {0x2A, 0, 0x83, 0, 0, 0, 0, 0, 0, 0}, 60, 0, 0, SG_DXFER_NONE, 60000},
        {"largest wait", {0x00, 0, 0, 0, 0, 0}, 65535, 0, 0, SG_DXFER_NONE, 65535000},
        {"sixteen-byte cdb", Bytes(16, 0x01), 1, 0, 0, SG_DXFER_NONE, 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kernel_.requests.clear();
        Bytes in(c.inLength + 1, 0xEE), out(c.outLength + 1);
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<uint8_t>(i * 7);
        }
        EXPECT_EQ(Command(c.cdb, c.waitLimit, DataBuffer{c.inLength, in.data()},
                          DataBuffer{c.outLength, out.data()}),
                  0u);
        ASSERT_EQ(kernel_.requests.size(), 1u);
        const Request &r = kernel_.requests[0];
        EXPECT_EQ(r.fd, 100);
        EXPECT_EQ(r.io.interface_id, 'S');
        EXPECT_EQ(r.io.cmd_len, c.cdb.size());
        EXPECT_EQ(r.cdb, c.cdb);
        EXPECT_EQ(r.io.dxfer_direction, c.direction);
        EXPECT_EQ(r.io.dxfer_len, c.inLength + c.outLength);
        const void *data = c.inLength != 0 ? in.data() : c.outLength != 0 ? out.data() : nullptr;
        EXPECT_EQ(r.io.dxferp, data) << "the caller's buffer, no copy";
        if (c.outLength != 0) {
            EXPECT_EQ(r.out, Bytes(out.begin(), out.end() - 1));
        }
        EXPECT_EQ(r.io.timeout, c.timeout);
        EXPECT_EQ(r.io.mx_sb_len, 32);
        EXPECT_NE(r.io.sbp, nullptr);
        EXPECT_EQ(r.io.iovec_count, 0);
        EXPECT_EQ(r.io.flags, 0u);
        EXPECT_EQ(in.back(), 0xEE) << "nothing written past the buffer";
    }
}

TEST_F(SgBackend, RefusesMalformedCommandsWithoutARequest) {
    Bytes in(8), out(8);
    struct Case {
        const char *name;
        Bytes cdb;
        DataBuffer in, out;
    };
    const Case cases[] = {
        {"both directions", kRead100, {8, in.data()}, {8, out.data()}},
        {"data-in without an address", kRead100, {8, nullptr}, {0, nullptr}},
        {"data-out without an address", kRead100, {0, nullptr}, {8, nullptr}},
        {"no cdb bytes", {}, {0, nullptr}, {0, nullptr}},
        {"seventeen cdb bytes", Bytes(17, 0), {0, nullptr}, {0, nullptr}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Command(c.cdb, 30, c.in, c.out), 2u);
    }
    const CommandHeader noCdb{30, 6, nullptr};
    EXPECT_EQ(ExecuteCommand(&noCdb, nullptr, nullptr), 2u);
    EXPECT_TRUE(kernel_.requests.empty());
}

TEST_F(SgBackend, MapsEveryOutcomeOfARequest) {
    struct Case {
        const char *name;
        Answer answer;
        uint32_t expected;
        bool senseHeld; // the following REQUEST SENSE is answered without a request
    };
    const Bytes notReady = Sense(0x02, 0x04, 0x01);
    constexpr uint32_t kDisconnected = PATHMUX_STATUS_DEVICE_DISCONNECTED;
    constexpr uint32_t kTimeOut = PATHMUX_STATUS_COMMAND_TIMEOUT;
    Bytes endOfMedium = Sense(0x00, 0x00, 0x05);
    endOfMedium[2] = 0x40;
    const Case cases[] = {
        {"good", {}, 0, false},
        {"intermediate", Answer{}.WithStatus(0x10), 0, false},
        {"check condition", Answer{}.WithStatus(0x02).WithDriver(0x08).WithSense(notReady), 1, true},
        {"busy", Answer{}.WithStatus(0x08), 3, false},
        {"reservation conflict", Answer{}.WithStatus(0x18), 3, false},
        {"task set full", Answer{}.WithStatus(0x28), 3, false},
        {"condition met", Answer{}.WithStatus(0x04), 2, false},
        {"command terminated", Answer{}.WithStatus(0x22), 2, false},
        {"aca active", Answer{}.WithStatus(0x30), 2, false},
        {"no connection", Answer{}.WithHost(0x01), kDisconnected, false},
        {"bad target", Answer{}.WithHost(0x04), kDisconnected, false},
        {"bus busy", Answer{}.WithHost(0x02), 24, false},
        {"adapter time-out", Answer{}.WithHost(0x03), kTimeOut, false},
        {"bus reset", Answer{}.WithStatus(0x02).WithHost(0x08).WithDriver(0x08).WithSense(notReady), 24,
         false},
        {"adapter error", Answer{}.WithHost(0x07), 24, false},
        {"driver busy", Answer{}.WithDriver(0x01), 2, false},
        {"driver error", Answer{}.WithDriver(0x04), 2, false},
        {"driver invalid", Answer{}.WithDriver(0x05), 2, false},
        {"driver hard", Answer{}.WithDriver(0x07), 2, false},
        {"driver time-out", Answer{}.WithDriver(0x06), kTimeOut, false},
        {"driver error with a suggestion", Answer{}.WithDriver(0x14), 2, false},
        {"sense flag, no sense", Answer{}.WithDriver(0x08), 0, false},
        {"sense flag, recovered error", Answer{}.WithDriver(0x08).WithSense(Sense(0x01, 0x17, 0x00)), 0,
         false},
        {"sense flag, no sense key", Answer{}.WithDriver(0x08).WithSense(Sense(0x00, 0x00, 0x00)), 0, false},
        {"sense flag with good status, not ready", Answer{}.WithDriver(0x08).WithSense(notReady), 1, true},
        {"sense flag with good status, end of medium", Answer{}.WithDriver(0x08).WithSense(endOfMedium), 1,
         true},
        {"sense flag and retry suggestion", Answer{}.WithStatus(0x02).WithDriver(0x18).WithSense(notReady), 1,
         true},
        {"interrupted", Answer{}.WithError(EINTR), 2, false},
        {"device gone", Answer{}.WithError(ENODEV), kDisconnected, false},
        {"no such device", Answer{}.WithError(ENXIO), kDisconnected, false},
        {"input/output error", Answer{}.WithError(EIO), 24, false},
        {"timed out", Answer{}.WithError(ETIMEDOUT), kTimeOut, false},
        {"out of memory", Answer{}.WithError(ENOMEM), 2, false},
        {"invalid request", Answer{}.WithError(EINVAL), 2, false},
        {"bad address", Answer{}.WithError(EFAULT), 2, false},
        {"permission", Answer{}.WithError(EACCES), 2, false},
        {"busy descriptor", Answer{}.WithError(EBUSY), 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kernel_.requests.clear();
        kernel_.script = {c.answer};
        EXPECT_EQ(Command(kTestUnitReady), c.expected);
        EXPECT_EQ(kernel_.requests.size(), 1u) << "sent once, never again";
        Bytes sense(18, 0xEE);
        kernel_.script = {Answer{}.WithData(Sense(0x05, 0x20, 0x00))};
        EXPECT_EQ(Command(kRequestSense18, &sense), 0u);
        EXPECT_EQ(kernel_.requests.size(), c.senseHeld ? 1u : 2u);
        EXPECT_EQ(sense, c.senseHeld ? c.answer.sense : Sense(0x05, 0x20, 0x00));
    }
}

TEST_F(SgBackend, AnInterruptedReadIsAFailureAndIsNotSentAgain) {
    kernel_.script = {Answer{}.WithError(EINTR), Answer{}.WithData(Bytes(100, 0x5A))};
    Bytes in(100, 0xEE);
    EXPECT_EQ(Command(kRead100, &in), 2u);
    ASSERT_EQ(kernel_.requests.size(), 1u);
    EXPECT_EQ(kernel_.script.size(), 1u) << "the second answer is left for the next command";
    EXPECT_EQ(Command(kRead100, &in), 0u);
    EXPECT_EQ(in, Bytes(100, 0x5A));
    EXPECT_EQ(kernel_.requests.size(), 2u);
}

// A command the device never finishes holds the caller only until a signal
// handler runs on its thread or PathmuxInterrupt is called from elsewhere (a
// front end's Ctrl-C or cancel): the command answers status 2, its descriptor is
// given up so that the late answer cannot be taken for another command's, and
// the next command opens the node again and goes to the device once.
void NoteSignal(int) {}

TEST_F(SgBackend, AStalledCommandEndsAtAnInterruptAndTheNextOpensTheNodeAgain) {
    struct sigaction action {
    }, saved{};
    action.sa_handler = NoteSignal;
    action.sa_flags = SA_RESTART; // a restarted wait would send the command twice
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    for (const bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "signal on the waiting thread" : "PathmuxInterrupt from another thread");
        kernel_.requests.clear();
        kernel_.script = {Answer{}.Stalled(), Answer{}.WithData(Bytes(100, 0x5A))};
        const int opensBefore = static_cast<int>(kernel_.opened.size());
        const int closesBefore = kernel_.closes;
        Bytes in(100, 0xEE);
        // The command waits on a thread of its own; this one interrupts it
        // until it has ended (an interrupt that comes before the command
        // waits is forgotten, so keep asking).
        std::atomic<uint32_t> status{0xFFFF};
        std::thread waiter([&] { status = Command(kRead100, &in); });
        const pthread_t thread = waiter.native_handle();
        while (status == 0xFFFF) {
            if (kernel_.stalling) {
                if (bySignal) {
                    pthread_kill(thread, SIGUSR1);
                } else {
                    PathmuxInterrupt();
                }
            }
            std::this_thread::yield();
        }
        waiter.join();
        EXPECT_EQ(status.load(), 2u);
        EXPECT_EQ(in, Bytes(100, 0xEE)) << "nothing of the stalled command passes as data";
        ASSERT_EQ(kernel_.requests.size(), 1u);
        EXPECT_EQ(kernel_.closes, closesBefore + 1) << "the descriptor goes with the abandoned command";
        EXPECT_EQ(Command(kRead100, &in), 0u);
        EXPECT_EQ(in, Bytes(100, 0x5A));
        EXPECT_EQ(kernel_.requests.size(), 2u) << "the stalled command is not sent again";
        EXPECT_EQ(static_cast<int>(kernel_.opened.size()), opensBefore + 1);
    }
    sigaction(SIGUSR1, &saved, nullptr);
}

TEST_F(SgBackend, KeepsSenseForTheFollowingRequestSenseOnly) {
    const Bytes sense = Sense(0x06, 0x29, 0x00);
    struct Case {
        const char *name;
        Answer checkCondition;
        Bytes between;      // a command sent before REQUEST SENSE, or none
        uint8_t allocation; // of the REQUEST SENSE
        bool reachesDevice; // the REQUEST SENSE goes to the device
        Bytes expected;     // what the host receives
    };
    Bytes first8(sense.begin(), sense.begin() + 8);
    Bytes padded = sense;
    padded.resize(24, 0);
    Bytes fromDevice = Sense(0x0B, 0x47, 0x00);
    const Case cases[] = {
        {"held", Answer{}.WithStatus(0x02).WithDriver(0x08).WithSense(sense), {}, 18, false, sense},
        {"shorter allocation",
         Answer{}.WithStatus(0x02).WithDriver(0x08).WithSense(sense),
         {},
         8,
         false,
         first8},
        {"longer allocation: zero-padded",
         Answer{}.WithStatus(0x02).WithDriver(0x08).WithSense(sense),
         {},
         24,
         false,
         padded},
        {"autosense not delivered", Answer{}.WithStatus(0x02), {}, 18, true, fromDevice},
        {"sense length 0 although written",
         Answer{}.WithStatus(0x02).WithDriver(0x08).WithSense(sense, 0),
         {},
         18,
         true,
         fromDevice},
        {"another command in between", Answer{}.WithStatus(0x02).WithDriver(0x08).WithSense(sense),
         kTestUnitReady, 18, true, fromDevice},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kernel_.requests.clear();
        kernel_.script = {c.checkCondition};
        ASSERT_EQ(Command(kTestUnitReady), 1u);
        if (!c.between.empty()) {
            kernel_.script = {Answer{}};
            ASSERT_EQ(Command(c.between), 0u);
        }
        const size_t before = kernel_.requests.size();
        kernel_.script = {Answer{}.WithData(fromDevice)};
        Bytes in(c.allocation, 0xEE);
        EXPECT_EQ(Command({0x03, 0, 0, 0, c.allocation, 0}, &in), 0u);
        EXPECT_EQ(kernel_.requests.size() - before, c.reachesDevice ? 1u : 0u);
        EXPECT_EQ(in, c.expected);
        // Answered once: the next REQUEST SENSE goes to the device.
        kernel_.script = {Answer{}.WithData(fromDevice)};
        Bytes again(18);
        EXPECT_EQ(Command(kRequestSense18, &again), 0u);
        EXPECT_EQ(again, fromDevice);
    }
}

// Autosense that the kernel delivered cut short is answered as it came, the
// missing bytes zeroed; when the cut falls before the ASC and ASCQ the caller
// asked for (and the sense announced), the answer is a failure, not a GOOD
// REQUEST SENSE whose zeros would read as "no sense".
TEST_F(SgBackend, HeldSenseCutBeforeItsCodesIsAFailure) {
    const Bytes sense = Sense(0x03, 0x3B, 0x05); // 18 bytes, 10 announced after the header
    Bytes shortSense = Sense(0x03, 0x3B, 0x05);  // announces 2 after the header: 10 bytes
    shortSense[7] = 2;
    shortSense.resize(10);
    Bytes headerOnly = Sense(0x03, 0, 0); // announces nothing after the header
    headerOnly[7] = 0;
    headerOnly.resize(8);
    const struct {
        const char *name;
        Bytes sense;
        int held;           // sb_len_wr
        uint8_t allocation; // of the REQUEST SENSE
        uint32_t status;
    } kCases[] = {
        {"cut before the ASC", sense, 12, 18, 2},
        {"cut before the ASCQ", sense, 13, 18, 2},
        {"cut after the ASCQ", sense, 14, 18, 0},
        {"cut in the header", sense, 5, 18, 2},
        {"cut in the header, beyond the allocation", sense, 5, 4, 0},
        {"cut before the ASC, which the allocation does not reach", sense, 12, 12, 0},
        {"whole as announced", shortSense, 10, 18, 0},
        {"the header alone, as announced", headerOnly, 8, 18, 0},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        kernel_.requests.clear();
        kernel_.script = {Answer{}.WithStatus(0x02).WithDriver(0x08).WithSense(c.sense, c.held)};
        ASSERT_EQ(Command(kTestUnitReady), 1u);
        Bytes in(c.allocation, 0xEE);
        EXPECT_EQ(Command({0x03, 0, 0, 0, c.allocation, 0}, &in), c.status);
        Bytes expected(c.sense.begin(), c.sense.begin() + std::min<size_t>(c.held, c.allocation));
        expected.resize(c.allocation, 0);
        EXPECT_EQ(in, expected);
        EXPECT_EQ(kernel_.requests.size(), 1u) << "answered from the held sense";
    }
}

TEST_F(SgBackend, KeepsAtMostThirtyTwoSenseBytes) {
    Bytes sense(40);
    for (size_t i = 0; i < sense.size(); ++i) {
        sense[i] = static_cast<uint8_t>(0x70 + i);
    }
    // A kernel that claims more than the buffer holds.
    kernel_.script = {Answer{}.WithStatus(0x02).WithDriver(0x08).WithSense(sense, 252)};
    ASSERT_EQ(Command(kTestUnitReady), 1u);
    Bytes in(40, 0xEE);
    EXPECT_EQ(Command({0x03, 0, 0, 0, 40, 0}, &in), 0u);
    Bytes expected(sense.begin(), sense.begin() + 32);
    expected.resize(40, 0);
    EXPECT_EQ(in, expected);
}

TEST_F(SgBackend, AShortDataInPhaseZeroesTheTailAndFailsAShortRead) {
    struct Case {
        const char *name;
        Bytes cdb;
        uint32_t length;
        Answer answer;
        uint32_t expected;
        uint32_t received; // bytes of the answer kept; the rest zeroed
        int byte7 = -1;    // when set, byte 7 of the answer (a sense answer's additional length)
    };
    const Bytes inquiry36{0x12, 0, 0, 0, 36, 0};
    const Bytes read28{0x28, 0, 0x82, 0, 0, 0, 0, 0, 28, 0};
    const Case cases[] = {
        {"whole read", kRead100, 100, Answer{}.WithResid(0), 0, 100},
        {"short image read", kRead100, 100, Answer{}.WithResid(40), 2, 60},
        {"short page read", read28, 28, Answer{}.WithResid(1), 2, 27},
        {"nothing read", kRead100, 100, Answer{}.WithResid(100), 2, 0},
        {"residue beyond the length", kRead100, 100, Answer{}.WithResid(1000), 2, 0},
        {"negative residue", kRead100, 100, Answer{}.WithResid(-5), 0, 100},
        {"short inquiry", inquiry36, 36, Answer{}.WithResid(0x0C), 0, 24},
        // A sense answer keeps its status when it holds what it announces up to
        // its ASCQ, and fails when it broke off before (its ASC and ASCQ would
        // read as zeros).
        {"short request sense", kRequestSense18, 18, Answer{}.WithResid(4), 0, 14, 6},
        {"request sense cut short after its ASCQ", kRequestSense18, 18, Answer{}.WithResid(4), 0, 14, 10},
        {"request sense cut short before its ASCQ", kRequestSense18, 18, Answer{}.WithResid(5), 2, 13, 10},
        {"request sense without its header", kRequestSense18, 18, Answer{}.WithResid(12), 2, 6, 0},
        {"short read with a check condition", kRead100, 100,
         Answer{}.WithStatus(0x02).WithDriver(0x08).WithResid(30).WithSense(Sense(0, 0, 0)), 1, 70},
        {"short read while busy", kRead100, 100, Answer{}.WithStatus(0x08).WithResid(100), 3, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = c.answer;
        a.data.resize(c.length);
        for (uint32_t i = 0; i < c.length; ++i) {
            a.data[i] = static_cast<uint8_t>(0x80 | i);
        }
        if (c.byte7 >= 0) {
            a.data[7] = static_cast<uint8_t>(c.byte7);
        }
        kernel_.script = {a};
        Bytes in(c.length, 0xEE);
        EXPECT_EQ(Command(c.cdb, &in), c.expected);
        Bytes expected(a.data.begin(), a.data.begin() + c.received);
        expected.resize(c.length, 0);
        EXPECT_EQ(in, expected);
        Bytes drop(18);
        kernel_.script = {Answer{}};
        Command(kRequestSense18, &drop);
    }
    // The residue of a data-out phase is not looked at.
    kernel_.script = {Answer{}.WithResid(10)};
    const Bytes out(64, 0x11);
    EXPECT_EQ(Command({0x2A, 0, 0x03, 0, 0, 0, 0, 0, 64, 0}, nullptr, &out), 0u);
}

TEST(SgDevice, OpensChecksTheDriverVersionAndCloses) {
    Kernel kernel;
    kernel.AddNode(0).opens = false;
    kernel.AddNode(1).version = 20000;
    kernel.AddNode(2).versionError = ENOTTY;
    kernel.AddNode(3);
    kernel.AddNode(4);

    EXPECT_EQ(PathmuxSelectScsiGeneric("/dev/sg0"), -1) << "cannot be opened";
    EXPECT_EQ(PathmuxSelectScsiGeneric("/dev/sg1"), -1) << "an old sg driver";
    EXPECT_EQ(PathmuxSelectScsiGeneric("/dev/sg2"), -1) << "not an sg node";
    EXPECT_EQ(PathmuxSelectScsiGeneric("/dev/sg9"), -1) << "no such node";
    EXPECT_EQ(kernel.closes, 2) << "the two nodes that opened are closed again";
    EXPECT_EQ(kernel.openFds, 0);

    const uint16_t record[4] = {7, 0, 0x100 + 3, 1};
    EXPECT_EQ(OpenDevice(record), 0u);
    EXPECT_EQ(kernel.opened.back(), "/dev/sg3");
    EXPECT_EQ(kernel.openFds, 1);
    EXPECT_EQ(ExecuteCommand(nullptr, nullptr, nullptr), 2u);
    // Device word A 0: the device chosen stays and is opened afresh.
    const uint16_t again[4] = {7, 0, 0, 1};
    EXPECT_EQ(OpenDevice(again), 0u);
    EXPECT_EQ(kernel.opened.back(), "/dev/sg3");
    EXPECT_EQ(kernel.openFds, 1);
    // A held sense does not outlive the connection.
    kernel.script = {Answer{}.WithStatus(0x02).WithDriver(0x08).WithSense(Sense(0x06, 0x29, 0))};
    EXPECT_EQ(Command(kTestUnitReady), 1u);
    EXPECT_EQ(OpenDevice(again), 0u);
    kernel.requests.clear();
    Bytes sense(18);
    EXPECT_EQ(Command(kRequestSense18, &sense), 0u);
    EXPECT_EQ(kernel.requests.size(), 1u);

    const uint16_t other[4] = {7, 0, 0x100 + 4, 1};
    EXPECT_EQ(OpenDevice(other), 0u);
    EXPECT_EQ(kernel.opened.back(), "/dev/sg4");
    EXPECT_EQ(kernel.openFds, 1) << "the previous node is closed";
    PathmuxClose();
    EXPECT_EQ(kernel.openFds, 0);
    EXPECT_EQ(Command(kTestUnitReady), 2u);
}

} // namespace

namespace {

// The system's own hooks, on what this machine has: no node opens at a path
// that does not exist, a command on a descriptor that is no SCSI generic node
// fails with its errno, and the caller's signal mask is left as it was.
TEST(SgSystem, FailsCleanlyAndLeavesTheSignalMask) {
    const pathmux::sg::SystemHooks &system = pathmux::sg::Hooks();
    int openError = 0;
    EXPECT_EQ(system.open("/nonexistent/sg0", &openError), -1);
    EXPECT_EQ(openError, ENOENT);
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    sigset_t usr2, saved, before, after;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr2, &saved), 0);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.dxfer_direction = SG_DXFER_NONE;
    uint8_t cdb[6] = {};
    io.cmd_len = sizeof cdb;
    io.cmdp = cdb;
    EXPECT_NE(system.execute(fd, &io), 0) << "/dev/null gives no finished request back";
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    for (int s = 1; s < 32; ++s) {
        EXPECT_EQ(sigismember(&after, s), sigismember(&before, s)) << "signal " << s;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    int version = 0;
    EXPECT_NE(system.ioctl(fd, SG_GET_VERSION_NUM, &version), 0);
    ::close(fd);
}

// The device type the kernel records for a node's device, as sysfs holds it
// (here under a directory of the test's own): the number, else -1; the file
// is closed again.
TEST(SgSystem, ReadsTheDeviceTypeOfANode) {
    const std::string dir = "/tmp/orvand-sgtype-" + std::to_string(::getpid());
    struct Case {
        const char *name;
        const char *content; // null: no file
        int expected;
    };
    const Case cases[] = {
        {"sg3", "6\n", 6},  {"sg4", "0\n", 0},  {"sg5", "12\n", 12},
        {"sg6", "", -1},    {"sg7", "x\n", -1}, {"sg8", nullptr, -1},
        {"sda", "6\n", -1}, {"sg", "6\n", -1},  {"sg9a", "6\n", -1},
    };
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    for (const Case &c : cases) {
        if (c.content != nullptr) {
            const std::string node = dir + "/" + c.name;
            ASSERT_EQ(::mkdir(node.c_str(), 0700), 0);
            ASSERT_EQ(::mkdir((node + "/device").c_str(), 0700), 0);
            const int fd = ::open((node + "/device/type").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, c.content, std::strlen(c.content)),
                      static_cast<ssize_t>(std::strlen(c.content)));
            ::close(fd);
        }
    }
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC); // the lowest descriptor free now
    ::close(probe);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pathmux::sg::DeviceTypeUnder(dir.c_str(), c.name), c.expected);
    }
    const int after = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(after, probe) << "every file read is closed";
    ::close(after);
    // A name too long for the path is refused, not cut.
    EXPECT_EQ(pathmux::sg::DeviceTypeUnder(dir.c_str(), ("sg" + std::string(300, '1')).c_str()), -1);
    // So is a class folder that makes the path one character too long, even
    // where the cut path (".../device/typ") names a file that would answer.
    std::string deep = dir + "/";
    deep += std::string(256 - std::strlen("/sg3/device/type") - deep.size(), 'c');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((deep + "/sg3").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((deep + "/sg3/device").c_str(), 0700), 0);
    const std::string cut = deep + "/sg3/device/typ";
    ASSERT_EQ(cut.size(), 255u);
    const int typ = ::open(cut.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(typ, 0);
    ASSERT_EQ(::write(typ, "6\n", 2), 2);
    ::close(typ);
    EXPECT_EQ(pathmux::sg::DeviceTypeUnder(deep.c_str(), "sg3"), -1);
    EXPECT_EQ(pathmux::sg::Hooks().deviceType("sg"), -1);
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

// The system's own wait for a command that never ends (a pipe's write end
// takes the request and never becomes readable): it ends with EINTR at a
// signal handler on its thread, even one installed with SA_RESTART, and at
// interrupt() from another thread; an interrupt that came before the command
// started is forgotten.
TEST(SgSystem, TheWaitForACommandEndsAtASignalOrAnInterrupt) {
    const pathmux::sg::SystemHooks &system = pathmux::sg::Hooks();
    struct sigaction action {
    }, saved{};
    action.sa_handler = NoteSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
    for (const bool bySignal : {false, true}) {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        system.interrupt(); // before the command: forgotten when it starts
        std::atomic<int> error{-1};
        std::thread waiter([&] {
            sg_io_hdr_t io{};
            io.interface_id = 'S';
            error = system.execute(ends[1], &io);
        });
        const pthread_t thread = waiter.native_handle();
        while (error == -1) {
            if (bySignal) {
                pthread_kill(thread, SIGUSR1);
            } else {
                system.interrupt();
            }
            std::this_thread::yield();
        }
        waiter.join();
        EXPECT_EQ(error, EINTR) << (bySignal ? "signal" : "interrupt");
        ::close(ends[0]);
        ::close(ends[1]);
    }
    sigaction(SIGUSR1, &saved, nullptr);
}

} // namespace
