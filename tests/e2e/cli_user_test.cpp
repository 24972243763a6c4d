// orvand-scan as a user meets it: a user's files are never lost, nothing
// wrong is written with success, mistakes are told in plain words, and the
// tool's own options (-L, -V, -A, -n, --help) say what the device offers.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#ifdef ORVAND_E2E_DECODERS
#include <tiffio.h>
#endif

#ifndef ORVAND_EXPECTED_VERSION
// Lets the file compile when the build passes no version. VersionIsTheProjectVersion then expects
// an empty version after the program's name.
#define ORVAND_EXPECTED_VERSION ""
#endif

namespace e2e {
namespace {

// A macro and not a function, because GTEST_SKIP returns from the function it stands in. Inside a
// helper it would end only the helper, and the test body would run on without a program.
#define REQUIRE_CLI()                                                                                        \
    if (!CliAvailable())                                                                                     \
    GTEST_SKIP() << "orvand-scan is not built in this configuration"

// lstat does not follow links, so a symbolic link whose target is gone still counts as existing.
bool Exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A file that is missing or cannot be opened gives an empty string, not an error. Callers that
// poll a file before the child has created it rely on this. Binary mode keeps image bytes
// unchanged.
std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates an existing file. The stream is a temporary, so it is flushed and closed at the end of
// the statement and the text is on disk when the function returns.
void Write(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The names in a directory, without . and ..
std::vector<std::string> Listing(const std::string &dir) {
    std::vector<std::string> names;
    // A directory that cannot be opened gives the same empty list as an empty one.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") {
                names.push_back(n);
            }
        }
        closedir(d);
    }
    // readdir promises no order. Sorting lets tests compare the result with a literal list, which
    // must then be written in sorted order too.
    std::sort(names.begin(), names.end());
    return names;
}

// Size of a file whose name begins with a dot, which is how the tests find the temporary file of a
// scan in progress. It is -1 when there is none, so a test such as "> 100000" stays false until
// the file exists and has grown. With several hidden files the last in sorted order counts.
long long SizeOfHidden(const std::string &dir) {
    long long size = -1;
    for (const std::string &n : Listing(dir)) {
        struct stat st {};
        if (n[0] == '.' && stat((dir + "/" + n).c_str(), &st) == 0) {
            size = st.st_size;
        }
    }
    return size;
}

// The PNM header: kind, width, height.
struct PnmHeader {
    // The character after the P of the magic, so '6' for "P6". It stays 0 when the first word is
    // not a P and one more character.
    char kind = 0;
    uint32_t width = 0, height = 0;
};
// Reads three words separated by white space: "P6\n39 19\n255\n" gives kind '6', width 39, height
// 19. Input that is empty or too short leaves zeros, so a size check fails instead of reading
// stale values. Comment lines in the header are not understood.
PnmHeader ReadPnmHeader(const std::string &bytes) {
    PnmHeader h;
    std::istringstream in(bytes);
    std::string magic;
    in >> magic >> h.width >> h.height;
    h.kind = magic.size() == 2 && magic[0] == 'P' ? magic[1] : 0;
    return h;
}

// Takes the arguments by value, so the caller's list can be used again without collecting the
// option twice. Tests that match the start of stderr need the progress output kept out of it.
std::vector<std::string> With(std::vector<std::string> args) {
    args.push_back("--no-progress");
    return args;
}

// Each test gets a directory of its own, so a test may compare the whole listing and so notice
// stray files as well as missing ones. Everything a test creates should go through Path() to be
// removed with it.
class CliUser : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = TempDir(); }
    // googletest calls this after a failed ASSERT too, so no test has to clean up by itself. The
    // quotes keep spaces in the path from splitting it into several arguments for rm.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    // Runs orvand-scan and sends SIGINT once ready() holds (or after 30 s);
    // returns the exit status, stderr in err. While it runs its standard
    // error is in the file ErrPath().
    std::string ErrPath() const { return Path("stderr.txt"); }
    // Because stderr goes to a file and not a pipe, ready() can read it while the program runs,
    // and a long output cannot block the child. The file lies in the test's directory, so a
    // listing taken by ready() contains it. In a build without the program's path the result is
    // -1.
    int RunInterrupted(const std::vector<std::string> &args, const std::function<bool()> &ready,
                       std::string *err) {
#ifdef ORVAND_SCAN_BINARY
        const std::string errPath = ErrPath();
        const pid_t pid = fork();
        if (pid == 0) {
            // Opened in the child before the program starts, so even its first message is caught.
            // O_TRUNC drops the text of an earlier run in the same test.
            const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(e, 2);
            ExecProgram(ORVAND_SCAN_BINARY, args);
            // Reached only if ExecProgram returns. _exit skips the exit handlers and stdio buffers
            // copied from the parent, which would otherwise run or be printed twice.
            _exit(127);
        }
        // A program that ends before it is ready is not waited for (nor signalled).
        int status = 0;
        // 0 while the child runs, its pid once waitpid has collected it. This value decides below
        // whether a signal may still be sent.
        pid_t ended = 0;
        // At most 3000 rounds of 10 ms, which makes the 30 s. ready() is asked before the child is
        // polled, and no more once the child has ended.
        for (int i = 0; i < 3000 && ended == 0 && !ready(); ++i) {
            ended = waitpid(pid, &status, WNOHANG);
            if (ended == 0) {
                usleep(10000);
            }
        }
        if (ended == 0) {
            // Only a child not yet collected may be signalled: after waitpid has returned its pid,
            // the number can belong to another process. When the 30 s run out the signal is sent
            // all the same, so the blocking wait below has something to end it.
            kill(pid, SIGINT);
            waitpid(pid, &status, 0);
        } else {
            ADD_FAILURE() << "orvand-scan ended before it was interrupted";
        }
        *err = Slurp(errPath);
        // Removed before returning, so a listing taken afterwards shows only what the scan itself
        // left behind.
        std::remove(errPath.c_str());
        // A program killed by the signal gives -1, and one that catches SIGINT and exits by itself
        // gives its own status. The tests expect 130 (128 plus signal number 2), so dying from the
        // signal does not pass.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#else
        (void)args;
        (void)ready;
        (void)err;
        return -1;
#endif
    }

    std::string dir_;
};

