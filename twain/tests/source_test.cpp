// The data source through DS_Entry, as a manager calls it: the states and
// every triplet out of sequence or malformed, capability negotiation, the
// layout, the dialog's and the callback's paths, and whole transfers whose
// images equal orvand-scan's of the same settings.
#include "frontend/scanner.h"
#include "orvand/pathmux32.h"
#include "twain/posix/host_record.h"
#include "twain/source.h"
#include "twain/tests/client.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Drives the source through its exported entry and checks return codes, condition codes, states
// and image bytes. The source is a single object in the process, so the Source fixture unloads it
// around each test, and helpers such as Open, Enable and Reach walk it up to the state a test
// needs. Tables feed the parameterised tests: misused triplets, capability answers, capability
// settings, broken containers, bad frames and whole scans. The host's records stand in for the
// system, giving the log, the live handles, the shown dialog and the delivery requests. A
// condition code has to be read straight after its failure, since reading it clears it.
extern "C" orvand::twain::TW_UINT16 DS_Entry(orvand::twain::TW_IDENTITY *, orvand::twain::TW_UINT32,
                                             orvand::twain::TW_UINT16, orvand::twain::TW_UINT16,
                                             orvand::twain::TW_MEMREF);

namespace orvand::twain {
namespace {

// A case's name as a test name: letters and digits, the rest '_'.
template <typename T> std::string ParamName(const ::testing::TestParamInfo<T> &param) {
    std::string n = param.param.name;
    // "xresolution 150.25" becomes xresolution_150_25. Names in one table must still differ after
    // this replacement. The cast is needed because isalnum is undefined for negative char values.
    for (char &c : n) {
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return n;
}

// The application that opens the source; Send passes it as the origin of each triplet. A test that
// changes it, say to add DF_APP2, has to do so before opening.
TW_IDENTITY gApp;
// The identity handed over with MSG_OPENDS, which the source fills in while keeping its Id.
TW_IDENTITY gSelf;

TW_UINT16 Send(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return DS_Entry(&gApp, dg, dat, msg, data);
}

// Reading the code also resets it, so a test calls this once per failure and before sending
// anything else. The 0xFFFF start shows up if the source leaves the field unwritten.
TW_UINT16 Status() {
    TW_STATUS s{0xFFFF, 0xFFFF};
    EXPECT_EQ(Send(DG_CONTROL, DAT_STATUS, MSG_GET, &s), TWRC_SUCCESS);
    return s.ConditionCode;
}

// Polls once and does not block: the source either has a notice waiting or this gives 0. Taking
// MSG_XFERREADY here is also what moves the source from state 5 to 6.
TW_UINT16 WaitNotice() {
    TW_EVENT e{nullptr, 0xFFFF};
    const TW_UINT16 rc = Send(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &e);
    return rc == TWRC_DSEVENT ? e.TWMessage : 0;
}

// Binds the shared client to DS_Entry and the host's handles, so RunCase and SetOne run here in
// the same way as in the other hosts.
client::Link LinuxLink() {
    client::Link l;
    l.send = Send;
    l.alloc = host::AllocHandle;
    l.lock = host::LockHandle;
    l.unlock = host::UnlockHandle;
    l.free = host::FreeHandle;
    l.waitNotice = WaitNotice;
    return l;
}

// Gives each test a source in state 3 with default settings, the "sim" scanner and fresh
// identities, and afterwards checks that no handle is left over.
class Source : public ::testing::Test {
  protected:
    void SetUp() override {
        // Unload comes first, so the records are cleared after whatever ending an earlier session
        // may have added to them.
        Unload();
        host::ResetRecords();
        setenv("ORVAND_DEVICE", "sim", 1);
        gApp = TW_IDENTITY{};
        // The Ids 7 and 9 differ so that the callback test can tell which identity arrives as
        // origin and which as destination.
        gApp.Id = 7;
        gApp.ProtocolMajor = 2;
        // DF_APP2 is left out, so by default notices wait for DAT_EVENT even when an entry point
        // was given.
        gApp.SupportedGroups = DG_CONTROL | DG_IMAGE;
        gSelf = TW_IDENTITY{};
        gSelf.Id = 9;
    }
    void TearDown() override {
        // The source may still hold handles when a test ends early, so it is unloaded before the
        // count is taken.
        Unload();
        EXPECT_EQ(host::LiveHandles(), 0) << "handles the source made and nobody freed";
        unsetenv("ORVAND_DEVICE");
    }
    // A failed ASSERT in this helper ends only the helper; the calling test goes on, and its later
    // expectations report the wrong state.
    static void Open() {
        ASSERT_EQ(DS_Entry(&gApp, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &gSelf), TWRC_SUCCESS);
    }
    static void Enable() {
        // ShowUI is 0, so the source goes straight to its transfer-ready notice without a dialog.
        TW_USERINTERFACE ui{0, 0, nullptr};
        ASSERT_EQ(Send(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    }
    // Takes the source to `state` (3 to 7) the ordinary way; 7 with a native
    // transfer done.
    static void Reach(int state) {
        // The steps add up: state 6 opens, enables and takes the notice. The final check catches a
        // step that succeeded without moving the state.
        if (state >= 4) {
            Open();
        }
        if (state >= 5) {
            Enable();
        }
        if (state >= 6) {
            ASSERT_EQ(WaitNotice(), MSG_XFERREADY);
        }
        if (state >= 7) {
            TW_HANDLE dib = nullptr;
            ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
            // The DIB belongs to the caller after TWRC_XFERDONE; left alone it would trip the
            // handle count in TearDown.
            host::FreeHandle(dib);
        }
        ASSERT_EQ(State(), state);
    }
};

// Builds a frame with the client's own rounding, so that expected and received edges can be
// compared as raw bytes.
TW_FRAME Frame(double l, double t, double r, double b) {
    TW_FRAME f;
    auto fix = [](double v) {
        const uint32_t bits = client::Fix32Bits(v);
        TW_FIX32 x;
        std::memcpy(&x, &bits, sizeof x);
        return x;
    };
    f.Left = fix(l);
    f.Top = fix(t);
    f.Right = fix(r);
    f.Bottom = fix(b);
    return f;
}

// Compares all 16.16 values bit for bit, with no tolerance: an edge that is off by 1/65536 counts
// as different.
bool SameFrame(const TW_FRAME &a, const TW_FRAME &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// ---------------------------------------------------------------------------
// Identity and opening.

TEST_F(Source, IdentityNamesOrvandAndKeepsTheManagersId) {
    TW_IDENTITY id{};
    // The manager assigns the Id, so the source has to fill the rest of the identity around it.
    id.Id = 0x1234;
    ASSERT_EQ(DS_Entry(&gApp, DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS);
    // The unary plus hands the macro a copy of the value, so no reference is bound to the struct's
    // member.
    EXPECT_EQ(+id.Id, 0x1234u);
    EXPECT_STREQ(id.Manufacturer.text, "Orvand");
    EXPECT_STREQ(id.ProductFamily.text, "Orvand scanners");
    EXPECT_STREQ(id.ProductName.text, "Orvand");
    EXPECT_EQ(id.ProtocolMajor, 2);
    EXPECT_EQ(id.ProtocolMinor, 1);
    EXPECT_EQ(+id.SupportedGroups, DG_CONTROL | DG_IMAGE | DF_DS2);
    // Asking for the identity does not open the source.
    EXPECT_EQ(State(), 3);
}

TEST_F(Source, OpensTheNamedScannerAndFillsItsIdentity) {
    Open();
    EXPECT_EQ(State(), 4);
    EXPECT_STREQ(gSelf.ProductName.text, "Orvand");
    EXPECT_EQ(+gSelf.Id, 9u);
    // The log line tells which scanner was opened and with what abilities, which the identity
    // itself does not show.
    EXPECT_EQ(host::LoggedLines().back(), "open: sim (600 dpi colour flatbed)");
}

TEST_F(Source, WithoutANameTakesTheSavedScanner) {
    // SetUp names "sim" in the environment; it has to go, or it would win over the saved scanner.
    unsetenv("ORVAND_DEVICE");
    host::SaveDevice("sim:grey8");
    Open();
    EXPECT_EQ(host::LoggedLines().back(), "open: sim:grey8 (300 dpi grey flatbed)");
}

// No scanner named, none saved and (on a machine without one) none found:
// the simulator is not taken in their place.
TEST_F(Source, WithoutAnyScannerTheOpenFails) {
    unsetenv("ORVAND_DEVICE");
    // With hardware attached the open could succeed, so the test can only be judged on a machine
    // without a scanner.
    if (!frontend::ScsiGenericScanners().empty()) {
        GTEST_SKIP() << "a real scanner is attached";
    }
    EXPECT_EQ(DS_Entry(&gApp, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &gSelf), TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_OPERATIONERROR);
    EXPECT_EQ(State(), 3);
    EXPECT_EQ(host::LoggedLines().back(),
              "error: no scanner found (name one with ORVAND_DEVICE or in the source's dialog)");
}

TEST_F(Source, TheEnvironmentOutranksTheSavedScanner) {
    // Both names are given, and the log shows the one from the environment was opened.
    host::SaveDevice("sim:grey8");
    Open();
    EXPECT_EQ(host::LoggedLines().back(), "open: sim (600 dpi colour flatbed)");
}

TEST_F(Source, ANodeThatCannotBeOpenedIsAnOperationError) {
    setenv("ORVAND_DEVICE", "/nonexistent/sg0", 1);
    EXPECT_EQ(DS_Entry(&gApp, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &gSelf), TWRC_FAILURE);
    // A failed open must leave the source loaded, so that the manager can try again.
    EXPECT_EQ(State(), 3);
    EXPECT_EQ(Status(), TWCC_OPERATIONERROR);
    EXPECT_EQ(
        host::LoggedLines().back(),
        "error: /nonexistent/sg0 is no SCSI generic node of a connected device; orvand-scan -L lists the "
        "scanners there are (no such device node, -1016 NO_SUCH_DEVICE)");
}

TEST_F(Source, ADriverFailureInATransferIsAnOperationErrorWithTheDriversWordsInTheLog) {
    Open();
    TW_IMAGELAYOUT l{};
    // A two-inch strip across the whole bed is long enough that blocks remain to be read after the
    // scan has begun.
    l.Frame = Frame(0, 0, 8.5, 2); // several of the session's blocks
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &l), TWRC_SUCCESS);
    Enable();
    ASSERT_EQ(WaitNotice(), MSG_XFERREADY);
    TW_IMAGEINFO info{};
    // Asking for the image info begins the scan, so the fault added next strikes while the image
    // is being read and not while the scan is being set up.
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    // From now on every READ of the scan ends in a hardware error.
    PathmuxFault fault{};
    fault.kind = PATHMUX_FAULT_CHECK_CONDITION;
    fault.opcode = 0x28;
    fault.dataType = 0xFF;
    fault.asc = 0x44;
    ASSERT_EQ(PathmuxSimAddFault(&fault), 0);
    TW_HANDLE dib = nullptr;
    EXPECT_EQ(Send(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_FAILURE);
    // The faults are lifted before the checks, so an assertion that ends the test cannot leave
    // them to the tests that follow.
    PathmuxSimClearFaults();
    EXPECT_EQ(dib, nullptr);
    EXPECT_EQ(Status(), TWCC_OPERATIONERROR);
    // The scan is over: no transfers pend, the source is enabled.
    EXPECT_EQ(State(), 5);
    TW_PENDINGXFERS p{};
    ASSERT_EQ(Send(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &p), TWRC_SUCCESS);
    EXPECT_EQ(p.Count, 0);
    ASSERT_FALSE(host::LoggedLines().empty());
    const std::string &line = host::LoggedLines().back();
    // rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(line.rfind("error: ", 0), 0u) << line;
    EXPECT_NE(line.find(" ("), std::string::npos) << line;
    EXPECT_NE(line.find(", -"), std::string::npos) << line; // "(message, -N NAME)"
}

TEST_F(Source, AnUnknownNameIsRefused) {
    // The name has the simulator's prefix but no such model, so it is refused as a name and not
    // tried as a device node.
    setenv("ORVAND_DEVICE", "sim:nosuch", 1);
    EXPECT_EQ(DS_Entry(&gApp, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &gSelf), TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_OPERATIONERROR);
    EXPECT_EQ(host::LoggedLines().back(), "error: unknown device sim:nosuch");
}

TEST_F(Source, StatusIsReadOnce) {
    // A null pointer is a cheap way to make a condition code. The second reading gives
    // TWCC_SUCCESS because the first one cleared it.
    EXPECT_EQ(Send(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, nullptr), TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_BADVALUE);
    EXPECT_EQ(Status(), TWCC_SUCCESS);
}

TEST_F(Source, AnotherApplicationIsNotAnswered) {
    Reach(4);
    TW_IDENTITY other = gApp;
    // Only the Id differs from gApp, so it is the Id that tells applications apart.
    other.Id = 8;
    TW_PENDINGXFERS p{};
    EXPECT_EQ(DS_Entry(&other, DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &p), TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_BADDEST);
    EXPECT_EQ(DS_Entry(&other, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &gSelf), TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_BADDEST);
    // The application that already holds the source gets TWCC_MAXCONNECTIONS for a second open,
    // while a stranger gets TWCC_BADDEST.
    EXPECT_EQ(DS_Entry(&gApp, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &gSelf), TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_MAXCONNECTIONS);
    EXPECT_EQ(State(), 4);
    // A manager listing the sources again still gets the identity.
    TW_IDENTITY id{};
    EXPECT_EQ(DS_Entry(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &id), TWRC_SUCCESS);
    EXPECT_STREQ(id.ProductName.text, "Orvand");
    TW_CAPABILITY cap{ICAP_UNITS, TWON_DONTCARE16, nullptr};
    // Without an origin only the identity is answered; a capability still needs the application
    // that opened the source.
    EXPECT_EQ(DS_Entry(nullptr, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &cap), TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_BADDEST);
}

// ---------------------------------------------------------------------------
// Triplets out of sequence or malformed: failure, the condition code, the
// state as it was.

enum class Data { Null, Buffer };
// One triplet that must fail: the state to reach first, the triplet, whether its data is null or a
// zeroed buffer, and the condition code expected.
struct Misuse {
    const char *name;
    int state;
    TW_UINT32 dg;
    TW_UINT16 dat, msg;
    Data data;
    TW_UINT16 condition;
};

// Each failure has its kind of code: the wrong state gives TWCC_SEQERROR, null data in the right
// state TWCC_BADVALUE, and an unknown triplet or message TWCC_BADPROTOCOL. The memory transfer in
// state 6 is a sequence error because Reach leaves the mechanism at its native default.
const Misuse kMisuses[] = {
    {"close before open", 3, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, Data::Buffer, TWCC_SEQERROR},
    {"open without identity", 3, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, Data::Null, TWCC_BADVALUE},
    {"identity into null", 3, DG_CONTROL, DAT_IDENTITY, MSG_GET, Data::Null, TWCC_BADVALUE},
    {"unknown identity message", 3, DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, Data::Buffer, TWCC_BADPROTOCOL},
    {"capability before open", 3, DG_CONTROL, DAT_CAPABILITY, MSG_GET, Data::Buffer, TWCC_SEQERROR},
    {"image group before open", 3, DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, Data::Buffer, TWCC_SEQERROR},
    {"enable before open", 3, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, Data::Buffer, TWCC_SEQERROR},
    {"event before open", 3, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, Data::Buffer, TWCC_SEQERROR},
    {"pending before open", 3, DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, Data::Buffer, TWCC_SEQERROR},
    {"memory setup before open", 3, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, Data::Buffer, TWCC_SEQERROR},
    {"unknown group", 3, 0x0004, DAT_IDENTITY, MSG_GET, Data::Buffer, TWCC_BADPROTOCOL},
    {"unknown control triplet", 4, DG_CONTROL, DAT_XFERGROUP, MSG_GET, Data::Buffer, TWCC_BADPROTOCOL},
    {"file transfer", 6, DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, Data::Buffer, TWCC_BADPROTOCOL},
    {"status message", 4, DG_CONTROL, DAT_STATUS, MSG_SET, Data::Buffer, TWCC_BADPROTOCOL},
    {"status into null", 4, DG_CONTROL, DAT_STATUS, MSG_GET, Data::Null, TWCC_BADVALUE},
    {"entry point once open", 4, DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, Data::Buffer, TWCC_SEQERROR},
    {"entry point get", 3, DG_CONTROL, DAT_ENTRYPOINT, MSG_GET, Data::Buffer, TWCC_BADPROTOCOL},
    {"entry point null", 3, DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, Data::Null, TWCC_BADVALUE},
    {"callback null", 4, DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, Data::Null, TWCC_BADVALUE},
    {"callback enabled", 5, DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, Data::Buffer, TWCC_SEQERROR},
    {"open twice", 4, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, Data::Buffer, TWCC_MAXCONNECTIONS},
    {"close enabled", 5, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, Data::Buffer, TWCC_SEQERROR},
    {"capability null", 4, DG_CONTROL, DAT_CAPABILITY, MSG_GET, Data::Null, TWCC_BADVALUE},
    {"enable null", 4, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, Data::Null, TWCC_BADVALUE},
    {"enable twice", 5, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, Data::Buffer, TWCC_SEQERROR},
    {"enable ui only", 4, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, Data::Buffer, TWCC_BADPROTOCOL},
    {"disable open", 4, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, Data::Buffer, TWCC_SEQERROR},
    {"disable ready", 6, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, Data::Buffer, TWCC_SEQERROR},
    {"disable transferring", 7, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, Data::Buffer, TWCC_SEQERROR},
    {"event open", 4, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, Data::Buffer, TWCC_SEQERROR},
    {"event null", 5, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, Data::Null, TWCC_BADVALUE},
    {"event message", 5, DG_CONTROL, DAT_EVENT, MSG_GET, Data::Buffer, TWCC_BADPROTOCOL},
    {"image info open", 4, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, Data::Buffer, TWCC_SEQERROR},
    {"image info enabled", 5, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, Data::Buffer, TWCC_SEQERROR},
    {"image info null", 6, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, Data::Null, TWCC_BADVALUE},
    {"image info set", 6, DG_IMAGE, DAT_IMAGEINFO, MSG_SET, Data::Buffer, TWCC_BADPROTOCOL},
    {"native open", 4, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, Data::Buffer, TWCC_SEQERROR},
    {"native enabled", 5, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, Data::Buffer, TWCC_SEQERROR},
    {"native twice", 7, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, Data::Buffer, TWCC_SEQERROR},
    {"native null", 6, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, Data::Null, TWCC_BADVALUE},
    {"native set", 6, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_SET, Data::Buffer, TWCC_BADPROTOCOL},
    {"memory when native negotiated", 6, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, Data::Buffer, TWCC_SEQERROR},
    {"memory open", 4, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, Data::Buffer, TWCC_SEQERROR},
    {"layout set enabled", 5, DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, Data::Buffer, TWCC_SEQERROR},
    {"layout reset ready", 6, DG_IMAGE, DAT_IMAGELAYOUT, MSG_RESET, Data::Buffer, TWCC_SEQERROR},
    {"layout null", 4, DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, Data::Null, TWCC_BADVALUE},
    {"layout message", 4, DG_IMAGE, DAT_IMAGELAYOUT, MSG_QUERYSUPPORT, Data::Buffer, TWCC_BADPROTOCOL},
    {"pending null", 4, DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, Data::Null, TWCC_BADVALUE},
    {"end transfer open", 4, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, Data::Buffer, TWCC_SEQERROR},
    {"end transfer enabled", 5, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, Data::Buffer, TWCC_SEQERROR},
    {"reset enabled", 5, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, Data::Buffer, TWCC_SEQERROR},
    {"reset transferring", 7, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, Data::Buffer, TWCC_SEQERROR},
    {"pending stop feeder", 6, DG_CONTROL, DAT_PENDINGXFERS, MSG_STOPFEEDER, Data::Buffer, TWCC_BADPROTOCOL},
    {"memory setup null", 4, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, Data::Null, TWCC_BADVALUE},
    {"memory setup set", 4, DG_CONTROL, DAT_SETUPMEMXFER, MSG_SET, Data::Buffer, TWCC_BADPROTOCOL},
    {"unknown image triplet", 4, DG_IMAGE, 0x0199, MSG_GET, Data::Buffer, TWCC_BADPROTOCOL},
};

// Joins the fixture with the table, so each row starts from a freshly loaded source.
class Misused : public Source, public ::testing::WithParamInterface<Misuse> {};

TEST_P(Misused, FailsWithItsConditionAndChangesNothing) {
    const Misuse &m = GetParam();
    Reach(m.state);
    // Large enough and aligned for any struct the table's triplets may read or write. Zeroed, it
    // also makes an entry point whose Size is 0.
    alignas(8) uint8_t buffer[512] = {};
    // The identity triplets name the source, so they get the real one. The copy is taken after
    // Reach, because opening fills gSelf in.
    if (m.dat == DAT_IDENTITY) {
        std::memcpy(buffer, &gSelf, sizeof gSelf);
    }
    TW_PENDINGXFERS before{};
    // Before state 4 the pending count is itself a sequence error, so it can be compared only from
    // there on.
    if (m.state >= 4) {
        ASSERT_EQ(Send(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &before), TWRC_SUCCESS);
    }
    // In state 5 MSG_XFERREADY is still waiting here, and a refused triplet must not swallow it.
    const TW_UINT16 notice = PendingNotice();
    EXPECT_EQ(Send(m.dg, m.dat, m.msg, m.data == Data::Null ? nullptr : buffer), TWRC_FAILURE);
    // The code is read before the pending count is asked again, so it is surely the one of the
    // misused triplet.
    EXPECT_EQ(Status(), m.condition);
    EXPECT_EQ(State(), m.state);
    EXPECT_EQ(PendingNotice(), notice);
    if (m.state >= 4) {
        TW_PENDINGXFERS after{};
        ASSERT_EQ(Send(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &after), TWRC_SUCCESS);
        EXPECT_EQ(after.Count, before.Count);
    }
}

// Makes one test per row, named after the row, so a failure points to its triplet.
INSTANTIATE_TEST_SUITE_P(Table, Misused, ::testing::ValuesIn(kMisuses), ParamName<Misuse>);

// ---------------------------------------------------------------------------
// Capabilities.

struct Answer {
    // The container kind and the raw bytes of a capability's answer, copied so that the handle is
    // already freed when a test compares them.
    TW_UINT16 conType = 0;
    std::vector<uint8_t> bytes;
};

// Sends a capability request without a container and takes the one the source makes. The return
// code is handed out only when rc is given. Requests of MSG_RESET are answered with a container
// too, so they pass through here like the getters.
Answer Ask(TW_UINT16 msg, TW_UINT16 capability, TW_UINT16 *rc = nullptr) {
    TW_CAPABILITY cap{capability, TWON_DONTCARE16, nullptr};
    const TW_UINT16 r = Send(DG_CONTROL, DAT_CAPABILITY, msg, &cap);
    if (rc != nullptr) {
        *rc = r;
    }
    Answer a;
    if (r == TWRC_SUCCESS || r == TWRC_CHECKSTATUS) {
        a.conType = cap.ConType;
        const auto *p = static_cast<const uint8_t *>(host::LockHandle(cap.hContainer));
        // The whole handle is taken, so a comparison also catches a container that is too long or
        // too short.
        a.bytes.assign(p, p + host::HandleSize(cap.hContainer));
        host::FreeHandle(cap.hContainer);
    } else {
        // On a failure the source must not leave a handle behind, as the application would not
        // know to free it.
        EXPECT_EQ(+cap.hContainer, nullptr);
    }
    return a;
}

// Takes ints, so tests can write plain numbers; values beyond 255 would lose their upper bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> b) {
    return std::vector<uint8_t>(b.begin(), b.end());
}

// Little-endian pieces of a container.
void U16(std::vector<uint8_t> &v, uint32_t x) {
    // The bytes are pushed one at a time, so the expected containers do not depend on struct
    // layout or padding.
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void U32(std::vector<uint8_t> &v, uint32_t x) {
    // The low half goes first; U16 drops the upper bits of what it is given.
    U16(v, x);
    U16(v, x >> 16);
}
// A single value is 6 bytes: the type in 2 and the item in 4, whatever the item's real width.
// TWTY_UINT16 with 1 gives 4, 0, 1, 0, 0, 0.
std::vector<uint8_t> One(TW_UINT16 type, uint32_t value) {
    std::vector<uint8_t> v;
    U16(v, type);
    U32(v, value);
    return v;
}
// current and def are positions in the list, not values. For the pixel types BW, grey and RGB, 2
// and 2 mean colour is both current and default. The head takes 14 bytes and each item 2, so that
// answer has 20 bytes.
std::vector<uint8_t> Enum16(std::vector<uint32_t> items, uint32_t current, uint32_t def) {
    std::vector<uint8_t> v;
    U16(v, TWTY_UINT16);
    U32(v, static_cast<uint32_t>(items.size()));
    U32(v, current);
    U32(v, def);
    for (uint32_t i : items) {
        U16(v, i);
    }
    return v;
}
// Both indexes are 0, so the first item is current and default. Items take 4 bytes here, unlike
// those of Enum16.
std::vector<uint8_t> EnumFix(std::vector<uint32_t> items) {
    std::vector<uint8_t> v;
    U16(v, TWTY_FIX32);
    U32(v, static_cast<uint32_t>(items.size()));
    U32(v, 0);
    U32(v, 0);
    for (uint32_t i : items) {
        U32(v, i);
    }
    return v;
}
// The default precedes the current value, in the container as in the arguments. Type and five
// values make 22 bytes.
std::vector<uint8_t> RangeFix(double lo, double hi, double step, double def, double cur) {
    std::vector<uint8_t> v;
    U16(v, TWTY_FIX32);
    for (double x : {lo, hi, step, def, cur}) {
        U32(v, client::Fix32Bits(x));
    }
    return v;
}

// A short name for the table rows below; the result fits straight into One and EnumFix.
uint32_t Fx(double v) {
    return client::Fix32Bits(v);
}

// A capability and the exact container a freshly opened source answers to MSG_GET.
struct CapGet {
    const char *name;
    TW_UINT16 cap;
    TW_UINT16 conType;
    std::vector<uint8_t> container;
};

// The 600 dpi flatbed: bed 8500 x 11701 mils, 10 to 1200 dpi, colour, grey
// and line art.
const CapGet kGets[] = {
    {"xfercount", CAP_XFERCOUNT, TWON_ONEVALUE, One(TWTY_INT16, 0xFFFF)},
    {"compression", ICAP_COMPRESSION, TWON_ENUMERATION, Enum16({TWCP_NONE}, 0, 0)},
    {"pixeltype", ICAP_PIXELTYPE, TWON_ENUMERATION, Enum16({TWPT_BW, TWPT_GRAY, TWPT_RGB}, 2, 2)},
    {"units", ICAP_UNITS, TWON_ENUMERATION, Enum16({TWUN_INCHES, TWUN_CENTIMETERS, TWUN_PIXELS}, 0, 0)},
    {"xfermech", ICAP_XFERMECH, TWON_ENUMERATION, Enum16({TWSX_NATIVE, TWSX_MEMORY}, 0, 0)},
    {"indicators", CAP_INDICATORS, TWON_ONEVALUE, One(TWTY_BOOL, 1)},
    {"uicontrollable", CAP_UICONTROLLABLE, TWON_ONEVALUE, One(TWTY_BOOL, 1)},
    {"deviceonline", CAP_DEVICEONLINE, TWON_ONEVALUE, One(TWTY_BOOL, 1)},
    {"brightness", ICAP_BRIGHTNESS, TWON_RANGE, RangeFix(-1000, 1000, 1, 0, 0)},
    {"contrast", ICAP_CONTRAST, TWON_RANGE, RangeFix(-1000, 1000, 1, 0, 0)},
    {"physicalwidth", ICAP_PHYSICALWIDTH, TWON_ONEVALUE, One(TWTY_FIX32, Fx(8.5))},
    {"physicalheight", ICAP_PHYSICALHEIGHT, TWON_ONEVALUE, One(TWTY_FIX32, Fx(11.7))},
    {"xresolution", ICAP_XRESOLUTION, TWON_RANGE, RangeFix(10, 1200, 1, 300, 300)},
    {"yresolution", ICAP_YRESOLUTION, TWON_RANGE, RangeFix(10, 1200, 1, 300, 300)},
    {"pixelflavor", ICAP_PIXELFLAVOR, TWON_ENUMERATION, Enum16({TWPF_CHOCOLATE}, 0, 0)},
    {"supportedsizes", ICAP_SUPPORTEDSIZES, TWON_ENUMERATION,
     Enum16({TWSS_NONE, TWSS_A4, TWSS_USLETTER}, 0, 0)},
    {"threshold", ICAP_THRESHOLD, TWON_ENUMERATION, EnumFix({Fx(128)})},
    {"bitdepth", ICAP_BITDEPTH, TWON_ENUMERATION, Enum16({8}, 0, 0)},
};

// Runs each row against a source that has just been opened, so the rows describe defaults.
class CapabilityGet : public Source, public ::testing::WithParamInterface<CapGet> {};

TEST_P(CapabilityGet, AnswersItsContainer) {
    Open();
    const CapGet &g = GetParam();
    TW_UINT16 rc = 0;
    const Answer a = Ask(MSG_GET, g.cap, &rc);
    EXPECT_EQ(rc, TWRC_SUCCESS);
    EXPECT_EQ(a.conType, g.conType);
    // Comparing bytes covers the type, the item count, the indexes and the values at once.
    EXPECT_EQ(a.bytes, g.container);
}

INSTANTIATE_TEST_SUITE_P(Table, CapabilityGet, ::testing::ValuesIn(kGets), ParamName<CapGet>);

TEST_F(Source, SupportedCapsListsEveryCapability) {
    Open();
    const Answer a = Ask(MSG_GET, CAP_SUPPORTEDCAPS);
    EXPECT_EQ(a.conType, TWON_ARRAY);
    std::vector<uint8_t> want;
    U16(want, TWTY_UINT16);
    // The count and the order are part of the expected bytes, so a capability added to the source
    // has to be added here as well.
    U32(want, 19);
    for (TW_UINT16 c :
         {CAP_XFERCOUNT, ICAP_COMPRESSION, ICAP_PIXELTYPE, ICAP_UNITS, ICAP_XFERMECH, CAP_SUPPORTEDCAPS,
          CAP_INDICATORS, CAP_UICONTROLLABLE, CAP_DEVICEONLINE, ICAP_BRIGHTNESS, ICAP_CONTRAST,
          ICAP_PHYSICALWIDTH, ICAP_PHYSICALHEIGHT, ICAP_XRESOLUTION, ICAP_YRESOLUTION, ICAP_PIXELFLAVOR,
          ICAP_SUPPORTEDSIZES, ICAP_THRESHOLD, ICAP_BITDEPTH}) {
        U16(want, c);
    }
    EXPECT_EQ(a.bytes, want);
    // Every one it lists answers MSG_GET.
    for (std::size_t i = 6; i + 1 < a.bytes.size(); i += 2) {
        TW_UINT16 rc = 0;
        Ask(MSG_GET, static_cast<TW_UINT16>(a.bytes[i] | a.bytes[i + 1] << 8), &rc);
        EXPECT_EQ(rc, TWRC_SUCCESS) << i;
    }
}

// One value to set, with the return code, the condition code of a failure and the current value
// that must be found afterwards, whether the set was taken or refused.
struct CapSet {
    const char *name;
    TW_UINT16 cap, type;
    uint32_t value;
    TW_UINT16 rc;
    TW_UINT16 condition;        // with a failure
    std::vector<uint8_t> after; // GETCURRENT afterwards
};

const CapSet kSets[] = {
    {"xfercount 3", CAP_XFERCOUNT, TWTY_INT16, 3, TWRC_SUCCESS, 0, One(TWTY_INT16, 3)},
    {"xfercount 0", CAP_XFERCOUNT, TWTY_INT16, 0, TWRC_FAILURE, TWCC_BADVALUE, One(TWTY_INT16, 0xFFFF)},
    {"xfercount -2", CAP_XFERCOUNT, TWTY_INT16, 0xFFFE, TWRC_FAILURE, TWCC_BADVALUE, One(TWTY_INT16, 0xFFFF)},
    {"pixeltype gray", ICAP_PIXELTYPE, TWTY_UINT16, TWPT_GRAY, TWRC_SUCCESS, 0, One(TWTY_UINT16, TWPT_GRAY)},
    {"pixeltype palette", ICAP_PIXELTYPE, TWTY_UINT16, 3, TWRC_FAILURE, TWCC_BADVALUE,
     One(TWTY_UINT16, TWPT_RGB)},
    {"pixeltype as uint32", ICAP_PIXELTYPE, TWTY_UINT32, TWPT_GRAY, TWRC_FAILURE, TWCC_BADVALUE,
     One(TWTY_UINT16, TWPT_RGB)},
    {"units centimetres", ICAP_UNITS, TWTY_UINT16, TWUN_CENTIMETERS, TWRC_SUCCESS, 0,
     One(TWTY_UINT16, TWUN_CENTIMETERS)},
    {"units points", ICAP_UNITS, TWTY_UINT16, 3, TWRC_FAILURE, TWCC_BADVALUE, One(TWTY_UINT16, TWUN_INCHES)},
    {"xfermech memory", ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY, TWRC_SUCCESS, 0,
     One(TWTY_UINT16, TWSX_MEMORY)},
    {"xfermech file", ICAP_XFERMECH, TWTY_UINT16, TWSX_FILE, TWRC_FAILURE, TWCC_BADVALUE,
     One(TWTY_UINT16, TWSX_NATIVE)},
    {"indicators off", CAP_INDICATORS, TWTY_BOOL, 0, TWRC_SUCCESS, 0, One(TWTY_BOOL, 0)},
    {"indicators 2", CAP_INDICATORS, TWTY_BOOL, 2, TWRC_FAILURE, TWCC_BADVALUE, One(TWTY_BOOL, 1)},
    {"uicontrollable", CAP_UICONTROLLABLE, TWTY_BOOL, 0, TWRC_FAILURE, TWCC_CAPBADOPERATION,
     One(TWTY_BOOL, 1)},
    {"physicalwidth", ICAP_PHYSICALWIDTH, TWTY_FIX32, Fx(4), TWRC_FAILURE, TWCC_CAPBADOPERATION,
     One(TWTY_FIX32, Fx(8.5))},
    {"brightness 250", ICAP_BRIGHTNESS, TWTY_FIX32, Fx(250), TWRC_SUCCESS, 0, One(TWTY_FIX32, Fx(250))},
    {"brightness 250.5", ICAP_BRIGHTNESS, TWTY_FIX32, Fx(250.5), TWRC_CHECKSTATUS, 0,
     One(TWTY_FIX32, Fx(251))},
    {"brightness 1001", ICAP_BRIGHTNESS, TWTY_FIX32, Fx(1001), TWRC_FAILURE, TWCC_BADVALUE,
     One(TWTY_FIX32, 0)},
    {"contrast -1000", ICAP_CONTRAST, TWTY_FIX32, Fx(-1000), TWRC_SUCCESS, 0, One(TWTY_FIX32, Fx(-1000))},
    {"contrast -1000.5", ICAP_CONTRAST, TWTY_FIX32, Fx(-1000.5), TWRC_FAILURE, TWCC_BADVALUE,
     One(TWTY_FIX32, 0)},
    {"xresolution 150", ICAP_XRESOLUTION, TWTY_FIX32, Fx(150), TWRC_SUCCESS, 0, One(TWTY_FIX32, Fx(150))},
    {"xresolution 150.25", ICAP_XRESOLUTION, TWTY_FIX32, Fx(150.25), TWRC_CHECKSTATUS, 0,
     One(TWTY_FIX32, Fx(150))},
    {"xresolution 1201", ICAP_XRESOLUTION, TWTY_FIX32, Fx(1201), TWRC_FAILURE, TWCC_BADVALUE,
     One(TWTY_FIX32, Fx(300))},
    {"xresolution 9", ICAP_XRESOLUTION, TWTY_FIX32, Fx(9), TWRC_FAILURE, TWCC_BADVALUE,
     One(TWTY_FIX32, Fx(300))},
    {"yresolution 1200", ICAP_YRESOLUTION, TWTY_FIX32, Fx(1200), TWRC_SUCCESS, 0, One(TWTY_FIX32, Fx(1200))},
    {"supportedsizes a4", ICAP_SUPPORTEDSIZES, TWTY_UINT16, TWSS_A4, TWRC_SUCCESS, 0,
     One(TWTY_UINT16, TWSS_A4)},
    {"supportedsizes legal", ICAP_SUPPORTEDSIZES, TWTY_UINT16, 4, TWRC_FAILURE, TWCC_BADVALUE,
     One(TWTY_UINT16, TWSS_NONE)},
    {"threshold 128", ICAP_THRESHOLD, TWTY_FIX32, Fx(128), TWRC_SUCCESS, 0, One(TWTY_FIX32, Fx(128))},
    {"threshold 100", ICAP_THRESHOLD, TWTY_FIX32, Fx(100), TWRC_FAILURE, TWCC_BADVALUE,
     One(TWTY_FIX32, Fx(128))},
    {"bitdepth 8", ICAP_BITDEPTH, TWTY_UINT16, 8, TWRC_SUCCESS, 0, One(TWTY_UINT16, 8)},
    {"bitdepth 1 in colour", ICAP_BITDEPTH, TWTY_UINT16, 1, TWRC_FAILURE, TWCC_BADVALUE, One(TWTY_UINT16, 8)},
    {"compression jpeg", ICAP_COMPRESSION, TWTY_UINT16, 6, TWRC_FAILURE, TWCC_BADVALUE, One(TWTY_UINT16, 0)},
    {"pixelflavor vanilla", ICAP_PIXELFLAVOR, TWTY_UINT16, 1, TWRC_FAILURE, TWCC_BADVALUE,
     One(TWTY_UINT16, 0)},
    {"supportedcaps", CAP_SUPPORTEDCAPS, TWTY_UINT16, 1, TWRC_FAILURE, TWCC_CAPBADOPERATION, {}},
};

// Each row sets one capability on a source with defaults, so rows do not build on each other.
class CapabilitySet : public Source, public ::testing::WithParamInterface<CapSet> {};

TEST_P(CapabilitySet, TakesAdjustsOrRefuses) {
    Open();
    const CapSet &s = GetParam();
    client::Link link = LinuxLink();
    // SetOne does not judge the return code, which lets the same call serve accepted and refused
    // values.
    EXPECT_EQ(client::SetOne(link, s.cap, s.type, s.value), s.rc);
    // The code is read only after a failure, and before Ask sends the next triplet.
    if (s.rc == TWRC_FAILURE) {
        EXPECT_EQ(Status(), s.condition);
    }
    // An empty expectation skips the check; the list of capabilities is an array and would not
    // come back as a single value.
    if (!s.after.empty()) {
        const Answer a = Ask(MSG_GETCURRENT, s.cap);
        EXPECT_EQ(a.conType, TWON_ONEVALUE);
        EXPECT_EQ(a.bytes, s.after);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CapabilitySet, ::testing::ValuesIn(kSets), ParamName<CapSet>);

TEST_F(Source, EveryListedCapabilityAnswersOnEveryScanner) {
    for (const char *device : {"sim", "sim:film", "sim:lineart", "sim:grey8"}) {
        // The name is read when the source opens, so it is changed while the source is closed.
        setenv("ORVAND_DEVICE", device, 1);
        Open();
        std::string error;
        EXPECT_TRUE(client::CheckCapabilities(LinuxLink(), &error)) << device << ": " << error;
        // The source takes one open at a time, so it must be closed before the next scanner's
        // turn.
        ASSERT_EQ(Send(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &gSelf), TWRC_SUCCESS);
    }
}

TEST_F(Source, PixelTypeDecidesTheBitDepth) {
    Open();
    client::Link link = LinuxLink();
    ASSERT_EQ(client::SetOne(link, ICAP_PIXELTYPE, TWTY_UINT16, TWPT_BW), TWRC_SUCCESS);
    // Line art leaves 1 as the sole depth on offer, where colour had 8.
    EXPECT_EQ(Ask(MSG_GET, ICAP_BITDEPTH).bytes, Enum16({1}, 0, 0));
    EXPECT_EQ(Ask(MSG_GETCURRENT, ICAP_BITDEPTH).bytes, One(TWTY_UINT16, 1));
    // The default still goes with the default pixel type, which is colour with 8 bits a sample.
    EXPECT_EQ(Ask(MSG_GETDEFAULT, ICAP_BITDEPTH).bytes, One(TWTY_UINT16, 8));
    // The current index moves to 0, line art, while the default index stays at 2, colour.
    EXPECT_EQ(Ask(MSG_GET, ICAP_PIXELTYPE).bytes, Enum16({TWPT_BW, TWPT_GRAY, TWPT_RGB}, 0, 2));
}

TEST_F(Source, AGreyScannerOffersNoColour) {
    setenv("ORVAND_DEVICE", "sim:grey8", 1);
    Open();
    // Without colour the list ends at grey, which becomes the default, hence index 1 for both.
    EXPECT_EQ(Ask(MSG_GET, ICAP_PIXELTYPE).bytes, Enum16({TWPT_BW, TWPT_GRAY}, 1, 1));
    client::Link link = LinuxLink();
    EXPECT_EQ(client::SetOne(link, ICAP_PIXELTYPE, TWTY_UINT16, TWPT_RGB), TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_BADVALUE);
}

TEST_F(Source, UnitsChangeThePhysicalSize) {
    Open();
    client::Link link = LinuxLink();
    ASSERT_EQ(client::SetOne(link, ICAP_UNITS, TWTY_UINT16, TWUN_CENTIMETERS), TWRC_SUCCESS);
    // The bed's 8.5 inches times 2.54 are 21.59 cm.
    EXPECT_EQ(Ask(MSG_GETCURRENT, ICAP_PHYSICALWIDTH).bytes, One(TWTY_FIX32, Fx(21.59)));
    // The default is given in the default units, inches, whatever the current units are.
    EXPECT_EQ(Ask(MSG_GETDEFAULT, ICAP_PHYSICALWIDTH).bytes, One(TWTY_FIX32, Fx(8.5)));
    ASSERT_EQ(client::SetOne(link, ICAP_XRESOLUTION, TWTY_FIX32, Fx(200)), TWRC_SUCCESS);
    ASSERT_EQ(client::SetOne(link, ICAP_UNITS, TWTY_UINT16, TWUN_PIXELS), TWRC_SUCCESS);
    // In pixels the size depends on the resolution: 11.7 inches at 200 dpi are 2340.
    EXPECT_EQ(Ask(MSG_GETCURRENT, ICAP_PHYSICALHEIGHT).bytes, One(TWTY_FIX32, Fx(2340)));
}

TEST_F(Source, ResetAndQuerySupport) {
    Open();
    client::Link link = LinuxLink();
    ASSERT_EQ(client::SetOne(link, ICAP_XRESOLUTION, TWTY_FIX32, Fx(75)), TWRC_SUCCESS);
    TW_UINT16 rc = 0;
    Answer a = Ask(MSG_RESET, ICAP_XRESOLUTION, &rc);
    EXPECT_EQ(rc, TWRC_SUCCESS);
    // A reset answers with the value it went back to, so the application needs no second request.
    EXPECT_EQ(a.bytes, One(TWTY_FIX32, Fx(300)));
    // The two axes share one resolution: setting or resetting X shows in Y too.
    EXPECT_EQ(Ask(MSG_GETCURRENT, ICAP_YRESOLUTION).bytes, One(TWTY_FIX32, Fx(300)));
    // The bits name the messages a capability accepts. 0x1F holds get, set, get default, get
    // current and reset; 0x0D lacks set and reset, as the bed's width cannot be changed.
    EXPECT_EQ(Ask(MSG_QUERYSUPPORT, ICAP_XRESOLUTION).bytes, One(TWTY_INT32, 0x1F));
    EXPECT_EQ(Ask(MSG_QUERYSUPPORT, ICAP_PHYSICALWIDTH).bytes, One(TWTY_INT32, 0x0D));
    Ask(MSG_RESET, ICAP_PHYSICALWIDTH, &rc);
    EXPECT_EQ(rc, TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_CAPBADOPERATION);
}

TEST_F(Source, UnknownCapabilityAndMessage) {
    Open();
    TW_UINT16 rc = 0;
    Ask(MSG_GET, 0x1234, &rc);
    EXPECT_EQ(rc, TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_CAPUNSUPPORTED);
    // The capability is known here, so it is the message that is refused, with TWCC_BADPROTOCOL
    // instead of TWCC_CAPUNSUPPORTED.
    Ask(MSG_GETFIRST, ICAP_UNITS, &rc);
    EXPECT_EQ(rc, TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_BADPROTOCOL);
}

TEST_F(Source, CapabilitiesAreSetOnlyWhileOpen) {
    Reach(5);
    client::Link link = LinuxLink();
    EXPECT_EQ(client::SetOne(link, ICAP_XRESOLUTION, TWTY_FIX32, Fx(150)), TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_SEQERROR);
    TW_UINT16 rc = 0;
    // A reset changes the setting just as a set does, so it is tied to state 4 too.
    Ask(MSG_RESET, ICAP_XRESOLUTION, &rc);
    EXPECT_EQ(rc, TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_SEQERROR);
    // Reading stays allowed while enabled, and it shows that neither attempt changed the value.
    EXPECT_EQ(Ask(MSG_GETCURRENT, ICAP_XRESOLUTION).bytes, One(TWTY_FIX32, Fx(300)));
}

// Containers an application built wrong: each refused, nothing read beyond
// the handle.
struct BadContainer {
    const char *name;
    // The kind the triplet claims, which need not fit the bytes.
    TW_UINT16 conType;
    std::vector<uint8_t> bytes;
};

// Lets the claimed count disagree with the items really present, which Enum16 cannot do. The items
// are centimetres, not the default inches, so a container taken by mistake would show in the
// current units.
std::vector<uint8_t> Enum16Raw(uint32_t count, uint32_t current, uint32_t items) {
    std::vector<uint8_t> v;
    U16(v, TWTY_UINT16);
    U32(v, count);
    U32(v, current);
    U32(v, 0);
    for (uint32_t i = 0; i < items; ++i) {
        U16(v, TWUN_CENTIMETERS);
    }
    return v;
}

// Counts are chosen to catch a careless size check. 0x80000001 items of 2 bytes wrap to 2 in 32
// bits, exactly the one item that is there. Count 3 with two items runs past the handle, and index
// 1 of one item points past the list. The wrong item type carries a value that would be valid for
// the units.
const BadContainer kBadContainers[] = {
    {"short onevalue", TWON_ONEVALUE, Bytes({4, 0, 1, 0})},
    {"empty", TWON_ONEVALUE, {}},
    {"array", TWON_ARRAY, Bytes({4, 0, 1, 0, 0, 0, 1, 0})},
    {"range for an enumeration", TWON_RANGE, RangeFix(0, 1, 1, 0, 1)},
    {"unknown container", 9, One(TWTY_UINT16, 1)},
    {"enumeration beyond its handle", TWON_ENUMERATION, Enum16Raw(3, 0, 2)},
    {"enumeration overflowing", TWON_ENUMERATION, Enum16Raw(0x80000001u, 0, 1)},
    {"enumeration index beyond", TWON_ENUMERATION, Enum16Raw(1, 1, 1)},
    {"enumeration empty", TWON_ENUMERATION, Enum16Raw(0, 0, 0)},
    {"enumeration short header", TWON_ENUMERATION, Bytes({4, 0, 1, 0, 0, 0})},
    {"wrong item type", TWON_ONEVALUE, One(TWTY_INT16, 1)},
};

// Sends each broken container to ICAP_UNITS, whose default is easy to recognise afterwards.
class BadSet : public Source, public ::testing::WithParamInterface<BadContainer> {};

TEST_P(BadSet, IsRefusedAsABadValue) {
    Open();
    const BadContainer &b = GetParam();
    TW_CAPABILITY cap{ICAP_UNITS, b.conType, host::AllocHandle(b.bytes.size())};
    // An empty row gets a handle of size 0 and no copy, as there are no bytes to take.
    if (!b.bytes.empty()) {
        std::memcpy(host::LockHandle(cap.hContainer), b.bytes.data(), b.bytes.size());
    }
    EXPECT_EQ(Send(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap), TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_BADVALUE);
    // The application still owns the container after a refused set, so the test frees it.
    host::FreeHandle(cap.hContainer);
    EXPECT_EQ(Ask(MSG_GETCURRENT, ICAP_UNITS).bytes, One(TWTY_UINT16, TWUN_INCHES));
}

INSTANTIATE_TEST_SUITE_P(Table, BadSet, ::testing::ValuesIn(kBadContainers), ParamName<BadContainer>);

TEST_F(Source, AnEnumerationSetsItsCurrentItem) {
    Open();
    // Two items with index 1: the set must follow the index into the list.
    std::vector<uint8_t> e = Enum16Raw(2, 1, 2);
    TW_CAPABILITY cap{ICAP_UNITS, TWON_ENUMERATION, host::AllocHandle(e.size())};
    std::memcpy(host::LockHandle(cap.hContainer), e.data(), e.size());
    EXPECT_EQ(Send(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap), TWRC_SUCCESS);
    host::FreeHandle(cap.hContainer);
    EXPECT_EQ(Ask(MSG_GETCURRENT, ICAP_UNITS).bytes, One(TWTY_UINT16, TWUN_CENTIMETERS));
}

TEST_F(Source, ARangeSetsItsCurrentValueAndAnEnumerationIsNoRange) {
    Open();
    // Default 300 and current 150 differ, so the result shows which of the two fields was used.
    std::vector<uint8_t> r = RangeFix(10, 1200, 1, 300, 150);
    TW_CAPABILITY cap{ICAP_XRESOLUTION, TWON_RANGE, host::AllocHandle(r.size())};
    std::memcpy(host::LockHandle(cap.hContainer), r.data(), r.size());
    EXPECT_EQ(Send(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap), TWRC_SUCCESS);
    host::FreeHandle(cap.hContainer);
    EXPECT_EQ(Ask(MSG_GETCURRENT, ICAP_XRESOLUTION).bytes, One(TWTY_FIX32, Fx(150)));
    // Five items make 34 bytes, more than the 22 of a range. The container is thus long enough to
    // be misread as one, and must be refused for its kind and not its length.
    std::vector<uint8_t> e = EnumFix({Fx(75), Fx(75), Fx(75), Fx(75), Fx(75)});
    cap = TW_CAPABILITY{ICAP_XRESOLUTION, TWON_ENUMERATION, host::AllocHandle(e.size())};
    std::memcpy(host::LockHandle(cap.hContainer), e.data(), e.size());
    EXPECT_EQ(Send(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap), TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_BADVALUE);
    host::FreeHandle(cap.hContainer);
    // The value set by the range before is still there, so the refused enumeration changed
    // nothing.
    EXPECT_EQ(Ask(MSG_GETCURRENT, ICAP_XRESOLUTION).bytes, One(TWTY_FIX32, Fx(150)));
}

TEST_F(Source, ASetWithoutContainerIsABadValue) {
    Open();
    TW_CAPABILITY cap{ICAP_UNITS, TWON_ONEVALUE, nullptr};
    // The kind is valid but there is no handle to read, which must end as a bad value and not
    // reach for the contents.
    EXPECT_EQ(Send(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap), TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_BADVALUE);
}

// ---------------------------------------------------------------------------
// The image layout.

TEST_F(Source, LayoutIsTheWholeBedInTheCurrentUnits) {
    Open();
    TW_IMAGELAYOUT l{};
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &l), TWRC_SUCCESS);
    // The bed in inches; nothing has been set, so the layout covers it whole.
    EXPECT_TRUE(SameFrame(l.Frame, Frame(0, 0, 8.5, 11.7)));
    EXPECT_EQ(+l.DocumentNumber, 1u);
    EXPECT_EQ(+l.PageNumber, 1u);
    EXPECT_EQ(+l.FrameNumber, 1u);
    client::Link link = LinuxLink();
    ASSERT_EQ(client::SetOne(link, ICAP_UNITS, TWTY_UINT16, TWUN_CENTIMETERS), TWRC_SUCCESS);
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETCURRENT, &l), TWRC_SUCCESS);
    // The same area after the change of units: 8.5 and 11.7 inches times 2.54.
    EXPECT_TRUE(SameFrame(l.Frame, Frame(0, 0, 21.59, 29.718)));
}

TEST_F(Source, LayoutSetGetResetAndDefault) {
    Open();
    TW_IMAGELAYOUT l{};
    // The edges are exact in 16.16 and inside the bed, so the set succeeds without adjustment and
    // the same bytes come back.
    l.Frame = Frame(1, 2, 3.5, 4.25);
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &l), TWRC_SUCCESS);
    TW_IMAGELAYOUT g{};
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &g), TWRC_SUCCESS);
    EXPECT_TRUE(SameFrame(g.Frame, Frame(1, 2, 3.5, 4.25)));
    // Asking for the default does not touch the current layout; the reset below is what changes
    // it.
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETDEFAULT, &g), TWRC_SUCCESS);
    EXPECT_TRUE(SameFrame(g.Frame, Frame(0, 0, 8.5, 11.7)));
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_RESET, &g), TWRC_SUCCESS);
    EXPECT_TRUE(SameFrame(g.Frame, Frame(0, 0, 8.5, 11.7)));
    // Read again with a plain get, since the reset's own answer would not prove that the layout
    // was stored.
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &g), TWRC_SUCCESS);
    EXPECT_TRUE(SameFrame(g.Frame, Frame(0, 0, 8.5, 11.7)));
}

