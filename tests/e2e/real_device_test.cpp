// orvand-scan with a scanner on a SCSI generic node: the stand-in node of
// tests/sg/shim (a simulated 300 dpi grey unit at /dev/sg250, SCSI address
// 3:0:5:0, found by discovery as a real one is) preloaded into whole runs.
// Without -d the scanner found is used; the simulators only when named. Also
// the output checked before the scanner is opened, the command line's units,
// the defaults file, the signals that end a scan and the file a scan replaces.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {
namespace {

bool Exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Names in dir that begin with prefix (a temporary file left behind).
int CountStartingWith(const std::string &dir, const std::string &prefix) {
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            n += std::string(e->d_name).rfind(prefix, 0) == 0 ? 1 : 0;
        }
        closedir(d);
    }
    return n;
}

// The pages of a classic little-endian TIFF: its chain of directories from the header.
int TiffPages(const std::string &file) {
    auto u16 = [&](size_t at) {
        return at + 2 <= file.size() ? static_cast<uint32_t>(static_cast<uint8_t>(file[at]) |
                                                             static_cast<uint8_t>(file[at + 1]) << 8)
                                     : 0u;
    };
    auto u32 = [&](size_t at) { return at + 4 <= file.size() ? u16(at) | u16(at + 2) << 16 : 0u; };
    if (file.compare(0, 4, std::string("II*\0", 4)) != 0) {
        return -1;
    }
    int pages = 0;
    for (uint32_t ifd = u32(4); ifd != 0 && ifd + 2 <= file.size() && pages < 100; ++pages) {
        ifd = u32(ifd + 2 + 12 * u16(ifd));
    }
    return pages;
}

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// READ(10) of image data with a transfer length of 0: the driver's abort.
const char *const kAbortCdb = "28 00 00 00 00 00 00 00 00 00";

// Lines of the log that are image reads with data (READ(10), data type 0, a length).
int ImageReads(const std::string &log) {
    int n = 0;
    for (const std::string &line : Lines(Slurp(log))) {
        n += line.rfind("28 00 00", 0) == 0 && line != kAbortCdb ? 1 : 0;
    }
    return n;
}

class RealDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!CliAvailable()) {
            GTEST_SKIP() << "orvand-scan is not built in this configuration";
        }
        dir_ = TempDir();
    }
    void TearDown() override {
        if (!dir_.empty() && !HasFailure()) {
            const std::string command = "rm -rf '" + dir_ + "'";
            EXPECT_EQ(std::system(command.c_str()), 0);
        }
    }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    // The environment of a run with the stand-in node and no device named by
    // the environment; its commands logged to `log` when given.
    static std::vector<std::string> WithScanner(const std::string &log = "") {
        std::vector<std::string> env{"ORVAND_DEVICE", "XDG_CONFIG_HOME=/nonexistent", "HOME=/nonexistent"};
#ifdef ORVAND_SG_STALL_SHIM
        env.insert(env.end(),
                   {std::string("LD_PRELOAD=") + ORVAND_SG_STALL_SHIM, "ORVAND_SG_SHIM_NODE=/dev/sg250",
                    "ORVAND_SG_SHIM_ADDRESS=3:0:5:0", "ORVAND_SG_SHIM_PROFILE=6"});
#endif
        if (!log.empty()) {
            env.push_back("ORVAND_SG_SHIM_LOG=" + log);
        }
        return env;
    }
    // No scanner, no device named, no defaults file.
    static std::vector<std::string> Bare() {
        return {"ORVAND_DEVICE", "XDG_CONFIG_HOME=/nonexistent", "HOME=/nonexistent"};
    }

    // Starts orvand-scan with env; its standard output to outFd (else /dev/null), standard error to
    // /dev/null.
    static pid_t Spawn(const std::vector<std::string> &env, const std::vector<std::string> &args,
                       int outFd = -1, int inFd = -1, int errFd = -1, int uid = -1) {
#ifdef ORVAND_SCAN_BINARY
        const pid_t pid = fork();
        if (pid == 0) {
            const int devnull = open("/dev/null", O_RDWR);
            dup2(inFd >= 0 ? inFd : devnull, 0);
            dup2(outFd >= 0 ? outFd : devnull, 1);
            dup2(errFd >= 0 ? errFd : devnull, 2);
            for (const std::string &change : env) {
                const size_t equals = change.find('=');
                if (equals == std::string::npos) {
                    unsetenv(change.c_str());
                } else {
                    setenv(change.substr(0, equals).c_str(), change.c_str() + equals + 1, 1);
                }
            }
            if (uid >= 0 && (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)) {
                _exit(126);
            }
            ExecProgram(ORVAND_SCAN_BINARY, args);
            _exit(127);
        }
        return pid;
#else
        (void)env;
        (void)args;
        (void)outFd;
        (void)inFd;
        (void)errFd;
        (void)uid;
        return -1;
#endif
    }

    // Waits for the run to end (a bound only catches a hang); its exit status, 128 + n for signal n.
    static int Wait(pid_t pid) {
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 6000 && done == 0; ++i) {
            done = waitpid(pid, &status, WNOHANG);
            if (done == 0) {
                usleep(10000);
            }
        }
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Why orvand-scan cannot run here as the user nobody (65534), in a
    // folder that user may write; empty when it can.
    std::string WhyNoOtherUser() const {
        if (geteuid() != 0) {
            return "running orvand-scan as another user needs root";
        }
        if (Wait(Spawn(Bare(), {"--version"}, -1, -1, -1, 65534)) != 0) {
            return "the build tree is out of another user's reach";
        }
        return chmod(dir_.c_str(), 0777) == 0 ? "" : "the test's folder cannot be opened to another user";
    }

    std::string dir_;
};