// --- Data safety ----------------------------------------------------------------

TEST_F(CliUser, AFailedOrInterruptedScanLeavesTheExistingFile) {
    REQUIRE_CLI();
    const std::string keep = Path("keep.png");
    std::string err;
    // Interrupted while the image is being written (under a temporary name).
    Write(keep, "x");
    // Waiting for more than 100000 bytes in the hidden file makes sure that image data is being
    // written when the signal comes, not just that the file was created. The high resolution keeps
    // the scan long enough to be caught.
    EXPECT_EQ(
        RunInterrupted(
            With({"--resolution", "1200", "-o", keep}), [&] { return SizeOfHidden(dir_) > 100000; }, &err),
        130)
        << err;
    EXPECT_EQ(Slurp(keep), "x");
    EXPECT_EQ(Listing(dir_), std::vector<std::string>{"keep.png"}) << "no temporary file is left";
    // Failures before the file is begun (the start fails) and after (frame
    // 25 of a multi-page file is written, frame 30 fails: frame 25 is kept).
    const std::string keepTif = Path("keep.tif");
    // One known byte as the old content: any change to the file shows in the comparison, and it
    // cannot be taken for the start of a TIFF.
    Write(keepTif, "y");
    EXPECT_NE(RunCli(With({"-d", "film", "--frames", "30", "-o", keep}), nullptr, &err), 0);
    EXPECT_NE(RunCli(With({"-d", "film", "--frames", "25,30", "--resolution", "100", "-o", keepTif}), nullptr,
                     &err),
              0);
    EXPECT_NE(err.find("frame 30 holds no picture"), std::string::npos) << err;
    EXPECT_EQ(Slurp(keep), "x");
    // The multi-page file keeps frame 25, complete before the failure.
    EXPECT_NE(err.find("orvand-scan: frame 25 is in " + keepTif + "\n"), std::string::npos) << err;
    // "II" is the mark of a little-endian TIFF, so the old "y" has been replaced although the run
    // as a whole failed.
    EXPECT_EQ(Slurp(keepTif).substr(0, 2), "II");
    EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"keep.png", "keep.tif"})) << err;
    // Taken away because the listings below name every file expected in the directory.
    std::remove(keepTif.c_str());
    // A complete scan replaces the file and keeps its permissions.
    chmod(keep.c_str(), 0640);
    ASSERT_EQ(RunCli(With({"--resolution", "50", "-x", "20", "-y", "10", "-o", keep})), 0);
    // A PNG begins with the byte 0x89 followed by the letters PNG, hence the offset of 1.
    EXPECT_EQ(Slurp(keep).substr(1, 3), "PNG");
    struct stat st {};
    ASSERT_EQ(stat(keep.c_str(), &st), 0);
    // The image is first written under a temporary name, so the new file has the old mode only if
    // it is carried over. 0640 differs from the usual defaults of 0644 and 0600, which makes a
    // lost mode visible.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(Listing(dir_), std::vector<std::string>{"keep.png"});
    // Through a symbolic link the file it names is replaced; the link stays.
    ASSERT_EQ(symlink("keep.png", Path("link.png").c_str()), 0);
    // Puts a known byte back. Without it the PNG check below would pass on the picture from the
    // scan before, even if nothing was written through the link.
    Write(keep, "z");
    ASSERT_EQ(RunCli(With({"--resolution", "50", "-x", "20", "-y", "10", "-o", Path("link.png")})), 0);
    // lstat looks at the link itself. stat would follow it and report a regular file even where
    // the link is intact.
    ASSERT_EQ(lstat(Path("link.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(Slurp(keep).substr(1, 3), "PNG");
    EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"keep.png", "link.png"}));
    // --help says that an existing file is overwritten.
    std::string help;
    ASSERT_EQ(RunCli({"--help"}, &help), 0);
    EXPECT_NE(help.find("existing file of that name is overwritten"), std::string::npos) << help;
}

