// Film holder, paper sensor and abort: the two direct reads (sent once, no
// busy retry), the holder and event bookkeeping, and the cached mode page the
// eject and scroll requests go out in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_test_util.h"
#include "driver_state.h"
#include "support/driver_test.h"

namespace orvand::test {
namespace {

// A holder read answer: byte 6 carries the source code.
ByteVector HolderAnswer(std::uint8_t byte6) {
    ByteVector answer(10, 0);
    answer[6] = byte6;
    return answer;
}

struct HolderCall {
    std::uint16_t flag;
    std::uint32_t result;
};

// Runs one query on a marked block and checks that both host fields come back untouched, whatever
// the device answered.
HolderCall HolderStatus() {
    HolderStatusBlock block = MarkedBlock<HolderStatusBlock>();
    vAPSHolderStatus(&block);
    EXPECT_EQ(Val(block.hostField0), 0xEEEE);
    EXPECT_EQ(Val(block.hostField6), kMarkerWord);
    return {block.holderFlag, block.result};
}

class HolderTest : public DriverTest {};

TEST_F(HolderTest, TheReadGoesStraightToTheTransportOnce) {
    // The code sits in the low three bits of byte 6: 0x0D & 7 is 5, which stands for flag 0x40.
    // The plain 0x05 used further down gives the same flag.
    transport().Good(HolderAnswer(0x0D));
    const HolderCall call = HolderStatus();
    EXPECT_EQ(call.flag, 0x40);
    EXPECT_EQ(call.result, 0x00000001u);
    ASSERT_EQ(transport().CommandCount(), 1u);
    const RecordedCommand &read = transport().Command(0);
    EXPECT_EQ(read.CdbHex(), kCdbHolderRead);
    EXPECT_EQ(read.waitLimit, 60);
    EXPECT_EQ(read.direction, Direction::In);
    EXPECT_EQ(read.dataInLength, 10u);
    EXPECT_EQ(read.dataOutLength, 0u);
    // These two fields are what later busy or unknown answers are resolved from, so a good read
    // has to update both.
    EXPECT_EQ(gDriver.interface.holder.lastHolderFlag, 0x40);
    EXPECT_FALSE(gDriver.interface.holder.holderAbsent);
}

// Codes 4, 5 and 6 give flags 0x80, 0x40 and 0x20, and code 0 means no holder; 0xFE counts as 6
// and 0xF8 as 0. Codes 2 and 7 repeat the last flag. A busy device does the same and still reports
// success.
TEST_F(HolderTest, AnswersByTransportStatus) {
    struct Case {
        const char *name;
        void (*script)(FakeTransport &);
        std::uint16_t flag;
        // Status 2 and 24 come back with their sign over 32 bits, as 0xFFFFFC14 and 0xFFFFFE0B,
        // while the sense path gives 0x0000FC14 for the same -1004. Status 7 is passed on as it
        // is, and 0x10002 is handled like 2, so bit 16 of the status does not count.
        std::uint32_t result;
        std::size_t commands;
    };
    // Each case starts with a holder 0x20 found earlier.
    const Case cases[] = {
        {"source 4", [](FakeTransport &t) { t.Good(HolderAnswer(0x04)); }, 0x80, 0x00000001, 1},
        {"source 6", [](FakeTransport &t) { t.Good(HolderAnswer(0xFE)); }, 0x20, 0x00000001, 1},
        {"source 2 repeats the last flag", [](FakeTransport &t) { t.Good(HolderAnswer(0x02)); }, 0x20,
         0x00000001, 1},
        {"source 7", [](FakeTransport &t) { t.Good(HolderAnswer(0x07)); }, 0x20, 0x00000001, 1},
        {"nothing attached", [](FakeTransport &t) { t.Good(HolderAnswer(0xF8)); }, 0x00, 0x00000001, 1},
        {"busy", [](FakeTransport &t) { t.Busy(); }, 0x20, 0x00000001, 1},
        {"check condition", [](FakeTransport &t) { t.CheckCondition(0x53, 0x00); }, 0x20, 0x0000FF32, 2},
        {"check condition, unlisted sense", [](FakeTransport &t) { t.CheckCondition(0x04, 0x01); }, 0x20,
         0x0000FC14, 2},
        {"status 2", [](FakeTransport &t) { t.Status(2); }, 0x20, 0xFFFFFC14, 1},
        {"status 24", [](FakeTransport &t) { t.Status(24); }, 0x20, 0xFFFFFE0B, 1},
        {"status 7", [](FakeTransport &t) { t.Status(7); }, 0x20, 0x00000007, 1},
        {"status 0x10000 + 2", [](FakeTransport &t) { t.Status(0x10002); }, 0x20, 0xFFFFFC14, 1},
    };
    for (const Case &c : cases) {
        // Each row needs this fresh start. After "nothing attached" the absence would be set, and
        // the busy row that follows would return 0x00 instead of 0x20.
        gDriver.interface.holder = {false, 0x20, 0, 0};
        transport().Reset();
        c.script(transport());
        const HolderCall call = HolderStatus();
        EXPECT_EQ(call.flag, c.flag) << c.name;
        EXPECT_EQ(call.result, c.result) << c.name;
        EXPECT_EQ(transport().CommandCount(), c.commands) << c.name;
        if (c.commands == 2) {
            EXPECT_EQ(transport().Command(1).CdbHex(), kCdbRequestSense) << c.name;
        }
    }
    EXPECT_TRUE(sleeps().empty());
}

// Replies are used up in order: two for the first two queries, two for the read and send of the
// eject, three for the last queries. If one of these calls issued another command, the replies
// after it would reach the wrong call.
TEST_F(HolderTest, StateCarriesAcrossCallsAndEject) {
    transport()
        .Good(HolderAnswer(0x05))
        .Busy()
        .Good(ModePage("00"))
        .Good()
        .Busy()
        .Good(HolderAnswer(0x02))
        .Busy();
    EXPECT_EQ(HolderStatus().flag, 0x40);
    EXPECT_EQ(HolderStatus().flag, 0x40); // busy: the last flag

    // Eject marks the holder absent but leaves lastHolderFlag at 0x40. That is why the busy answer
    // after it gives 0x00, while the later unknown code can still bring 0x40 back.
    ParamBlock eject = MarkedBlock<ParamBlock>();
    vAPSFilmEject(&eject);
    EXPECT_EQ(HolderStatus().flag, 0x00); // busy after an eject: no holder

    // A good read with an unknown code repeats the last flag and clears the absence.
    EXPECT_EQ(HolderStatus().flag, 0x40);
    EXPECT_FALSE(gDriver.interface.holder.holderAbsent);
    EXPECT_EQ(HolderStatus().flag, 0x40);
}

// The driver starts with the holder marked absent, and a busy answer looks at that mark before it
// uses the last flag. So even a remembered 0x80 is not reported.
TEST_F(HolderTest, AtLoadABusyDeviceReportsNoHolder) {
    gDriver.interface.holder.lastHolderFlag = 0x80;
    transport().Busy();
    EXPECT_EQ(HolderStatus().flag, 0x00);
}

// Byte 6 of the read buffer starts at 0: a read that returns fewer bytes
// than asked finds no holder rather than stale memory.
TEST_F(HolderTest, ShortAnswerFindsNoHolder) {
    // Starting from a present holder 0x80 makes sure that the 0x00 and the absence both come from
    // this read.
    gDriver.interface.holder = {false, 0x80, 0, 0};
    transport().Reply({0, {}, std::nullopt, false});
    EXPECT_EQ(HolderStatus().flag, 0x00);
    EXPECT_TRUE(gDriver.interface.holder.holderAbsent);
}

// ---------------------------------------------------------------------------

class FilmControlTest : public DriverTest {};

// Byte 5 goes out as F7 | 08 = FF and is put back to F7 after the send. Without that step the
// eject request would stay in the cache, and the next control that sends the page would repeat it.
// The other eleven bytes pass through as read.
TEST_F(FilmControlTest, EjectReadsSetsTheRequestSendsAndClearsIt) {
    transport().Good(ModePage("11 22 33 44 55 F7 66 77 88 99 AA BB")).Good();
    gDriver.interface.holder.holderAbsent = false;
    ParamBlock block = MarkedBlock<ParamBlock>();
    ParamBlock expected = block;
    vAPSFilmEject(&block);
    ASSERT_EQ(transport().CdbsHex(), (std::vector<std::string>{kCdbReadModePage, kCdbSendModePage}));
    EXPECT_EQ(transport().Command(0).dataInAddress,
              static_cast<const void *>(gDriver.command.modePageCache.bytes.data()));
    EXPECT_EQ(Hex(transport().Command(1).dataOut), "11 22 33 44 55 FF 66 77 88 99 AA BB");
    EXPECT_EQ(Hex(ToVector(gDriver.command.modePageCache.bytes)), "11 22 33 44 55 F7 66 77 88 99 AA BB");
    expected.result = 0x00000001;
    EXPECT_TRUE(SameBytes(block, expected));
    EXPECT_TRUE(gDriver.interface.holder.holderAbsent);
}

// The result is that of the send; a failed read alone still ends in 1. In "both fail" the send
// meets a check condition and the sense request gets status 7, so the caller sees 7 and not the
// code for the read's status 2. The request bit is cleared and the holder marked absent in each
// row.
TEST_F(FilmControlTest, EjectSendsEvenWhenTheReadFails) {
    const struct {
        const char *name;
        void (*script)(FakeTransport &);
        std::uint32_t result;
    } cases[] = {
        {"read fails", [](FakeTransport &t) { t.Status(2).Good(); }, 0x00000001},
        {"send fails", [](FakeTransport &t) { t.Good().Status(24); }, 0x0000FE0B},
        {"both fail", [](FakeTransport &t) { t.Status(2).CheckConditionWithoutSense().Status(7); },
         0x00000007},
    };
    for (const auto &c : cases) {
        transport().Reset();
        gDriver.command.modePageCache.bytes = {};
        gDriver.interface.holder.holderAbsent = false;
        c.script(transport());
        ParamBlock block = MarkedBlock<ParamBlock>();
        vAPSFilmEject(&block);
        EXPECT_EQ(Val(block.result), c.result) << c.name;
        EXPECT_EQ(transport().Command(1).CdbHex(), kCdbSendModePage) << c.name;
        EXPECT_EQ(transport().Command(1).dataOut[5] & 0x08, 0x08) << c.name;
        EXPECT_EQ(gDriver.command.modePageCache.bytes[5] & 0x08, 0) << c.name;
        EXPECT_TRUE(gDriver.interface.holder.holderAbsent) << c.name;
    }
}

// Scroll uses bit 0x20 of byte 5: C0 goes out as E0 and returns to C0 in the cache. Of the amount
// 0x12F4 the low byte F4 lands in byte 11 and the 0x12 is not sent, while byte 8 becomes 03. Bytes
// 8 and 11 keep their new values in the cache.
TEST_F(FilmControlTest, ScrollSendsTheCacheWithTheRequestWithoutReading) {
    gDriver.command.modePageCache.bytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0xC0,
                                           0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB};
    transport().Good();
    FilmScrollBlock block = MarkedBlock<FilmScrollBlock>();
    block.scrollAmount = 0x12F4;
    FilmScrollBlock expected = block;
    vAPSFilmScroll(&block);
    ASSERT_EQ(transport().CdbsHex(), (std::vector<std::string>{kCdbSendModePage}));
    EXPECT_EQ(Hex(transport().Command(0).dataOut), "11 22 33 44 55 E0 66 77 03 99 AA F4");
    EXPECT_EQ(Hex(ToVector(gDriver.command.modePageCache.bytes)), "11 22 33 44 55 C0 66 77 03 99 AA F4");
    expected.result = 0x00000001;
    EXPECT_TRUE(SameBytes(block, expected));

