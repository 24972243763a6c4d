// Discovery of the scanners of this family among the SCSI generic nodes,
// through the stand-in kernel: which nodes are listed, in which order, with
// which fields, and that probing sends INQUIRY only and leaves the current
// device alone.
#include "orvand/pathmux32.h"
#include "sg_fake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

using namespace sgfake;

namespace {

// The fixture fills a fake kernel with thirteen nodes, four of which the driver should recognise;
// each of the others has one property that must get it rejected. Both the listing and the
// single-path tests run against this set, so adding or removing a node here changes the counts
// they expect.
class SgDiscovery : public ::testing::Test {
  protected:
    void SetUp() override {
        kernel_.AddNode(0, Inquiry(0x00, 2, 2, "ATA", "DISK"));            // a disk
        // AddNode returns a reference to the stored node, so a field can be changed after the node
        // has been added.
        kernel_.AddNode(1, Inquiry(0x06, 2, 2, "ORVAND")).opens = false;   // cannot be opened
        kernel_.AddScanner(2, PATHMUX_PROFILE_FLATBED600);                 // ours
        kernel_.AddNode(3, Inquiry(0x06, 2, 2, "OTHERCO", "SCANNER"));     // another vendor
        kernel_.AddNode(4, Inquiry(0x06, 2, 2, "ORVAND")).version = 20000; // old sg driver
        kernel_.AddNode(5, Inquiry(0x06, 1, 1, "ORVAND"));                 // SCSI-1
        // The top three bits of the INQUIRY type byte are the peripheral qualifier and the low
        // five the device type: 0x26 is qualifier 1 with type 6, the same type the accepted nodes
        // report.
        kernel_.AddNode(6, Inquiry(0x26, 2, 2, "ORVAND"));                 // qualifier 1
        kernel_.AddNode(7, Inquiry(0x06, 2, 2, "ORVAND")).inquiryAnswer = Answer{}.WithError(EIO);
        // Fixed-format sense with key 6 (unit attention) and ASC 0x29. As this answer carries no
        // data of its own, the fake still delivers the 36 INQUIRY bytes with it, so only the
        // status and sense distinguish this node from a good one.
        kernel_.AddNode(8, Inquiry(0x06, 2, 2, "ORVAND")).inquiryAnswer =
            Answer{}.WithStatus(0x02).WithDriver(0x08).WithSense(
                {0x70, 0, 0x06, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0x29, 0});
        kernel_.AddNode(9, Inquiry(0x03, 2, 2, "ORVAND"));                    // a processor
        kernel_.AddScanner(10, PATHMUX_PROFILE_FILM);                         // ours, after sg2
        kernel_.AddNode(11, Inquiry(0x06, 2, 2, "ORVAND", "OS-NEW", "4.00")); // ours, scripted
        kernel_.AddScanner(300, PATHMUX_PROFILE_GREY8);                       // beyond device word A
    }
    // The fixture's members outlive TearDown, so a node that is still selected gets closed through
    // the fake hooks, before kernel_ restores the system's.
    void TearDown() override { PathmuxClose(); }
    Kernel kernel_;
};

TEST_F(SgDiscovery, ListsTheScannersOfThisFamilyInNodeOrder) {
    PathmuxScannerEntry entries[8];
    // The 0xCC fill makes an untouched entry recognisable after the call.
    std::memset(entries, 0xCC, sizeof entries);
    ASSERT_EQ(PathmuxListScanners(entries, 8), 4);
    struct Expected {
        const char *path;
        uint16_t wordA;
        const char *product, *revision;
    };
    // The order is by node number, not by text, which would put sg10 and sg11 before sg2. Word A
    // is 0x100 plus the number, so sg11 gives 0x10B, while sg300 does not fit and gives 0. Product
    // strings keep their padding to 16 characters.
    const Expected expected[] = {{"/dev/sg2", 0x102, "OS-6000 Flatbed ", "1.20"},
                                 {"/dev/sg10", 0x10A, "OS-APS Film     ", "1.07"},
                                 {"/dev/sg11", 0x10B, "OS-NEW          ", "4.00"},
                                 {"/dev/sg300", 0, "OS-100 Grey     ", "0.99"}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(entries[i].path, expected[i].path);
        EXPECT_EQ(entries[i].deviceWordA, expected[i].wordA);
        EXPECT_STREQ(entries[i].vendor, "ORVAND  ");
        EXPECT_STREQ(entries[i].product, expected[i].product);
        EXPECT_STREQ(entries[i].revision, expected[i].revision);
    }
    EXPECT_EQ(static_cast<uint8_t>(entries[4].path[0]), 0xCC) << "nothing written past the ones found";

    // Only INQUIRY, 36 bytes, one per node that opened; every node closed.
    for (const Request &r : kernel_.requests) {
        // Requests are recorded before they are answered, so these fields are what the backend
        // framed, for simulated and scripted nodes alike.
        EXPECT_EQ(r.cdb, (Bytes{0x12, 0, 0, 0, 36, 0}));
        EXPECT_EQ(r.io.dxfer_direction, SG_DXFER_FROM_DEV);
        EXPECT_EQ(r.io.dxfer_len, 36u);
    }
    EXPECT_EQ(kernel_.requests.size(), 11u) << "all but the node that does not open and the old driver";
    EXPECT_EQ(kernel_.openFds, 0);
    // Twelve of the thirteen nodes open, and each must be closed again, including the one with the
    // old driver, which never gets an INQUIRY.
    EXPECT_EQ(kernel_.closes, 12);
}

TEST_F(SgDiscovery, CountsBeyondTheCapacity) {
    PathmuxScannerEntry one[2];
    std::memset(one, 0xCC, sizeof one);
    // The result is the number of scanners found, not the number written: with room for one, the
    // call still returns 4 and leaves the second entry alone.
    EXPECT_EQ(PathmuxListScanners(one, 1), 4);
    EXPECT_STREQ(one[0].path, "/dev/sg2");
    EXPECT_EQ(static_cast<uint8_t>(one[1].path[0]), 0xCC);
    // A null array is accepted with capacity 0, which gives a pure count; with any room claimed it
    // is an argument error.
    EXPECT_EQ(PathmuxListScanners(nullptr, 0), 4);
    EXPECT_EQ(PathmuxListScanners(nullptr, 1), -1);
}

TEST_F(SgDiscovery, ProbesOnePath) {
    struct Case {
        const char *path;
        int expected;
    };
    // There is no sg12 in the fixture, so its row covers a path that does not exist.
    const Case cases[] = {{"/dev/sg0", 0},  {"/dev/sg1", 0}, {"/dev/sg2", 1},  {"/dev/sg3", 0},
                          {"/dev/sg4", 0},  {"/dev/sg5", 0}, {"/dev/sg6", 0},  {"/dev/sg7", 0},
                          {"/dev/sg8", 0},  {"/dev/sg9", 0}, {"/dev/sg10", 1}, {"/dev/sg12", 0},
                          {"/dev/sg300", 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        PathmuxScannerEntry entry{};
        // A node that is missing, fails or belongs to something else gives 0; -1 is kept for null
        // arguments.
        EXPECT_EQ(PathmuxProbeScanner(c.path, &entry), c.expected);
        if (c.expected == 1) {
            EXPECT_STREQ(entry.path, c.path);
        }
    }
    PathmuxScannerEntry entry{};
    EXPECT_EQ(PathmuxProbeScanner(nullptr, &entry), -1);
    EXPECT_EQ(PathmuxProbeScanner("/dev/sg2", nullptr), -1);
    // At 105 characters the path matches no node, and the result is the ordinary 0 rather than an
    // argument error.
    const std::string longPath = "/dev/" + std::string(100, 'x');
    EXPECT_EQ(PathmuxProbeScanner(longPath.c_str(), &entry), 0);
    EXPECT_EQ(kernel_.openFds, 0);
}

// The nodes that may hold a scanner (sysfs records type 6, or nothing) but
// cannot be opened, with why: in node order, after the same probing; a disk's
// node the user may not open, a node that is no sg node, and one gone
// meanwhile are not named.
TEST_F(SgDiscovery, NamesTheNodesItCouldNotOpenAndWhy) {
    kernel_.nodes[0]->opens = false; // the disk's node, root's alone
    kernel_.nodes[0]->openError = EACCES;
    kernel_.nodes[0]->deviceType = 0;
    kernel_.nodes[1]->openError = EACCES;   // sg1: a scanner, permission denied
    kernel_.nodes[3]->heldElsewhere = true; // sg3: held by another program
    kernel_.nodes[5]->deviceType = -1;      // sg5: type unknown, opens
    kernel_.nodes[6]->opens = false;        // sg6: type unknown, gone meanwhile
    kernel_.nodes[6]->openError = ENOENT;
    kernel_.nodes[6]->deviceType = -1;
    kernel_.nodes[7]->opens = false; // sg7: unplugged
    kernel_.nodes[7]->openError = ENODEV;
    kernel_.nodes[9]->deviceType = 3; // sg9: a processor; held, but no scanner
    kernel_.nodes[9]->heldElsewhere = true;
    kernel_.nodes[12]->heldElsewhere = true; // sg300
    PathmuxNodeFailure entries[6];
    std::memset(entries, 0xCC, sizeof entries);
    ASSERT_EQ(PathmuxListUnopenedNodes(entries, 6), 4);
    struct Expected {
        const char *path;
        uint32_t status;
    };
    const Expected expected[] = {{"/dev/sg1", PATHMUX_STATUS_ACCESS_DENIED},
                                 {"/dev/sg3", PATHMUX_STATUS_DEVICE_IN_USE},
                                 {"/dev/sg7", PATHMUX_STATUS_DEVICE_DISCONNECTED},
                                 {"/dev/sg300", PATHMUX_STATUS_DEVICE_IN_USE}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(entries[i].path, expected[i].path);
        EXPECT_EQ(entries[i].status, expected[i].status);
    }
    EXPECT_EQ(static_cast<uint8_t>(entries[4].path[0]), 0xCC) << "nothing written past the ones found";
    EXPECT_EQ(kernel_.openFds, 0);
    for (const Request &r : kernel_.requests) {
        EXPECT_EQ(r.cdb, (Bytes{0x12, 0, 0, 0, 36, 0})) << "probing sends INQUIRY only";
    }
    // Each entry whole: the path zero-padded, the status.
    PathmuxNodeFailure whole{};
    std::strcpy(whole.path, "/dev/sg1");
    whole.status = PATHMUX_STATUS_ACCESS_DENIED;
    EXPECT_EQ(std::memcmp(&entries[0], &whole, sizeof whole), 0);
    std::memset(entries, 0xCC, sizeof entries);
    EXPECT_EQ(PathmuxListUnopenedNodes(entries, 1), 4);
    EXPECT_STREQ(entries[0].path, "/dev/sg1");
    EXPECT_EQ(static_cast<uint8_t>(entries[1].path[0]), 0xCC) << "nothing written beyond the capacity";
    EXPECT_EQ(PathmuxListUnopenedNodes(nullptr, 0), 4);
    EXPECT_EQ(PathmuxListUnopenedNodes(nullptr, 1), -1);
    // The node this process holds is no node it could not open.
    kernel_.nodes[3]->heldElsewhere = false;
    ASSERT_EQ(PathmuxSelectScsiGeneric("/dev/sg3"), 0);
    EXPECT_EQ(PathmuxListUnopenedNodes(entries, 6), 3);
    EXPECT_STREQ(entries[1].path, "/dev/sg7");
}

// A node the system names twice is probed and listed once.
TEST(SgDiscoveryOnce, ANodeNamedTwiceIsProbedOnce) {
    Kernel kernel;
    kernel.AddScanner(2, PATHMUX_PROFILE_GREY8);
    kernel.AddScanner(2, PATHMUX_PROFILE_GREY8); // the same name again
    PathmuxScannerEntry entries[3];
    EXPECT_EQ(PathmuxListScanners(entries, 3), 1);
    EXPECT_EQ(kernel.requests.size(), 1u);
    kernel.nodes[0]->heldElsewhere = true;
    PathmuxNodeFailure failures[3];
    EXPECT_EQ(PathmuxListUnopenedNodes(failures, 3), 1);
}

TEST_F(SgDiscovery, LeavesTheCurrentDeviceAlone) {
    ASSERT_EQ(PathmuxSelectSimulator(PATHMUX_PROFILE_GREY8, 0), 0);
    PathmuxSimStatus before{};
    ASSERT_EQ(PathmuxSimGetStatus(&before), 0);
    PathmuxScannerEntry entries[4];
    EXPECT_EQ(PathmuxListScanners(entries, 4), 4);
    PathmuxSimStatus after{};
    ASSERT_EQ(PathmuxSimGetStatus(&after), 0) << "the simulator is still the current device";
    EXPECT_EQ(after.commands, before.commands);

    // The same for a SCSI generic node in use: held exclusively, it opens no
    // second time and is asked through the descriptor this process holds.
    ASSERT_EQ(PathmuxSelectScsiGeneric("/dev/sg11"), 0);
    const size_t opens = kernel_.opened.size();
    kernel_.requests.clear();
    EXPECT_EQ(PathmuxListScanners(entries, 4), 4);
    EXPECT_EQ(kernel_.openFds, 1);
    EXPECT_EQ(std::count(kernel_.opened.begin() + static_cast<std::ptrdiff_t>(opens), kernel_.opened.end(),
                         std::string("/dev/sg11")),
              0);
    EXPECT_EQ(std::count_if(kernel_.requests.begin(), kernel_.requests.end(),
                            [](const Request &q) { return q.fd == 100 + 11 && q.cdb[0] == 0x12; }),
              1);
    kernel_.requests.clear();
    const uint8_t cdb[6] = {0, 0, 0, 0, 0, 0};
    const CommandHeader header{1, 6, cdb};
    EXPECT_EQ(ExecuteCommand(&header, nullptr, nullptr), 0u);
    ASSERT_EQ(kernel_.requests.size(), 1u);
    EXPECT_EQ(kernel_.requests[0].fd, 100 + 11);
}

} // namespace