// Every bounded option takes its own maximum (and minimum) and refuses one
// beyond it; a single-frame range and the film's last frame position are scanned.
TEST_F(CliUser, EveryBoundedOptionTakesItsOwnLimitsAndNoMore) {
    REQUIRE_CLI();
    // The exit status tells who refuses: 2 for a value outside the option's own range, 4 for one
    // that the chosen device does not offer, as with resolutions and frame positions.
    const struct {
        // The option under test must be the last word, or the last before "-o", because its value
        // is inserted at that place.
        std::vector<std::string> args; // with -n and an output
        const char *limit, *beyond;
        int beyondExit;
    } kCases[] = {
        {{"--png-level"}, "9", "10", 2},
        {{"--png-level"}, "0", "-1", 2},
        {{"--jpeg-quality", "-o", "x.jpg"}, "100", "101", 2},
        {{"--jpeg-quality", "-o", "x.jpg"}, "1", "0", 2},
        {{"--brightness"}, "127", "128", 2},
        {{"--brightness"}, "-127", "-128", 2},
        {{"--contrast"}, "127", "128", 2},
        {{"--balance"}, "100", "101", 2},
        {{"--shadow"}, "255", "256", 2},
        {{"--midtone"}, "255", "256", 2},
        {{"--highlight"}, "255", "256", 2},
        {{"--mode", "halftone", "--halftone-pattern"}, "11", "12", 2},
        {{"--resolution"}, "1200", "1201", 4},
        {{"--resolution"}, "10", "9", 4},
        {{"-d", "film", "--samples"}, "32", "33", 2},
        {{"-d", "film", "--focus"}, "100", "101", 2},
        {{"-d", "film", "--frames"}, "40", "41", 4},
        {{"-d", "film", "--frames"}, "3-3", "41-41", 4},
    };
    // Each row runs twice, at the limit and one step beyond. For {"--jpeg-quality", "-o", "x.jpg"}
    // and "100" the command becomes -n --jpeg-quality 100 -o <dir>/x.jpg --no-progress.
    for (const auto &c : kCases) {
        for (const char *value : {c.limit, c.beyond}) {
            std::vector<std::string> args = {"-n"};
            bool output = false;
            for (const std::string &a : c.args) {
                output = output || a == "-o";
            }
            std::vector<std::string> named = c.args;
            // The option's value goes right after its name (the last word before any -o).
            auto at =
                std::find_if(named.begin(), named.end(), [](const std::string &a) { return a == "-o"; });
            // Without an "-o" in the row find_if gives the end, so the value is simply appended.
            named.insert(at, value);
            args.insert(args.end(), named.begin(), named.end());
            if (!output) {
                args.insert(args.end(), {"-o", "x.png"});
            }
            // The table is static and cannot know the test's directory, so the bare names are
            // turned into paths here. A row with another output name needs it added to this
            // comparison.
            for (std::string &a : args) {
                if (a == "x.png" || a == "x.jpg") {
                    a = Path(a);
                }
            }
            std::string err;
            SCOPED_TRACE(c.args.back() + " " + value);
            // This compares pointers, not text. It holds because value is a copy of one of the two
            // pointers in the row, and their texts differ, so they can never be the same literal.
            EXPECT_EQ(RunCli(With(args), nullptr, &err), value == c.limit ? 0 : c.beyondExit) << err;
        }
    }
    // Device controls: the scroll amount and the lamp-off time.
    EXPECT_EQ(RunCli({"-d", "film", "--scroll", "255"}), 0);
    EXPECT_EQ(RunCli({"-d", "film", "--scroll", "256"}), 2);
    EXPECT_EQ(RunCli({"--lamp-off-time", "1000000"}), 0);
    EXPECT_EQ(RunCli({"--lamp-off-time", "1000001"}), 2);
}

TEST_F(CliUser, NonRegularOutputsAreWrittenInPlaceAndNeverRemoved) {
    REQUIRE_CLI();
    // 20 mm at 50 dpi is 20 / 25.4 * 50 = 39.4 pixels, which gives the width of 39 checked below.
    const std::vector<std::string> small = {"--resolution", "50", "-x", "20", "-y", "10"};
    // A device that fails every write: an output error, and the device stays.
    // The node is the suite's own (the full device's numbers, made here as
    // root), never the system's /dev/full.
    std::string err;
    std::vector<std::string> args = small;
    struct stat st {};
    const std::string full = Path("full");
    // Making a device node needs privileges. Where mknod is refused this part is passed over and
    // the rest of the test still runs.
    if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) {
        args.insert(args.end(), {"-o", full});
        EXPECT_EQ(RunCli(With(args), nullptr, &err), 3) << err;
        ASSERT_EQ(stat(full.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        // Removed so that the listing at the end holds only the FIFO and its copy.
        unlink(full.c_str());
    }
    // A FIFO is streamed to; it stays a FIFO.
    const std::string fifo = Path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string copy = Path("copy.pnm");
    // A FIFO opened for writing normally blocks until someone reads it, and the other way round.
    // The reader therefore has to be a separate process, started before the scan.
    const pid_t reader = fork();
    if (reader == 0) {
        std::ifstream in(fifo, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
        _exit(0);
    }
    args = small;
    args.insert(args.end(), {"-o", fifo});
    EXPECT_EQ(RunCli(With(args), nullptr, &err), 0) << err;
    // A reader still waiting for a writer (orvand-scan never opened the FIFO)
    // gets one that closes at once, so it ends instead of waiting for ever.
    const int unblock = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing fails when no process has the FIFO open for reading. A
    // negative result thus means that the reader is already done and needs no help.
    if (unblock >= 0) {
        close(unblock);
    }
    int status = 0;
    // The copy may be looked at only after the reader has ended. Waiting also collects the child,
    // so no zombie stays behind.
    waitpid(reader, &status, 0);
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    const PnmHeader fromFifo = ReadPnmHeader(Slurp(copy));
    EXPECT_EQ(fromFifo.kind, '6');
    EXPECT_EQ(fromFifo.width, 39u);
    // Standard output.
    std::string out;
    // With no -o the image goes to standard output, so nothing else may be printed there or the
    // header would not parse.
    ASSERT_EQ(RunCli(With(small), &out), 0);
    EXPECT_EQ(ReadPnmHeader(out).width, 39u);
    EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"copy.pnm", "pipe"}));
}

