// Protocol-level tests of the simulated scanner: commands in, statuses,
// pages and sense out.
#include "sim_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using namespace simtest;

namespace {

// The protocol cases speak to scanners that have settled after their
// power-on; the conditions of a power-on have tests of their own.
class SettledScanners : public ::testing::Environment {
  public:
    // Zeros mean no unit attention and no warm-up. The film unit otherwise answers its first
    // command with a unit attention, which would upset cases that expect a plain status. The
    // setting is made before a simulator is selected, because a scanner takes up its power-on
    // conditions when it starts.
    void SetUp() override { PathmuxSimSetPowerOn(0, 0); }
};
// The variable exists for its initialiser, which registers the environment before main runs, so
// googletest calls SetUp once ahead of the first test. Googletest takes ownership of the object,
// so it must not be deleted here. A test that changes the power-on conditions has to set them back
// to 0, 0 itself, since this does not run again between tests.
const ::testing::Environment *const kSettled = ::testing::AddGlobalTestEnvironment(new SettledScanners);

// Each test starts on a newly selected flatbed, so windows, faults and counters do not carry over
// from the test before. A test may select another profile half-way; TearDown closes whichever
// device is open by then.
class Sim : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_FLATBED600, 0), 0); }
    void TearDown() override { PathmuxClose(); }

    // The status is a check condition with this sense.
    static void ExpectCheck(uint32_t status, uint8_t key, uint8_t asc, uint8_t ascq) {
        // A failed ASSERT in a helper leaves the helper, not the test that called it, so the
        // caller carries on with its next step.
        ASSERT_EQ(status, 1u);
        // The sense has to be fetched right after the refused command, because the next good
        // command clears it.
        const Sense s = RequestSense();
        EXPECT_EQ(s.key, key);
        EXPECT_EQ(s.asc, asc);
        EXPECT_EQ(s.ascq, ascq);
    }
};

// Closing first makes the result independent of what an earlier test left open. With no device,
// commands answer 2, and the simulator's own calls return -1.
TEST(Transport, NoDeviceAnswersStatusTwo) {
    PathmuxClose();
    EXPECT_EQ(Command({0, 0, 0, 0, 0, 0}), 2u);
    PathmuxSimStatus st;
    EXPECT_EQ(PathmuxSimGetStatus(&st), -1);
    PathmuxFault f{};
    // A valid kind is given so that the -1 stands for the absent simulator; an unknown kind is
    // refused with -1 as well.
    f.kind = PATHMUX_FAULT_BUSY;
    EXPECT_EQ(PathmuxSimAddFault(&f), -1);
}

// Covers how the first word given to Open picks a device, then how a failed open affects the calls
// after it.
TEST(Transport, OpenRecordSelectsTheDevice) {
    struct Case {
        uint16_t wordA;
        const char *product;
        const char *revision;
    };
    // The strings are padded with blanks to the full 16 and 4 characters of their INQUIRY fields,
    // because the comparison below takes fixed lengths. Word 0 with nothing open gives the same
    // unit as word 1.
    const Case cases[] = {{0, "OS-6000 Flatbed ", "1.20"}, {1, "OS-6000 Flatbed ", "1.20"},
                          {2, "OS-3000 Colour  ", "1.05"}, {3, "OS-4000 Mirror  ", "2.0A"},
                          {4, "OS-APS Film     ", "1.07"}, {5, "OS-LA Line Art  ", "3.12"},
                          {6, "OS-100 Grey     ", "0.99"}};
    for (const Case &c : cases) {
        // Word 0 keeps a device that is already open, so without this close the first case could
        // report an earlier unit.
        PathmuxClose();
        ASSERT_EQ(Open(c.wordA), 0u) << c.wordA;
        Bytes in(37);
        ASSERT_EQ(Command({0x12, 0, 0, 0, 37, 0}, &in), 0u);
        EXPECT_EQ(in[0], 6);
        EXPECT_EQ(in[2], 2);
        EXPECT_EQ(in[3], 2);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(&in[8]), 8), "ORVAND  ");
        EXPECT_EQ(std::string(reinterpret_cast<char *>(&in[16]), 16), c.product);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(&in[32]), 4), c.revision);
        PathmuxSimStatus st;
        ASSERT_EQ(PathmuxSimGetStatus(&st), 0);
        // Word 0 falls back to profile 1; the other words equal the profile number they select.
        EXPECT_EQ(st.profile, c.wordA == 0 ? 1u : c.wordA);
    }
    const uint16_t badHead[4] = {6, 0, 1, 1};
    EXPECT_EQ(OpenDevice(badHead), 2u);
    EXPECT_EQ(Open(0x7F), 2u);
    EXPECT_EQ(Command({0, 0, 0, 0, 0, 0}), 2u) << "a failed open leaves no device";
    // Unlike the plain failures above, this one leaves its cause behind: the commands and the
    // Open(0) that follow answer the same status instead of falling back to a simulator. It lasts
    // until PathmuxClose. The case relies on the machine that runs it having no such node.
    EXPECT_EQ(Open(0x100 + 250), uint32_t{PATHMUX_STATUS_NO_SUCH_DEVICE}) << "no SCSI generic node here";
    EXPECT_EQ(PathmuxOpenFailure(), uint32_t{PATHMUX_STATUS_NO_SUCH_DEVICE});
    EXPECT_EQ(Command({0, 0, 0, 0, 0, 0}), uint32_t{PATHMUX_STATUS_NO_SUCH_DEVICE}) << "commands answer why";
    EXPECT_EQ(Open(0), uint32_t{PATHMUX_STATUS_NO_SUCH_DEVICE}) << "no simulator in the node's place";
    EXPECT_EQ(Command({0, 0, 0, 0, 0, 0}), uint32_t{PATHMUX_STATUS_NO_SUCH_DEVICE});
    PathmuxClose();
}

// Open(0) on an open simulator must not replace it. The fault is queued before the reopen and
// fires after it, and the status still reports profile 6, so both the unit and its pending faults
// survived.
TEST(Transport, ReopenKeepsTheSelectedDeviceAndItsFaults) {
    ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_GREY8, 0), 0);
    PathmuxFault f{};
    f.kind = PATHMUX_FAULT_STATUS;
    f.opcode = 0x00;
    f.dataType = 0xFF;
    // The fault's status reaches the caller unchanged, so 24 is expected from the command below.
    f.status = 24;
    ASSERT_EQ(PathmuxSimAddFault(&f), 0);
    ASSERT_EQ(Open(0), 0u);
    EXPECT_EQ(Command({0, 0, 0, 0, 0, 0}), 24u);
    PathmuxSimStatus st;
    ASSERT_EQ(PathmuxSimGetStatus(&st), 0);
    EXPECT_EQ(st.profile, 6u);
    EXPECT_STREQ(PathmuxProfileName(6), "grey8");
    EXPECT_EQ(PathmuxProfileByName("film"), 4);
    EXPECT_EQ(PathmuxProfileByName("nothing"), -1);
    EXPECT_EQ(PathmuxProfileName(9), nullptr);
    EXPECT_EQ(PathmuxProfileByName("mirroredlineart"), PATHMUX_PROFILE_MIRROREDLINEART);
    // PATHMUX_PROFILE_COUNT is one past the last profile, the smallest number that has to be
    // refused.
    EXPECT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_COUNT, 0), -1);
    PathmuxClose();
}