TEST_F(Source, ASupportedSizeSetsTheLayout) {
    Open();
    client::Link link = LinuxLink();
    ASSERT_EQ(client::SetOne(link, ICAP_SUPPORTEDSIZES, TWTY_UINT16, TWSS_USLETTER), TWRC_SUCCESS);
    TW_IMAGELAYOUT g{};
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &g), TWRC_SUCCESS);
    // US Letter is 8.5 x 11 inches, shorter than the bed, so the change can be told from the
    // default.
    EXPECT_TRUE(SameFrame(g.Frame, Frame(0, 0, 8.5, 11)));
    // A frame of its own is no longer a supported size.
    g.Frame = Frame(0, 0, 2, 2);
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &g), TWRC_SUCCESS);
    EXPECT_EQ(Ask(MSG_GETCURRENT, ICAP_SUPPORTEDSIZES).bytes, One(TWTY_UINT16, TWSS_NONE));
}

TEST_F(Source, AFrameBeyondTheBedIsMovedToItWithCheckStatus) {
    Open();
    TW_IMAGELAYOUT l{};
    l.Frame = Frame(8, 11, 9, 12);
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &l), TWRC_CHECKSTATUS);
    // The frame passed in is corrected in place: the right edge goes from 9 to 8.5 and the bottom
    // from 12 to 11.7, while the corner at 8, 11 stays.
    EXPECT_TRUE(SameFrame(l.Frame, Frame(8, 11, 8.5, 11.7)));
    TW_IMAGELAYOUT g{};
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &g), TWRC_SUCCESS);
    EXPECT_TRUE(SameFrame(g.Frame, l.Frame));
}

