// Whole orvand-scan runs through a stand-in SCSI generic node (preloaded into
// orvand-scan) that behaves as a host adapter and the kernel's sg driver do:
// a small largest transfer, a node another program holds, permission denied,
// a scanner unplugged or a command that times out mid-scan. Each run asserts
// the image bytes or the message and exit code, and that no file is left.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace e2e {
namespace {

#if defined(ORVAND_SCAN_BINARY) && defined(ORVAND_SG_STALL_SHIM)

bool Exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Entries of a directory other than . and ..
std::vector<std::string> Entries(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        closedir(d);
    }
    return names;
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// orvand-scan with the stand-in node at /dev/sg250 and these settings; its
// standard error to errPath, and its standard output to outPath where given.
pid_t Start(const std::vector<std::string> &args, const Environment &env, const std::string &errPath,
            const std::string &outPath = {}) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(err, 2);
        if (!outPath.empty()) {
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(out, 1);
        }
        setenv("LD_PRELOAD", ORVAND_SG_STALL_SHIM, 1);
        setenv("ORVAND_SG_SHIM_NODE", "/dev/sg250", 1);
        for (const auto &[name, value] : env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        ExecProgram(ORVAND_SCAN_BINARY, args);
        _exit(127);
    }
    return pid;
}

int Finish(pid_t pid) {
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class ConnectionCli : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = TempDir();
        outDir_ = dir_ + "/out";
        mkdir(outDir_.c_str(), 0700);
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    std::string Out(const std::string &name) const { return outDir_ + "/" + name; }

    // A colour area at 300 dpi of the node into out/name; the exit code,
    // stderr in *err.
    int ScanNode(const std::string &name, const Environment &env, std::string *err = nullptr) {
        const std::string errPath = Path(name + ".err");
        const int code = Finish(Start(Args(name), env, errPath));
        if (err != nullptr) {
            *err = Slurp(errPath);
        }
        return code;
    }
    std::vector<std::string> Args(const std::string &name, const std::string &device = "/dev/sg250") const {
        return {"-d",  device, "--resolution", "300",           "-l", "10",     "-t", "20", "-x",
                "190", "-y",   "40",           "--no-progress", "-o", Out(name)};
    }
    std::string dir_, outDir_;
};

// Through a USB bridge's 120 KiB and a card's 64 KiB: the same bytes as the
// simulator's scan without a limit (the stand-in refuses any request above the
// limit, so a single one would fail the scan).
TEST_F(ConnectionCli, ScansThroughSmallAdaptersEqualTheSimulators) {
    std::string err;
    ASSERT_EQ(RunCli({"-d", "sim", "--resolution", "300", "-l", "10", "-t", "20", "-x", "190", "-y", "40",
                      "--no-progress", "-o", Out("direct.pnm")},
                     nullptr, &err),
              0)
        << err;
    const std::string direct = Slurp(Out("direct.pnm"));
    ASSERT_GT(direct.size(), 2000u * 470u * 3u);
    for (const char *limit : {"122880", "65536"}) {
        SCOPED_TRACE(limit);
        const std::string name = std::string("through") + limit + ".pnm";
        ASSERT_EQ(ScanNode(name, {{"ORVAND_SG_SHIM_LARGEST_TRANSFER", limit}}, &err), 0) << err;
        EXPECT_TRUE(Slurp(Out(name)) == direct) << "the image differs";
    }
    // The simulator given the same limit by its environment variable: the
    // installed driver finds the transport's PathmuxLargestTransfer.
    setenv("PATHMUX_SIM_LARGEST_TRANSFER", "65536", 1);
    const int code = RunCli({"-d", "sim", "--resolution", "300", "-l", "10", "-t", "20", "-x", "190", "-y",
                             "40", "--no-progress", "-o", Out("sim65536.pnm")},
                            nullptr, &err);
    unsetenv("PATHMUX_SIM_LARGEST_TRANSFER");
    ASSERT_EQ(code, 0) << err;
    EXPECT_TRUE(Slurp(Out("sim65536.pnm")) == direct);
    setenv("PATHMUX_SIM_LARGEST_TRANSFER", "4096", 1);
    EXPECT_EQ(RunCli({"-d", "sim", "--resolution", "300", "--no-progress", "-o", Out("sim4096.pnm")}, nullptr,
                     &err),
              55)
        << err;
    unsetenv("PATHMUX_SIM_LARGEST_TRANSFER");
    EXPECT_FALSE(Exists(Out("sim4096.pnm")));
}

struct FailureCase {
    const char *name;
    Environment env;
    int exitCode;
    std::vector<const char *> said; // in stderr
};

class ConnectionFailure : public ConnectionCli, public ::testing::WithParamInterface<FailureCase> {};

