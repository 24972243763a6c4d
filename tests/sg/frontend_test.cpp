// The front ends' core against the stand-in kernel: the words, result and
// status a front end gets for a node it cannot use, and the list of nodes
// -L names after the scanners.
#include "frontend/errors.h"
#include "frontend/scanner.h"
#include "orvand/pathmux32.h"
#include "sg_fake.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

using namespace sgfake;
using orvand::frontend::Error;
using orvand::frontend::ErrorKind;

namespace {

TEST(SgFrontend, ANodeThatCannotBeOpenedSaysWhyWithItsResult) {
    struct Case {
        const char *name;
        int openError; // 0: opens
        bool heldElsewhere;
        uint32_t result;
        const char *said; // after the node's path
    };
    const Case cases[] = {
        {"in use", 0, true, 0xFC0A, " is in use by another program"},
        {"denied", EACCES, false, 0xFC09, ": the members of the group scanner"},
        {"gone", ENODEV, false, 0xFC07, " was disconnected"},
        {"other", EIO, false, 0xFC14, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // sg3 by device word, sg300 (beyond it) by path.
        for (const unsigned n : {3u, 300u}) {
            const std::string device = "/dev/sg" + std::to_string(n);
            SCOPED_TRACE(device);
            Kernel kernel;
            kernel.AddScanner(n, PATHMUX_PROFILE_GREY8);
            Node &node = *kernel.nodes.back();
            node.opens = c.openError == 0;
            node.openError = c.openError;
            node.heldElsewhere = c.heldElsewhere;
            orvand::frontend::Scanner scanner;
            const Error e = scanner.Open(device);
            EXPECT_EQ(e.kind, ErrorKind::Driver);
            EXPECT_EQ(e.result, c.result);
            const std::string expected = c.result == 0xFC09 ? "permission denied on " + device + c.said
                                         : c.result == 0xFC14
                                             ? (n == 3 ? "cannot open the scanner " : "cannot open ") + device
                                             : device + c.said;
            EXPECT_EQ(e.message.rfind(expected, 0), 0u) << e.message;
            EXPECT_EQ(kernel.openFds, 0);
            PathmuxClose();
        }
    }
}

// What a SANE open asks of a node discovery did not take for a scanner of
// this family: the connection's failure, or nothing when it opens, and then
// the node is not kept open.
TEST(SgFrontend, WhyANodeIsUnusableLeavesNothingOpen) {
    Kernel kernel;
    kernel.AddNode(4, Inquiry(0x06, 2, 2, "OTHERCO", "SCANNER"));
    kernel.AddScanner(5, PATHMUX_PROFILE_GREY8);
    kernel.nodes.back()->heldElsewhere = true;
    EXPECT_FALSE(orvand::frontend::WhyNodeIsUnusable("/dev/sg4")) << "it opens: simply no scanner of ours";
    EXPECT_EQ(kernel.openFds, 0);
    EXPECT_EQ(kernel.nodes[0]->holders, 0);
    EXPECT_TRUE(kernel.requests.empty()) << "nothing sent";
    const Error e = orvand::frontend::WhyNodeIsUnusable("/dev/sg5");
    EXPECT_EQ(e.kind, ErrorKind::Driver);
    EXPECT_EQ(e.result, 0xFC0Au);
    EXPECT_EQ(orvand::frontend::StatusFor(e), orvand::frontend::Status::DeviceBusy);
    EXPECT_EQ(e.message.rfind("/dev/sg5 is in use by another program", 0), 0u) << e.message;
    PathmuxClose();
}

// The nodes -L names after the scanners, with the reason in the user's terms.
TEST(SgFrontend, UnopenedNodesCarryTheirReasons) {
    Kernel kernel;
    for (unsigned n = 1; n <= 4; ++n) {
        kernel.AddScanner(n, PATHMUX_PROFILE_GREY8);
    }
    kernel.nodes[0]->opens = false;
    kernel.nodes[0]->openError = EACCES;
    kernel.nodes[2]->heldElsewhere = true;
    kernel.nodes[3]->opens = false;
    kernel.nodes[3]->openError = EIO;
    const std::vector<orvand::frontend::UnopenedNode> nodes = orvand::frontend::UnopenedNodes();
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].path, "/dev/sg1");
    EXPECT_EQ(nodes[0].result, 0xFC09u);
    EXPECT_EQ(nodes[0].reason.rfind("permission denied on /dev/sg1: the members of the group scanner", 0),
              0u);
    EXPECT_EQ(nodes[1].path, "/dev/sg3");
    EXPECT_EQ(nodes[1].result, 0xFC0Au);
    EXPECT_EQ(nodes[1].reason.rfind("/dev/sg3 is in use by another program", 0), 0u);
    EXPECT_EQ(nodes[2].path, "/dev/sg4");
    EXPECT_EQ(nodes[2].result, 0xFC14u);
    EXPECT_EQ(nodes[2].reason, "/dev/sg4 cannot be opened");
    EXPECT_EQ(kernel.openFds, 0);
}

// More nodes than the first list holds: all of them.
TEST(SgFrontend, UnopenedNodesAreAllListedHoweverMany) {
    Kernel kernel;
    for (unsigned n = 0; n < 20; ++n) {
        kernel.AddScanner(n, PATHMUX_PROFILE_GREY8);
        kernel.nodes.back()->heldElsewhere = true;
    }
    const std::vector<orvand::frontend::UnopenedNode> nodes = orvand::frontend::UnopenedNodes();
    ASSERT_EQ(nodes.size(), 20u);
    EXPECT_EQ(nodes[19].path, "/dev/sg19");
    EXPECT_EQ(nodes[19].result, 0xFC0Au);
}

} // namespace

// With no device named and no scanner on the system, Open fails as "no
// scanner" and names no device, though the same object had one open before.
TEST(SgFrontend, NoScannerFoundLeavesNoDeviceNamed) {
    const char *env = std::getenv("ORVAND_DEVICE");
    const std::string saved = env != nullptr ? env : "";
    unsetenv("ORVAND_DEVICE");
    Kernel kernel;
    kernel.AddNode(4, Inquiry(0x06, 2, 2, "OTHERCO", "SCANNER"));
    orvand::frontend::Scanner scanner;
    ASSERT_FALSE(scanner.Open("sim"));
    EXPECT_EQ(scanner.Name(), "sim");
    PathmuxClose();
    const Error e = scanner.Open("");
    EXPECT_EQ(e.kind, ErrorKind::System);
    EXPECT_EQ(e.message, orvand::frontend::NoScannerMessage());
    EXPECT_EQ(scanner.Name(), "");
    EXPECT_EQ(kernel.openFds, 0);
    if (env != nullptr) {
        setenv("ORVAND_DEVICE", saved.c_str(), 1);
    }
}