// A frame the source has to refuse outright instead of trimming.
struct BadFrame {
    const char *name;
    TW_FRAME frame;
};
// No usable area can be made of these: edges the wrong way round or equal, a negative edge, or a
// start beyond the bed of 8.5 x 11.7 inches. A frame that starts on the bed and runs over it is
// trimmed instead.
const BadFrame kBadFrames[] = {
    {"inverted", Frame(3, 1, 2, 2)},        {"empty", Frame(1, 1, 1, 2)},
    {"negative", Frame(-1, 0, 2, 2)},       {"outside the bed", Frame(9, 0, 10, 2)},
    {"below the bed", Frame(0, 12, 2, 13)},
};

// Pairs the fixture with the refused frames; each starts from the layout of the whole bed.
class LayoutRefused : public Source, public ::testing::WithParamInterface<BadFrame> {};

TEST_P(LayoutRefused, LeavesTheLayout) {
    Open();
    TW_IMAGELAYOUT l{};
    l.Frame = GetParam().frame;
    EXPECT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &l), TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_BADVALUE);
    TW_IMAGELAYOUT g{};
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &g), TWRC_SUCCESS);
    // The whole bed is still in force, so nothing of the refused frame was stored.
    EXPECT_TRUE(SameFrame(g.Frame, Frame(0, 0, 8.5, 11.7)));
}