#ifdef ORVAND_E2E_DECODERS
// An interrupted multi-page TIFF keeps the frames complete before the cut,
// each a whole page, and says which frame was cut.
TEST_F(CliUser, AnInterruptedMultiPageTiffKeepsTheCompleteFramesAndNamesTheCutOne) {
    REQUIRE_CLI();
    // Interrupted once the progress bar of the second frame shows: the first
    // frame is complete.
    auto secondFrameBegun = [&] { return Slurp(ErrPath()).find("frame 2 [") != std::string::npos; };
    const std::string tif = Path("film.tif");
    std::string err;
    // Passes -p and does not use With(), because the condition waits for the progress bar's text
    // in the stderr file.
    EXPECT_EQ(RunInterrupted({"-d", "film", "--resolution", "1200", "--frames", "1-25", "-p", "-o", tif},
                             secondFrameBegun, &err),
              130);
    // -1 means no hidden file: the temporary one was either renamed to its final name or removed.
    EXPECT_EQ(SizeOfHidden(dir_), -1);
    std::smatch said;
    // Accepts singular and plural wording. Group 2 is the last complete frame and group 4 the cut
    // one: "frames 1-3 are in ...; frame 4 was cut" gives 3 and 4. How many frames are done when
    // the signal arrives depends on timing, so the numbers are taken from the message and checked
    // against the file.
    ASSERT_TRUE(std::regex_search(
        err, said,
        std::regex("orvand-scan: frames? 1(-([0-9]+))? (is|are) in " + tif + "; frame ([0-9]+) was cut\n")))
        << err;
    // In "frame 1 is in ..." the range group takes no part in the match, and exactly one frame is
    // complete.
    const int complete = said[2].matched ? std::stoi(said[2].str()) : 1;
    EXPECT_EQ(std::stoi(said[4].str()), complete + 1);
    EXPECT_EQ(err.find("was not written"), std::string::npos) << err;
    TIFFSetWarningHandler(nullptr);
    TIFF *pages = TIFFOpen(tif.c_str(), "r");
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(pages), static_cast<tdir_t>(complete));
    // Sized once from the first page. This suffices for the later ones only because all pages have
    // the same width and pixel layout, so a test with mixed pages would need a new buffer for
    // each.
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(pages)));
    for (int page = 0; page < complete; ++page) {
        // libtiff answers for the current directory, so the page must be chosen before its size is
        // asked and its lines are read.
        ASSERT_EQ(TIFFSetDirectory(pages, static_cast<tdir_t>(page)), 1);
        uint32_t width = 0, length = 0;
        TIFFGetField(pages, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(pages, TIFFTAG_IMAGELENGTH, &length);
        EXPECT_EQ(width, 1428u);
        for (uint32_t y = 0; y < length; ++y) {
            // Decoding every line proves that the page's data is whole. The directory count alone
            // would also accept a page with missing strips.
            ASSERT_EQ(TIFFReadScanline(pages, row.data(), y, 0), 1) << "page " << page << " line " << y;
        }
    }
    TIFFClose(pages);
    // One file per frame: the frames finished before the interruption stay.
    EXPECT_EQ(RunInterrupted(
                  {"-d", "film", "--resolution", "1200", "--frames", "1-25", "-p", "-o", Path("f%02d.tif")},
                  secondFrameBegun, &err),
              130);
    // The pattern f%02d.tif is filled with the frame number, so frame 1 becomes f01.tif.
    EXPECT_TRUE(Exists(Path("f01.tif")));
    // Matches only the start of the list, since more than one frame may be finished by the time
    // the signal arrives.
    EXPECT_NE(err.find("frames written: 1"), std::string::npos) << err;
    TIFFSetWarningHandler(nullptr);
    TIFF *t = TIFFOpen(Path("f01.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint32_t w = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    EXPECT_EQ(w, 1428u); // the bed's 1190 thousandths of an inch at 1200 dpi
    TIFFClose(t);
}
#endif

// --- No wrong output with exit 0 -----------------------------------------------

TEST_F(CliUser, AnUnknownExtensionIsRefusedUnlessFormatSaysWhatToWrite) {
    REQUIRE_CLI();
    const std::vector<std::string> small = {"--resolution", "50", "-x", "20", "-y", "10"};
    for (const char *name : {"a.bmp", "a.xyz", "a.jp2"}) {
        std::vector<std::string> args = small;
        args.insert(args.end(), {"-o", Path(name)});
        std::string err;
        EXPECT_EQ(RunCli(With(args), nullptr, &err), 2) << name;
        EXPECT_NE(err.find(".pnm .pbm .pgm .ppm .png .tiff .tif .jpeg .jpg .pdf"), std::string::npos) << err;
        EXPECT_FALSE(Exists(Path(name)));
    }
    // The expected result is the first bytes of the file, not its name. The cases show that
    // --format wins over the extension (PNG data in a.jpg), that a name without an extension gets
    // PNM, and that upper case in an extension is accepted.
    struct Case {
        std::vector<std::string> extra;
        const char *name;
        std::string magic;
    } cases[] = {{{"--format", "png"}, "a.jpg", "\x89PNG"},
                 {{"--format", "pnm"}, "b.xyz", "P6\n"},
                 {{}, "noextension", "P6\n"},
                 {{}, "c.PNG", "\x89PNG"}};
    for (const Case &c : cases) {
        std::vector<std::string> args = small;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        args.insert(args.end(), {"-o", Path(c.name)});
        ASSERT_EQ(RunCli(With(args)), 0) << c.name;
        EXPECT_EQ(Slurp(Path(c.name)).substr(0, c.magic.size()), c.magic) << c.name;
    }
}

TEST_F(CliUser, NumericOptionsOutsideTheirRangesAreRefusedBeforeTheScan) {
    REQUIRE_CLI();
    // The message must quote the permitted range, not just refuse. A list such as "0,0,-200" is
    // refused as a whole for one bad value among good ones.
    struct Case {
        std::vector<std::string> args;
        const char *range;
    } cases[] = {
        {{"--brightness", "128"}, "-127..127"},
        {{"--brightness", "-129"}, "-127..127"},
        {{"--contrast", "128"}, "-127..127"},
        {{"--contrast", "0,0,-200"}, "-127..127"},
        {{"--balance", "300"}, "-100..100"},
        {{"--shadow", "300"}, "0..255"},
        {{"--midtone", "-1"}, "0..255"},
        {{"--highlight", "256"}, "0..255"},
        {{"--samples", "33"}, "1 to 32"},
        {{"--focus", "101"}, "-100 to 100"},
        {{"--halftone-pattern", "12", "--mode", "halftone"}, "0 to 11"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", Path("x.pnm")});
        std::string err;
        EXPECT_EQ(RunCli(With(args), nullptr, &err), 2) << c.args[0] << " " << c.args[1];
        EXPECT_NE(err.find(c.range), std::string::npos) << err;
        EXPECT_FALSE(Exists(Path("x.pnm")));
    }
    // The ends of the ranges are taken.
    std::string out;
    // The counterpart of the refusals above: a check that wrongly excluded the limits themselves
    // would pass those cases and fail here. -n keeps it to checking the options.
    EXPECT_EQ(RunCli({"-n", "--brightness", "-127", "--contrast", "127", "--balance", "-100,0,100",
                      "--shadow", "0", "--highlight", "255", "-o", Path("x.pnm")},
                     &out),
              0)
        << out;
}

TEST_F(CliUser, ResolutionsAreThoseTheDeviceReportsAndNeverCropped) {
    REQUIRE_CLI();
    struct Case {
        const char *device;
        uint32_t low, high;
    } devices[] = {{"flatbed600", 10, 1200}, {"grey8", 10, 600}, {"film", 24, 4800}};
    for (const Case &d : devices) {
        std::string info;
        ASSERT_EQ(RunCli({"-d", d.device, "--info", "--json"}, &info), 0);
        EXPECT_NE(
            info.find("\"resolutionRange\": [" + std::to_string(d.low) + ", " + std::to_string(d.high) + "]"),
            std::string::npos)
            << info;
        // One step outside each end, and one value far outside: for the film unit 23, 4801 and
        // 65535. Each must be refused with the device's real range and not quietly moved to the
        // nearest limit.
        for (uint32_t r : {d.low - 1, d.high + 1, 65535u}) {
            std::string err;
            EXPECT_EQ(RunCli({"-d", d.device, "--resolution", std::to_string(r), "-o", Path("x.pnm")},
                             nullptr, &err),
                      4)
                << d.device << " " << r;
            EXPECT_NE(err.find(std::to_string(d.low) + " to " + std::to_string(d.high) + " dpi"),
                      std::string::npos)
                << err;
        }
    }
    // Both ends scan, at the size asked for: 25.4 x 2.54 mm.
    for (uint32_t r : {10u, 1200u}) {
        // 25.4 mm is one inch, so the width in pixels equals the resolution, and 2.54 mm gives a
        // tenth of it: 1200 x 120 at 1200 dpi and 10 x 1 at 10 dpi.
        ASSERT_EQ(RunCli(With(
                      {"--resolution", std::to_string(r), "-x", "25.4", "-y", "2.54", "-o", Path("r.pnm")})),
                  0)
            << r;
        const PnmHeader h = ReadPnmHeader(Slurp(Path("r.pnm")));
        EXPECT_EQ(h.width, r);
        EXPECT_EQ(h.height, r / 10);
    }
}

TEST_F(CliUser, AreasBeyondTheBedAreRefusedWithTheBedsSize) {
    REQUIRE_CLI();
    // The first two rows are beyond the bed only as a sum: 200 + 50 mm is more than 215.9, and 290
    // + 10 mm more than 297.2. "nan" needs a row because every ordering comparison with it is
    // false, so a plain "greater than the maximum" test would let it through.
    const std::vector<std::vector<std::string>> cases = {
        {"-l", "200", "-x", "50"},
        {"-t", "290", "-y", "10"},
        {"-x", "216"},
        {"-y", "297.3"},
        {"-l", "-5"},
        {"-t", "-0.5"},
        {"-x", "0"},
        {"-y", "-3"},
        {"-l", "216"},
        {"-l", "nan"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c;
        args.insert(args.end(), {"-o", Path("x.pnm")});
        std::string err;
        EXPECT_EQ(RunCli(With(args), nullptr, &err), 2) << c[0] << " " << c[1];
        EXPECT_NE(err.find("215.9 x 297.2 mm"), std::string::npos) << err;
        EXPECT_EQ(err.find("1.79769"), std::string::npos) << err;
        EXPECT_FALSE(Exists(Path("x.pnm")));
    }
    // The whole bed, given explicitly, is taken.
    std::string out;
    // An area that ends exactly on the bed's edge is allowed, so rounding in the conversion of
    // millimetres must not push it over.
    EXPECT_EQ(RunCli({"-n", "-l", "0", "-x", "215.9", "-t", "0", "-y", "297.2", "-o", Path("x.pnm")}, &out),
              0);
    std::string help;
    ASSERT_EQ(RunCli({"--help"}, &help), 0);
    EXPECT_NE(help.find("an area reaching beyond the bed is refused"), std::string::npos);
}

TEST_F(CliUser, DepthsAndModesAgreeWithInfo) {
    REQUIRE_CLI();
    struct Case {
        const char *device;
        const char *depths;
    } devices[] = {{"flatbed600", "[1, 8, 16]"}, {"grey8", "[1, 8]"}, {"mirrored10", "[1, 8, 16]"}};
    // Compares two sources: the depths that --info reports and those that -n accepts. Depths 10
    // and 12 are in none of the lists and have to be refused on each device.
    for (const Case &d : devices) {
        std::string info;
        ASSERT_EQ(RunCli({"-d", d.device, "--info", "--json"}, &info), 0);
        EXPECT_NE(info.find(std::string("\"depths\": ") + d.depths), std::string::npos) << info;
        for (const char *depth : {"1", "8", "10", "12", "16"}) {
            // The separator after the number stops "1" from being found inside "16". A number that
            // is the tail of a listed one, such as 6 in 16, would still match, so take care when
            // adding depths to the loop.
            const bool listed = std::string(d.depths).find(std::string(depth) + ",") != std::string::npos ||
                                std::string(d.depths).find(std::string(depth) + "]") != std::string::npos;
            // A depth of 1 with gray is refused as a contradiction, as the table below shows, so
            // it has to be tried with lineart to learn what the device offers.
            const std::string mode = std::string(depth) == "1" ? "lineart" : "gray";
            std::string err;
            const int rc = RunCli(
                {"-n", "-d", d.device, "--mode", mode, "--depth", depth, "-o", Path("x.pnm")}, nullptr, &err);
            // Checked both ways: a listed depth that is refused fails the test, and so does an
            // unlisted one that is accepted.
            EXPECT_EQ(rc == 0, listed) << d.device << " --depth " << depth << ": " << err;
        }
    }
    // Exit status 2 marks options that contradict each other on any scanner, 4 a combination that
    // this device lacks. In the latter case the message must name what it does offer.
    struct Refused {
        std::vector<std::string> args;
        int exit;
        const char *message;
    } refused[] = {
        {{"--depth", "1", "--mode", "color"}, 2, "a depth of 1 is --mode lineart or halftone"},
        {{"--depth", "1", "--mode", "gray"}, 2, "a depth of 1 is --mode lineart or halftone"},
        {{"--mode", "lineart", "--depth", "8"}, 2, "depth of 1, not 8"},
        {{"--mode", "halftone", "--depth", "16"}, 2, "depth of 1, not 16"},
        {{"-d", "grey8", "--depth", "16"}, 4, "depths: 1 or 8"},
        {{"-d", "grey8", "--mode", "color"}, 4, "modes: gray, lineart, halftone"},
    };
    for (const Refused &c : refused) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", Path("x.pnm")});
        std::string err;
        EXPECT_EQ(RunCli(With(args), nullptr, &err), c.exit) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

// --- Plain messages and expected defaults -----------------------------------------

TEST_F(CliUser, MistakesAreToldInTheUsersTermsWithTheDriverCodeSecond) {
    REQUIRE_CLI();
    // first has to be the very beginning of stderr, including its line end. second is looked for
    // only in what follows, so the plain words come before the driver's code.
    struct Case {
        std::vector<std::string> args;
        const char *first, *second; // second: the driver's line, or empty
    } cases[] = {
        {{"--source", "film", "-o", "x.pnm"},
         "orvand-scan: this scanner has no film unit; sources: flatbed\n",
         "(driver: medium not present, or no scan source selected, -704 MEDIUM_NOT_PRESENT)"},
        {{"-d", "film", "--source", "flatbed", "-o", "x.pnm"},
         "orvand-scan: this scanner has no flatbed; sources: film\n",
         "-704"},
        {{"--eject"},
         "orvand-scan: cannot eject the film: no film holder is attached\n",
         "(driver: media load or eject failed, -206 MEDIA_LOAD_EJECT_FAILED)"},
        {{"--scroll", "3"}, "orvand-scan: cannot move the film: no film holder is attached\n", "-206"},
        {{"-d", "grey8", "--mode", "color", "-o", "x.pnm"},
         "orvand-scan: this scanner scans in grey only; modes: gray, lineart, halftone\n",
         ""},
        {{"-x", "0.01", "-y", "0.01", "-o", "x.pnm"},
         "orvand-scan: the scan area is too small: at 300 dpi it needs at least 0.1 mm each way\n",
         ""},
        {{"-d", "film", "--frames", "30", "-o", "x.pnm"},
         "orvand-scan: frame 30 holds no picture; the film's pictures are frames 1-25\n",
         "-708 TOO_MANY_WINDOWS"},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_NE(RunCli(With(c.args), nullptr, &err), 0);
        EXPECT_EQ(err.substr(0, std::string(c.first).size()), c.first) << err;
        // substr throws when the start lies beyond the end. The min makes a message that is too
        // short an ordinary test failure.
        const std::string second = err.substr(std::min(err.size(), std::string(c.first).size()));
        if (*c.second) {
            // rfind with position 0 can match only at the start, so this means "begins with".
            EXPECT_EQ(second.rfind("orvand-scan:   (driver: ", 0), 0u) << err;
            EXPECT_NE(second.find(c.second), std::string::npos) << err;
        } else {
            // These mistakes have no driver code to show, so no driver line may follow.
            EXPECT_EQ(second.find("driver"), std::string::npos) << err;
        }
    }
}

TEST_F(CliUser, FilmFramesAreNumberedAsOnTheFilmAndOnlyThoseThatExist) {
    REQUIRE_CLI();
    std::string info;
    ASSERT_EQ(RunCli({"-d", "film", "--info"}, &info), 0);
    EXPECT_NE(info.find("Film frames:         1-25 hold pictures (40 positions)"), std::string::npos) << info;
    // Frame 1 is the film's first picture: the simulator's document of frame 0.
    ASSERT_EQ(RunCli(With({"-d", "film", "--frames", "1", "--resolution", "300", "-x", "25.4", "-y", "15.24",
                           "-o", Path("f.pnm")})),
              0);
    const std::string bytes = Slurp(Path("f.pnm"));
    const PnmHeader h = ReadPnmHeader(bytes);
    ASSERT_EQ(h.width, 300u);
    ASSERT_EQ(h.height, 180u);
    Image image;
    image.width = h.width;
    image.lines = h.height;
    image.channels = 3;
    image.lineBytes = h.width * 3;
    // Takes the pixels from the end of the file, so the header's length need not be worked out:
    // 300 * 180 * 3 = 162000 bytes. This works because binary PNM holds nothing after the pixels.
    image.data.assign(bytes.end() - static_cast<std::ptrdiff_t>(size_t{h.width} * h.height * 3), bytes.end());
    ScanRequest r;
    r.profile = PATHMUX_PROFILE_FILM;
    r.source = 0x20;
    r.resolution = 300;
    // The request counts in thousandths of an inch: 25.4 mm is 1000 and 15.24 mm is 600, which at
    // 300 dpi gives the 300 x 180 pixels checked above.
    r.width = 1000;
    r.height = 600;
    EXPECT_GE(PsnrAgainstReference(image, Reference(r, h.width, h.height, 3, 0), 228), 45.0);
    // The same picture against the next document must match badly. Without this a comparison too
    // lenient to tell frames apart would hide numbering that is off by one.
    EXPECT_LT(PsnrAgainstReference(image, Reference(r, h.width, h.height, 3, 1), 228), 30.0);
    // Frame numbers outside the film.
    std::string err;
    // Frame 0 is wrong for any film because counting starts at 1, hence the usage error 2. Frame
    // 41 fails with 4 because this film has only 40 positions.
    EXPECT_EQ(RunCli(With({"-d", "film", "--frames", "0", "-o", Path("g.pnm")}), nullptr, &err), 2);
    EXPECT_EQ(RunCli(With({"-d", "film", "--frames", "41", "-o", Path("g.pnm")}), nullptr, &err), 4);
    EXPECT_NE(err.find("frames 1 to 40"), std::string::npos) << err;
    EXPECT_EQ(RunCli(With({"--frames", "1", "-o", Path("g.pnm")}), nullptr, &err), 4);
    EXPECT_NE(err.find("flatbed has no film frames"), std::string::npos) << err;
}

TEST_F(CliUser, TheDefaultResolutionIs300Dpi) {
    REQUIRE_CLI();
    // No --resolution is given, so the size reveals the default: one inch by half an inch gives
    // 300 x 150 pixels.
    ASSERT_EQ(RunCli(With({"-x", "25.4", "-y", "12.7", "-o", Path("d.pnm")})), 0);
    const PnmHeader h = ReadPnmHeader(Slurp(Path("d.pnm")));
    EXPECT_EQ(h.width, 300u);
    EXPECT_EQ(h.height, 150u);
    std::string help;
    ASSERT_EQ(RunCli({"--help"}, &help), 0);
    EXPECT_NE(help.find("(default: 300)"), std::string::npos);
}

TEST_F(CliUser, ListNamesEachModel) {
    REQUIRE_CLI();
    std::string out;
    ASSERT_EQ(RunCli({"-L"}, &out), 0);
    // Without a scanner only the simulators, in one column as wide as the widest name.
    EXPECT_EQ(out, "sim:flatbed600       simulated 600 dpi colour flatbed\n"
                   "sim:tagged300        simulated 300 dpi colour flatbed\n"
                   "sim:mirrored10       simulated 400 dpi colour flatbed\n"
                   "sim:film             simulated 2400 dpi colour film unit\n"
                   "sim:lineart          simulated 600 dpi grey flatbed, line art up to 1200 dpi\n"
                   "sim:grey8            simulated 300 dpi grey flatbed\n"
                   "sim:mirroredlineart  simulated 600 dpi grey flatbed, line art up to 1200 dpi\n");
}

TEST_F(CliUser, DeviceControlsSayWhatTheyDidAndStandAlone) {
    REQUIRE_CLI();
    // The exact output is expected. Two controls in one command each report on a line of their
    // own, the lamps before the lamp-off time.
    struct Done {
        std::vector<std::string> args;
        const char *out;
    } done[] = {
        {{"--lamps", "none"}, "lamps switched: lamp 1 off, lamp 2 off\n"},
        {{"--lamps", "1,2", "--lamp-off-time", "300"},
         "lamps switched: lamp 1 on, lamp 2 on\nlamp-off time set: 300 s\n"},
        {{"-d", "film", "--eject"}, "film ejected\n"},
        {{"-d", "film", "--scroll", "4"}, "film moved by 4\n"},
    };
    for (const Done &c : done) {
        std::string out;
        EXPECT_EQ(RunCli(c.args, &out), 0) << c.args[0];
        EXPECT_EQ(out, c.out);
    }
    // A control combined with a scan option is refused as a whole. The message has to name the
    // scan option, whichever of the two the user may have meant.
    struct Mixed {
        std::vector<std::string> args;
        std::string scanOption;
    } mixed[] = {
        {{"--lamps", "none", "-o", Path("x.png")}, "-o"},
        {{"--eject", "--resolution", "300"}, "--resolution"},
        {{"--lamp-status", "--mode", "gray"}, "--mode"},
        {{"--paper-sensor", "--frames", "1"}, "--frames"},
        {{"--holder-status", "--info"}, "--info"},
        {{"--scroll", "2", "-x", "10"}, "-x"},
    };
    for (const Mixed &c : mixed) {
        std::string out, err;
        EXPECT_EQ(RunCli(c.args, &out, &err), 2) << c.scanOption;
        EXPECT_NE(err.find(c.scanOption + " belongs to a scan"), std::string::npos) << err;
        // Controls report what they did on standard output, so empty output shows that none was
        // reported as done before the refusal.
        EXPECT_EQ(out, "");
    }
    EXPECT_FALSE(Exists(Path("x.png")));
}

TEST_F(CliUser, VersionIsTheProjectVersion) {
    REQUIRE_CLI();
    for (const char *flag : {"-V", "--version"}) {
        std::string out;
        ASSERT_EQ(RunCli({flag}, &out), 0);
        EXPECT_EQ(out, std::string("orvand-scan ") + ORVAND_EXPECTED_VERSION + "\n");
    }
}

TEST_F(CliUser, AllOptionsListsWhatTheDeviceOffersWithRanges) {
    REQUIRE_CLI();
    // Each line includes its line end, so a longer list cannot pass for a shorter one: "--depth
    // 1|8 [8]\n" is not found in "--depth 1|8|16 [8]\n". For the film the frames offered are the
    // 25 with pictures, not the 40 positions.
    struct Case {
        const char *device;
        std::vector<std::string> lines;
    } cases[] = {
        {"flatbed600",
         {"All options specific to device `flatbed600':\n",
          "    --mode color|gray|lineart|halftone [color]\n", "    --depth 1|8|16 [8]\n",
          "    --resolution 10..1200dpi [300]\n", "    --source flatbed [flatbed]\n",
          "    -l 0..215.9mm [0]\n", "    -y 0..297.2mm [297.2]\n", "    --brightness -127..127 [0]\n",
          "    --balance -100..100 [0]\n", "    --highlight 0..255 [255]\n", "    --samples 1 [1]\n"}},
        {"grey8",
         {"    --mode gray|lineart|halftone [gray]\n", "    --depth 1|8 [8]\n",
          "    --resolution 10..600dpi [300]\n"}},
        {"film",
         {"    --source film [film]\n", "    --samples 1..32 [1]\n", "    --frames 1-25 [inactive]\n",
          "    --resolution 24..4800dpi [300]\n"}},
    };
    for (const Case &c : cases) {
        std::string out;
        ASSERT_EQ(RunCli({"-d", c.device, "-A"}, &out), 0);
        for (const std::string &line : c.lines) {
            EXPECT_NE(out.find(line), std::string::npos) << c.device << ": " << line << out;
        }
    }
}

TEST_F(CliUser, DontScanChecksTheOptionsAndWritesNothing) {
    REQUIRE_CLI();
    std::string out, err;
    // One inch each way at the default 300 dpi gives the 300 x 300 pixels in the message.
    ASSERT_EQ(RunCli({"-n", "--mode", "gray", "-x", "25.4", "-y", "25.4", "-o", Path("n.png")}, &out), 0);
    EXPECT_EQ(out,
              "options accepted: gray, 8 bits, 300 dpi, 25.4 x 25.4 mm at 0.0, 0.0 mm (300 x 300 pixels); "
              "writing png to " +
                  Path("n.png") + "; not scanning (-n)\n");
    // Neither the output nor a temporary file may appear, and an empty listing covers both.
    EXPECT_TRUE(Listing(dir_).empty());
    // The same checks as a scan.
    EXPECT_EQ(RunCli({"-n", "--resolution", "5000", "-o", Path("n.png")}, nullptr, &err), 4);
    EXPECT_EQ(RunCli({"-n", "-o", Path("n.gif")}, nullptr, &err), 2);
    // Status 3 is the output error also expected for the failing device, so even without scanning
    // the place to write to is checked.
    EXPECT_EQ(RunCli({"-n", "-o", "/nonexistent-directory/n.png"}, nullptr, &err), 3);
}

} // namespace
} // namespace e2e
