// orvand-scan meeting the simulated scanner's faults in a whole run (the
// faults preloaded into the program): a page or frame the scanner ends early,
// a read that fails, each told in the user's words with a non-zero exit, and
// no file that holds a line the scanner did not send.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace e2e {
namespace {

#if defined(ORVAND_SCAN_BINARY) && defined(ORVAND_SIM_FAULT_SHIM)
// The exit code of a result: 10 + its position in the driver's table.
int ExitCodeOf(int code) {
    int index = 0;
#define E2E_RESULT_POSITION_(name, value, message)                                                           \
    if ((value) == code)                                                                                     \
        return 10 + index;                                                                                   \
    ++index;
    ORVAND_RESULT_CODES(E2E_RESULT_POSITION_)
#undef E2E_RESULT_POSITION_
    return -1;
}

std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}
#endif

struct FaultRun {
    const char *name;
    const char *faults; // ORVAND_SIM_FAULTS: kind, opcode, data type, asc, ascq, skip, count, lines
    std::vector<std::string> args;
    int result;                         // the driver's code behind the exit status
    const char *message;                // what orvand-scan says
    std::vector<std::string> written;   // files the run leaves (a whole frame)
    std::vector<std::string> unchanged; // files that exist before and must be left as they were
};

class CliFault : public ::testing::TestWithParam<FaultRun> {
  protected:
    void SetUp() override { dir_ = TempDir(); }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};

TEST_P(CliFault, FailsNamingItAndWritesNoInventedLine) {
#if defined(ORVAND_SCAN_BINARY) && defined(ORVAND_SIM_FAULT_SHIM)
    const FaultRun &c = GetParam();
    for (const std::string &name : c.unchanged) {
        std::ofstream(dir_ + "/" + name) << "the earlier scan";
    }
    std::vector<std::string> args = c.args;
    for (std::string &a : args) {
        if (a.rfind("OUT/", 0) == 0) {
            a = dir_ + "/" + a.substr(4);
        }
    }
    args.push_back("--no-progress");
    std::string out, err;
    const int status = RunCliWith(
        {std::string("LD_PRELOAD=") + ORVAND_SIM_FAULT_SHIM, std::string("ORVAND_SIM_FAULTS=") + c.faults},
        args, &out, &err);
    EXPECT_EQ(status, ExitCodeOf(c.result)) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    for (const std::string &name : c.unchanged) {
        EXPECT_EQ(Slurp(dir_ + "/" + name), "the earlier scan") << name;
    }
    for (const std::string name : {"f-1.png", "f-2.png", "f-3.png", "g.png", "p.png"}) {
        const bool kept = std::find(c.unchanged.begin(), c.unchanged.end(), name) != c.unchanged.end();
        const bool whole = std::find(c.written.begin(), c.written.end(), name) != c.written.end();
        if (!kept) {
            EXPECT_EQ(Exists(dir_ + "/" + name), whole) << name;
        }
    }
#else
    GTEST_SKIP() << "needs orvand-scan and the preloaded faults";
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CliFault,
    ::testing::Values(
        // The film unit's first image scan ends after 50 lines: the batch ends
        // there; frames 2 and 3 are not made up.
        FaultRun{"film_frame_ended_early",
                 "4,0x28,0x83,0,0,0,1,50",
                 {"-d", "film", "--frames", "1-3", "--resolution", "300", "-o", "OUT/f.png"},
                 -305,
                 "orvand-scan: the scanner ended frame 1 after 50 of 198 lines; nothing was written to",
                 {},
                 {}},
        // The second image read answered CHECK CONDITION, NO SENSE, 00h/00h.
        FaultRun{"grey_read_with_no_sense",
                 "2,0x28,0x00,0,0,1,1,0",
                 {"-d", "grey8", "--mode", "gray", "--resolution", "200", "-o", "OUT/g.png"},
                 -1004,
                 "orvand-scan: the scan failed while reading the image; nothing was written to",
                 {},
                 {"g.png"}},
        // The page ends after 100 of its 1170 lines at 100 dpi.
        FaultRun{"page_ended_early",
                 "4,0x28,0x83,0,0,0,1,100",
                 {"--resolution", "100", "-o", "OUT/p.png"},
                 -305,
                 "orvand-scan: the scanner ended the page after 100 of 1170 lines; nothing was written to",
                 {},
                 {"p.png"}},
        // A read of frame 2 breaks (the film unit's two reference reads and
        // frame 1's read come first): frame 1 is kept, the message names the read.
        FaultRun{"film_read_of_frame_2_fails",
                 "2,0x28,0x00,0x4B,0,3,1,0",
                 {"-d", "film", "--frames", "1-3", "--resolution", "300", "-o", "OUT/f.png"},
                 -602,
                 "orvand-scan: the scan failed while reading frame 2\n",
                 {"f-1.png"},
                 {}},
        // Frame 2's start command fails (after the two reference scans and frame 1's).
        FaultRun{"film_frame_2_does_not_start",
                 "2,0x28,0x83,0x4A,0,3,1,0",
                 {"-d", "film", "--frames", "1-3", "--resolution", "300", "-o", "OUT/f.png"},
                 -600,
                 "orvand-scan: the scanner could not start frame 2\n",
                 {"f-1.png"},
                 {}}),
    [](const ::testing::TestParamInfo<FaultRun> &p) { return std::string(p.param.name); });

// -n names the files a film batch writes, numbered as the scan numbers them.
TEST(CliNames, DontScanNamesTheFilesOfEveryFrame) {
#if defined(ORVAND_SCAN_BINARY)
    struct Case {
        std::vector<std::string> args;
        const char *names;
    };
    for (const Case &c : {Case{{"-d", "film", "--frames", "1-3", "-o", "f.png"}, "f-1.png, f-2.png, f-3.png"},
                          Case{{"-d", "film", "--frames", "1,3", "-o", "f%d.png"}, "f1.png, f3.png"},
                          Case{{"-d", "film", "--frames", "2", "-o", "f.png"}, "f.png"},
                          Case{{"-d", "film", "--frames", "1-3", "-o", "f.pdf"}, "f.pdf"}}) {
        std::vector<std::string> args = c.args;
        args.push_back("-n");
        std::string out, err;
        EXPECT_EQ(RunCli(args, &out, &err), 0) << err;
        EXPECT_NE(out.find(std::string("; writing ") +
                           (c.args.back().find(".pdf") != std::string::npos ? "pdf" : "png") + " to " +
                           c.names + "; not scanning (-n)\n"),
                  std::string::npos)
            << out;
    }
#else
    GTEST_SKIP() << "needs orvand-scan";
#endif
}

} // namespace
} // namespace e2e