INSTANTIATE_TEST_SUITE_P(Table, LayoutRefused, ::testing::ValuesIn(kBadFrames), ParamName<BadFrame>);

// ---------------------------------------------------------------------------
// Notices: DAT_EVENT, the manager's callback, the dialog.

std::vector<std::vector<uint32_t>> gCallbacks;
// Plays the manager's entry and the registered callback alike. It records the two Ids, the
// triplet, whether data came along and the source's state during the call, in that order.
TW_UINT16 TW_CALLINGSTYLE Manager(TW_IDENTITY *origin, TW_IDENTITY *dest, TW_UINT32 dg, TW_UINT16 dat,
                                  TW_UINT16 msg, TW_MEMREF data) {
    gCallbacks.push_back({origin ? origin->Id : 0u, dest ? dest->Id : 0u, dg, dat, msg, data ? 1u : 0u,
                          static_cast<uint32_t>(State())});
    return TWRC_SUCCESS;
}

TEST_F(Source, XferReadyWaitsForDatEventWithoutACallback) {
    Reach(5);
    // Enabling asks the host for one delivery; the test itself calls DeliverNotice where the host
    // would.
    EXPECT_EQ(host::DeliveryRequests(), 1);
    EXPECT_EQ(PendingNotice(), MSG_XFERREADY);
    DeliverNotice(); // no callback: it stays for DAT_EVENT
    EXPECT_EQ(PendingNotice(), MSG_XFERREADY);
    EXPECT_EQ(State(), 5);
    TW_EVENT e{nullptr, 0xFFFF};
    EXPECT_EQ(Send(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &e), TWRC_DSEVENT);
    EXPECT_EQ(e.TWMessage, MSG_XFERREADY);
    // The state changes when the application takes the notice, not when the source raises it.
    EXPECT_EQ(State(), 6);
    // The notice is handed out once. The next event is none of the source's, and its message is
    // cleared to MSG_NULL.
    EXPECT_EQ(Send(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &e), TWRC_NOTDSEVENT);
    EXPECT_EQ(e.TWMessage, MSG_NULL);
}