// A simulator is open first, so that the test can tell a failed selection that drops the old
// device from one that leaves it in use.
TEST(Transport, ScsiGenericNeedsItsNode) {
    ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_FLATBED600, 0), 0);
    EXPECT_EQ(PathmuxOpenFailure(), 0u);
    EXPECT_EQ(PathmuxSelectScsiGeneric("/nonexistent/sg0"), -1);
    EXPECT_EQ(PathmuxSelectScsiGeneric(nullptr), -1);
    // The device open before is gone: a command must not reach another scanner
    // than the one asked for, and it answers why the selection failed.
    EXPECT_EQ(PathmuxOpenFailure(), uint32_t{PATHMUX_STATUS_NO_SUCH_DEVICE});
    EXPECT_EQ(Command({0, 0, 0, 0, 0, 0}), uint32_t{PATHMUX_STATUS_NO_SUCH_DEVICE});
    // With no device open, the largest transfer is 0, so a caller that sizes its reads by this
    // value has to handle zero.
    EXPECT_EQ(PathmuxLargestTransfer(), 0u);
    PathmuxClose();
    // Closing forgets the recorded cause, so the next command answers the plain 2 again.
    EXPECT_EQ(PathmuxOpenFailure(), 0u);
    EXPECT_EQ(Command({0, 0, 0, 0, 0, 0}), 2u) << "closed: nothing open, no cause";
}

// Reopening sits between a close and doing nothing: the scan ends, but the window remains. The
// image read is therefore refused as out of sequence (0x2C), while the geometry page, which needs
// a window, can still be read in full.
TEST(Transport, ReopenEndsTheScanInProgress) {
    ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_FLATBED600, 0), 0);
    WindowFields w;
    ASSERT_EQ(SetWindow(w), 0u);
    ASSERT_EQ(Start(), 0u);
    ASSERT_EQ(Open(0), 0u);
    Bytes line(900);
    ASSERT_EQ(ReadImage(line), 1u);
    EXPECT_EQ(RequestSense().asc, 0x2C);
    EXPECT_EQ(Geometry().size(), 26u) << "the window stays";
    PathmuxClose();
}