#ifdef ORVAND_SG_STALL_SHIM
#define REQUIRE_SHIM()
#else
#define REQUIRE_SHIM() GTEST_SKIP() << "the stand-in node is not built here (sanitizers or 32 bits)"
#endif

const std::vector<std::string> kGreyArea = {"--mode", "gray", "--resolution", "100",          "-x",
                                            "20",     "-y",   "10",           "--no-progress"};

std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// --- The device used ---------------------------------------------------------------------

TEST_F(RealDevice, WithoutADeviceNamedTheScannerFoundIsScanned) {
    REQUIRE_SHIM();
    std::string err;
    ASSERT_EQ(RunCliWith(Bare(), Plus({"-d", "sim:grey8", "-o", Path("sim.pgm")}, kGreyArea), nullptr, &err),
              0)
        << err;
    const std::string simulated = Slurp(Path("sim.pgm"));
    ASSERT_EQ(simulated.rfind("P5\n79 39\n255\n", 0), 0u) << simulated.substr(0, 16);
    // No -d; then the scanner by each of its names: identity (case and spacing
    // aside), SCSI address and node.
    const std::vector<std::vector<std::string>> kNames = {{},
                                                          {"-d", "ORVAND OS-100 Grey"},
                                                          {"-d", " orvand   os-100 GREY "},
                                                          {"-d", "3:0:5:0"},
                                                          {"-d", "/dev/sg250"}};
    for (const auto &name : kNames) {
        SCOPED_TRACE(name.empty() ? "(none)" : name[1]);
        std::remove(Path("found.pgm").c_str());
        ASSERT_EQ(
            RunCliWith(WithScanner(), Plus(Plus(name, {"-o", Path("found.pgm")}), kGreyArea), nullptr, &err),
            0)
            << err;
        EXPECT_EQ(Slurp(Path("found.pgm")), simulated) << "the node's grey unit, not the colour simulator";
    }
    // A name that matches no scanner is refused and says so.
    EXPECT_EQ(
        RunCliWith(WithScanner(), Plus({"-d", "3:0:5:1", "-o", Path("none.pgm")}, kGreyArea), nullptr, &err),
        2);
    EXPECT_EQ(err, "orvand-scan: no scanner at the SCSI address 3:0:5:1\n");
    EXPECT_EQ(RunCliWith(WithScanner(), Plus({"-d", "ORVAND OS-9", "-o", Path("none.pgm")}, kGreyArea),
                         nullptr, &err),
              2);
    EXPECT_EQ(err, "orvand-scan: unknown device ORVAND OS-9 (see --list-devices)\n");
    EXPECT_FALSE(Exists(Path("none.pgm")));
}

TEST_F(RealDevice, WithoutAScannerItSaysSoAndHowToScanTheSimulator) {
    std::string out, err;
    EXPECT_EQ(RunCliWith(Bare(), {"-o", Path("page.png")}, &out, &err), 1);
    EXPECT_EQ(err,
              "orvand-scan: no scanner found: no SCSI generic node (/dev/sgN) answers as a scanner of this "
              "family; to scan the simulated flatbed, give -d sim (-L lists the simulators)\n");
    EXPECT_FALSE(Exists(Path("page.png")));
    // The simulator when named.
    EXPECT_EQ(RunCliWith(Bare(), Plus({"-d", "sim", "-o", Path("page.png")}, kGreyArea), nullptr, &err), 0)
        << err;
    EXPECT_TRUE(Exists(Path("page.png")));
}