TEST_F(Source, ATwain2ManagerGetsTheNoticeThroughItsEntry) {
    gCallbacks.clear();
    // Set before the opening, because the flag is part of the identity the source gets with
    // MSG_OPENDS.
    gApp.SupportedGroups |= DF_APP2;
    TW_ENTRYPOINT ep{};
    ep.Size = sizeof ep;
    ep.DSM_Entry = Manager;
    // The entry point is accepted only in state 3, so it comes before Reach.
    ASSERT_EQ(Send(DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &ep), TWRC_SUCCESS);
    Reach(5);
    EXPECT_TRUE(gCallbacks.empty()) << "never from inside MSG_ENABLEDS";
    DeliverNotice();
    ASSERT_EQ(gCallbacks.size(), 1u);
    // The source, 9, calls the application, 7, without data. The final 6 shows that the state has
    // moved before the call, so an application may start its transfer from inside the callback.
    EXPECT_EQ(gCallbacks[0], (std::vector<uint32_t>{9, 7, DG_CONTROL, DAT_NULL, MSG_XFERREADY, 0, 6}));
    EXPECT_EQ(State(), 6);
    EXPECT_EQ(PendingNotice(), 0);
    // A second delivery finds nothing waiting and must not call the manager again.
    DeliverNotice();
    EXPECT_EQ(gCallbacks.size(), 1u);
}

