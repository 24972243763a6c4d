// orvand-scan's option parser used for many command lines in turn: every
// parse answers, prints and fills in exactly what a parser built for that
// command line alone does, whatever the lines before it set or refused.
#include "orvand_scan/options.h"
#include "orvand_scan/progress.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace orvand::cli {
namespace {

using Line = std::vector<std::string>;

// Being a plain function, this overload is chosen over the template below when the argument is an
// optional Triple. An unset value prints "-", which keeps it apart from a value of zero.
std::string Show(const std::optional<Triple> &t) {
    return t ? std::to_string((*t)[0]) + "," + std::to_string((*t)[1]) + "," + std::to_string((*t)[2]) : "-";
}
template <class T> std::string Show(const std::optional<T> &v) {
    std::ostringstream out;
    if (v) {
        out << *v;
    } else {
        out << "-";
    }
    return out.str();
}

// Every field of the options, one "name=value" each.
std::string Describe(const Options &o) {
    // The text is what the tests compare, so a field added to Options has to be added here too, or
    // a value left over from an earlier parse would go unnoticed. An unset format prints as -1.
    // Each value but the last is followed by a space, and other tests search for " name=value "
    // with both spaces.
    std::ostringstream d;
    d << "device=" << o.device << " list=" << o.listDevices << " output=" << o.output
      << " format=" << (o.format ? static_cast<int>(*o.format) : -1) << " png=" << o.encoder.pngLevel
      << " deflate=" << o.encoder.deflateLevel << " jpeg=" << o.encoder.jpegQuality
      << " filter=" << static_cast<int>(o.encoder.pngFilter) << " tiff=" << static_cast<int>(o.encoder.tiff)
      << " pdf=" << static_cast<int>(o.encoder.pdf) << " threads=" << o.encoder.threads
      << " progress=" << Show(o.progress) << " stats=" << o.stats << " resolution=" << Show(o.resolution)
      << " mode=" << static_cast<int>(o.mode) << " depth=" << Show(o.depth) << " l=" << Show(o.left)
      << " t=" << Show(o.top) << " x=" << Show(o.width) << " y=" << Show(o.height) << " source=" << o.source
      << " halftone=" << o.halftonePattern << " threshold=" << Show(o.threshold)
      << " brightness=" << Show(o.brightness) << " contrast=" << Show(o.contrast)
      << " balance=" << Show(o.balance) << " shadow=" << Show(o.shadow) << " midtone=" << Show(o.midtone)
      << " highlight=" << Show(o.highlight) << " gamma=" << o.gamma << " samples=" << Show(o.samples)
      << " focus=" << o.focus << " frames=" << o.frames << " reuse=" << o.reuseCalibration
      << " lamps=" << o.lamps << " lampOff=" << Show(o.lampOffTime) << " lampStatus=" << o.lampStatus
      << " eject=" << o.eject << " scroll=" << Show(o.scroll) << " holder=" << o.holderStatus
      << " paper=" << o.paperSensor << " info=" << o.info << " json=" << o.json
      << " exitCodes=" << o.exitCodes << " version=" << o.version << " all=" << o.allOptions
      << " dontScan=" << o.dontScan;
    return d.str();
}

// What one parse gave: its answer, exit code, options and everything printed.
struct Outcome {
    bool ok = false;
    // Stays -1 when a parse does not set it, which is what the accepted lines are expected to
    // show.
    int exitCode = -1;
    std::string options;
    std::string out;
    std::string err;
};

// Runs one command line through the given parse function with std::cout and std::cerr redirected,
// so that Fresh and the reused parser are measured in exactly the same way.
template <class Parse> Outcome ParseLine(const Line &line, Parse parse) {
    std::vector<std::string> words{"orvand-scan"};
    words.insert(words.end(), line.begin(), line.end());
    std::vector<char *> argv;
    // Room for the words and the closing null. The pointers lead into the strings of words, so
    // that vector must not change from here until the parse is done.
    argv.reserve(words.size() + 1);
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    // argv ends with a null pointer as main's does, but argc below counts the words alone.
    argv.push_back(nullptr);
    std::ostringstream out, err;
    // rdbuf returns the old buffer when it installs the new one. Both must be put back before out
    // and err go out of scope, or the global streams would be left pointing at destroyed buffers.
    std::streambuf *const oldOut = std::cout.rdbuf(out.rdbuf());
    std::streambuf *const oldErr = std::cerr.rdbuf(err.rdbuf());
    Outcome r;
    // New for each call, so anything left from an earlier line can only come from the parser
    // itself.
    Options options;
    r.ok = parse(static_cast<int>(words.size()), argv.data(), options, r.exitCode);
    std::cout.rdbuf(oldOut);
    std::cerr.rdbuf(oldErr);
    r.options = Describe(options);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// Goes through the free function ParseOptions and holds no parser between calls, which makes it
// the reference for the reuse test.
Outcome Fresh(const Line &line) {
    return ParseLine(
        line, [](int argc, char **argv, Options &o, int &code) { return ParseOptions(argc, argv, o, code); });
}

// Lines that set most fields, repeat options, and fail in every way the parser
// refuses (unknown option, a value a check or a callback refuses, help,
// combinations refused after the parse).
const std::vector<Line> &Lines() {
    // Built once, so an index names the same line in every pass. The order matters: the empty line
    // stands between two lines that set many fields, so it follows one of them going forwards and
    // the other going backwards, and any option left set would show in it.
    static const std::vector<Line> lines = {
        {"-d", "sim:film:7", "-o", "page.tif", "--format", "png", "--png-level", "3", "--png-filter",
         "adaptive", "--jpeg-quality", "40", "--tiff-compression", "lzw", "--pdf-compression", "flate", "-p",
         "--stats"},
        {},
        {"--resolution",
         "600",
         "--mode",
         "grey",
         "--depth",
         "16",
         "-l",
         "1.5",
         "-t",
         "2",
         "-x",
         "30",
         "-y",
         "40",
         "--source",
         "film",
         "--halftone-pattern",
         "3",
         "--brightness",
         "10,-20,30",
         "--contrast",
         "5",
         "--balance",
         "1,2,3",
         "--shadow",
         "4",
         "--midtone",
         "128",
         "--highlight",
         "250",
         "--gamma",
         "2.2",
         "--samples",
         "4",
         "--focus",
         "-50",
         "--frames",
         "2,5-7",
         "--reuse-calibration",
         "-n",
         "--no-progress"},
        {"--info", "--json", "-A", "-V", "-L", "--exit-codes"},
        {"--lamps", "1,2", "--lamp-off-time", "900", "--lamp-status", "--eject", "--scroll", "12",
         "--holder-status", "--paper-sensor"},
        {"--mode", "colour", "--mode", "lineart", "--resolution=300", "--resolution", "150"},
        {"--mode", "sepia"},
        {"--brightness", "1,2", "--mode", "gray"},
        {"--contrast", "5", "--balance", "999999"},
        {"--png-level", "12"},
        {"--depth", "4"},
        {"--resolution", "0"},
        {"--format", "bmp"},
        {"--png-filter", "paeth"},
        {"--tiff-compression", "jbig"},
        {"--pdf-compression", "lzw"},
        {"--source", "adf"},
        {"--frobnicate"},
        {"-o"},
        {"--help"},
        {"--lamps", "1", "--resolution", "300"},
        {"--eject", "-o", "x.png"},
        {"--json"},
        {"--frames", "0-3"},
        {"--focus", "101"},
        {"--focus", "auto", "--frames", "1"},
        {"--progress=abc"},
        {"--no-progress=99999999999999999999"},
        {"--mode", "lineart", "--threshold", "97"},
        {"--threshold", "256"},
        {"--eject", "--threshold", "10"},
    };
    return lines;
}

// First records what each line gives on its own, then sends the same lines through one parser in
// an order where accepted, refused and help lines follow each other, and compares answer, exit
// code, options and both outputs.
TEST(OptionParserReuse, EveryLineAsAFreshParserParsesIt) {
    std::vector<Outcome> fresh;
    for (const Line &line : Lines()) {
        fresh.push_back(Fresh(line));
    }
    // The table meets every kind of answer.
    int failed = 0, help = 0;
    for (const Outcome &r : fresh) {
        // Help counts here as well, because it also answers false; exit code 0 is what sets it
        // apart in the next count.
        failed += r.ok ? 0 : 1;
        help += !r.ok && r.exitCode == 0 ? 1 : 0;
    }
    // Guards the table itself: the comparison below would prove little if the lines no longer
    // included enough refusals and the one help request.
    ASSERT_GE(failed, 10);
    ASSERT_EQ(help, 1);

    // In the table's order, backwards, and each line twice running.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < Lines().size(); ++i) {
        order.push_back(i);
    }
    // The index is tested before it is decremented, so the body sees size - 1 down to 0 and the
    // unsigned value is never used after wrapping. Three lines would give the order 0 1 2 2 2 1 1
    // 0 0, which covers each line after itself and after both of its neighbours.
    for (std::size_t i = Lines().size(); i-- > 0;) {
        order.push_back(i);
        order.push_back(i);
    }
    // Has to be created outside the loop: its state carried from line to line is what is being
    // tested.
    OptionParser parser;
    // Captures by reference, so every call reaches the same parser.
    const auto kept = [&parser](int argc, char **argv, Options &o, int &code) {
        return parser.Parse(argc, argv, o, code);
    };
    for (std::size_t i : order) {
        SCOPED_TRACE("line " + std::to_string(i));
        const Outcome again = ParseLine(Lines()[i], kept);
        EXPECT_EQ(again.ok, fresh[i].ok);
        EXPECT_EQ(again.exitCode, fresh[i].exitCode);
        EXPECT_EQ(again.options, fresh[i].options);
        EXPECT_EQ(again.out, fresh[i].out);
        EXPECT_EQ(again.err, fresh[i].err);
    }
}

// -p/--progress and --no-progress: the last one given wins, a value given
// with = is read as a flag's, and a value that is none (CLI11 lets the
// conversion's exception through) is a usage error, not an abort.
TEST(ProgressFlag, ValuesAndRefusals) {
    struct Case {
        Line line;
        bool ok;
        int exitCode;
        // The text Show prints: "1" or "0" for a value taken, "-" when the option stays unset.
        const char *progress;
    };
    // A value given to --no-progress is negated, so --no-progress=false turns progress on. A
    // refused value leaves the option unset and gives exit code 2.
    const Case cases[] = {
        {{"-p"}, true, -1, "1"},
        {{"--no-progress"}, true, -1, "0"},
        {{"-p", "--no-progress"}, true, -1, "0"},
        {{"--no-progress", "--progress"}, true, -1, "1"},
        {{"--progress=off"}, true, -1, "0"},
        {{"--progress=yes"}, true, -1, "1"},
        {{"--no-progress=false"}, true, -1, "1"},
        {{"--progress=abc"}, false, 2, "-"},
        {{"--progress=99999999999999999999"}, false, 2, "-"},
        {{"--no-progress=abc"}, false, 2, "-"},
        {{"--no-progress=-99999999999999999999"}, false, 2, "-"},
    };
    for (const Case &c : cases) {
        // Names the first word alone, so "-p" stands for two of the cases.
        SCOPED_TRACE(c.line.front());
        const Outcome r = Fresh(c.line);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_NE(r.options.find(std::string(" progress=") + c.progress + " "), std::string::npos)
            << r.options;
        if (!c.ok) {
            // The message names --progress even when the line used --no-progress.
            EXPECT_EQ(r.err, "orvand-scan: --progress: expected true, false, yes, no, on, off or a number\n"
                             "Run with --help for more information.\n");
        }
    }
}

// --threshold: a grey level 0 to 255; anything else is refused by the parser
// (so before the scanner is opened) with the range.
TEST(ThresholdOption, LevelsAndRefusals) {
    // 0 and 255 are the ends of the range and 256 and -1 the first values outside it. A number
    // followed by other text, a fraction and a number too large for an integer are refused as
    // well.
    const struct {
        const char *value;
        const char *threshold; // as taken; "-" refused
    } kCases[] = {{"0", "0"},   {"255", "255"}, {"97", "97"}, {"256", "-"},  {"-1", "-"},
                  {"abc", "-"}, {"50%", "-"},   {"", "-"},    {"12.5", "-"}, {"99999999999", "-"}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.value);
        // The mode is the same in every case, including the accepted ones, so a refusal can be put
        // down to the threshold value.
        const Outcome r = Fresh({"--mode", "lineart", "--threshold", c.value});
        const bool taken = std::string(c.threshold) != "-";
        EXPECT_EQ(r.ok, taken);
        EXPECT_NE(r.options.find(std::string(" threshold=") + c.threshold + " "), std::string::npos)
            << r.options;
        if (!taken) {
            EXPECT_EQ(r.exitCode, 2);
            // The value is repeated as it was typed, not as a converted number.
            EXPECT_EQ(r.err, std::string("orvand-scan: --threshold ") + c.value +
                                 ": expected a grey level 0 to 255\nRun with --help for more information.\n");
        }
    }
}