TEST_F(RealDevice, TheListNamesTheScannerFirstByItsLastingName) {
    REQUIRE_SHIM();
    std::string out, err;
    ASSERT_EQ(RunCliWith(WithScanner(), {"-L"}, &out, &err), 0) << err;
    const std::vector<std::string> lines = Lines(out);
    ASSERT_EQ(lines.size(), 8u) << out;
    EXPECT_EQ(
        lines[0],
        "ORVAND OS-100 Grey   300 dpi grey flatbed, firmware 0.99 (/dev/sg250, SCSI 3:0:5:0) (default)");
    EXPECT_EQ(lines[1], "sim:flatbed600       simulated 600 dpi colour flatbed");
    EXPECT_EQ(err, "");
    // Without it, the list says none was found.
    ASSERT_EQ(RunCliWith(Bare(), {"-L"}, &out, &err), 0);
    EXPECT_EQ(Lines(out).size(), 7u);
    EXPECT_EQ(err,
              "orvand-scan: no scanner found: no SCSI generic node answers as a scanner of this family; the "
              "simulators above are used with -d\n");
}

// $ORVAND_DEVICE names the device over the defaults file, the command line over both.
TEST_F(RealDevice, TheEnvironmentAndTheDefaultsFileSetTheDefaults) {
    ASSERT_EQ(mkdir(Path("config").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(Path("config/orvand").c_str(), 0700), 0);
    std::ofstream(Path("config/orvand/orvand-scan.conf"))
        << "# defaults\ndevice = sim:grey8\nresolution 50dpi\n"
           "mode = gray\n";
    const std::string xdg = "XDG_CONFIG_HOME=" + Path("config");
    const struct {
        std::vector<std::string> env, args;
        const char *line; // the first line printed
    } kCases[] = {
        {{"ORVAND_DEVICE", xdg}, {"--info"}, "Device:              sim:grey8"},
        {{"ORVAND_DEVICE=sim:film", xdg}, {"--info"}, "Device:              sim:film"},
        {{"ORVAND_DEVICE=sim:film", xdg},
         {"-d", "sim:lineart", "--info"},
         "Device:              sim:lineart"},
        {{"ORVAND_DEVICE=sim:grey8", "XDG_CONFIG_HOME=/nonexistent", "HOME=/nonexistent"},
         {"--info"},
         "Device:              sim:grey8"},
        {{"ORVAND_DEVICE", xdg},
         {"-n", "-x", "20", "-y", "10", "-o", Path("a.pgm")},
         "options accepted: gray, 8 bits, 50 dpi, 20.0 x 10.0 mm at 0.0, 0.0 mm (39 x 20 pixels); writing "
         "pnm to "},
        {{"ORVAND_DEVICE", xdg},
         {"-n", "-x", "20", "-y", "10", "--resolution", "75", "--mode", "lineart", "-o", Path("a.pgm")},
         "options accepted: lineart, 1 bits, 75 dpi, 20.0 x 10.0 mm at 0.0, 0.0 mm (59 x 30 pixels); writing "
         "pnm to "},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.line);
        std::string out, err;
        ASSERT_EQ(RunCliWith(c.env, c.args, &out, &err), 0) << err;
        EXPECT_EQ(out.substr(0, std::string(c.line).size()), c.line) << out;
    }
    // A line it cannot take is refused with its place.
    std::ofstream(Path("config/orvand/orvand-scan.conf")) << "\ncolour = yes\n";
    std::string err;
    EXPECT_EQ(RunCliWith({"ORVAND_DEVICE=sim", xdg}, {"--info"}, nullptr, &err), 2);
    EXPECT_EQ(err, "orvand-scan: " + Path("config/orvand/orvand-scan.conf") +
                       ":2: unknown setting colour (device, resolution, mode, format)\n");
    std::ofstream(Path("config/orvand/orvand-scan.conf")) << "resolution = fast\n";
    EXPECT_EQ(RunCliWith({"ORVAND_DEVICE=sim", xdg}, {"--info"}, nullptr, &err), 2);
    EXPECT_EQ(
        err,
        "orvand-scan: --resolution fast: expected dots per inch, such as 300 or 300dpi\nRun with --help for "
        "more information.\norvand-scan: (in the defaults of " +
            Path("config/orvand/orvand-scan.conf") + ")\n");
}

// --- The command line ---------------------------------------------------------------------