TEST_F(Source, ATwain1ApplicationIsNotCalledBackThroughTheEntry) {
    gCallbacks.clear();
    TW_ENTRYPOINT ep{};
    ep.Size = sizeof ep;
    ep.DSM_Entry = Manager;
    // The entry point is accepted, but without DF_APP2 in the application's groups it is not used
    // for notices.
    ASSERT_EQ(Send(DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &ep), TWRC_SUCCESS);
    Reach(5);
    DeliverNotice();
    EXPECT_TRUE(gCallbacks.empty());
    // The notice is kept, so the application still gets it by DAT_EVENT.
    EXPECT_EQ(PendingNotice(), MSG_XFERREADY);
}

TEST_F(Source, AShortEntryPointIsRefused) {
    TW_ENTRYPOINT ep{};
    // One byte less than the struct: the source must check Size before it uses the function
    // pointers.
    ep.Size = sizeof ep - 1;
    ep.DSM_Entry = Manager;
    EXPECT_EQ(Send(DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &ep), TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_BADVALUE);
}

TEST_F(Source, ARegisteredCallbackGetsTheNotice) {
    gCallbacks.clear();
    Open();
    TW_CALLBACK cb{};
    cb.CallBackProc = reinterpret_cast<void *>(&Manager);
    // Registering works in state 4 and is refused once enabled, so it stands between Open and
    // Enable. DF_APP2 is not needed on this path.
    ASSERT_EQ(Send(DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, &cb), TWRC_SUCCESS);
    Enable();
    DeliverNotice();
    ASSERT_EQ(gCallbacks.size(), 1u);
    // Element 4 is the message in Manager's record.
    EXPECT_EQ(gCallbacks[0][4], MSG_XFERREADY);
}