TEST_F(Sim, RequestSenseIsFixedFormatAndClearedByTheNextCommand) {
    ExpectCheck(Command({0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 5, 0x20, 0x00);
    // This command fails and its sense is left unread on purpose. The good command after it must
    // discard that sense, so the REQUEST SENSE below finds nothing to report.
    ASSERT_EQ(Command({0xC1, 0, 0, 0, 0, 0}), 1u);
    ASSERT_EQ(Command({0, 0, 0, 0, 0, 0}), 0u);
    Bytes in(14, 0xEE);
    ASSERT_EQ(Command({0x03, 0, 0, 0, 14, 0}, &in), 0u);
    // Byte 7 counts the bytes that follow it: 8 bytes up to and including it plus 6 more make the
    // 14 requested.
    EXPECT_EQ(in, Bytes({0x70, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0})) << "no sense after a good command";
}

// Each row sends one malformed or untimely command to a scanner without a window and names the
// sense it must get. Key 5 marks an illegal request, 0xB an aborted command whose lengths or
// phases disagree, and 2 a source that is not there.
TEST_F(Sim, MalformedCommandsGetTheirCheckConditions) {
    struct Case {
        const char *what;
        Bytes cdb;
        uint32_t inLength;
        // The key stands last here but first in ExpectCheck's arguments, so take care with the
        // order when adding a row.
        uint8_t asc, ascq, key;
    };
    const Case cases[] = {
        {"unknown opcode", {0x1B, 0, 0, 0, 0, 0}, 0, 0x20, 0, 5},
        {"group 6 opcode", {0xC8, 0, 0, 0, 0, 0}, 0, 0x20, 0, 5},
        {"TUR as a 10-byte CDB", {0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0x4A, 0, 0xB},
        {"logical unit 1", {0x00, 0x20, 0, 0, 0, 0}, 0, 0x25, 0, 5},
        {"link bit", {0x00, 0, 0, 0, 0, 1}, 0, 0x24, 0, 5},
        {"TUR with a reserved byte", {0x00, 0, 0, 1, 0, 0}, 0, 0x24, 0, 5},
        {"INQUIRY of a VPD page", {0x12, 1, 0x80, 0, 37, 0}, 37, 0x24, 0, 5},
        {"INQUIRY length not the buffer's", {0x12, 0, 0, 0, 36, 0}, 37, 0x4B, 0, 0xB},
        {"READ length not the buffer's", ReadCdb(0x81, 12), 10, 0x4B, 0, 0xB},
        {"READ of an unknown data type", ReadCdb(0x90, 12), 12, 0x24, 0, 5},
        {"mode page with a qualifier", ReadCdb(0x81, 12, 0, 1), 12, 0x24, 0, 5},
        {"image read with a qualifier", ReadCdb(0x00, 12, 1, 0), 12, 0x24, 0, 5},
        {"start with a length", ReadCdb(0x83, 12), 12, 0x24, 0, 5},
        {"geometry before any window", ReadCdb(0x80, 26), 26, 0x2C, 0, 5},
        {"image read before a start", ReadCdb(0x00, 100), 100, 0x2C, 0, 5},
        {"start before a window", ReadCdb(0x83, 0), 0, 0x2C, 0, 5},
        {"device information of an absent source", ReadCdb(0x82, 48, 0, 6), 48, 0x3A, 0, 2},
        {"device information of source 3", ReadCdb(0x82, 48, 0, 3), 48, 0x24, 0, 5},
        {"device information through lens 1", ReadCdb(0x82, 48, 1, 4), 48, 0x24, 0, 5},
        {"READ(10) with byte 3 set", {0x28, 0, 0x81, 1, 0, 0, 0, 0, 12, 0}, 12, 0x24, 0, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes in(c.inLength);
        // A row with length 0 passes no buffer at all, so the command has no data-in phase.
        // Otherwise the buffer has the row's length, which some rows make different from the
        // length in the CDB: the short READ asks for 12 bytes into 10.
        ExpectCheck(Command(c.cdb, c.inLength != 0 ? &in : nullptr), c.key, c.asc, c.ascq);
    }
}

// These cases call ExecuteCommand directly in order to hand it descriptors that contradict
// themselves. They are answered with status 2 rather than a check condition, so there is no sense
// to ask for.
TEST_F(Sim, BufferFaultsAreTransportFailures) {
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 37, 0};
    CommandHeader h{1, 6, cdb};
    // A length of 37 with a null pointer: the length alone promises a buffer that is not there.
    DataBuffer nullIn{37, nullptr};
    DataBuffer none{0, nullptr};
    EXPECT_EQ(ExecuteCommand(&h, &nullIn, &none), 2u);
    uint8_t a[37], b[37];
    // Both directions carry data here, which one command may not do.
    DataBuffer in{37, a}, out{37, b};
    EXPECT_EQ(ExecuteCommand(&h, &in, &out), 2u);
    // The header claims 7 bytes, which is neither of the two CDB sizes the other tests use, 6 and
    // 10.
    CommandHeader odd{1, 7, cdb};
    EXPECT_EQ(ExecuteCommand(&odd, &in, &none), 2u);
    CommandHeader noCdb{1, 6, nullptr};
    EXPECT_EQ(ExecuteCommand(&noCdb, &in, &none), 2u);
}

// Image data, geometry, device information and the start are read from the scanner. Sending to
// them is refused for the data type, whereas types 0x01, 0x02, 0x03 and 0x81 accept suitable sends
// in the tests below.
TEST_F(Sim, SendsToReadOnlyDataTypesAreRefused) {
    for (uint8_t type : {uint8_t{0x00}, uint8_t{0x80}, uint8_t{0x82}, uint8_t{0x83}}) {
        SCOPED_TRACE(type);
        ExpectCheck(Send(type, Bytes(12, 0)), 5, 0x24, 0);
    }
}

// An empty expect stands for the page of the row before, so such a row must directly follow the
// one it repeats.
struct InfoCase {
    int profile;
    uint8_t source;
    uint8_t lens;
    Bytes expect; // the 48 bytes
};

TEST(DeviceInfo, PagesOfEveryProfileSourceAndLens) {
    // Builds a 48-byte page from pairs of offset and value. Bytes that are not listed are zero and
    // are compared too, so a row pins down the whole page.
    auto page = [](std::initializer_list<std::pair<int, uint8_t>> bytes) {
        Bytes p(48, 0);
        for (auto [at, v] : bytes) {
            p[static_cast<size_t>(at)] = v;
        }
        return p;
    };
    // Numbers of two bytes are stored high byte first. In the first row bytes 3 and 4 give 0x0258
    // = 600, bytes 7 and 8 give 0x13EC = 5100, and bytes 9 and 10 give 0x1B6C = 7020: the
    // resolution and bed limits that the window tests run up against. For the film unit, lens 1
    // halves the area from 2856 by 1584 to 1428 by 792.
    const InfoCase cases[] = {
        {1, 4, 0, page({{0, 0x81},  {2, 8},     {3, 0x02},  {4, 0x58},  {5, 0x02},  {6, 0x58},  {7, 0x13},
                        {8, 0xEC},  {9, 0x1B},  {10, 0x6C}, {11, 0x02}, {12, 0x58}, {13, 0x8D}, {16, 0x40},
                        {18, 0x10}, {19, 0xFF}, {20, 0xFF}, {21, 0xFF}, {22, 0x88}, {27, 1},    {29, 0xC5},
                        {31, 240},  {33, 240},  {35, 240},  {46, 1}})},
        {1, 0, 0, {}}, // source 0: the attached source's page, the same as above
        {2, 4, 0,
         page({{0, 0x83},  {2, 4},     {3, 0x01},  {4, 0x2C},  {5, 0x01},  {6, 0x2C},  {7, 0x09},  {8, 0xF6},
               {9, 0x0D},  {10, 0xB6}, {11, 0x01}, {12, 0x2C}, {13, 0xCC}, {16, 0x10}, {22, 5},    {27, 1},
               {29, 0x44}, {30, 0x0E}, {31, 0x10}, {32, 0x0E}, {33, 0x10}, {34, 0x0E}, {35, 0x10}, {46, 1}})},
        {3, 4, 0,
         page({{0, 0x81},  {1, 1},     {2, 6},     {3, 0x01},  {4, 0x90},  {5, 0x01},  {6, 0x90},  {7, 0x0D},
               {8, 0x48},  {9, 0x12},  {10, 0x48}, {11, 0x01}, {12, 0x90}, {13, 0xAC}, {16, 0x02}, {19, 0xFF},
               {20, 0xFF}, {21, 0xFF}, {22, 0xC4}, {27, 1},    {29, 0xD4}, {30, 0x03}, {31, 0xE8}, {32, 0x03},
               {33, 0xE8}, {34, 0x03}, {35, 0xE8}, {46, 1},    {47, 0x02}})},
        {4, 6, 0, page({{0, 0x81}, {2, 12},    {3, 0x09},  {4, 0x60},  {5, 0x09},  {6, 0x60},  {7, 0x0B},
                        {8, 0x28}, {9, 0x06},  {10, 0x30}, {11, 0x09}, {12, 0x60}, {13, 0x8C}, {16, 0x40},
                        {27, 2},   {29, 0xD4}, {31, 228},  {33, 228},  {35, 228},  {46, 40},   {47, 0x08}})},
        {4, 6, 1, page({{0, 0x81}, {2, 12},    {3, 0x09},  {4, 0x60},  {5, 0x09},  {6, 0x60},  {7, 0x05},
                        {8, 0x94}, {9, 0x03},  {10, 0x18}, {11, 0x04}, {12, 0xB0}, {13, 0x8C}, {16, 0x40},
                        {27, 2},   {29, 0xD4}, {31, 228},  {33, 228},  {35, 228},  {46, 40},   {47, 0x08}})},
        {5, 4, 0, page({{0, 0x01},  {3, 0x04},  {4, 0xB0},  {5, 0x04},  {6, 0xB0},  {7, 0x13},  {8, 0xEC},
                        {9, 0x1B},  {10, 0x6C}, {11, 0x02}, {12, 0x58}, {13, 0xC7}, {16, 0x10}, {17, 0x80},
                        {19, 0xFF}, {20, 0xFF}, {21, 0xFF}, {22, 0x9C}, {27, 1},    {29, 0x54}, {30, 0x0E},
                        {31, 0x24}, {32, 0x0E}, {33, 0x24}, {34, 0x0E}, {35, 0x24}, {46, 1}})},
        {6, 4, 0,
         page({{0, 0x01},
               {3, 0x01},
               {4, 0x2C},
               {5, 0x01},
               {6, 0x2C},
               {7, 0x09},
               {8, 0xF6},
               {9, 0x0D},
               {10, 0xB6},
               {11, 0x01},
               {12, 0x2C},
               {13, 0x04},
               {27, 1},
               {29, 0x08},
               {46, 1}})},
    };
    Bytes previous;
    for (const InfoCase &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "profile " << c.profile << " source " << int(c.source) << " lens " << int(c.lens));
        ASSERT_EQ(PathmuxSelectSimulator(c.profile, 0), 0);
        const Bytes got = DeviceInfo(c.source, c.lens);
        // The page just read is compared before it replaces the previous one, so an empty row is
        // checked against the earlier reading and not against itself.
        EXPECT_EQ(got, c.expect.empty() ? previous : c.expect);
        previous = got;
    }
    PathmuxClose();
}

// Reads may ask for less than the 12-byte page and get its leading bytes, but a write has to carry
// the whole page. The good writes therefore start from a page that was read and change single
// bytes.
TEST_F(Sim, ModePageReadsAtEveryLengthAndWritesOnlyWhole) {
    Bytes full = ModePage();
    ASSERT_EQ(full.size(), 12u);
    EXPECT_EQ(full[0], 0x02) << "lamp on at power-on";
    EXPECT_EQ(full[4], 15) << "lamp-off time";
    EXPECT_EQ(full[6], 4) << "flatbed attached";
    for (uint32_t n : {9u, 10u}) {
        Bytes part(n);
        ASSERT_EQ(Read(0x81, part), 0u);
        EXPECT_TRUE(std::equal(part.begin(), part.end(), full.begin()));
    }
    ExpectCheck(Send(0x81, Bytes(10, 0)), 5, 0x1A, 0);
    Bytes page = full;
    page[0] = 0x03;
    // Byte 9 is a signed byte: 0x9C is 156 - 256 = -100, the lowest value accepted. One less,
    // 0x9B, is refused as a parameter value out of range.
    page[9] = 0x9C; // -100
    ASSERT_EQ(WriteModePage(page), 0u);
    EXPECT_EQ(ModePage()[0], 0x03);
    EXPECT_EQ(ModePage()[9], 0x9C);
    page[9] = 0x9B; // -101
    ExpectCheck(WriteModePage(page), 5, 0x26, 0x02);
    page[9] = 0;
    page[0] = 0xE2; // bits 5 and 7 are not the host's to set
    ASSERT_EQ(WriteModePage(page), 0u);
    // 0xE2 without bits 7 and 5 is 0x42: the write succeeds and the device's bits are dropped
    // without an error.
    EXPECT_EQ(ModePage()[0], 0x42);
}

// The unit keeps two lamp times that share byte 4. Bit 0x10 of byte 1 selects which of them a
// write sets and the next read shows, so a change to one time must leave the selection as
// intended.
TEST_F(Sim, LampTimeSelectChoosesTheTimeByteFour) {
    Bytes page = ModePage();
    page[1] = 0x10;
    page[4] = 45;
    ASSERT_EQ(WriteModePage(page), 0u);
    Bytes got = ModePage();
    EXPECT_EQ(got[1], 0x10) << "the flatbed takes the selection";
    EXPECT_EQ(got[4], 45) << "the second lamp time";
    page[1] = 0;
    page[4] = 0x85;
    ASSERT_EQ(WriteModePage(page), 0u);
    EXPECT_EQ(ModePage()[4], 0x85) << "the lamp-off time, with the timer flag";
    page[1] = 0x10;
    ASSERT_EQ(WriteModePage(page), 0u);
    EXPECT_EQ(ModePage()[4], 0x85) << "writing with the selection sets the second time";
    // A unit without the selection drops the bit.
    ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_GREY8, 0), 0);
    // The page is read again because the new simulator starts with its own settings, not those
    // written to the flatbed.
    page = ModePage();
    page[1] = 0x10;
    ASSERT_EQ(WriteModePage(page), 0u);
    got = ModePage();
    EXPECT_EQ(got[1], 0x00);
    EXPECT_EQ(got[4], 15);
}