TEST_F(RealDevice, LengthsAndResolutionsTakeTheirUnitsAndRangesAreTheDevices) {
    const struct {
        std::vector<std::string> args;
        int code;
        const char *text; // standard output (accepted) or standard error
    } kCases[] = {
        {{"-x", "2cm", "-y", "0.5in", "--resolution", "100dpi"},
         0,
         "options accepted: color, 8 bits, 100 dpi, 20.0 x 12.7 mm at 0.0, 0.0 mm (79 x 50 pixels)"},
        {{"-l", "10mm", "-t", "1 cm", "-x", "1in", "-y", "25.4", "--resolution", "75"},
         0,
         "options accepted: color, 8 bits, 75 dpi, 25.4 x 25.4 mm at 10.0, 10.0 mm (75 x 75 pixels)"},
        {{"--resolution", "99999"},
         4,
         "orvand-scan: --resolution 99999: this scanner scans at 10 to 1200 dpi\n"},
        {{"--resolution", "5"}, 4, "orvand-scan: --resolution 5: this scanner scans at 10 to 1200 dpi\n"},
        {{"--resolution", "abc"},
         2,
         "orvand-scan: --resolution abc: expected dots per inch, such as 300 or 300dpi\nRun with --help for "
         "more "
         "information.\n"},
        {{"-x", "10furlongs"},
         2,
         "orvand-scan: -x 10furlongs: expected a length in mm, cm or in, such as 100, 10cm or 4in\nRun with "
         "--help "
         "for more information.\n"},
        {{"-x", "30cm"},
         2,
         "orvand-scan: -x 300.0: expected above 0 to 215.9 mm (the bed is 215.9 x 297.2 mm)\n"},
        {{"--frobnicate"},
         2,
         "orvand-scan: The following argument was not expected: --frobnicate\nRun with --help for "
         "more information.\n"},
        // The line-art threshold: a grey level, refused with its range by the parser.
        {{"--mode", "lineart", "--threshold", "300"},
         2,
         "orvand-scan: --threshold 300: expected a grey level 0 to 255\nRun with --help for more "
         "information.\n"},
        {{"--mode", "lineart", "--threshold", "dark"},
         2,
         "orvand-scan: --threshold dark: expected a grey level 0 to 255\nRun with --help for more "
         "information.\n"},
        {{"--threshold", "90"}, 2, "orvand-scan: --threshold needs --mode lineart\n"},
        {{"--mode", "lineart", "--threshold", "90", "-x", "20", "-y", "10", "--resolution", "75"},
         0,
         // The flatbed makes line art itself: its own count of lines, one fewer than the driver's rounding.
         "options accepted: lineart, 1 bits, 75 dpi, 20.0 x 10.0 mm at 0.0, 0.0 mm (59 x 29 pixels)"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.args.front() + " " + (c.args.size() > 1 ? c.args[1] : ""));
        std::string out, err;
        EXPECT_EQ(RunCliWith(Bare(), Plus({"-d", "sim", "-n", "-o", Path("a.png")}, c.args), &out, &err),
                  c.code)
            << err;
        if (c.code == 0) {
            EXPECT_EQ(out.substr(0, std::string(c.text).size()), c.text) << out;
        } else {
            EXPECT_EQ(err, c.text);
        }
    }
}

// A name that says another format than the one written is warned of; focus is
// the film unit's alone.
TEST_F(RealDevice, MismatchedNamesAreWarnedOfAndFocusIsTheFilmUnits) {
    const struct {
        std::vector<std::string> args;
        int code;
        std::string err;
    } kCases[] = {
        {{"-o", Path("a.png"), "--format", "jpeg"},
         0,
         "orvand-scan: warning: " + Path("a.png") + " is named as .png but --format writes jpg\n"},
        {{"-o", Path("c.pbm")},
         0,
         "orvand-scan: warning: a .pbm file holds line art, but this scan is color: the file is written as "
         ".ppm "
         "data under that name\n"},
        {{"-o", Path("g.ppm"), "--mode", "gray"},
         0,
         "orvand-scan: warning: a .ppm file holds colour, but this scan is gray: the file is written as .pgm "
         "data "
         "under that name\n"},
        {{"-o", Path("l.pbm"), "--mode", "lineart"}, 0, ""},
        {{"-o", Path("a.png"), "--focus", "10"},
         4,
         "orvand-scan: --focus: the flatbed does not focus; only the film unit does\n"},
        {{"-o", Path("a.png"), "--focus", "auto"},
         4,
         "orvand-scan: --focus: the flatbed does not focus; only the film unit does\n"},
        {{"-d", "film", "-o", Path("a.png"), "--focus", "10"}, 0, ""},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.err);
        std::string err;
        EXPECT_EQ(
            RunCliWith(Bare(), Plus({"-d", "sim", "-n", "-x", "10", "-y", "10"}, c.args), nullptr, &err),
            c.code);
        EXPECT_EQ(err, c.err);
    }
}

// While the scanner gets ready the progress line says so; once lines flow it
// shows the time left.
TEST_F(RealDevice, TheProgressLineSaysWhatTheScannerDoes) {
    std::string err;
    ASSERT_EQ(
        RunCliWith(Bare(), {"-d", "sim", "-p", "--resolution", "300", "-o", Path("p.png")}, nullptr, &err),
        0);
    EXPECT_EQ(
        err.rfind("\rcalibrating\u2026\rscan [                                        ]   0%          ", 0),
        0u)
        << err.substr(0, 120);
    EXPECT_NE(err.find("] 100%          \n"), std::string::npos);
    EXPECT_NE(err.find(" ETA "), std::string::npos) << err.substr(0, 400);
}