    transport().Reset();
    // The request bit has to be cleared after a failed send too, or a later send of the page would
    // scroll the film.
    transport().Status(2);
    block.scrollAmount = 1;
    vAPSFilmScroll(&block);
    EXPECT_EQ(Val(block.result), 0x0000FC14u);
    EXPECT_EQ(gDriver.command.modePageCache.bytes[5], 0xC0);
}

// Focus settings go into driver state without a command. The position is held between -100 and
// 100, so -150 becomes -100 and 101 becomes 100. The flag becomes 1 for any non-zero input,
// including -1. The block keeps the caller's numbers.
TEST_F(FilmControlTest, FocusIsRecordedAndClamped) {
    const struct {
        std::int32_t autoFocus, position, flag, stored;
    } cases[] = {
        {0, -150, 0, -100}, {5, 100, 1, 100}, {-1, 101, 1, 100},       {0, -100, 0, -100},
        {7, 0, 1, 0},       {0, 42, 0, 42},   {1, INT32_MIN, 1, -100}, {0, INT32_MAX, 0, 100},
    };
    for (const auto &c : cases) {
        FilmFocusBlock block = MarkedBlock<FilmFocusBlock>();
        block.autoFocus = c.autoFocus;
        block.focusPosition = c.position;
        FilmFocusBlock expected = block;
        vAPSFilmFocus(&block);
        expected.result = 0x00000001;
        EXPECT_TRUE(SameBytes(block, expected)) << c.position;
        EXPECT_EQ(gDriver.interface.focus.autoFocusFlag, c.flag) << c.position;
        EXPECT_EQ(gDriver.interface.focus.focusPosition, c.stored) << c.position;
    }
    EXPECT_EQ(transport().CommandCount(), 0u);
}

// ---------------------------------------------------------------------------

// A 9-byte sensor answer with the given bytes 2, 5 and 7.
ByteVector Sensor(std::uint8_t byte2, std::uint8_t byte5, std::uint8_t byte7 = 0) {
    ByteVector answer(9, 0);
    answer[2] = byte2;
    answer[5] = byte5;
    answer[7] = byte7;
    return answer;
}

class PaperReadyTest : public DriverTest {};

// The scan check comes before the sensor read, so polling during a scan puts no command between
// those of the scan.
TEST_F(PaperReadyTest, DuringAScanAnswers200AndSendsNothing) {
    gDriver.setup.scan.scanActive = 1;
    EXPECT_EQ(vPaperReady(), 200);
    EXPECT_EQ(transport().CommandCount(), 0u);
}

// Bit 0x02 of byte 5 gives 300 plus the event number, and bit 0x40 of byte 2 gives the number
// alone, with byte 5 winning when both are set. The "no event" row uses the complements 0xBF and
// 0xFD, so other bits in these bytes do not count.
TEST_F(PaperReadyTest, SensorReadAndItsAnswers) {
    struct Case {
        const char *name;
        void (*script)(FakeTransport &);
        int value;
    };
    const Case cases[] = {
        {"no event", [](FakeTransport &t) { t.Good(Sensor(0xBF, 0xFD)); }, 0},
        {"byte 5 event", [](FakeTransport &t) { t.Good(Sensor(0, 0x02)); }, 301},
        {"byte 2 event", [](FakeTransport &t) { t.Good(Sensor(0x40, 0)); }, 1},
        {"both sensor bits", [](FakeTransport &t) { t.Good(Sensor(0x40, 0x02)); }, 301},
        {"busy", [](FakeTransport &t) { t.Busy(); }, 0},
        {"status 2", [](FakeTransport &t) { t.Status(2); }, -1},
        {"status 7", [](FakeTransport &t) { t.Status(7); }, -1},
        {"check condition fetches no sense", [](FakeTransport &t) { t.CheckCondition(0x3A, 0); }, -1},
    };
    for (const Case &c : cases) {
        // Resetting the holder state restarts the event numbering, so each event row returns
        // number 1. Without it the second event row would continue from the first.
        gDriver.interface.holder = {};
        transport().Reset();
        c.script(transport());
        EXPECT_EQ(vPaperReady(), c.value) << c.name;
        // One command in each row means that a busy device is not asked again and a check
        // condition brings no sense request; the first answers 0, the second -1.
        ASSERT_EQ(transport().CommandCount(), 1u) << c.name;
        const RecordedCommand &read = transport().Command(0);
        EXPECT_EQ(read.CdbHex(), kCdbSensorRead) << c.name;
        EXPECT_EQ(read.waitLimit, 1) << c.name;
        EXPECT_EQ(read.dataInLength, 9u) << c.name;
    }
    EXPECT_TRUE(sleeps().empty());
}

// The event byte is reported from bit 9 upwards, above the sensor value: 301 + 3 * 512 = 1837. The
// sensor answer has 9 bytes and the mode page 12, so the acknowledgement has to take the last
// three from the cache. In byte 5, 0x2A loses 0x08 and 0x20 and goes out as 0x02, so it cannot
// start an eject or a scroll.
TEST_F(PaperReadyTest, EventByteIsReportedAndAcknowledged) {
    gDriver.command.modePageCache.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x9C, 0x55, 0x66};
    ByteVector answer = Sensor(0x00, 0x2A, 0x03);
    answer[0] = 0x81;
    answer[6] = 0x04;
    answer[8] = 0x03;
    transport().Good(answer).Good();
    EXPECT_EQ(vPaperReady(), 301 + 3 * 512);
    ASSERT_EQ(transport().CdbsHex(), (std::vector<std::string>{kCdbSensorRead, kCdbSendModePage}));
    // Bytes 0..8 as read with the event byte and the film requests cleared;
    // bytes 9..11 as the cached page holds them.
    EXPECT_EQ(Hex(transport().Command(1).dataOut), "81 00 00 00 00 02 04 00 03 9C 55 66");
    EXPECT_EQ(transport().Command(1).waitLimit, 60);
}