// Each failure of the connection ends the run with its own message and exit
// code, and leaves no file (not even a temporary one) behind.
TEST_P(ConnectionFailure, EndsTheRunWithItsMessageAndExitCodeAndLeavesNoFile) {
    const FailureCase &c = GetParam();
    std::string err;
    EXPECT_EQ(ScanNode("page.pnm", c.env, &err), c.exitCode) << err;
    for (const char *text : c.said) {
        EXPECT_NE(err.find(text), std::string::npos) << "missing \"" << text << "\" in: " << err;
    }
    EXPECT_EQ(err.find("transport reported failure status 24"), std::string::npos) << err;
    EXPECT_TRUE(Entries(outDir_).empty()) << "a file is left";
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ConnectionFailure,
    ::testing::Values(
        FailureCase{"PermissionDenied",
                    {{"ORVAND_SG_SHIM_OPEN_ERROR", "13"}},
                    51,
                    {"permission denied on /dev/sg250", "the group scanner", "60-orvand.rules",
                     "sudo adduser $USER scanner", "-1015 ACCESS_DENIED"}},
        FailureCase{"NoSuchNode",
                    {{"ORVAND_SG_SHIM_OPEN_ERROR", "2"}},
                    52,
                    {"/dev/sg250 is no SCSI generic node", "orvand-scan -L", "-1016 NO_SUCH_DEVICE"}},
        FailureCase{"UnpluggedDuringCalibration",
                    {{"ORVAND_SG_SHIM_GONE_AFTER", "14"}},
                    53,
                    {"the scanner was disconnected; check its cable", "-1017 DEVICE_DISCONNECTED"}},
        FailureCase{"UnpluggedMidImage",
                    {{"ORVAND_SG_SHIM_GONE_AFTER", "35"}},
                    53,
                    {"the scanner was disconnected; check its cable", "nothing was written",
                     "-1017 DEVICE_DISCONNECTED"}},
        FailureCase{
            "CommandTimedOut",
            {{"ORVAND_SG_SHIM_TIMEOUT_REQUEST", "35"}},
            54,
            {"did not answer within the command's time and the scan was ended", "-1018 COMMAND_TIMEOUT"}},
        FailureCase{"LineLongerThanTheAdapterMoves",
                    {{"ORVAND_SG_SHIM_LARGEST_TRANSFER", "4096"}},
                    55,
                    {"the host adapter of the scanner moves less in one command than a line",
                     "-1019 TRANSFER_TOO_LARGE"}}),
    [](const ::testing::TestParamInfo<FailureCase> &p) { return std::string(p.param.name); });

// Two programs on one node: while the first scans, the second is refused at
// once with "in use" (its own exit code, no file); once the first has
// finished, the second scans. Both images are whole and the same.
TEST_F(ConnectionCli, ASecondProgramIsRefusedWhileTheFirstScansAndBothScansAreWhole) {
    const std::string gate = Path("gate");
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    const Environment shared = {{"ORVAND_SG_SHIM_LOCK", Path("node.lock")}};
    Environment first = shared;
    first.push_back({"ORVAND_SG_SHIM_GATE", gate});
    first.push_back({"ORVAND_SG_SHIM_GATE_READ", "2"});
    first.push_back({"ORVAND_SG_SHIM_STALLED", Path("waiting")});
    const pid_t pid = Start(Args("first.pnm"), first, Path("first.err"));
    ASSERT_GT(pid, 0);
    // Until the first holds the node mid-image; it must not die meanwhile.
    int status = 0;
    while (!Exists(Path("waiting"))) {
        ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0)
            << "the first scan ended early: " << Slurp(Path("first.err"));
        usleep(2000);
    }
    std::string err;
    const std::string errPath = Path("second.err");
    EXPECT_EQ(Finish(Start(Args("second.pnm"), shared, errPath)), 50);
    err = Slurp(errPath);
    EXPECT_NE(err.find("/dev/sg250 is in use by another program"), std::string::npos) << err;
    EXPECT_NE(err.find("-1014 DEVICE_IN_USE"), std::string::npos) << err;
    EXPECT_FALSE(Exists(Out("second.pnm")));

    // Let the first go on: a byte through the gate, once it listens there.
    int fd = -1;
    while ((fd = open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        ASSERT_EQ(errno, ENXIO);
        ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0)
            << "the first scan ended early: " << Slurp(Path("first.err"));
        usleep(2000);
    }
    ASSERT_EQ(write(fd, "g", 1), 1);
    close(fd);
    EXPECT_EQ(Finish(pid), 0) << Slurp(Path("first.err"));
    ASSERT_EQ(ScanNode("second.pnm", shared, &err), 0) << err;
    const std::string a = Slurp(Out("first.pnm"));
    EXPECT_GT(a.size(), 2000u * 470u * 3u);
    EXPECT_TRUE(a == Slurp(Out("second.pnm")));
}

// -L: a scanner on the node is listed with its model; one that cannot be
// opened is named after the scanners, with why. The node is the stand-in,
// shown in the listing of /dev.
TEST_F(ConnectionCli, ListNamesTheNodesItCouldNotOpenAndWhy) {
    const std::string errPath = Path("list.err");
    // orvand-scan's standard output goes to a file.
    const auto listed = [&](Environment env) {
        env.emplace_back("ORVAND_SG_SHIM_LOCK", Path("node.lock"));
        EXPECT_EQ(Finish(Start({"-L"}, env, errPath, Path("list.out"))), 0) << Slurp(errPath);
        return Slurp(Path("list.out"));
    };
    std::string out = listed({});
    EXPECT_NE(
        out.find("ORVAND OS-6000 Flatbed  600 dpi colour flatbed, firmware 1.20 (/dev/sg250) (default)\n"),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find("cannot be opened"), std::string::npos) << out;

    out = listed({{"ORVAND_SG_SHIM_OPEN_ERROR", "13"}});
    EXPECT_NE(
        out.find("/dev/sg250       cannot be opened: permission denied on /dev/sg250: the members of the "
                 "group scanner"),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find("firmware 1.20"), std::string::npos) << out;
    EXPECT_GT(out.find("cannot be opened"), out.find("sim:flatbed600")) << "after the scanners";

    const int held = open(Path("node.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    out = listed({});
    close(held);
    EXPECT_NE(out.find("/dev/sg250       cannot be opened: /dev/sg250 is in use by another program"),
              std::string::npos)
        << out;
}

#endif

} // namespace
} // namespace e2e