TEST_F(Source, TheDialogScansWithItsChoiceAndAsksToCloseAfterward) {
    Open();
    // ShowUI is 1: the source is enabled but waits for the user, so no notice is raised yet.
    TW_USERINTERFACE ui{1, 0, nullptr};
    ASSERT_EQ(Send(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_EQ(State(), 5);
    EXPECT_EQ(PendingNotice(), 0);
    const host::DialogModel *m = host::ShownDialog();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->device, "sim");
    ASSERT_FALSE(m->devices.empty());
    EXPECT_EQ(m->devices.front(), "sim");
    // choice.mode is an index into this list: 0 is colour and the 1 chosen below is grey.
    EXPECT_EQ(m->modes, (std::vector<std::string>{"Colour", "Grey", "Line art"}));
    EXPECT_EQ(m->minResolution, 10u);
    EXPECT_EQ(m->maxResolution, 1200u);
    EXPECT_DOUBLE_EQ(m->bedWidth, 8.5);
    EXPECT_DOUBLE_EQ(m->bedHeight, 11.7);
    EXPECT_EQ(m->choice.mode, 0);
    EXPECT_EQ(m->choice.resolution, 300u);
    host::DialogChoice c;
    c.mode = 1;
    c.resolution = 50;
    c.left = 1;
    c.top = 1;
    c.width = 2;
    c.height = 1;
    // Stands for the press of Scan: the choice replaces the negotiated settings and raises
    // MSG_XFERREADY.
    DialogScan(c);
    host::DialogChoice again = c;
    again.resolution = 100;
    DialogScan(again); // pressed again while the first scan waits: ignored
    EXPECT_EQ(WaitNotice(), MSG_XFERREADY);
    TW_IMAGEINFO info{};
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    // 2 x 1 inches at 50 dpi are 100 x 50 pixels. The second press would have given 200 x 100, so
    // this shows that it was ignored.
    EXPECT_EQ(+info.ImageWidth, 100);
    EXPECT_EQ(+info.ImageLength, 50);
    EXPECT_EQ(info.PixelType, TWPT_GRAY);
    TW_HANDLE dib = nullptr;
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
    host::FreeHandle(dib);
    TW_PENDINGXFERS p{};
    ASSERT_EQ(Send(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p), TWRC_SUCCESS);
    EXPECT_EQ(p.Count, 0);
    EXPECT_EQ(State(), 5);
    // The dialog outlives the scan; it goes away when the application disables the source.
    EXPECT_NE(host::ShownDialog(), nullptr);
    // After the last transfer the source asks to be closed, and it stays in state 5 until the
    // application does so.
    EXPECT_EQ(WaitNotice(), MSG_CLOSEDSREQ);
    ASSERT_EQ(Send(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_EQ(host::ShownDialog(), nullptr);
    EXPECT_EQ(State(), 4);
}

TEST_F(Source, TheDialogsCancelAsksToClose) {
    Open();
    TW_USERINTERFACE ui{1, 0, nullptr};
    ASSERT_EQ(Send(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    // Cancel does not disable the source; it only asks the application to, which happens below.
    DialogCancel();
    EXPECT_EQ(WaitNotice(), MSG_CLOSEDSREQ);
    EXPECT_EQ(State(), 5);
    ASSERT_EQ(Send(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_EQ(State(), 4);
}

TEST_F(Source, TheDialogsButtonsDoNothingWithoutTheDialog) {
    Reach(5);
    // The first notice is taken beforehand, so anything pending afterwards could come only from
    // the buttons.
    ASSERT_EQ(WaitNotice(), MSG_XFERREADY);
    DialogCancel();
    DialogScan(host::DialogChoice{});
    // The source was enabled without its dialog, so both calls must leave the notice and the state
    // as they are.
    EXPECT_EQ(PendingNotice(), 0);
    EXPECT_EQ(State(), 6);
}

// ---------------------------------------------------------------------------
// Transfers.

TEST_F(Source, ImageInfoDescribesTheFrame) {
    Open();
    client::Link link = LinuxLink();
    ASSERT_EQ(client::SetOne(link, ICAP_XRESOLUTION, TWTY_FIX32, Fx(100)), TWRC_SUCCESS);
    TW_IMAGELAYOUT l{};
    l.Frame = Frame(0.5, 0.5, 2.5, 2);
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &l), TWRC_SUCCESS);
    Enable();
    ASSERT_EQ(WaitNotice(), MSG_XFERREADY);
    TW_IMAGEINFO info;
    // Filled with a pattern so that bytes the source fails to write show in the comparison, the
    // unused sample entries included.
    std::memset(&info, 0xAB, sizeof info);
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    TW_IMAGEINFO want{};
    // Only ICAP_XRESOLUTION was set, yet both axes are expected at 100, as they share one
    // resolution.
    want.XResolution = want.YResolution = TW_FIX32{100, 0};
    // 2.5 - 0.5 inches at 100 dpi are 200 pixels, and 2 - 0.5 give 150 rows.
    want.ImageWidth = 200;
    want.ImageLength = 150;
    want.SamplesPerPixel = 3;
    want.BitsPerSample[0] = want.BitsPerSample[1] = want.BitsPerSample[2] = 8;
    want.BitsPerPixel = 24;
    want.PixelType = TWPT_RGB;
    EXPECT_EQ(std::memcmp(&info, &want, sizeof info), 0);
    TW_SETUPMEMXFER m{};
    ASSERT_EQ(Send(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &m), TWRC_SUCCESS);
    // The minimum is one row, 200 pixels of 3 bytes. The preferred size is a whole number of rows:
    // 109 * 600 = 65400, the most that fit in 65536.
    EXPECT_EQ(+m.MinBufSize, 600u);
    EXPECT_EQ(+m.Preferred, 65400u);
    EXPECT_EQ(+m.MaxBufSize, 1u << 22);
}

TEST_F(Source, AnAreaTooSmallForTheResolutionFailsTheTransferAsABadValue) {
    Open();
    client::Link link = LinuxLink();
    ASSERT_EQ(client::SetOne(link, ICAP_XRESOLUTION, TWTY_FIX32, Fx(10)), TWRC_SUCCESS);
    TW_IMAGELAYOUT l{};
    // The layout itself is accepted, since the frame is valid; it is only together with the
    // resolution that it yields 0.1 pixel.
    l.Frame = Frame(1, 1, 1.01, 2); // a hundredth of an inch: no pixel at 10 dpi
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &l), TWRC_SUCCESS);
    Enable();
    ASSERT_EQ(WaitNotice(), MSG_XFERREADY);
    TW_IMAGEINFO info{};
    EXPECT_EQ(Send(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_BADVALUE);
    // No image was begun, so the source stays ready and the application can still end or reset the
    // transfer.
    EXPECT_EQ(State(), 6);
    EXPECT_EQ(host::LoggedLines().back().rfind("error: the scan area is too small", 0), 0u)
        << host::LoggedLines().back();
}

TEST_F(Source, TheNativeDibIsBottomUpPaddedWithAGreyPalette) {
    Open();
    client::Link link = LinuxLink();
    ASSERT_EQ(client::SetOne(link, ICAP_PIXELTYPE, TWTY_UINT16, TWPT_GRAY), TWRC_SUCCESS);
    ASSERT_EQ(client::SetOne(link, ICAP_XRESOLUTION, TWTY_FIX32, Fx(50)), TWRC_SUCCESS);
    TW_IMAGELAYOUT l{};
    l.Frame = Frame(0, 0, 0.5, 0.1); // 25 x 5 pixels: rows of 25 bytes padded to 28
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &l), TWRC_SUCCESS);
    Enable();
    ASSERT_EQ(WaitNotice(), MSG_XFERREADY);
    TW_HANDLE dib = nullptr;
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
    // The header, 256 palette entries of 4 bytes and 5 padded rows; no spare bytes are allowed.
    ASSERT_EQ(host::HandleSize(dib), 40u + 1024u + 28u * 5u);
    const auto *p = static_cast<const uint8_t *>(host::LockHandle(dib));
    const std::vector<uint8_t> header(p, p + 40);
    // Width 25 and a positive height of 5, which means bottom-up, then 1 plane and 8 bits. The
    // image size is 28 * 5 = 140. 50 dpi are 1968.5 pixels a metre, rounded to 1969 or 0x07B1, and
    // 256 palette entries are declared.
    EXPECT_EQ(header, Bytes({40,  0, 0, 0, 25,   0,    0, 0, 5,    0,    0, 0, 1, 0, 8, 0, 0, 0, 0, 0,
                             140, 0, 0, 0, 0xB1, 0x07, 0, 0, 0xB1, 0x07, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    for (int i = 0; i < 256; ++i) {
        // Entry i is the grey i in all three channels, so a pixel's index is its brightness.
        ASSERT_EQ(p[40 + 4 * i], i);
        ASSERT_EQ(p[41 + 4 * i], i);
        ASSERT_EQ(p[42 + 4 * i], i);
        ASSERT_EQ(p[43 + 4 * i], 0);
    }
    for (int y = 0; y < 5; ++y) {
        for (int x = 25; x < 28; ++x) {
            // The pixels begin at 40 + 1024 = 1064, and bytes 25 to 27 of each row only fill it up
            // to 28.
            EXPECT_EQ(p[1064 + 28 * y + x], 0) << "padding";
        }
    }
    host::FreeHandle(dib);
}

TEST_F(Source, ADibThatCannotBeLockedIsFreedAndTheTransferMayBeRetried) {
    Open();
    client::Link link = LinuxLink();
    ASSERT_EQ(client::SetOne(link, ICAP_XRESOLUTION, TWTY_FIX32, Fx(50)), TWRC_SUCCESS);
    TW_IMAGELAYOUT l{};
    l.Frame = Frame(0, 0, 0.5, 0.1);
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &l), TWRC_SUCCESS);
    Enable();
    ASSERT_EQ(WaitNotice(), MSG_XFERREADY);
    TW_IMAGEINFO info{};
    // Begins the scan before the handles are counted, so that the count covers what the scan
    // itself may hold.
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    const int before = host::LiveHandles();
    // Makes the next lock fail, which is the one the source needs to write the DIB.
    host::FailLocks(1);
    TW_HANDLE dib = nullptr;
    EXPECT_EQ(Send(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_LOWMEMORY);
    EXPECT_EQ(dib, nullptr);
    EXPECT_EQ(host::LiveHandles(), before) << "the block that could not be locked is freed";
    EXPECT_EQ(State(), 6);
    // The failure left the source in state 6 with the image still to be had, so the same request
    // now succeeds.
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
    EXPECT_EQ(host::HandleSize(dib), 40u + 76u * 5u); // colour: 75 bytes a row padded to 76
    host::FreeHandle(dib);
}

TEST_F(Source, ImageInfoStillAnswersOnceTheImageIsTransferred) {
    Open();
    client::Link link = LinuxLink();
    ASSERT_EQ(client::SetOne(link, ICAP_XRESOLUTION, TWTY_FIX32, Fx(50)), TWRC_SUCCESS);
    TW_IMAGELAYOUT l{};
    l.Frame = Frame(0, 0, 0.5, 0.1);
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &l), TWRC_SUCCESS);
    Enable();
    ASSERT_EQ(WaitNotice(), MSG_XFERREADY);
    TW_HANDLE dib = nullptr;
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
    host::FreeHandle(dib);
    ASSERT_EQ(State(), 7);
    // In state 7 the answer must describe the image just transferred, since the application has
    // not ended it yet.
    TW_IMAGEINFO info{};
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    EXPECT_EQ(+info.ImageWidth, 25);
    EXPECT_EQ(+info.ImageLength, 5);
    EXPECT_EQ(State(), 7);
}

TEST_F(Source, TheLineArtDibHasABlackAndWhitePalette) {
    Open();
    client::Link link = LinuxLink();
    ASSERT_EQ(client::SetOne(link, ICAP_PIXELTYPE, TWTY_UINT16, TWPT_BW), TWRC_SUCCESS);
    ASSERT_EQ(client::SetOne(link, ICAP_XRESOLUTION, TWTY_FIX32, Fx(100)), TWRC_SUCCESS);
    TW_IMAGELAYOUT l{};
    l.Frame = Frame(0, 0, 0.5, 0.1); // 50 x 10: rows of 7 bytes padded to 8
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &l), TWRC_SUCCESS);
    Enable();
    ASSERT_EQ(WaitNotice(), MSG_XFERREADY);
    TW_HANDLE dib = nullptr;
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
    // The header, two palette entries and 10 rows of 8 bytes.
    ASSERT_EQ(host::HandleSize(dib), 40u + 8u + 8u * 10u);
    const auto *p = static_cast<const uint8_t *>(host::LockHandle(dib));
    EXPECT_EQ(p[14], 1);
    EXPECT_EQ(p[32], 2);
    // Index 0 is black and 1 white, so a set bit is a white pixel.
    EXPECT_EQ(std::vector<uint8_t>(p + 40, p + 48), Bytes({0, 0, 0, 0, 255, 255, 255, 0}));
    // Past the 50th pixel every bit is 0: the last 6 bits of byte 7 and the pad byte.
    for (uint32_t row = 0; row < 10; ++row) {
        const uint8_t *bits = p + 48 + 8 * row;
        // 50 pixels fill 6 bytes and 2 bits of the next, which leaves the low 6 bits of bits[6]
        // unused.
        EXPECT_EQ(bits[6] & 0x3F, 0) << "row " << row;
        EXPECT_EQ(bits[7], 0) << "row " << row;
    }
    host::FreeHandle(dib);
}