// The film unit starts where every front end does: 300 dpi.
TEST_F(RealDevice, TheFilmUnitStartsAt300Dpi) {
    std::string out, err;
    ASSERT_EQ(RunCliWith(Bare(), {"-d", "film", "-n", "-o", Path("f.png")}, &out, &err), 0) << err;
    EXPECT_EQ(out.rfind("options accepted: color, 8 bits, 300 dpi, ", 0), 0u) << out;
}

// --- A batch of pages ---------------------------------------------------------------------

TEST_F(RealDevice, ABatchScansPageAfterPageIntoOneFileOrNumberedFiles) {
    const std::vector<std::string> small = {"-d", "sim", "--resolution", "50",           "-x",
                                            "20", "-y",  "10",           "--no-progress"};
    std::string err;
    // A count, no prompt: one multi-page PDF, or a file per page.
    ASSERT_EQ(RunCliWith(Bare(), Plus(small, {"--batch-count", "2", "-o", Path("pages.pdf")}), nullptr, &err),
              0)
        << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(Count(Slurp(Path("pages.pdf")), "/Subtype /Image"), 2u);
    ASSERT_EQ(RunCliWith(Bare(), Plus(small, {"--batch-count", "2", "-o", Path("p.png")}), nullptr, &err), 0)
        << err;
    EXPECT_EQ(err,
              "orvand-scan: page 1: " + Path("p-1.png") + "\norvand-scan: page 2: " + Path("p-2.png") + "\n");
    EXPECT_EQ(Slurp(Path("p-2.png")).substr(1, 3), "PNG");
    EXPECT_FALSE(Exists(Path("p-3.png")));
    // The prompt: Enter scans the next page, q ends the batch.
    std::ofstream(Path("answers")) << "\nq\n";
    const int in = open(Path("answers").c_str(), O_RDONLY);
    const int errFd = open(Path("prompts").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = Spawn(Bare(), Plus(small, {"--batch", "-o", Path("b.tif")}), -1, in, errFd);
    close(in);
    close(errFd);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Wait(pid), 0);
    EXPECT_EQ(Slurp(Path("prompts")),
              "orvand-scan: page 1 done; put page 2 on the bed and press Enter (q and Enter to finish): "
              "orvand-scan: page 2 done; put page 3 on the bed and press Enter (q and Enter to finish): \n");
    EXPECT_EQ(TiffPages(Slurp(Path("b.tif"))), 2);
    // Ctrl-C during the wait between pages ends the batch at once; the pages done stay.
    const pid_t waiting =
        Spawn(Bare(), Plus(small, {"--batch-count", "2", "--batch-delay", "3600", "-o", Path("w.png")}));
    ASSERT_GT(waiting, 0);
    for (int i = 0; i < 6000 && !Exists(Path("w-1.png")); ++i) {
        usleep(10000);
    }
    ASSERT_TRUE(Exists(Path("w-1.png")));
    kill(waiting, SIGINT);
    EXPECT_EQ(Wait(waiting), 130);
    EXPECT_FALSE(Exists(Path("w-2.png")));
    // What a batch cannot do.
    EXPECT_EQ(RunCliWith(Bare(), Plus(small, {"--batch", "-o", "-"}), nullptr, &err), 2);
    EXPECT_EQ(err, "orvand-scan: --batch needs -o with a file name\n");
    EXPECT_EQ(
        RunCliWith(Bare(), {"-d", "film", "--frames", "1-2", "--batch", "-o", Path("f.tif")}, nullptr, &err),
        2);
    EXPECT_EQ(err, "orvand-scan: --batch scans flatbed pages; film frames are scanned with --frames\n");
}

// --- The output, before the scanner ---------------------------------------------------------

// Every refusal of the output comes before the device is opened: the device
// named does not exist, and is not what the run complains of.
TEST_F(RealDevice, TheOutputIsCheckedBeforeTheScannerIsOpened) {
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0700), 0);
    const struct {
        std::vector<std::string> args;
        int code;
        std::string err;
    } kCases[] = {
        {{"-o", Path("nodir/a.png")},
         3,
         "orvand-scan: cannot write " + Path("nodir/a.png") + ": " + Path("nodir") + " does not exist\n"},
        {{"-o", Path("folder")}, 3, "orvand-scan: cannot write " + Path("folder") + ": it is a folder\n"},
        {{"-o", ""}, 2, "orvand-scan: -o: the file name is empty (give a name, or - for standard output)\n"},
        {{"-o", Path("a.bmp")},
         2,
         "orvand-scan: cannot tell what to write to " + Path("a.bmp") +
             ": .bmp is not a format this tool writes (.pnm .pbm .pgm .ppm .png .tiff .tif .jpeg .jpg .pdf); "
             "name the file so, or give --format pnm|png|tiff|jpeg|pdf\n"},
        {{"--format", "tiff", "-o", "-"},
         2,
         "orvand-scan: TIFF needs -o with the name of a regular file: its writer goes back to the start of "
         "the file, "
         "which standard output cannot do\n"},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.err);
        std::string err;
        EXPECT_EQ(RunCliWith(Bare(), Plus({"-d", "/dev/sg249"}, c.args), nullptr, &err), c.code);
        EXPECT_EQ(err, c.err);
    }
    // With a good output the device is reached, and fails.
    std::string err;
    EXPECT_NE(RunCliWith(Bare(), {"-d", "/dev/sg249", "-o", Path("a.png")}, nullptr, &err), 0);
    EXPECT_NE(err.find("/dev/sg249"), std::string::npos) << err;
}