// Raising the sensor shows in three places of the page: bit 6 of byte 2, bit 1 of byte 5 and the
// event in byte 7. They are cleared differently: the host can reset byte 7, while the sensor bits
// follow PathmuxSimSetPaperSensor.
TEST_F(Sim, PaperSensorAndEventBytes) {
    ASSERT_EQ(PathmuxSimSetPaperSensor(3, 0x03), 0);
    // Nine bytes suffice here, since the last byte looked at is byte 7.
    Bytes p(9);
    ASSERT_EQ(Read(0x81, p), 0u);
    EXPECT_EQ(p[2] & 0x40, 0x40);
    EXPECT_EQ(p[5] & 0x02, 0x02);
    EXPECT_EQ(p[7], 0x03);
    // The host acknowledges the event by writing byte 7 back as 0; the
    // sensor bits are the device's and do not change.
    Bytes page = ModePage();
    page[7] = 0;
    page[5] = 0;
    ASSERT_EQ(WriteModePage(page), 0u);
    p = ModePage();
    EXPECT_EQ(p[7], 0);
    EXPECT_EQ(p[5] & 0x02, 0x02);
    ASSERT_EQ(PathmuxSimSetPaperSensor(0, 0), 0);
    EXPECT_EQ(ModePage()[2] & 0x40, 0);
}

// The value is checked both through a mode read and through the simulator's status, whose copy of
// the page must agree with what the host sees.
TEST_F(Sim, AuxSettingIsKept) {
    Bytes page = ModePage();
    page[0] = 0x01;
    page[2] = 0x85;
    ASSERT_EQ(WriteModePage(page), 0u);
    EXPECT_EQ(ModePage()[2], 0x85);
    PathmuxSimStatus st;
    ASSERT_EQ(PathmuxSimGetStatus(&st), 0);
    EXPECT_EQ(st.modePage[2], 0x85);
}

// Bits 0x08 and 0x20 of byte 5 ask for an eject and a scroll. A flatbed has no holder to move, so
// each is refused with key 4, a hardware error. The second assignment replaces the first, so the
// two requests are tried one at a time.
TEST_F(Sim, EjectAndScrollNeedAHolder) {
    Bytes page = ModePage();
    page[5] = 0x08;
    ExpectCheck(WriteModePage(page), 4, 0x53, 0);
    page[5] = 0x20;
    ExpectCheck(WriteModePage(page), 4, 0x53, 0);
}

// Window validation: each row spoils one field of a good window.
struct WindowCase {
    const char *what;
    // A plain function pointer, so the lambdas in the table cannot capture anything; each edits
    // the finished list in place.
    void (*spoil)(Bytes &list);
    uint8_t asc, ascq;
};

class WindowValidation : public ::testing::TestWithParam<WindowCase> {
  protected:
    void SetUp() override { ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_FLATBED600, 0), 0); }
    void TearDown() override { PathmuxClose(); }
};

// The good window goes first for two reasons: it shows that the spoiled field alone causes the
// refusal, and it gives the scanner a window whose survival can be checked afterwards.
TEST_P(WindowValidation, RefusesTheSpoiledField) {
    WindowFields w;
    ASSERT_EQ(SetWindow(w), 0u) << "the unspoiled window is good";
    Bytes list = WindowList(w);
    GetParam().spoil(list);
    ASSERT_EQ(SetWindowList(list), 1u);
    const Sense s = RequestSense();
    EXPECT_EQ(s.asc, GetParam().asc);
    EXPECT_EQ(s.ascq, GetParam().ascq);
    // 0x3A reports a missing source and comes with key 2, not ready; the other refusals are
    // illegal requests with key 5.
    EXPECT_EQ(s.key, GetParam().asc == 0x3A ? 2 : 5);
    // A refused window leaves the last good one in place.
    Bytes g = Geometry();
    ASSERT_EQ(g.size(), 26u);
    // The default window measures 300 pixels across, so this value shows that the refused list did
    // not replace it.
    EXPECT_EQ(Be32(&g[0]), 300u);
}