// After a native transfer a memory transfer of the same frame is refused (the
// mechanism is native). Once the last transfer is ended, a Scan from a dialog
// the source never showed starts nothing.
TEST_F(Source, NothingMoreIsTransferredAfterTheLastNativeTransfer) {
    Open();
    Enable();
    ASSERT_EQ(WaitNotice(), MSG_XFERREADY);
    TW_HANDLE dib = nullptr;
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
    host::FreeHandle(dib);
    std::vector<uint8_t> buffer(1 << 16);
    TW_IMAGEMEMXFER x{};
    x.Memory = TW_MEMORY{TWMF_APPOWNS | TWMF_POINTER, static_cast<TW_UINT32>(buffer.size()), buffer.data()};
    // The buffer itself is large enough, so the refusal comes from the order of calls and not from
    // the memory.
    EXPECT_EQ(Send(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_SEQERROR);
    EXPECT_EQ(State(), 7);
    TW_PENDINGXFERS p{};
    ASSERT_EQ(Send(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p), TWRC_SUCCESS);
    ASSERT_EQ(p.Count, 0);
    ASSERT_EQ(State(), 5);
    host::DialogChoice c;
    c.resolution = 50;
    c.width = 1;
    c.height = 1;
    // A choice that would be valid in a shown dialog; here it must not raise a notice or leave
    // state 5.
    DialogScan(c);
    EXPECT_EQ(PendingNotice(), 0);
    EXPECT_EQ(State(), 5);
}

TEST_F(Source, MemoryStripsComeInOrderAndAShortBufferIsRefused) {
    Open();
    client::Link link = LinuxLink();
    ASSERT_EQ(client::SetOne(link, ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY), TWRC_SUCCESS);
    ASSERT_EQ(client::SetOne(link, ICAP_XRESOLUTION, TWTY_FIX32, Fx(50)), TWRC_SUCCESS);
    TW_IMAGELAYOUT l{};
    l.Frame = Frame(0, 0, 1, 0.1); // 50 x 5, 150 bytes a row
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &l), TWRC_SUCCESS);
    Enable();
    ASSERT_EQ(WaitNotice(), MSG_XFERREADY);
    std::vector<uint8_t> buffer(400);
    TW_IMAGEMEMXFER x{};
    // One byte less than a row of 150: no whole row fits, so the strip is refused and the transfer
    // has not started.
    x.Memory = TW_MEMORY{TWMF_APPOWNS | TWMF_POINTER, 149, buffer.data()};
    EXPECT_EQ(Send(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_BADVALUE);
    EXPECT_EQ(State(), 6);
    x.Memory = TW_MEMORY{TWMF_APPOWNS | TWMF_POINTER, 0, nullptr};
    EXPECT_EQ(Send(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_BADVALUE);
    // BytesPerRow, Columns, Rows, XOffset, YOffset, BytesWritten and the return code. 400 bytes
    // hold two rows of 150, so the five rows come as 2, 2 and 1, and the last strip brings
    // TWRC_XFERDONE.
    const std::vector<std::vector<uint32_t>> want = {{150, 50, 2, 0, 0, 300, TWRC_SUCCESS},
                                                     {150, 50, 2, 0, 2, 300, TWRC_SUCCESS},
                                                     {150, 50, 1, 0, 4, 150, TWRC_XFERDONE}};
    for (const auto &w : want) {
        // Cleared for each request, so the values compared are those of this strip and not of the
        // one before.
        x = TW_IMAGEMEMXFER{};
        x.Memory = TW_MEMORY{TWMF_APPOWNS | TWMF_POINTER, 400, buffer.data()};
        const TW_UINT16 rc = Send(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x);
        EXPECT_EQ((std::vector<uint32_t>{+x.BytesPerRow, +x.Columns, +x.Rows, +x.XOffset, +x.YOffset,
                                         x.BytesWritten, rc}),
                  w);
        EXPECT_EQ(x.Compression, TWCP_NONE);
        EXPECT_EQ(State(), 7);
    }
    // The image is complete; until MSG_ENDXFER there is no further strip to ask for.
    EXPECT_EQ(Send(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_SEQERROR);
}

TEST_F(Source, AMemoryStripIntoAHandle) {
    Open();
    client::Link link = LinuxLink();
    ASSERT_EQ(client::SetOne(link, ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY), TWRC_SUCCESS);
    ASSERT_EQ(client::SetOne(link, ICAP_XRESOLUTION, TWTY_FIX32, Fx(50)), TWRC_SUCCESS);
    TW_IMAGELAYOUT l{};
    l.Frame = Frame(0, 0, 1, 0.1);
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &l), TWRC_SUCCESS);
    Enable();
    ASSERT_EQ(WaitNotice(), MSG_XFERREADY);
    // The handle's own size bounds the strip, whatever Length claims.
    void *h = host::AllocHandle(300);
    TW_IMAGEMEMXFER x{};
    x.Memory = TW_MEMORY{TWMF_APPOWNS | TWMF_HANDLE, 100000, h};
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_SUCCESS);
    // 300 bytes hold two rows of 150. Going by the claimed 100000, all five rows would have been
    // written past the block.
    EXPECT_EQ(+x.Rows, 2u);
    // Memory is either a handle or a pointer; with both flags set the source cannot tell how to
    // reach it, so it refuses.
    x.Memory = TW_MEMORY{TWMF_APPOWNS | TWMF_HANDLE | TWMF_POINTER, 300, h};
    EXPECT_EQ(Send(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_FAILURE);
    EXPECT_EQ(Status(), TWCC_BADVALUE);
    host::FreeHandle(h);
}

TEST_F(Source, PendingTransfersOfAPageAndTheirReset) {
    Reach(6);
    TW_PENDINGXFERS p{};
    ASSERT_EQ(Send(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &p), TWRC_SUCCESS);
    // A flatbed has one page, so the unlimited default transfer count gives 1.
    EXPECT_EQ(p.Count, 1);
    // A reset drops what is pending without a transfer, and with nothing left the source falls
    // back to state 5. From there it can be disabled and closed in turn.
    ASSERT_EQ(Send(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &p), TWRC_SUCCESS);
    EXPECT_EQ(p.Count, 0);
    EXPECT_EQ(State(), 5);
    TW_USERINTERFACE ui{};
    ASSERT_EQ(Send(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    ASSERT_EQ(Send(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &gSelf), TWRC_SUCCESS);
    EXPECT_EQ(State(), 3);
}

TEST_F(Source, FilmFramesArePendingTransfersSkippedOrTaken) {
    setenv("ORVAND_DEVICE", "sim:film", 1);
    Open();
    client::Link link = LinuxLink();
    // Each film frame is one transfer, so the count of 3 selects three frames.
    ASSERT_EQ(client::SetOne(link, CAP_XFERCOUNT, TWTY_INT16, 3), TWRC_SUCCESS);
    ASSERT_EQ(client::SetOne(link, ICAP_XRESOLUTION, TWTY_FIX32, Fx(100)), TWRC_SUCCESS);
    Enable();
    ASSERT_EQ(WaitNotice(), MSG_XFERREADY);
    TW_PENDINGXFERS p{};
    ASSERT_EQ(Send(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &p), TWRC_SUCCESS);
    EXPECT_EQ(p.Count, 3);
    // The first frame is skipped without a transfer, the second taken.
    ASSERT_EQ(Send(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p), TWRC_SUCCESS);
    EXPECT_EQ(p.Count, 2);
    // Ending a transfer with frames still pending leads to state 6 again, not 5, so the next one
    // can start without a new notice.
    EXPECT_EQ(State(), 6);
    TW_HANDLE dib = nullptr;
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
    host::FreeHandle(dib);
    ASSERT_EQ(Send(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p), TWRC_SUCCESS);
    EXPECT_EQ(p.Count, 1);
    // The reset works here because the previous MSG_ENDXFER had put the source in state 6; in
    // state 7 it would be a sequence error.
    ASSERT_EQ(Send(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &p), TWRC_SUCCESS);
    EXPECT_EQ(p.Count, 0);
    EXPECT_EQ(State(), 5);
}

// Whole transfers of every case against orvand-scan of the same settings.
std::vector<uint8_t> ReadFile(const std::string &path) {
    // A file that cannot be opened gives an empty vector, which then differs from a real image and
    // fails the comparison.
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Film frames skipped with MSG_ENDXFER: before the scan began (dropped from
// its list) and after (read past); each transfer is the frame orvand-scan
// gives for the same list.
TEST_F(Source, ASkippedFilmFrameIsNotTheNextTransfer) {
    setenv("ORVAND_DEVICE", "sim:film", 1);
    Open();
    client::Link link = LinuxLink();
    ASSERT_EQ(client::SetOne(link, CAP_XFERCOUNT, TWTY_INT16, 4), TWRC_SUCCESS);
    ASSERT_EQ(client::SetOne(link, ICAP_PIXELTYPE, TWTY_UINT16, TWPT_GRAY), TWRC_SUCCESS);
    ASSERT_EQ(client::SetOne(link, ICAP_XRESOLUTION, TWTY_FIX32, Fx(100)), TWRC_SUCCESS);
    Enable();
    ASSERT_EQ(WaitNotice(), MSG_XFERREADY);
    TW_PENDINGXFERS p{};
    ASSERT_EQ(Send(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p), TWRC_SUCCESS); // frame 1, unscanned
    TW_IMAGELAYOUT l{};
    ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &l), TWRC_SUCCESS);
    // The layout already speaks of the next frame, although no scan has begun.
    EXPECT_EQ(+l.FrameNumber, 2u);
    std::vector<std::vector<uint8_t>> got;
    // Three rounds for frames 2, 3 and 4; the middle one is skipped, so got holds frames 2 and 4.
    for (int k = 0; k < 3; ++k) {
        TW_IMAGEINFO info{};
        // This request begins the scan in the first round. The skip of frame 3 therefore has to
        // read past its data, unlike that of frame 1.
        ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
        if (k == 1) {
            ASSERT_EQ(Send(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p), TWRC_SUCCESS); // frame 3, begun
            continue;
        }
        TW_HANDLE dib = nullptr;
        ASSERT_EQ(Send(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
        got.push_back(
            client::PnmFromDib(static_cast<const uint8_t *>(host::LockHandle(dib)), host::HandleSize(dib)));
        host::FreeHandle(dib);
        ASSERT_EQ(Send(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p), TWRC_SUCCESS);
    }
    EXPECT_EQ(p.Count, 0);
    // orvand-scan puts the frame's number in place of %d, so frames 2 to 4 end up in
    // twain-skip2.pnm to twain-skip4.pnm.
    const std::string out = ::testing::TempDir() + "twain-skip%d.pnm";
    const std::string command =
        std::string(ORVAND_SCAN) + " -d sim:film --mode gray --resolution 100 --frames 2-4 -o " + out;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string two = ::testing::TempDir() + "twain-skip2.pnm",
                      four = ::testing::TempDir() + "twain-skip4.pnm";
    ASSERT_EQ(got.size(), 2u);
    // Compared inside EXPECT_TRUE, so a difference does not print the bytes of two whole images.
    EXPECT_TRUE(ReadFile(two) == got[0]) << "the first transfer is frame 2";
    EXPECT_TRUE(ReadFile(four) == got[1]) << "the second transfer is frame 4";
    // Frame 3 is removed too: orvand-scan wrote it although the test does not read it.
    for (int f = 2; f <= 4; ++f) {
        std::remove((::testing::TempDir() + "twain-skip" + std::to_string(f) + ".pnm").c_str());
    }
}

// Runs the client's shared cases, the same ones the other hosts use, on the fixture's fresh
// source.
class Transfer : public Source, public ::testing::WithParamInterface<client::Case> {};

TEST_P(Transfer, EqualsOrvandScan) {
    const client::Case &c = GetParam();
    // Replaces the "sim" of SetUp, and has to precede Open, where the name is read.
    setenv("ORVAND_DEVICE", c.device, 1);
    Open();
    std::vector<client::Image> images;
    std::string error;
    ASSERT_TRUE(client::RunCase(LinuxLink(), c, images, &error)) << error;
    const std::string dir = ::testing::TempDir() + "twain-" + c.name;
    // Film cases write one file per frame and need %d in the name; the others write a single file
    // without a number.
    const std::string film = std::string(c.scanArgs).find("--frames") != std::string::npos ? "%d" : "";
    const std::string command = std::string(ORVAND_SCAN) + " " + c.scanArgs + " -o " + dir + film + ".pnm";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // The film rows ask for frames 1-2 and a transfer count of 2; a flatbed gives a single image.
    ASSERT_EQ(images.size(), film.empty() ? 1u : 2u);
    for (std::size_t i = 0; i < images.size(); ++i) {
        // Frames count from 1 and the vector from 0, so images[0] is compared with the file
        // numbered 1.
        const std::string path = dir + (film.empty() ? "" : std::to_string(i + 1)) + ".pnm";
        EXPECT_TRUE(ReadFile(path) == images[i].pnm) << path;
        std::remove(path.c_str());
    }
}

// The array's bound is unknown here, so the range is given by its start and kCaseCount.
INSTANTIATE_TEST_SUITE_P(Cases, Transfer,
                         ::testing::ValuesIn(client::kCases, client::kCases + client::kCaseCount),
                         ParamName<client::Case>);

} // namespace
} // namespace orvand::twain