// A parse starts from the options it is handed, as ParseOptions does.
TEST(OptionParserReuse, StartsFromTheOptionsGiven) {
    OptionParser parser;
    Options options;
    options.device = "sim:grey";
    options.mode = ScanMode::Halftone;
    std::vector<std::string> words{"orvand-scan", "--depth", "8"};
    // The pointers lead into words, which therefore has to outlive the parse. The count passed is
    // 3, without the closing null.
    std::vector<char *> argv{words[0].data(), words[1].data(), words[2].data(), nullptr};
    int code = -1;
    ASSERT_TRUE(parser.Parse(3, argv.data(), options, code));
    // Built from defaults plus the two preset fields and the one option given, so a parse that
    // first reset the options would lose the device and the mode and fail here.
    Options want;
    want.device = "sim:grey";
    want.mode = ScanMode::Halftone;
    want.depth = 8;
    EXPECT_EQ(Describe(options), Describe(want));
    EXPECT_EQ(code, -1);
}

// The time left at the pace so far, once lines flow and until the last.
TEST(Progress, TheEtaFollowsThePaceSoFar) {
    // The time left is elapsed * (total - done) / done: 10 * 75 / 25 = 30 seconds. Minutes are not
    // turned into hours, so 3600 seconds read 60:00, and 0.2 * 3 = 0.6 seconds shows as 0:01, not
    // 0:00. With no lines done there is no pace to divide by, and from the last line on nothing is
    // left; 120 of 100 must not reach the unsigned subtraction, which would wrap. All of these
    // give an empty text.
    const struct {
        double elapsed;
        uint32_t done, total;
        const char *text;
    } kCases[] = {{10, 25, 100, " ETA 0:30"}, {65, 1, 2, " ETA 1:05"}, {1, 1, 3601, " ETA 60:00"},
                  {0.2, 1, 4, " ETA 0:01"},   {5, 0, 100, ""},         {5, 100, 100, ""},
                  {5, 120, 100, ""}};
    for (const auto &c : kCases) {
        EXPECT_EQ(EtaText(c.elapsed, c.done, c.total), c.text)
            << c.elapsed << " " << c.done << "/" << c.total;
    }
}

} // namespace
} // namespace orvand::cli