// Stores a value high byte first, as the window list expects: 5000 = 0x1388 becomes 00 00 13 88.
// The list must already reach at + 4 bytes, because nothing is extended here.
void Put32(Bytes &l, size_t at, uint32_t v) {
    l[at] = static_cast<uint8_t>(v >> 24);
    l[at + 1] = static_cast<uint8_t>(v >> 16);
    l[at + 2] = static_cast<uint8_t>(v >> 8);
    l[at + 3] = static_cast<uint8_t>(v);
}

// Offsets count from the start of the list, with the descriptor beginning at byte 8. Several rows
// step just past a limit: 0x0259 = 601 against a base of 600, 5000 + 101 = 5101 against a bed
// width of 5100, and 7000 + 21 = 7021 against a length of 7020. A width of 1 at 300 of 600 dpi is
// half a pixel, which rounds down to none.
const WindowCase kWindowCases[] = {
    {"short list", [](Bytes &l) { l.resize(60); }, 0x1A, 0},
    {"header byte", [](Bytes &l) { l[3] = 1; }, 0x26, 0},
    {"descriptor length", [](Bytes &l) { l[7] = 60; }, 0x26, 0},
    {"window identifier", [](Bytes &l) { l[8] = 1; }, 0x26, 0},
    {"two windows", [](Bytes &l) { l.resize(130); }, 0x2C, 0x01},
    {"frame on a flatbed", [](Bytes &l) { l[9] = 1; }, 0x2C, 0x01},
    {"X resolution 0", [](Bytes &l) { l[10] = l[11] = 0; }, 0x26, 0x02},
    {"X resolution above base", [](Bytes &l) { l[10] = 0x02, l[11] = 0x59; }, 0x26, 0x02},
    {"Y resolution above base", [](Bytes &l) { l[12] = 0x04, l[13] = 0xB0; }, 0x26, 0x02},
    {"width 0", [](Bytes &l) { Put32(l, 22, 0); }, 0x26, 0x02},
    {"width past the bed", [](Bytes &l) { Put32(l, 14, 5000), Put32(l, 22, 101); }, 0x26, 0x02},
    {"left beyond the bed", [](Bytes &l) { Put32(l, 14, 5100), Put32(l, 22, 1); }, 0x26, 0x02},
    {"length past the bed", [](Bytes &l) { Put32(l, 18, 7000), Put32(l, 26, 21); }, 0x26, 0x02},
    {"negative top for a scan", [](Bytes &l) { Put32(l, 18, 0xFFFFFFFF); }, 0x26, 0x02},
    {"no whole pixel", [](Bytes &l) { Put32(l, 22, 1); }, 0x26, 0x02},
    {"composition 3", [](Bytes &l) { l[33] = 3; }, 0x26, 0},
    {"halftone on a unit without it", [](Bytes &l) { l[33] = 1, l[34] = 1; }, 0x26, 0},
    {"threshold at 8 bits", [](Bytes &l) { l[33] = 0; }, 0x26, 0},
    {"12 bits on a 14-bit unit", [](Bytes &l) { l[34] = 12; }, 0x26, 0},
    {"4 bits", [](Bytes &l) { l[34] = 4; }, 0x26, 0},
    {"padding type", [](Bytes &l) { l[37] = 1; }, 0x26, 0},
    {"lens 1", [](Bytes &l) { l[38] = 1; }, 0x26, 0},
    {"source 3", [](Bytes &l) { l[39] = 3; }, 0x26, 0},
    {"film holder not attached", [](Bytes &l) { l[39] = 6; }, 0x3A, 0},
    {"byte 39 bit 7", [](Bytes &l) { l[39] |= 0x80; }, 0x26, 0},
    {"dark pass without reference", [](Bytes &l) { l[39] |= 0x40; }, 0x26, 0},
    {"reserved byte 41", [](Bytes &l) { l[41] = 1; }, 0x26, 0},
    {"reserved byte 46", [](Bytes &l) { l[46] = 1; }, 0x26, 0},
    {"multi-sampling on a unit without it", [](Bytes &l) { l[44] = 4; }, 0x26, 0},
    {"33 sample lines", [](Bytes &l) { l[44] = 33; }, 0x26, 0x02},
    {"reference at 8 bits", [](Bytes &l) { l[39] |= 0x20; }, 0x26, 0},
};

// Googletest accepts only letters, digits and underscores in the names of parameterised tests, so
// other characters of the description become underscores. The results must stay distinct, so two
// descriptions may not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Fields, WindowValidation, ::testing::ValuesIn(kWindowCases), [](const auto &param) {
    std::string n = param.param.what;
    for (char &c : n) {
        // The cast matters because isalnum is undefined for negative values other than EOF, which
        // a plain char can hold.
        if (!isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return n;
});

// A reference window may start above the bed, where an ordinary scan refuses any negative top. The
// limit is exact: -120 passes and -121 does not.
TEST(WindowLimits, ReferenceWindowsReachTheCalibrationStrip) {
    ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_FLATBED600, 0), 0);
    WindowFields w;
    w.xRes = 600;
    w.yRes = 150;
    w.width = 5100;
    w.length = 264;
    w.composition = 5;
    // Reference windows need the unit's full 14 bits; the same flag at 8 bits is refused by the
    // validation cases.
    w.bits = 14;
    w.reference = true;
    w.top = -120;
    EXPECT_EQ(SetWindow(w), 0u);
    w.top = -121;
    EXPECT_EQ(SetWindow(w), 1u);
    EXPECT_EQ(RequestSense().asc, 0x26);
    // The line-art unit takes bi-level resolutions above its base.
    ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_LINEART, 0), 0);
    WindowFields b;
    b.composition = 0;
    b.bits = 1;
    // This unit's base resolution is 600, but it accepts 1200 for bi-level scans, and 1201 is
    // already too much. The grey window below keeps 1200 and is refused because of its
    // composition.
    b.xRes = b.yRes = 1200;
    EXPECT_EQ(SetWindow(b), 0u);
    b.xRes = 1201;
    EXPECT_EQ(SetWindow(b), 1u);
    EXPECT_EQ(RequestSense().ascq, 0x02);
    b.xRes = 1200;
    b.composition = 2;
    b.bits = 8;
    EXPECT_EQ(SetWindow(b), 1u) << "grey only up to the base resolution";
    PathmuxClose();
}

struct GeometryCase {
    int profile;
    WindowFields window;
    uint32_t pixels, bytesPerLine, totalLines;
    uint16_t offsets[3];
};