// An event byte without a sensor bit is returned on its own, 1 * 512. The acknowledgement has no
// say in the return value, so its status 2 does not turn the 512 into -1.
TEST_F(PaperReadyTest, EventByteWithoutEventAndAFailedAcknowledgement) {
    transport().Good(Sensor(0, 0, 0x01)).Status(2);
    EXPECT_EQ(vPaperReady(), 512);
    EXPECT_EQ(transport().CommandCount(), 2u);

    transport().Reset();
    // The sensor read is sent once, but the acknowledgement is repeated while the device is busy:
    // read, busy send, good send make three commands.
    transport().Good(Sensor(0, 0, 0xFF)).Busy().Good();
    EXPECT_EQ(vPaperReady(), 0xFF << 9);
    EXPECT_EQ(transport().CommandCount(), 3u); // the acknowledgement waits out a busy device
}

// Up to three polls without an event keep the numbering going, and the fourth restarts it at 1. An
// event also starts the count of quiet polls afresh: in "E.....E.E" five quiet polls lead to 1,
// and the single one after that still allows 2.
TEST_F(PaperReadyTest, ConsecutiveEventPollsAreNumbered) {
    // 'E' an event poll, '.' a poll without one; the numbers each event poll returns.
    const struct {
        const char *polls;
        std::vector<int> numbers;
    } cases[] = {
        {"EEE", {1, 2, 3}},
        {"EE...E", {1, 2, 3}},
        {"EE....E", {1, 2, 1}},
        {"E.....E.E", {1, 1, 2}},
    };
    for (const auto &c : cases) {
        gDriver.interface.holder = {};
        transport().Reset();
        std::vector<int> numbers;
        for (const char *p = c.polls; *p != '\0'; ++p) {
            transport().Good(*p == 'E' ? Sensor(0x40, 0) : Sensor(0, 0));
            const int value = vPaperReady();
            if (*p == 'E')
                numbers.push_back(value);
            else
                EXPECT_EQ(value, 0);
        }
        EXPECT_EQ(numbers, c.numbers) << c.polls;
    }
}