// --- A multi-page file cut short -------------------------------------------------------------

// A film scan into one TIFF or PDF that fails at a frame keeps the frames
// complete before it, each a whole page. A scan of one frame that fails says
// only why.
TEST_F(RealDevice, AMultiPageFileCutShortKeepsItsCompletePages) {
    {
        std::string err;
        EXPECT_EQ(RunCliWith(Bare(), {"-d", "film", "--frames", "30", "--no-progress", "-o", Path("one.png")},
                             nullptr, &err),
                  38);
        EXPECT_EQ(err, "orvand-scan: frame 30 holds no picture; the film's pictures are frames 1-25\n"
                       "orvand-scan:   (driver: too many windows specified, -708 TOO_MANY_WINDOWS)\n");
        EXPECT_FALSE(Exists(Path("one.png")));
    }
    for (const char *name : {"film.tif", "film.pdf"}) {
        SCOPED_TRACE(name);
        std::string err;
        EXPECT_EQ(RunCliWith(Bare(),
                             {"-d", "film", "--frames", "24,25,30", "--resolution", "100", "--no-progress",
                              "-o", Path(name)},
                             nullptr, &err),
                  4);
        EXPECT_EQ(err, "orvand-scan: frame 30 holds no picture; the film's pictures are frames 1-25\n"
                       "orvand-scan: frames 24-25 are in " +
                           Path(name) + "\n");
        const std::string file = Slurp(Path(name));
        if (std::string(name).find(".pdf") != std::string::npos) {
            // Image streams are never in object streams: one a page.
            EXPECT_EQ(Count(file, "/Subtype /Image"), 2u);
            EXPECT_NE(file.rfind("%%EOF"), std::string::npos);
        } else {
            EXPECT_EQ(TiffPages(file), 2);
        }
    }
}

// A PDF says what made it and when (SOURCE_DATE_EPOCH, where set, fixes the date).
TEST_F(RealDevice, APdfCarriesItsProducerCreatorAndDate) {
    std::string err;
    ASSERT_EQ(RunCliWith(Plus(Bare(), {"SOURCE_DATE_EPOCH=1700000000"}),
                         {"-d", "sim", "-x", "10", "-y", "10", "--resolution", "50", "-o", Path("m.pdf")},
                         nullptr, &err),
              0)
        << err;
    const std::string pdf = Slurp(Path("m.pdf"));
    EXPECT_NE(pdf.find("/CreationDate (D:20231114221320Z)"), std::string::npos);
    EXPECT_NE(pdf.find("/Creator (Orvand scanner driver)"), std::string::npos);
    EXPECT_NE(pdf.find("/Producer (Orvand writers with qpdf "), std::string::npos);
    EXPECT_NE(pdf.find("/Info "), std::string::npos) << "the trailer names the dictionary";
}

// --info and -A print and scan nothing: an output a scan would refuse is no
// matter to them.
TEST_F(RealDevice, InfoAndTheOptionListDoNotCheckTheOutput) {
    for (const char *what : {"-A", "--info"}) {
        SCOPED_TRACE(what);
        std::string out, err;
        EXPECT_EQ(RunCliWith(Bare(), {"-d", "sim", what, "--format", "tiff"}, &out, &err), 0);
        EXPECT_EQ(err, "");
        EXPECT_NE(out.find("sim"), std::string::npos) << out;
    }
}