// Follows one window at a time from its fields to the pixel count, line length, line count and
// colour offsets that the scanner reports. A host sizes its buffers by these, so each number is
// spelled out in the table.
TEST(GeometryPage, FollowsTheWindow) {
    auto fields = [](uint16_t xr, uint16_t yr, uint32_t w, uint32_t l, uint8_t comp, uint8_t bits,
                     uint8_t src, uint8_t samples) {
        WindowFields s;
        s.xRes = xr;
        s.yRes = yr;
        s.width = w;
        s.length = l;
        s.composition = comp;
        s.bits = bits;
        s.source = src;
        s.sampleLines = samples;
        return s;
    };
    // Fractions are cut off: 601 units at 150 of 600 dpi make 150 pixels. A 14-bit sample takes
    // two bytes, so 5100 pixels in three colours make 30600 a line, and 101 one-bit pixels fill 13
    // bytes. Profile 2 adds 6 bytes to each colour line but none in grey. On film, the last colour
    // offset adds lines and the sample count multiplies them: (100 + 24) * 4 = 496.
    const GeometryCase cases[] = {
        {1, fields(300, 300, 600, 600, 5, 8, 4, 0), 300, 900, 300, {0, 0, 0}},
        {1, fields(600, 600, 5100, 60, 5, 14, 4, 0), 5100, 30600, 60, {0, 0, 0}},
        {1, fields(150, 75, 601, 601, 2, 8, 4, 0), 150, 150, 75, {0, 0, 0}},
        {1, fields(600, 600, 101, 10, 0, 1, 4, 0), 101, 13, 10, {0, 0, 0}},
        {2, fields(300, 300, 100, 50, 5, 14, 4, 0), 100, 606, 50, {0, 0, 0}},
        {2, fields(300, 300, 100, 50, 5, 8, 4, 0), 100, 306, 50, {0, 0, 0}},
        {2, fields(300, 300, 100, 50, 2, 8, 4, 0), 100, 100, 50, {0, 0, 0}},
        {4, fields(2400, 2400, 100, 100, 5, 14, 6, 4), 100, 600, (100 + 24) * 4, {0, 12, 24}},
        {4, fields(1200, 1200, 100, 100, 5, 8, 6, 2), 50, 150, (50 + 12) * 2, {0, 6, 12}},
        {4, fields(1200, 1200, 100, 100, 2, 8, 6, 3), 50, 50, 50 * 3, {0, 0, 0}},
    };
    for (const GeometryCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "profile " << c.profile << " pixels " << c.pixels);
        ASSERT_EQ(PathmuxSelectSimulator(c.profile, 0), 0);
        ASSERT_EQ(SetWindow(c.window), 0u);
        Bytes g = Geometry();
        ASSERT_EQ(g.size(), 26u);
        EXPECT_EQ(Be32(&g[0]), c.pixels);
        EXPECT_EQ(Be32(&g[4]), c.bytesPerLine);
        EXPECT_EQ(Be32(&g[8]), c.totalLines);
        EXPECT_EQ(Be16(&g[16]), c.offsets[0]);
        EXPECT_EQ(Be16(&g[18]), c.offsets[1]);
        EXPECT_EQ(Be16(&g[20]), c.offsets[2]);
        // The page may also be read short; 16 bytes stop just before the colour offsets and must
        // equal the start of the full page.
        Bytes g16(16);
        ASSERT_EQ(Read(0x80, g16), 0u);
        EXPECT_TRUE(std::equal(g16.begin(), g16.end(), g.begin()));
    }
    PathmuxClose();
}

// Shows how a host learns where the image stops: a read that asks for more than is left gets the
// remainder and a check condition, whose sense tells how much of the buffer is valid.
TEST_F(Sim, ImageStreamEndsWithEndOfDataSense) {
    WindowFields w;
    w.width = 20;
    w.length = 20; // 10 x 10 pixels, 30 bytes a line
    ASSERT_EQ(SetWindow(w), 0u);
    ASSERT_EQ(Start(), 0u);
    Bytes part(45); // one and a half lines
    ASSERT_EQ(ReadImage(part), 0u);
    Bytes rest(300, 0xAB);
    // The scan holds 10 * 30 = 300 bytes and 45 are gone, so 255 arrive. The information field
    // holds the shortfall of this read, 300 - 255 = 45; that it equals the size of the first read
    // is a coincidence of the numbers.
    ASSERT_EQ(ReadImage(rest), 1u);
    const Sense s = RequestSense();
    EXPECT_EQ(s.key, 0);
    EXPECT_EQ(s.raw[2] & 0x40, 0x40) << "end of medium";
    EXPECT_EQ(s.raw[0], 0xF0) << "information valid";
    EXPECT_EQ(s.asc, 0x00);
    EXPECT_EQ(s.ascq, 0x05);
    EXPECT_EQ(s.transferred, 255u);
    EXPECT_EQ(s.information, 45u);
    EXPECT_EQ(rest[255], 0xAB) << "the buffer beyond the data is not touched";
    Bytes more(30);
    // A scan read to its end stays open: further reads report end of data with 0 bytes. Only after
    // the cancel does a read count as out of sequence.
    ASSERT_EQ(ReadImage(more), 1u);
    EXPECT_EQ(RequestSense().transferred, 0u);
    // The zero-length read cancels; then a read is out of sequence.
    ASSERT_EQ(Cancel(), 0u);
    ExpectCheck(ReadImage(more), 5, 0x2C, 0);
    EXPECT_EQ(Cancel(), 0u) << "cancelling without a scan is harmless";
}

// End of data is raised by asking for too much, not by taking the last byte. A read of exactly the
// 300 remaining bytes is good, so a host that knows the size sees no sense at all.
TEST_F(Sim, ExactReadOfTheWholeScanIsGood) {
    WindowFields w;
    w.width = 20;
    w.length = 20;
    ASSERT_EQ(SetWindow(w), 0u);
    ASSERT_EQ(Start(), 0u);
    Bytes all(300);
    EXPECT_EQ(ReadImage(all), 0u);
    PathmuxSimStatus st;
    ASSERT_EQ(PathmuxSimGetStatus(&st), 0);
    EXPECT_EQ(st.imageBytes, 300u);
    EXPECT_EQ(st.scansStarted, 1u);
}

// The table spans the unit's full width of 5100 pixels, although the window has only 300. With
// three colours and two bytes an entry that is 5100 * 6 = 30600 bytes; two bytes fewer is refused
// as a length error.
TEST_F(Sim, ShadingTablesAreCheckedAndReadBack) {
    WindowFields w;
    ASSERT_EQ(SetWindow(w), 0u);
    ExpectCheck(Send(0x01, Bytes(5100 * 6 - 2, 0), 0, 0x61), 5, 0x1A, 0);
    ExpectCheck(Send(0x01, Bytes(5100 * 6, 0), 0, 0x60), 5, 0x24, 0); // no 16-bit flag
    ExpectCheck(Send(0x01, Bytes(5100 * 6, 0), 0, 0x65), 5, 0x24, 0);
    Bytes white(5100 * 6);
    // The 15300 entries all differ and are stored low byte first, so entry 258 = 0x0102 becomes 02
    // 01. Swapped bytes or shifted channels would show when the table is read back.
    for (size_t k = 0; k < white.size() / 2; ++k) {
        white[2 * k] = static_cast<uint8_t>(k);
        white[2 * k + 1] = static_cast<uint8_t>(k >> 8);
    }
    ASSERT_EQ(Send(0x01, white, 0, 0x61), 0u);
    Bytes back(white.size());
    ASSERT_EQ(Read(0x01, back, 0, 0x61), 0u);
    EXPECT_EQ(back, white);
    Bytes dark(5100 * 2, 7);
    ASSERT_EQ(Send(0x01, dark, 0, 0x23), 0u) << "one-channel dark table";
    PathmuxSimStatus st;
    ASSERT_EQ(PathmuxSimGetStatus(&st), 0);
    // The value 3 appears once both the white and the dark table have been loaded.
    EXPECT_EQ(st.shadingFlags, 3);
    // Units that subtract their own dark level take no dark table.
    ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_TAGGED300, 0), 0);
    ExpectCheck(Send(0x01, Bytes(2550 * 6, 0), 0, 0x63), 5, 0x24, 0);
    ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_GREY8, 0), 0);
    // 0x21 is a white table, without the 0x02 that marks 0x23 as dark: the grey unit refuses this
    // one too.
    ExpectCheck(Send(0x01, Bytes(2550 * 2, 0), 0, 0x21), 5, 0x24, 0);
}