// Numbers run from 1 to 99 and then start at 1 again, so this kind of event stays between 301 and
// 399 when the event byte is 0. A number of 0 is not used, since for a byte 2 event it would look
// like no event at all.
TEST_F(PaperReadyTest, TheNumberWrapsAfter99) {
    transport().SetHandler([](const RecordedCommand &, std::uint8_t *dataIn) -> std::uint32_t {
        dataIn[5] = 0x02;
        return 0;
    });
    for (int expected = 1; expected <= 99; ++expected)
        ASSERT_EQ(vPaperReady(), 300 + expected);
    EXPECT_EQ(vPaperReady(), 301);
    EXPECT_EQ(vPaperReady(), 302);
}

// ---------------------------------------------------------------------------

class AbortTest : public DriverTest {};

// The cancel goes out whether or not a scan is open, and it carries no data. Afterwards scanActive
// is 0 and framePending 1 in each row, even if the device refused the cancel, so a failed abort
// does not leave vPaperReady answering 200.
TEST_F(AbortTest, SendsTheCancelAndReleasesTheScan) {
    const struct {
        const char *name;
        bool scanOpen;
        void (*script)(FakeTransport &);
        std::uint32_t result;
    } cases[] = {
        {"no scan running", false, [](FakeTransport &t) { t.Good(); }, 0x00000001},
        {"scan open", true, [](FakeTransport &t) { t.Good(); }, 0x00000001},
        {"cancel fails", true, [](FakeTransport &t) { t.Status(2); }, 0x0000FC14},
        {"cancel check condition", true, [](FakeTransport &t) { t.CheckCondition(0x2C, 0x00); }, 0x0000FDA7},
    };
    for (const auto &c : cases) {
        // The whole driver state is replaced, so the fields released by one row cannot make the
        // next one pass.
        gDriver = DriverState{};
        transport().Reset();
        gDriver.setup.scan.scanActive = c.scanOpen ? 1 : 0;
        // Starts at the opposite of the value expected after the abort, so the final check proves
        // that the call wrote it.
        gDriver.setup.scan.framePending = 0;
        c.script(transport());
        ParamBlock block = MarkedBlock<ParamBlock>();
        ParamBlock expected = block;
        vScannerAbortScan(&block);
        // The cancel is looked up as the first command and not the last, because the check
        // condition row adds a sense request after it.
        const RecordedCommand &cancel = transport().Command(0);
        EXPECT_EQ(cancel.CdbHex(), kCdbCancel) << c.name;
        EXPECT_EQ(cancel.dataInLength, 0u) << c.name;
        EXPECT_EQ(cancel.dataInAddress, nullptr) << c.name;
        EXPECT_EQ(cancel.waitLimit, 240) << c.name;
        expected.result = c.result;
        EXPECT_TRUE(SameBytes(block, expected)) << c.name;
        EXPECT_EQ(gDriver.setup.scan.scanActive, 0) << c.name;
        EXPECT_EQ(gDriver.setup.scan.framePending, 1) << c.name;
    }
}

} // namespace
} // namespace orvand::test
