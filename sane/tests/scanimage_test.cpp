// Debian's scanimage, run against the stand-alone libsane.so.1: it lists the
// devices, shows the options, scans every mode into PNM, PNG and TIFF files
// equal to orvand-scan's, writes one file per film frame with --batch, and
// ends cleanly on SIGINT.
#include "pictures.h"

#include "e2e/e2e_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvand::sanetest {
namespace {

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// text search in the tests.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

class Scanimage : public ::testing::Test {
  protected:
    void SetUp() override {
        // Fails, never skips: CI obtains scanimage in the fixture test before this one.
        ASSERT_TRUE(access(ORVAND_SCANIMAGE, X_OK) == 0)
            << ORVAND_SCANIMAGE << " is missing: the sane.fetch_scanimage test obtains it from Debian's "
            << "sane-utils archive (apt-get download sane-utils)";
        ASSERT_TRUE(e2e::CliAvailable());
        dir_ = e2e::TempDir();
        std::ofstream(dir_ + "/orvand.conf") << "simulators on\nprobe off\n";
    }
    void TearDown() override {
        if (!HasFailure()) {
            std::string command = "rm -rf '" + dir_ + "'";
            if (std::system(command.c_str()) != 0) {
                std::fprintf(stderr, "cannot remove %s\n", dir_.c_str());
            }
        }
    }

    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    // Starts scanimage with the stand-alone library; standard error goes to a
    // pipe when errPipe is given, else to a file.
    pid_t Spawn(const std::vector<std::string> &args, const std::vector<std::string> &env, int *errPipe) {
        int fds[2] = {-1, -1};
        if (errPipe && pipe(fds) != 0) {
            return -1;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(Path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err =
                errPipe ? fds[1] : open(Path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(err, 2);
            if (chdir(dir_.c_str()) != 0) {
                _exit(126);
            }
            setenv("LD_LIBRARY_PATH", ORVAND_SANE_STANDALONE_DIR, 1);
            setenv("SANE_CONFIG_DIR", dir_.c_str(), 1);
            if (ORVAND_SCANIMAGE_PRELOAD[0]) {
                // A sanitizer build of the library needs its runtime loaded first.
                setenv("LD_PRELOAD", ORVAND_SCANIMAGE_PRELOAD, 1);
                setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            }
            for (const std::string &e : env) {
                putenv(const_cast<char *>(e.c_str()));
            }
            e2e::ExecProgram(ORVAND_SCANIMAGE, args);
            _exit(127);
        }
        if (errPipe) {
            close(fds[1]);
            *errPipe = fds[0];
        }
        return pid;
    }

    // Runs scanimage to its end: its exit status (128 + n for signal n).
    // The same with "NAME=VALUE" entries added to its environment.
    int RunWith(const std::vector<std::string> &env, const std::vector<std::string> &args,
                std::string *out = nullptr, std::string *err = nullptr) {
        return Run(args, out, err, env);
    }
    int Run(const std::vector<std::string> &args, std::string *out = nullptr, std::string *err = nullptr,
            const std::vector<std::string> &env = {}) {
        const pid_t pid = Spawn(args, env, nullptr);
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid) {
            return -1;
        }
        if (out) {
            *out = ReadFile(Path("stdout"));
        }
        if (err) {
            *err = ReadFile(Path("stderr"));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string dir_;
};

// A node that another program holds, or that this user may not open: scanimage
// hears SANE_STATUS_DEVICE_BUSY or SANE_STATUS_ACCESS_DENIED at once, and the
// reason comes at debug level 1. The node is a stand-in preloaded into
// scanimage; the other program is this test, holding the node's lock.
TEST_F(Scanimage, ANodeInUseOrClosedToTheUserAnswersItsOwnStatus) {
#ifdef ORVAND_SG_STALL_SHIM
    const std::string lock = Path("node.lock");
    const int held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const std::vector<std::string> node = {std::string("LD_PRELOAD=") + ORVAND_SG_STALL_SHIM,
                                           "ORVAND_SG_SHIM_NODE=/dev/sg250", "ORVAND_SG_SHIM_LOCK=" + lock,
                                           "SANE_DEBUG_ORVAND=1"};
    const std::vector<std::string> args = {"-d", "orvand:/dev/sg250", "--format=pnm", "-o", "page.pnm"};
    std::string err;
    EXPECT_EQ(Run(args, nullptr, &err, node), 1);
    EXPECT_NE(err.find("open of device orvand:/dev/sg250 failed: Device busy"), std::string::npos) << err;
    EXPECT_NE(err.find("/dev/sg250 is in use by another program"), std::string::npos) << err;
    close(held);

    std::vector<std::string> denied = node;
    denied.push_back("ORVAND_SG_SHIM_OPEN_ERROR=13");
    EXPECT_EQ(Run(args, nullptr, &err, denied), 1);
    EXPECT_NE(err.find("failed: Access to resource has been denied"), std::string::npos) << err;
    EXPECT_NE(err.find("permission denied on /dev/sg250"), std::string::npos) << err;
    EXPECT_FALSE(Exists(Path("page.pnm")));

    // Free and open to the user, the same node scans.
    EXPECT_EQ(Run(args, nullptr, &err, node), 0) << err;
    EXPECT_TRUE(Exists(Path("page.pnm")));
#else
    GTEST_SKIP() << "the stand-in node is not built in this configuration";
#endif
}

TEST_F(Scanimage, ListsTheDevices) {
    std::string out, err;
    ASSERT_EQ(Run({"-L"}, &out, &err), 0) << err;
    for (const char *line :
         {"device `orvand:sim' is a Orvand simulated 600 dpi colour flatbed scanner",
          "device `orvand:sim:film' is a Orvand simulated APS film unit film scanner",
          "device `orvand:sim:grey8' is a Orvand simulated 300 dpi grey flatbed scanner",
          "device `orvand:sim:mirroredlineart' is a Orvand simulated 600 dpi line-art, mirrored flatbed "
          "scanner"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
}

// With the configuration as installed (no simulators line), only real
// scanners are listed: none on a machine without one. A simulator opens when
// named all the same.
TEST_F(Scanimage, TheSimulatorsAreListedOnlyWhenTheConfigurationAsks) {
    std::ofstream(Path("orvand.conf")) << "probe off\n";
    std::string out, err;
    ASSERT_EQ(Run({"-L"}, &out, &err), 0) << err;
    EXPECT_EQ(out.find("orvand:"), std::string::npos) << out;
    ASSERT_EQ(Run({"-d", "orvand:sim:grey8", "-A"}, &out, &err), 0) << err;
    EXPECT_NE(out.find("--mode Gray|Lineart|Halftone [Gray]"), std::string::npos) << out;
    // A device the configuration names that is not there is told at debug level 1.
    std::ofstream(Path("orvand.conf")) << "probe off\n/dev/sg249\n";
    ASSERT_EQ(RunWith({"SANE_DEBUG_ORVAND=1"}, {"-L"}, &out, &err), 0) << err;
    EXPECT_NE(err.find("[orvand] orvand.conf names /dev/sg249, which does not exist\n"), std::string::npos)
        << err;
    ASSERT_EQ(Run({"-L"}, &out, &err), 0);
    EXPECT_EQ(err.find("/dev/sg249"), std::string::npos) << "quiet without debugging: " << err;
}

// A value the backend refuses is refused when it is set, with the reason at
// debug level 1, and scanimage writes no file; an empty area is such a value.
TEST_F(Scanimage, RefusalsComeWhenAnOptionIsSetAndSayWhy) {
    const struct {
        std::vector<std::string> args;
        const char *reason;
    } kCases[] = {
        {{"-l", "100", "-x", "0"},
         "[orvand] option br-x: refused: 100.00 mm is not above tl-x 100.00 mm: the scan area would be "
         "empty\n"},
        {{"-t", "300", "-y", "5"},
         "[orvand] option tl-y: refused: 297.18 mm is not below br-y 297.18 mm: the scan area would be "
         "empty\n"},
        {{"--mode", "Sepia"}, "[orvand] option mode: refused: \"Sepia\" is not offered\n"},
        {{"--mode", "Halftone", "--halftone-pattern", "9x9"},
         "[orvand] option halftone-pattern: refused: \"9x9\" is not offered\n"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.reason);
        std::vector<std::string> args = {"-d", "orvand:sim", "--format=pnm", "-o", Path("refused.pnm")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string out, err;
        EXPECT_EQ(RunWith({"SANE_DEBUG_ORVAND=1"}, args, &out, &err), 1);
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_FALSE(Exists(Path("refused.pnm")));
    }
}

#ifdef ORVAND_SG_SHIM
// A scanner at a SCSI generic node (the stand-in node, a 300 dpi grey unit at
// /dev/sg250, SCSI address 3:0:5:0): listed by its vendor and product with a
// model that says what it is, opened for an empty device name (scanimage
// without -d) and by its name or address.
TEST_F(Scanimage, TheScannerFoundIsListedFirstAndScannedWithoutAName) {
    std::ofstream(Path("orvand.conf")) << "simulators on\n";
    const std::vector<std::string> node = {std::string("LD_PRELOAD=") + ORVAND_SG_SHIM,
                                           "ORVAND_SG_SHIM_NODE=/dev/sg250", "ORVAND_SG_SHIM_ADDRESS=3:0:5:0",
                                           "ORVAND_SG_SHIM_PROFILE=6"};
    std::string out, err;
    ASSERT_EQ(RunWith(node, {"-L"}, &out, &err), 0) << err;
    EXPECT_EQ(
        out.substr(0, out.find('\n') + 1),
        "device `orvand:ORVAND OS-100 Grey' is a ORVAND OS-100 Grey, 300 dpi grey flatbed, firmware 0.99 "
        "flatbed scanner\n")
        << out;
    EXPECT_NE(out.find("device `orvand:sim' is a Orvand"), std::string::npos) << "the simulators after it";

    const std::string want = Path("want.pgm");
    ASSERT_EQ(e2e::RunCliWith({"ORVAND_DEVICE"}, {"-d", "sim:grey8", "--mode", "gray", "--resolution", "100",
                                                  "-x", "20", "-y", "10", "--no-progress", "-o", want}),
              0);
    Picture expected;
    std::string error;
    ASSERT_TRUE(ReadPicture(want, expected, error)) << error;
    const std::vector<std::vector<std::string>> kNames = {
        {}, {"-d", "orvand:ORVAND OS-100 Grey"}, {"-d", "orvand:3:0:5:0"}, {"-d", "orvand:/dev/sg250"}};
    for (const auto &name : kNames) {
        SCOPED_TRACE(name.empty() ? "(none)" : name[1]);
        std::vector<std::string> args = name;
        args.insert(args.end(), {"--mode", "Gray", "--resolution", "100", "-x", "20", "-y", "10",
                                 "--format=pnm", "-o", Path("got.pnm")});
        ASSERT_EQ(RunWith(node, args, &out, &err), 0) << err;
        Picture got;
        ASSERT_TRUE(ReadPicture(Path("got.pnm"), got, error)) << error;
        EXPECT_TRUE(got == expected) << Difference(got, expected);
    }
}
#endif

TEST_F(Scanimage, ShowsTheOptions) {
    const struct {
        const char *device;
        std::vector<std::string> lines;
    } kCases[] = {
        {"orvand:sim",
         {"--mode Color|Gray|Lineart|Halftone [Color]", "--depth 8|16bit [8]", "--source Flatbed [Flatbed]",
          "-l 0..215.9mm [0]", "-y 0..297.18mm [297.18]", "--resolution 10..1200dpi (in steps of 1) [300]",
          "--halftone-pattern 8x8a|8x8b|8x8c|8x8d|6x6|5x5a|5x5b|4x4a|4x4b|4x4c|3x3|2x2 [inactive]",
          "--brightness -127..127 (in steps of 1) [0]", "--threshold 0..255 (in steps of 1) [inactive]",
          "--frame 1..1 (in steps of 1) [inactive]"}},
        {"orvand:sim:film",
         {"--source Film [Film]", "--resolution 24..4800dpi (in steps of 1) [300]",
          "--frame 1..25 (in steps of 1) [1]", "--last-frame 1..25 (in steps of 1) [25]",
          "--auto-focus[=(yes|no)] [yes]", "--multi-sample 1..32 (in steps of 1) [1]"}},
        {"orvand:sim:grey8", {"--mode Gray|Lineart|Halftone [Gray]", "--depth 8bit [8]"}},
    };
    for (const auto &c : kCases) {
        std::string out, err;
        ASSERT_EQ(Run({"-d", c.device, "-A"}, &out, &err), 0) << err;
        for (const std::string &line : c.lines) {
            EXPECT_NE(out.find(line), std::string::npos) << c.device << ": " << line << "\n" << out;
        }
    }
}

// One scan to compare. Depth 1 marks the bi-level modes, for which scanimage is given no --depth.
struct FileCase {
    const char *mode;
    int depth;
    const char *format;
};

// Halftone is compared in PNM alone; the other modes go through all three formats at each of their
// depths.
const FileCase kFileCases[] = {
    {"Color", 8, "pnm"},    {"Color", 8, "png"},    {"Color", 8, "tiff"},  {"Gray", 8, "pnm"},
    {"Gray", 8, "png"},     {"Gray", 8, "tiff"},    {"Lineart", 1, "pnm"}, {"Lineart", 1, "png"},
    {"Lineart", 1, "tiff"}, {"Halftone", 1, "pnm"}, {"Color", 16, "pnm"},  {"Color", 16, "png"},
    {"Color", 16, "tiff"},  {"Gray", 16, "pnm"},    {"Gray", 16, "png"},   {"Gray", 16, "tiff"},
};

TEST_F(Scanimage, ScansEqualOrvandScanPixelForPixel) {
    // Both programs get the same area, so a difference in the files comes from the programs or
    // their writers.
    const std::vector<std::string> area = {"--resolution", "150", "-l", "10", "-t",
                                           "20",           "-x",  "50", "-y", "30"};
    for (const FileCase &c : kFileCases) {
        const std::string label = std::string(c.mode) + " " + std::to_string(c.depth) + " " + c.format;
        SCOPED_TRACE(label);
        // The names depend on the format alone, so later cases write over the files of earlier
        // ones.
        const std::string ours = Path("scanimage." + std::string(c.format));
        const std::string theirs = Path("orvand-scan." + std::string(c.format));
        std::vector<std::string> args = {
            "-d", "orvand:sim", "--mode", c.mode, "--format=" + std::string(c.format), "-o", ours};
        // The device lists 8 and 16 for --depth, as ShowsTheOptions checks, so bi-level scans
        // leave the option out. orvand-scan is told the depth in all cases.
        if (c.depth != 1) {
            args.insert(args.end(), {"--depth", std::to_string(c.depth)});
        }
        args.insert(args.end(), area.begin(), area.end());
        std::string err;
        ASSERT_EQ(Run(args, nullptr, &err), 0) << err;

        std::vector<std::string> cli = {
            "-d",       "sim",    "--mode", c.mode, "--depth", std::to_string(c.depth),
            "--format", c.format, "-o",     theirs};
        cli.insert(cli.end(), area.begin(), area.end());
        ASSERT_EQ(e2e::RunCli(cli, nullptr, &err), 0) << err;

        Picture a, b;
        std::string error;
        ASSERT_TRUE(ReadPicture(ours, a, error)) << error;
        ASSERT_TRUE(ReadPicture(theirs, b, error)) << error;
        // 50 mm at 150 dpi is 295.3 pixels and 30 mm is 177.2, both rounded down here.
        EXPECT_EQ(a.width, 295u);
        EXPECT_EQ(a.height, 177u);
        EXPECT_EQ(a.bits, static_cast<uint32_t>(c.depth));
        EXPECT_TRUE(a == b) << Difference(a, b);
    }
}

TEST_F(Scanimage, BatchWritesOneFilePerFilmFrame) {
    std::string out, err;
    ASSERT_EQ(
        Run({"-d", "orvand:sim:film", "--resolution", "96", "-l", "2", "-t", "1", "-x", "20", "-y", "12",
             "--frame", "2", "--last-frame", "4", "--format=pnm", "--batch=" + Path("frame%d.pnm")},
            &out, &err),
        0)
        << err;
    // The reference is the same scan made through the e2e helper, without scanimage or the SANE
    // API, using the mode and depth defaults of ScanRequest.
    e2e::ScanRequest request;
    request.profile = PATHMUX_PROFILE_FILM;
    request.source = 0x20;
    request.resolution = 96;
    // Millimetres to thousandths of an inch, rounded to nearest: 2 mm becomes 79, 1 mm 39, 20 mm
    // 787 and 12 mm 472.
    auto mils = [](double mm) { return static_cast<uint16_t>(std::lround(mm * 1000.0 / 25.4)); };
    request.left = mils(2);
    request.top = mils(1);
    request.width = mils(20);
    request.height = mils(12);
    const e2e::ScanResult reference = e2e::Scan(request, {1, 2, 3}); // frames 2 to 4 as marked on the film
    // Must stop the test when it fails, since the loop below indexes three frames.
    ASSERT_EQ(reference.frames.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("file " + std::to_string(i + 1));
        Picture file;
        std::string error;
        // scanimage numbers batch files from 1 whatever the film frame, so frame1.pnm holds film
        // frame 2.
        ASSERT_TRUE(ReadPicture(Path("frame" + std::to_string(i + 1) + ".pnm"), file, error)) << error;
        const e2e::Image &r = reference.frames[static_cast<size_t>(i)];
        // Describes the raw image in SANE terms, in the field order of SANE_Parameters, so that
        // FromSane can decode it with its own line length.
        const SANE_Parameters p{SANE_FRAME_RGB,
                                SANE_TRUE,
                                static_cast<SANE_Int>(r.lineBytes),
                                static_cast<SANE_Int>(r.width),
                                static_cast<SANE_Int>(r.lines),
                                8};
        EXPECT_TRUE(file == FromSane(p, r.data)) << Difference(file, FromSane(p, r.data));
    }
    // --last-frame 4 has to end the batch after three pages; a fourth file would mean that the
    // limit was ignored.
    EXPECT_FALSE(Exists(Path("frame4.pnm")));
    EXPECT_NE(err.find("Batch terminated, 3 pages scanned"), std::string::npos) << err;
}

// The same batch with the scanner ending frame 2's image after 5 lines:
// scanimage is told of the I/O error once those lines are read, writes no
// page of frames it did not get, and stops; "Scanned page 2" never means a
// frame the scanner did not send.
TEST_F(Scanimage, BatchStopsAtAFrameTheScannerEndsEarly) {
#ifdef ORVAND_SIM_FAULT_SHIM
    const std::vector<std::string> env = {std::string("LD_PRELOAD=") + ORVAND_SIM_FAULT_SHIM,
                                          "ORVAND_SIM_FAULTS=4,0x28,0x83,0,0,0,1,5"};
    const pid_t pid =
        Spawn({"-d", "orvand:sim:film", "--resolution", "96", "-l", "2", "-t", "1", "-x", "20", "-y", "12",
               "--frame", "2", "--last-frame", "4", "--format=pnm", "--batch=" + Path("frame%d.pnm")},
              env, nullptr);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string err = ReadFile(Path("stderr"));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0) << err;
    EXPECT_NE(err.find("scanimage: sane_read: Error during device I/O"), std::string::npos) << err;
    EXPECT_EQ(err.find("Scanned page 2"), std::string::npos) << err;
    EXPECT_FALSE(Exists(Path("frame1.pnm"))) << "scanimage keeps no page that ended in an error";
    EXPECT_EQ(err.find("Scanned page 3"), std::string::npos) << err;
    EXPECT_FALSE(Exists(Path("frame2.pnm")));
    EXPECT_FALSE(Exists(Path("frame3.pnm")));
#else
    GTEST_SKIP() << "the faults cannot be preloaded into scanimage in this build";
#endif
}

TEST_F(Scanimage, SigintDuringAScanEndsItCleanlyAndTheDeviceScansAgain) {
    int errPipe = -1;
    // A whole page at 300 dpi: the scan is still running when the backend
    // reports its start on the debug log.
    const pid_t pid =
        Spawn({"-d", "orvand:sim", "--resolution", "300", "--format=pnm", "-o", Path("page.pnm")},
              {"SANE_DEBUG_ORVAND=4"}, &errPipe);
    ASSERT_GT(pid, 0);
    std::string err;
    bool signalled = false;
    char buffer[512];
    // Reads on after the signal until the child closes its end. This collects the closing messages
    // and keeps the child from blocking on a full pipe.
    for (ssize_t n; (n = read(errPipe, buffer, sizeof buffer)) > 0;) {
        err.append(buffer, static_cast<size_t>(n));
        // The search covers all text so far, because a message can be split between two reads. The
        // flag limits the test to a single SIGINT.
        if (!signalled && err.find("[orvand] scan started") != std::string::npos) {
            kill(pid, SIGINT);
            signalled = true;
        }
    }
    close(errPipe);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Without the signal the checks below would say nothing about cancelling.
    ASSERT_TRUE(signalled) << err;
    // An unhandled SIGINT would kill the process and make WIFEXITED false; a normal exit shows
    // that it was caught.
    EXPECT_TRUE(WIFEXITED(status)) << "scanimage ended by a signal\n" << err;
    EXPECT_NE(err.find("[orvand] cancelled during frame"), std::string::npos) << err;
    EXPECT_NE(err.find("scan aborted"), std::string::npos) << err;
    EXPECT_NE(err.find("Operation was cancelled"), std::string::npos) << err;

    // A new process must be able to use the same device after the cancelled scan.
    std::string again;
    ASSERT_EQ(Run({"-d", "orvand:sim", "--resolution", "150", "-x", "20", "-y", "20", "--format=pnm", "-o",
                   Path("again.pnm")},
                  nullptr, &again),
              0)
        << again;
    Picture p;
    std::string error;
    ASSERT_TRUE(ReadPicture(Path("again.pnm"), p, error)) << error;
    // 20 mm at 150 dpi is 118.1 pixels.
    EXPECT_EQ(p.width, 118u);
    EXPECT_EQ(p.height, 118u);
}

} // namespace
} // namespace orvand::sanetest