// The tone table has 16384 entries of two bytes, one for each 14-bit value, and runs downwards:
// entry 0 holds 16383 = 0x3FFF, stored as FF 3F. The falling values make a table distinct from an
// identity curve.
TEST_F(Sim, ToneAndHalftoneTransfers) {
    Bytes table(32768);
    for (size_t v = 0; v < 16384; ++v) {
        table[2 * v] = static_cast<uint8_t>(16383 - v);
        table[2 * v + 1] = static_cast<uint8_t>((16383 - v) >> 8);
    }
    for (uint8_t q : {uint8_t{0x01}, uint8_t{0x21}, uint8_t{0x41}}) {
        ASSERT_EQ(Send(0x03, table, 0, q), 0u) << int(q);
    }
    ExpectCheck(Send(0x03, table, 0, 0x61), 5, 0x24, 0);
    ExpectCheck(Send(0x03, table, 0, 0x20), 5, 0x24, 0); // 8-bit entries
    ExpectCheck(Send(0x03, Bytes(1000), 0, 0x21), 5, 0x1A, 0);
    Bytes back(32768);
    ASSERT_EQ(Read(0x03, back, 0, 0x41), 0u);
    EXPECT_EQ(back, table);
    PathmuxSimStatus st;
    ASSERT_EQ(PathmuxSimGetStatus(&st), 0);
    // Three tables were accepted, under 0x01, 0x21 and 0x41, and the refused sends after them left
    // no mark: 7 has one bit for each.
    EXPECT_EQ(st.toneTablesLoaded, 7);
    // The flatbed does not halftone; the line-art unit takes a pattern.
    ExpectCheck(Send(0x02, Bytes{2, 44, 212, 156, 100}, 0, 0x80), 5, 0x24, 0);
    ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_LINEART, 0), 0);
    // The first byte gives the side of the pattern and the thresholds follow: side 2 needs 1 + 2 *
    // 2 = 5 bytes. Side 3 with three values falls short of 10 and is a length error, while side 17
    // is refused as a bad value even though its thresholds are absent too.
    EXPECT_EQ(Send(0x02, Bytes{2, 44, 212, 156, 100}, 0, 0x80), 0u);
    Bytes pattern(5);
    ASSERT_EQ(Read(0x02, pattern, 0, 0x80), 0u);
    EXPECT_EQ(pattern, Bytes({2, 44, 212, 156, 100}));
    ExpectCheck(Send(0x02, Bytes{3, 1, 2, 3}, 0, 0x80), 5, 0x1A, 0);
    ExpectCheck(Send(0x02, Bytes{17}, 0, 0x80), 5, 0x26, 0);
    ExpectCheck(Send(0x02, Bytes{2, 1, 2, 3, 4}, 0, 0x00), 5, 0x24, 0);
    // The 12-bit unit takes its 4096 entries, or the 16384-entry size.
    EXPECT_EQ(Send(0x03, Bytes(8192), 0, 0x21), 0u);
    EXPECT_EQ(Send(0x03, Bytes(32768), 0, 0x21), 0u);
    // 16384 bytes are 8192 entries, which is neither of the two sizes this unit takes.
    ExpectCheck(Send(0x03, Bytes(16384), 0, 0x21), 5, 0x1A, 0);
}

// Faults ---------------------------------------------------------------------

TEST_F(Sim, BusyForNCommands) {
    PathmuxFault f{};
    f.kind = PATHMUX_FAULT_BUSY;
    f.opcode = 0xFF;
    f.dataType = 0xFF;
    f.count = 2;
    ASSERT_EQ(PathmuxSimAddFault(&f), 0);
    EXPECT_EQ(Command({0, 0, 0, 0, 0, 0}), 3u);
    EXPECT_EQ(Command({0x12, 0, 0, 0, 0, 0}), 3u);
    EXPECT_EQ(Command({0, 0, 0, 0, 0, 0}), 0u);
}

// Two faults wait side by side, and each looks only at commands that match it. The mode-page fault
// lets its first match pass, ignores the read of type 0x82, fires on the second mode read and is
// then used up.
TEST_F(Sim, CheckConditionAndStatusOnAGivenCommand) {
    PathmuxFault f{};
    f.kind = PATHMUX_FAULT_CHECK_CONDITION;
    f.opcode = 0x28;
    f.dataType = 0x81;
    f.asc = 0x60; // lamp failure
    f.skip = 1;
    f.count = 1;
    ASSERT_EQ(PathmuxSimAddFault(&f), 0);
    PathmuxFault g{};
    g.kind = PATHMUX_FAULT_STATUS;
    g.opcode = 0x12;
    g.dataType = 0xFF;
    g.status = 7;
    ASSERT_EQ(PathmuxSimAddFault(&g), 0);
    Bytes p(12);
    EXPECT_EQ(Read(0x81, p), 0u) << "the first mode read passes";
    Bytes info(48);
    EXPECT_EQ(Read(0x82, info, 0, 4), 0u) << "other data types are not matched";
    // The fault was given just the code 0x60; key 4 comes with it without being set in the test.
    ExpectCheck(Read(0x81, p), 4, 0x60, 0x00);
    EXPECT_EQ(Read(0x81, p), 0u) << "count 1";
    Bytes inq(37);
    EXPECT_EQ(Command({0x12, 0, 0, 0, 37, 0}, &inq), 7u);
    for (uint16_t st : {uint16_t{2}, uint16_t{24}}) {
        // The old fault is removed first, so that the INQUIRY meets the one with the new status.
        PathmuxSimClearFaults();
        g.status = st;
        ASSERT_EQ(PathmuxSimAddFault(&g), 0);
        EXPECT_EQ(Command({0x12, 0, 0, 0, 37, 0}, &inq), st);
    }
    PathmuxSimClearFaults();
    EXPECT_EQ(Command({0x12, 0, 0, 0, 37, 0}, &inq), 0u);
    PathmuxFault bad{};
    bad.kind = 99;
    EXPECT_EQ(PathmuxSimAddFault(&bad), -1);
}