// A file there that the user may not write is refused before the scan, as a
// shell's > would refuse it, even where the folder would let it be replaced.
TEST_F(RealDevice, AFileTheUserMayNotWriteIsRefusedAsAShellWould) {
    if (const std::string why = WhyNoOtherUser(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string target = Path("theirs.pgm");
    std::ofstream(target) << "theirs";
    ASSERT_EQ(chmod(target.c_str(), 0444), 0);
    const int errFd = open(Path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid = Spawn(Bare(), Plus({"-d", "sim", "-o", target}, kGreyArea), -1, -1, errFd, 65534);
    close(errFd);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Wait(pid), 3);
    EXPECT_EQ(Slurp(Path("err")), "orvand-scan: cannot write " + target + ": Permission denied\n");
    EXPECT_EQ(Slurp(target), "theirs");
}

// The finished image cannot take the file's name (a folder took it meanwhile):
// the message names the user's file, and no temporary file is left.
TEST_F(RealDevice, AnImageThatCannotTakeItsNameLeavesNoTemporaryFile) {
    const std::string target = Path("x.pgm");
    const int errFd = open(Path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid =
        Spawn(Bare(), {"-d", "sim", "--mode", "gray", "--resolution", "600", "--no-progress", "-o", target},
              -1, -1, errFd);
    close(errFd);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 6000 && CountStartingWith(dir_, ".x.pgm.") == 0; ++i) {
        usleep(10000);
    }
    ASSERT_EQ(CountStartingWith(dir_, ".x.pgm."), 1);
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    std::ofstream(target + "/inside") << "x";
    EXPECT_EQ(Wait(pid), 3);
    EXPECT_EQ(Slurp(Path("err")), "orvand-scan: cannot write " + target + ": Is a directory\n");
    EXPECT_EQ(CountStartingWith(dir_, ".x.pgm."), 0);
}

// A file of two names is rewritten in place; one the user may no longer
// write when the image is finished keeps its bytes, and the message gives the
// system's reason.
TEST_F(RealDevice, AFileOfTwoNamesThatCannotBeRewrittenKeepsItsBytes) {
    if (const std::string why = WhyNoOtherUser(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string target = Path("shared.pgm");
    std::ofstream(target) << "old";
    ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
    ASSERT_EQ(link(target.c_str(), Path("other-name.pgm").c_str()), 0);
    const int errFd = open(Path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid =
        Spawn(Bare(), {"-d", "sim", "--mode", "gray", "--resolution", "600", "--no-progress", "-o", target},
              -1, -1, errFd, 65534);
    close(errFd);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 6000 && CountStartingWith(dir_, ".shared.pgm.") == 0; ++i) {
        usleep(10000);
    }
    ASSERT_EQ(CountStartingWith(dir_, ".shared.pgm."), 1);
    ASSERT_EQ(chmod(target.c_str(), 0444), 0);
    EXPECT_EQ(Wait(pid), 3);
    EXPECT_EQ(Slurp(Path("err")), "orvand-scan: cannot write " + target + ": Permission denied\n");
    EXPECT_EQ(Slurp(target), "old");
    EXPECT_EQ(CountStartingWith(dir_, ".shared.pgm."), 0);
}

// Interrupted, a multi-page file whose complete pages cannot take the file's
// name (a folder took it meanwhile) is not written, and says so.
TEST_F(RealDevice, AnInterruptedMultiPageFileThatCannotTakeItsNameSaysItWasNotWritten) {
    const std::string target = Path("film.tif");
    const int errFd = open(Path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t pid =
        Spawn(Bare(), {"-d", "film", "--resolution", "1200", "--frames", "1-25", "-p", "-o", target}, -1, -1,
              errFd);
    close(errFd);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 6000 && CountStartingWith(dir_, ".film.tif.") == 0; ++i) {
        usleep(10000);
    }
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    std::ofstream(target + "/inside") << "x";
    for (int i = 0; i < 6000 && Slurp(Path("err")).find("frame 2 [") == std::string::npos; ++i) {
        usleep(10000);
    }
    kill(pid, SIGINT);
    EXPECT_EQ(Wait(pid), 130);
    const std::string err = Slurp(Path("err"));
    EXPECT_NE(err.find("orvand-scan: " + target + " was not written"), std::string::npos) << err;
    EXPECT_EQ(err.find(" are in "), std::string::npos) << err;
    EXPECT_EQ(CountStartingWith(dir_, ".film.tif."), 0);
}

// --- Signals ----------------------------------------------------------------------------------

// SIGQUIT and a reader that goes away (SIGPIPE) end the scan as Ctrl-C does:
// the scanner is told (the driver's abort is its last command), the
// temporary file goes and the exit status is the interruption's.
TEST_F(RealDevice, QuitAndABrokenPipeAbortTheScanAsCtrlCDoes) {
    REQUIRE_SHIM();
    {
        SCOPED_TRACE("SIGQUIT");
        const std::string log = Path("quit.log");
        const pid_t pid =
            Spawn(WithScanner(log), {"--resolution", "300", "--no-progress", "-o", Path("big.pgm")});
        ASSERT_GT(pid, 0);
        for (int i = 0; i < 6000 && ImageReads(log) < 2; ++i) {
            usleep(10000);
        }
        ASSERT_GE(ImageReads(log), 2) << "the scan never got under way";
        kill(pid, SIGQUIT);
        EXPECT_EQ(Wait(pid), 130);
        EXPECT_EQ(Lines(Slurp(log)).back(), kAbortCdb);
        EXPECT_FALSE(Exists(Path("big.pgm")));
        EXPECT_EQ(CountStartingWith(dir_, ".big.pgm."), 0) << "the temporary file is removed";
    }
    {
        SCOPED_TRACE("SIGPIPE");
        const std::string log = Path("pipe.log");
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0); // the run holds only the write end
        const pid_t pid = Spawn(WithScanner(log), {"--resolution", "300", "--no-progress"}, fds[1]);
        ASSERT_GT(pid, 0);
        close(fds[1]);
        // orvand-scan | head -c 100
        char head[100];
        size_t got = 0;
        while (got < sizeof head) {
            const ssize_t n = read(fds[0], head + got, sizeof head - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        close(fds[0]);
        ASSERT_EQ(got, sizeof head);
        EXPECT_EQ(std::string(head, 3), "P5\n");
        EXPECT_EQ(Wait(pid), 130);
        EXPECT_EQ(Lines(Slurp(log)).back(), kAbortCdb);
    }
}

// --- The network server -------------------------------------------------------------------------

#ifdef ORVAND_SERVE_BINARY
// orvand-serve without -d serves the scanner found (its log names the model),
// and without one says so and ends at once.
TEST_F(RealDevice, TheServerServesTheScannerFound) {
    const auto serve = [](const std::vector<std::string> &env, std::string &out, bool stop) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return -1;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            for (const std::string &change : env) {
                const size_t equals = change.find('=');
                if (equals == std::string::npos) {
                    unsetenv(change.c_str());
                } else {
                    setenv(change.substr(0, equals).c_str(), change.c_str() + equals + 1, 1);
                }
            }
            ExecProgram(ORVAND_SERVE_BINARY, {"--port", "0", "--no-mdns"});
            _exit(127);
        }
        close(fds[1]);
        // Its first line, or everything it said before it ended.
        out.clear();
        char c = 0;
        while (out.find('\n') == std::string::npos && read(fds[0], &c, 1) == 1) {
            out += c;
        }
        if (stop) {
            kill(pid, SIGTERM);
        }
        // The rest, to its end.
        for (char rest[256]; read(fds[0], rest, sizeof rest) > 0;) {
        }
        close(fds[0]);
        return Wait(pid);
    };
    std::string out;
    EXPECT_EQ(serve(Bare(), out, false), 1);
    EXPECT_EQ(out,
              "orvand-serve: no scanner found: no SCSI generic node (/dev/sgN) answers as a scanner of this "
              "family; to scan the simulated flatbed, give -d sim (-L lists the simulators)\n");
#ifdef ORVAND_SG_STALL_SHIM
    EXPECT_EQ(serve(WithScanner(), out, true), 0);
    EXPECT_NE(out.find(" Orvand 300 dpi grey flatbed at http://127.0.0.1:"), std::string::npos) << out;
#endif
}
#endif

// --- The file a scan replaces ---------------------------------------------------------------

// An existing file keeps its owner, group and mode, and stays the file its
// other names name (as a shell's > would leave it).
TEST_F(RealDevice, AReplacedFileKeepsItsOwnerModeAndLinks) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving a file to another owner needs root";
    }
    std::string err;
    ASSERT_EQ(RunCliWith(Bare(), Plus({"-d", "sim:grey8", "-o", Path("new.pgm")}, kGreyArea), nullptr, &err),
              0)
        << err;
    const std::string image = Slurp(Path("new.pgm"));
    ASSERT_FALSE(image.empty());
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "with a second name" : "one name");
        const std::string target = Path(linked ? "linked.pgm" : "owned.pgm");
        std::ofstream(target) << "old";
        ASSERT_EQ(chown(target.c_str(), 4242, 4243), 0);
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        if (linked) {
            ASSERT_EQ(link(target.c_str(), Path("other-name.pgm").c_str()), 0);
        }
        // A program reading the old file: with one name the file is replaced
        // whole (the reader keeps the old bytes); with two it is rewritten in
        // place, the same file.
        std::ifstream reader(target);
        struct stat before {};
        ASSERT_EQ(stat(target.c_str(), &before), 0);
        ASSERT_EQ(RunCliWith(Bare(), Plus({"-d", "sim:grey8", "-o", target}, kGreyArea), nullptr, &err), 0)
            << err;
        const std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(seen == (linked ? image : "old")) << "the reader saw " << seen.size() << " bytes";
        struct stat st {};
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino == before.st_ino, linked);
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_gid, 4243u);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_nlink, linked ? 2u : 1u);
        EXPECT_EQ(Slurp(target), image);
        if (linked) {
            EXPECT_EQ(Slurp(Path("other-name.pgm")), image);
        }
    }
    EXPECT_EQ(CountStartingWith(dir_, "."), 2) << "only . and ..: no temporary file is left";
}

} // namespace
} // namespace e2e