// The fault cuts the stream after 3 of 10 lines: 3 * 30 = 90 bytes arrive and 300 - 90 = 210 are
// reported missing. The geometry does not reveal this beforehand, so a host must rely on the
// sense.
TEST_F(Sim, EndOfDataAfterKLines) {
    PathmuxFault f{};
    f.kind = PATHMUX_FAULT_END_OF_DATA;
    f.lines = 3;
    ASSERT_EQ(PathmuxSimAddFault(&f), 0);
    WindowFields w;
    w.width = 20;
    w.length = 20;
    ASSERT_EQ(SetWindow(w), 0u);
    Bytes g = Geometry();
    EXPECT_EQ(Be32(&g[8]), 10u) << "the geometry still promises the whole window";
    ASSERT_EQ(Start(), 0u);
    Bytes data(300);
    ASSERT_EQ(ReadImage(data), 1u);
    const Sense s = RequestSense();
    EXPECT_EQ(s.ascq, 0x05);
    EXPECT_EQ(s.transferred, 90u);
    EXPECT_EQ(s.information, 210u);
}

// A cancelled reference scan still starts with good status; the host finds out from bit 5 of mode
// byte 0. The bit appears at the start and goes away with the cancel, so it has to be read in
// between.
TEST_F(Sim, CancelledReferenceScanShowsInModeByteZero) {
    PathmuxFault f{};
    f.kind = PATHMUX_FAULT_CANCEL_REFERENCE;
    f.value = 1; // dark pass only
    ASSERT_EQ(PathmuxSimAddFault(&f), 0);
    WindowFields w;
    w.xRes = 600;
    w.yRes = 600;
    w.width = 5100;
    w.length = 64;
    w.bits = 14;
    w.reference = true;
    // The dark pass is a variant of the reference scan and is refused unless the reference flag is
    // set as well.
    w.darkPass = true;
    ASSERT_EQ(SetWindow(w), 0u);
    EXPECT_EQ(ModePage()[0] & 0x20, 0) << "not before the start";
    ASSERT_EQ(Start(), 0u);
    EXPECT_EQ(ModePage()[0] & 0x20, 0x20);
    ASSERT_EQ(Cancel(), 0u);
    EXPECT_EQ(ModePage()[0] & 0x20, 0);
    w.darkPass = false;
    w.yRes = 150;
    w.length = 264;
    ASSERT_EQ(SetWindow(w), 0u);
    ASSERT_EQ(Start(), 0u);
    EXPECT_EQ(ModePage()[0] & 0x20, 0) << "the white pass is not cancelled";
    PathmuxSimStatus st;
    ASSERT_EQ(PathmuxSimGetStatus(&st), 0);
    // Reference scans have a counter of their own, and neither pass adds to scansStarted.
    EXPECT_EQ(st.referenceScans, 2u);
    EXPECT_EQ(st.scansStarted, 0u);
}

// Goes through the life of a film holder in order: frames, scanning, scroll, eject, and attaching
// it again. Later steps build on earlier ones, since the last window, for frame 3, is used again
// after the eject.
TEST(Film, FramesHolderEjectAndScroll) {
    ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_FILM, 0), 0);
    EXPECT_EQ(ModePage()[6], 6);
    EXPECT_EQ(ModePage()[0] & 0x40, 0x40) << "automatic focus at power-on";
    WindowFields w;
    w.source = 6;
    w.xRes = w.yRes = 600;
    w.width = 400;
    w.length = 400;
    // 0 and 24 are the ends of the accepted range, and the loop below starts at 25, the first
    // frame refused.
    for (int frame : {0, 24}) {
        w.frame = static_cast<uint8_t>(frame);
        EXPECT_EQ(SetWindow(w), 0u) << frame;
    }
    for (int frame : {25, 39, 40}) {
        w.frame = static_cast<uint8_t>(frame);
        ASSERT_EQ(SetWindow(w), 1u) << frame;
        const Sense s = RequestSense();
        EXPECT_EQ(s.asc, 0x2C);
        EXPECT_EQ(s.ascq, 0x01);
    }
    // Two frames give different images.
    Bytes a(300 * 100), b(300 * 100);
    w.frame = 2;
    ASSERT_EQ(SetWindow(w), 0u);
    ASSERT_EQ(Start(), 0u);
    ASSERT_EQ(ReadImage(a), 0u);
    w.frame = 3;
    ASSERT_EQ(SetWindow(w), 0u);
    ASSERT_EQ(Start(), 0u);
    ASSERT_EQ(ReadImage(b), 0u);
    EXPECT_NE(a, b);
    // Scroll moves the film; eject takes the holder away.
    Bytes page = ModePage();
    page[5] = 0x20;
    // Byte 11 holds the distance of the scroll asked for in byte 5; the status must then show
    // position 5 while the frame of the window stays 3.
    page[11] = 5;
    ASSERT_EQ(WriteModePage(page), 0u);
    PathmuxSimStatus st;
    ASSERT_EQ(PathmuxSimGetStatus(&st), 0);
    EXPECT_EQ(st.scrollPosition, 5u);
    EXPECT_EQ(st.frame, 3u);
    // Assigning the byte, rather than adding a bit, also removes the scroll request, so this write
    // ejects without moving the film again.
    page[5] = 0x08;
    ASSERT_EQ(WriteModePage(page), 0u);
    EXPECT_EQ(ModePage()[6], 0);
    Bytes info(48);
    ASSERT_EQ(Read(0x82, info, 0, 6), 1u);
    EXPECT_EQ(RequestSense().asc, 0x3A);
    // The same window was good before the eject; it fails now with 0x3A because its source is
    // gone, and is accepted once the source is attached again below.
    ASSERT_EQ(SetWindow(w), 1u);
    EXPECT_EQ(RequestSense().asc, 0x3A);
    page[5] = 0x08;
    ASSERT_EQ(WriteModePage(page), 1u) << "nothing left to eject";
    EXPECT_EQ(RequestSense().asc, 0x53);
    ASSERT_EQ(PathmuxSimSetAttachedSource(6), 0);
    EXPECT_EQ(SetWindow(w), 0u);
    EXPECT_EQ(PathmuxSimSetAttachedSource(8), -1);
    PathmuxClose();
}

// The request starts valid, and each later call spoils one thing. Earlier fields are put back
// first, so that every refusal has a single cause.
TEST(Reference, RefusesBadRequests) {
    PathmuxReferenceRequest r{};
    r.xResolution = r.yResolution = 100;
    r.pixels = r.lines = 4;
    r.channels = 3;
    r.bits = 8;
    // Exactly the size needed: 4 pixels * 4 lines * 3 channels * 1 byte = 48. One byte less must
    // be refused.
    uint8_t out[48];
    EXPECT_EQ(PathmuxRenderReference(&r, out, sizeof out), 0);
    EXPECT_EQ(PathmuxRenderReference(&r, out, sizeof out - 1), -1);
    r.channels = 2;
    EXPECT_EQ(PathmuxRenderReference(&r, out, sizeof out), -1);
    r.channels = 3;
    r.bits = 12;
    EXPECT_EQ(PathmuxRenderReference(&r, out, sizeof out), -1);
    r.bits = 8;
    r.xResolution = 0;
    EXPECT_EQ(PathmuxRenderReference(&r, out, sizeof out), -1);
    EXPECT_EQ(PathmuxRenderReference(nullptr, out, sizeof out), -1);
}

} // namespace
