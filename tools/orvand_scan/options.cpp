/*
 * Turns a command line, or a defaults file rewritten as one, into an Options value, and refuses
 * bad input with a message and an exit code. The OptionParser constructor registers each option
 * with CLI11, bound to a field of target_ or to a callback writing there. Parse copies the
 * caller's options into target_, lets ParseInto run CLI11 and the checks that span several
 * options, then moves the result back. ParseOptions wraps that for a single use, and
 * LoadUserDefaults goes through it too. A parse starts from the values it is given, so defaults
 * must be loaded before the command line for the command line to win.
 */
#include "orvand_scan/options.h"

#include "orvand_scan/report.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace orvand::cli {
namespace {

// Accepts a whole decimal number within min..max, both ends included, and writes value only on
// success. The callers here report the error themselves, so nothing is printed. As strtol skips
// leading white space and takes a sign, " 7" and "+7" both give 7; a caller that minds must check
// first, as ParseResolution does.
bool ParseInt(const std::string &text, long min, long max, long &value) {
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    // Three kinds of refusal meet here: overflow through errno, leftover text through *end ("300x"
    // stops at the x, and "-" is not consumed at all), and a number outside the caller's bounds.
    if (errno != 0 || *end != '\0' || v < min || v > max) {
        return false;
    }
    value = v;
    return true;
}

// A CLI11 option filling an optional Triple from "v" or "r,g,b", each value
// within min..max (a value outside would wrap in the scanner's window byte).
void AddTriple(CLI::App &app, const std::string &name, std::optional<Triple> &target, IntRange range,
               const std::string &help) {
    // The bounds are copied because the callback runs during a later parse, when range is gone.
    // The target is held by reference instead, so it must live as long as the app does.
    const int32_t min = range.min, max = range.max;
    app.add_option_function<std::string>(
           name,
           [&target, name, min, max](const std::string &text) {
               Triple t{};
               if (!ParseTriple(text, t)) {
                   throw CLI::ValidationError(name, "expected a number or red,green,blue");
               }
               // Every channel is checked before target is set, so a triple with one bad value
               // stores none of the three. A single value was already spread over the channels by
               // ParseTriple and passes through the same loop.
               for (int32_t v : t) {
                   if (v < min || v > max) {
                       throw CLI::ValidationError(name, std::to_string(v) + " is outside the range " +
                                                            std::to_string(min) + ".." + std::to_string(max));
                   }
               }
               target = t;
           },
           help + " (" + std::to_string(min) + ".." + std::to_string(max) + ")")
        ->type_name("V|R,G,B");
}

// CLI11 reads the value given to a flag function (--progress=VALUE, or
// --no-progress=VALUE) with std::stoll and lets its invalid_argument or
// out_of_range through: such a value is a usage error like any other.
void ParseArguments(CLI::App &app, int argc, char **argv) {
    const auto refuse = [] {
        return CLI::ValidationError("--progress", "expected true, false, yes, no, on, off or a number");
    };
    // CLI11's own errors derive from std::runtime_error, so neither handler below catches them and
    // they reach ParseInto unchanged. The handlers blame --progress for whatever they do catch: a
    // new option callback that lets std::stoi throw would be reported under the wrong name, so it
    // should throw CLI::ValidationError itself.
    try {
        app.parse(argc, argv);
    } catch (const std::invalid_argument &) {
        throw refuse();
    } catch (const std::out_of_range &) {
        throw refuse();
    }
}

} // namespace

// Splits the text where strtod stops and reads the rest as the unit. Negative lengths are accepted
// at this point, and mm is left alone on failure.
bool ParseLength(const std::string &text, double &mm) {
    const char *begin = text.c_str();
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(begin, &end);
    // Not a number and infinity pass: the check against the bed refuses them with its size.
    if (end == begin || errno != 0 || std::isspace(static_cast<unsigned char>(*begin))) {
        return false;
    }
    std::string unit(end);
    // Only spaces before the unit are dropped: "10 cm" leaves "cm", while "10cm " keeps its last
    // space, matches no unit and is refused. "10 " ends up with an empty unit and counts as
    // millimetres.
    while (!unit.empty() && unit.front() == ' ') {
        unit.erase(0, 1);
    }
    double scale = 0;
    if (unit.empty() || unit == "mm") {
        scale = 1;
    } else if (unit == "cm") {
        scale = 10;
    } else if (unit == "in" || unit == "\"") {
        scale = 25.4;
    } else {
        return false;
    }
    // With the factors above, "10cm" becomes 10 * 10 = 100 mm and "4in" becomes 4 * 25.4 = 101.6
    // mm.
    mm = v * scale;
    return true;
}

// Strips the suffix and leaves the number to ParseInt. Zero is accepted, and dpi is written only
// on success.
bool ParseResolution(const std::string &text, uint32_t &dpi) {
    std::string digits = text;
    // The size must exceed three so that a number can stand before the suffix; a bare "dpi" stays
    // whole and fails the digit test below. "300 dpi" loses its suffix, then the space, and leaves
    // "300". Spaces are trimmed only after a suffix was found, so "300 " is refused.
    if (digits.size() > 3 && digits.compare(digits.size() - 3, 3, "dpi") == 0) {
        digits.resize(digits.size() - 3);
        while (!digits.empty() && digits.back() == ' ') {
            digits.pop_back();
        }
    }
    long v = 0;
    // The first character must be a digit because ParseInt would let a sign or leading space
    // through. The upper bound of 1000000 also keeps the cast to uint32_t lossless.
    if (digits.empty() || !std::isdigit(static_cast<unsigned char>(digits.front())) ||
        !ParseInt(digits, 0, 1000000, v)) {
        return false;
    }
    dpi = static_cast<uint32_t>(v);
    return true;
}

// Splits at commas and takes one part or three; two parts, as in "1,2", are refused. Value is
// written only on success. The ranges of the individual options are not known here: AddTriple
// applies them afterwards.
bool ParseTriple(const std::string &text, Triple &value) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        parts.push_back(part);
    }
    long v[3] = {};
    // The bound of 100000 either way is wider than an option needs to be; it makes sure that each
    // number fits an int32_t before the casts.
    if (parts.size() == 1 && ParseInt(parts[0], -100000, 100000, v[0])) {
        // One value serves all three channels: "5" gives {5, 5, 5}.
        value = {static_cast<int32_t>(v[0]), static_cast<int32_t>(v[0]), static_cast<int32_t>(v[0])};
        return true;
    }
    if (parts.size() == 3 && ParseInt(parts[0], -100000, 100000, v[0]) &&
        ParseInt(parts[1], -100000, 100000, v[1]) && ParseInt(parts[2], -100000, 100000, v[2])) {
        value = {static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<int32_t>(v[2])};
        return true;
    }
    return false;
}

// Expands each comma-separated part in the order written, without sorting or removing duplicates:
// "2,5,7-9" gives 2, 5, 7, 8, 9, and "3,1-3" gives 3, 1, 2, 3. The vector is emptied first and may
// hold part of the list when the result is false, so callers must go by the return value.
bool ParseFrameList(const std::string &text, std::vector<int32_t> &frames) {
    frames.clear();
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        // The search starts at the second character, so a leading minus is read as a sign and not
        // as a range: "-5" reaches ParseInt as -5 and fails the lower bound of 1.
        const size_t dash = part.find('-', 1);
        long a = 0, b = 0;
        if (dash == std::string::npos) {
            if (!ParseInt(part, 1, 256, a)) {
                return false;
            }
            // A single frame is a range of one, which lets the loop below serve both forms.
            b = a;
        } else if (!ParseInt(part.substr(0, dash), 1, 256, a) ||
                   !ParseInt(part.substr(dash + 1), 1, 256, b) || b < a) {
            return false;
        }
        for (long f = a; f <= b; ++f) {
            frames.push_back(static_cast<int32_t>(f));
        }
    }
    // Each range is at most 256 long by its bounds, but several together can exceed that:
    // "1-200,1-100" makes 300 entries and is refused. An empty text yields no parts and is refused
    // as well.
    return !frames.empty() && frames.size() <= 256;
}

OptionParser::OptionParser(const Options &defaults)
    : target_(defaults),
      app_(std::make_unique<CLI::App>(
          "orvand-scan: scan an image through the Orvand scanner driver.\n"
          "With no options it scans the whole bed of the first scanner found at 300 dpi in colour\n"
          "and writes PNM to standard output; -o FILE writes a file, -d sim scans the simulator.")) {
    // The options below keep references into target_ through o, so the parser must stay at one
    // address; that is why copying is deleted. target_ is declared before app_, so it is built
    // first and outlives the app that points into it.
    CLI::App &app = *app_;
    Options &o = target_;
    // The list of extensions is asked of the writers, so this text need not change when a format
    // is added there.
    app.footer(
        "Output: the format follows the file name's extension (" + FormatExtensionList() +
        ");\n"
        "a name with another extension is refused unless --format says what to write; a name\n"
        "without one, and standard output, get PNM. An existing file of that name is overwritten\n"
        "(replaced when the scan is complete; a failed or interrupted scan leaves it as it was).\n"
        "A device or FIFO is written in place and never removed.\n"
        "Area: -l -t -x -y in millimetres on the bed, or with a unit (10cm, 4in);\n"
        "an area reaching beyond the bed is refused with the bed's size (it is never clipped).\n"
        "Resolutions (300 or 300dpi) are those --info lists.\n"
        "Film frames are numbered as on the film, from 1.\n"
        "Devices: a scanner by its vendor and product or SCSI address host:channel:id:lun as -L\n"
        "lists it, /dev/sgN for a SCSI generic node, sim (the simulated flatbed),\n"
        "sim:PROFILE[:SEED] or PROFILE for a simulated model (see -L).\n"
        "Defaults: $XDG_CONFIG_HOME/orvand/orvand-scan.conf (else ~/.config/...), then\n"
        "/etc/orvand/orvand-scan.conf: lines 'device = ...', 'resolution = ...', 'mode = ...',\n"
        "'format = ...'; $ORVAND_DEVICE names the device; the command line wins.\n"
        "Exit codes: 0 success, 1 other failure, 2 usage, 3 output file, 4 not offered by the scanner,\n"
        "5 transport status, 130 interrupted; each driver result has its own code (--exit-codes).");

    // A later value replaces an earlier one (wrapper scripts put defaults first).
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // Every refusal names the program, as the tool's own messages do.
    app.failure_message([](const CLI::App *, const CLI::Error &e) {
        return "orvand-scan: " + std::string(e.what()) + "\nRun with --help for more information.\n";
    });
    app.add_option("-d,--device", o.device,
                   "Scanner to use (default: $ORVAND_DEVICE, else the first scanner found; sim: the "
                   "simulated flatbed)");
    app.add_flag("-L,--list-devices", o.listDevices, "List the scanners that can be used and exit");
    app.add_flag("-V,--version", o.version, "Print the version and exit");
    app.add_flag("-A,--all-options", o.allOptions,
                 "List every option the device offers, with its range and default, and exit");
    app.add_flag("-n,--dont-scan", o.dontScan, "Check the options against the device, do not scan");

    // capture_default_str copies the value target_ holds at this moment into the help text. A
    // later Parse starting from other options does not change what the help shows.
    app.add_option("-o,--output-file", o.output,
                   "Output file; '-' is standard output. For --frames, %d in the name is the frame number")
        ->capture_default_str();
    app.add_option_function<std::string>(
           "--format",
           [&o](const std::string &w) {
               FileFormat f{};
               // The word is converted into a local first, so o.format stays unset unless a format
               // was really named. An unset format means that the file name decides.
               if (!FormatFromWord(w, f)) {
                   throw CLI::ValidationError("--format", "expected one of " + FormatList());
               }
               o.format = f;
           },
           "Output format: " + FormatList() + " (default: from the file name's extension)")
        ->type_name(FormatList("|"));
    app.add_option("--png-level", o.encoder.pngLevel, "PNG compression level, 0 (none) to 9 (smallest)")
        ->check(CLI::Range(0, 9))
        ->capture_default_str();
    app.add_option_function<std::string>(
           "--png-filter",
           [&o](const std::string &w) {
               if (w == "none") {
                   o.encoder.pngFilter = PngFilter::None;
               } else if (w == "adaptive") {
                   o.encoder.pngFilter = PngFilter::Adaptive;
               } else {
                   throw CLI::ValidationError("--png-filter", "expected none or adaptive");
               }
           },
           "PNG row filters: none (default) or adaptive (PNG's per-row choice; also PDF Flate)")
        ->type_name("none|adaptive");
    app.add_option("--jpeg-quality", o.encoder.jpegQuality,
                   "JPEG quality, 1 to 100 (JPEG files and PDF images)")
        ->check(CLI::Range(1, 100))
        ->capture_default_str();
    app.add_option_function<std::string>(
           "--tiff-compression",
           [&o](const std::string &w) {
               if (!TiffCompressionFromWord(w, o.encoder.tiff)) {
                   throw CLI::ValidationError("--tiff-compression", "expected none, lzw, deflate or g4");
               }
           },
           "TIFF compression: none, lzw, deflate or g4 (line art only); default deflate, g4 for line art")
        ->type_name("none|lzw|deflate|g4");
    app.add_option_function<std::string>(
           "--pdf-compression",
           [&o](const std::string &w) {
               if (!PdfCompressionFromWord(w, o.encoder.pdf)) {
                   throw CLI::ValidationError("--pdf-compression", "expected jpeg, flate or g4");
               }
           },
           "PDF image compression: jpeg (8-bit), flate, or g4 (line art); default jpeg, flate for 16 bits, "
           "g4 for line art")
        ->type_name("jpeg|flate|g4");
    // A flag function sums its flags unless told otherwise: the last counts.
    app.add_flag_function(
           "-p,--progress{true},!--no-progress", [&o](std::int64_t n) { o.progress = n > 0; },
           "Show a progress bar on standard error (default: on a terminal)")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_flag("--stats", o.stats, "Print time spent in the driver and the encoder, and peak memory");

    app.add_option_function<std::string>(
           "--resolution",
           [&o](const std::string &text) {
               uint32_t dpi = 0;
               // Read as text because a plain numeric option would not take "300dpi". The
               // offending text is put into the error's name so that the message quotes it.
               if (!ParseResolution(text, dpi)) {
                   throw CLI::ValidationError("--resolution " + text,
                                              "expected dots per inch, such as 300 or 300dpi");
               }
               o.resolution = dpi;
           },
           "Resolution in dots per inch (300 or 300dpi), within the range --info lists (default: 300)")
        ->type_name("DPI");
    app.add_option_function<std::string>(
           "--mode",
           [&o](const std::string &m) {
               // The spellings are matched one by one, not without regard to case: "Gray" is taken
               // and "GRAY" is refused. Without this option the mode keeps the value the parse
               // started from.
               if (m == "color" || m == "colour" || m == "Color" || m == "Colour") {
                   o.mode = ScanMode::Colour;
               } else if (m == "gray" || m == "grey" || m == "Gray" || m == "Grey") {
                   o.mode = ScanMode::Grey;
               } else if (m == "lineart" || m == "line-art" || m == "Lineart") {
                   o.mode = ScanMode::LineArt;
               } else if (m == "halftone" || m == "Halftone") {
                   o.mode = ScanMode::Halftone;
               } else {
                   throw CLI::ValidationError("--mode", "expected color, gray, lineart or halftone");
               }
           },
           "Scan mode: color (colour), gray (grey), lineart, halftone")
        ->type_name("MODE");
    app.add_option("--depth", o.depth, "Bits per sample: 1, 8 or 16")->check(CLI::IsMember({1u, 8u, 16u}));
    // Ranges depend on the bed: checked against the device before the scan.
    const auto length = [&app](const char *name, std::optional<double> &target, const char *help) {
        app.add_option_function<std::string>(
               name,
               [&target, name](const std::string &text) {
                   double mm = 0;
                   if (!ParseLength(text, mm)) {
                       throw CLI::ValidationError(
                           std::string(name) + " " + text,
                           "expected a length in mm, cm or in, such as 100, 10cm or 4in");
                   }
                   target = mm;
               },
               help)
            ->type_name("LENGTH");
    };
    length("-l", o.left, "Left edge of the area, mm or with a unit: 10mm, 1cm, 0.5in (default 0)");
    length("-t", o.top, "Top edge of the area, mm or with a unit (default 0)");
    length("-x", o.width, "Width of the area, mm or with a unit (default: to the right edge of the bed)");
    length("-y", o.height, "Height of the area, mm or with a unit (default: to the bottom of the bed)");
    app.add_option("--source", o.source, "Scan source: flatbed, transparency or film (default: attached)")
        ->check(CLI::IsMember({"flatbed", "transparency", "film", "tpu", "aps"}));
    app.add_option("--halftone-pattern", o.halftonePattern,
                   "Halftone pattern: built-in index 0-11, or a file of N x N thresholds (0-255)");
    app.add_option_function<std::string>(
           "--threshold",
           [&o](const std::string &text) {
               long level = 0;
               // The same two constants bound the check and word the message, so the two cannot
               // drift apart.
               if (!ParseInt(text, frontend::kThresholdMin, frontend::kThresholdMax, level)) {
                   throw CLI::ValidationError("--threshold " + text,
                                              "expected a grey level " +
                                                  std::to_string(frontend::kThresholdMin) + " to " +
                                                  std::to_string(frontend::kThresholdMax));
               }
               o.threshold = static_cast<int32_t>(level);
           },
           "Line art: grey levels (0 to 255, as a gray scan gives them) below this one scan black, the "
           "rest white (default 128)")
        ->type_name("LEVEL");
    // These six share AddTriple and differ only in field and range. "--brightness 10" sets all
    // channels to 10, while an option not given leaves its field as it was.
    AddTriple(app, "--brightness", o.brightness, kBrightnessRange, "Brightness");
    AddTriple(app, "--contrast", o.contrast, kContrastRange, "Contrast");
    AddTriple(app, "--balance", o.balance, kBalanceRange, "Colour balance, percent added per channel");
    AddTriple(app, "--shadow", o.shadow, kLevelRange, "Shadow level");
    AddTriple(app, "--midtone", o.midtone, kLevelRange, "Midtone level");
    AddTriple(app, "--highlight", o.highlight, kLevelRange, "Highlight level");
    // Kept as text: the parser neither converts it to a number nor opens a file, so a wrong value
    // is not noticed during the parse.
    app.add_option("--gamma", o.gamma,
                   "Tone curve: a gamma value (e.g. 2.2), or a file of tone table entries "
                   "(one table, or red, green and blue tables, whitespace separated)");
    app.add_option("--samples", o.samples, "Lines sampled and averaged per line (multi-sampling)")
        ->check(CLI::Range(1u, 32u));
    // Stored as text because it holds either a word or a number; ParseInto checks it once CLI11
    // has finished. The frame list below is handled the same way.
    app.add_option("--focus", o.focus, "Focus: auto or a position -100..100");
    app.add_option("--frames", o.frames,
                   "Film frames to scan, numbered from 1 as on the film, e.g. 1-6 or 2,5");
    app.add_flag("--reuse-calibration", o.reuseCalibration,
                 "Keep an earlier shading calibration if possible");
    app.add_flag(
        "--batch", o.batch,
        "Scan flatbed pages one after another: Enter scans the next, q ends; one multi-page TIFF or PDF, "
        "else numbered files");
    // Giving a count also turns batch on, so --batch need not be repeated. CLI11 still counts
    // --batch as not given in that case, which is why ParseInto has to look for both names.
    app.add_option_function<uint32_t>(
           "--batch-count",
           [&o](uint32_t n) {
               o.batchCount = n;
               o.batch = true;
           },
           "With --batch: scan this many pages without asking")
        ->check(CLI::Range(1u, 10000u));
    app.add_option("--batch-delay", o.batchDelay, "With --batch-count: seconds to wait between pages")
        ->check(CLI::Range(0u, 3600u));

    // The group is only a heading in the help. ParseInto keeps these options apart from those of a
    // scan, by way of Options::HasDeviceControl, so a new control has to be added there too.
    auto *controls = "Device controls (no scan)";
    app.add_option("--lamps", o.lamps, "Switch lamps: 1, 2, 1,2 or none")->group(controls);
    app.add_option("--lamp-off-time", o.lampOffTime, "Lamp-off time in seconds")
        ->check(CLI::Range(0, 1000000))
        ->group(controls);
    app.add_flag("--lamp-status", o.lampStatus, "Show lamp state and lamp times")->group(controls);
    app.add_flag("--eject", o.eject, "Eject the film")->group(controls);
    app.add_option("--scroll", o.scroll, "Move the film by an amount (0-255)")
        ->check(CLI::Range(0u, 255u))
        ->group(controls);
    app.add_flag("--holder-status", o.holderStatus, "Show which film holder is attached")->group(controls);
    app.add_flag("--paper-sensor", o.paperSensor, "Read the paper sensor")->group(controls);

    app.add_flag("--info", o.info, "Show what the scanner can do and exit");
    app.add_flag("--json", o.json, "With --info: print JSON");
    app.add_flag("--exit-codes", o.exitCodes, "List the exit codes and exit");
}

// Defined here, where CLI11 is included, because the header only declares CLI::App and a
// unique_ptr needs the complete type to delete it.
OptionParser::~OptionParser() = default;

// Runs CLI11, then the checks that involve more than one option or a value kept as text. Returns
// true only if the program should go on. A false result has already been explained to the user and
// has exitCode set, so a caller need not print anything more.
bool OptionParser::ParseInto(int argc, char **argv, int &exitCode) {
    CLI::App &app = *app_;
    const Options &o = target_;
    try {
        ParseArguments(app, argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 reports a request for help as an exception too. exit prints the help or the error
        // and returns 0 for help, so asking for help ends with success while CLI11's various error
        // codes all become the usage code. Both return false, since there is nothing left to run.
        exitCode = app.exit(e) == 0 ? kExitOk : kExitUsage;
        return false;
    }
    // Device controls run without a scan: an option of the scan beside them
    // would be ignored, so the combination is refused.
    const char *scanOptions[] = {"-o",
                                 "--format",
                                 "--resolution",
                                 "--mode",
                                 "--depth",
                                 "-l",
                                 "-t",
                                 "-x",
                                 "-y",
                                 "--source",
                                 "--halftone-pattern",
                                 "--threshold",
                                 "--brightness",
                                 "--contrast",
                                 "--balance",
                                 "--shadow",
                                 "--midtone",
                                 "--highlight",
                                 "--gamma",
                                 "--samples",
                                 "--focus",
                                 "--frames",
                                 "--reuse-calibration",
                                 "--batch",
                                 "--batch-count",
                                 "--batch-delay",
                                 "--dont-scan",
                                 "--info"};
    if (o.HasDeviceControl()) {
        for (const char *name : scanOptions) {
            // count looks at the words of this parse and not at the values in target_. A
            // resolution or mode loaded from the defaults file therefore does not clash with
            // --eject. get_option throws for a name that was never registered, so this list must
            // follow any renaming in the constructor.
            if (app.get_option(name)->count() > 0) {
                std::cerr << "orvand-scan: " << name
                          << " belongs to a scan, and device controls (--lamps, --lamp-off-time, "
                             "--lamp-status, --eject, --scroll, --holder-status, --paper-sensor) run without "
                             "one: give them in separate commands\n";
                exitCode = kExitUsage;
                return false;
            }
        }
    }
    // This looks at the values and not at the counts, so flags already set in the options the
    // parse started from take part.
    if (o.json && !o.info) {
        std::cerr << "orvand-scan: --json needs --info\n";
        exitCode = kExitUsage;
        return false;
    }
    if (!o.frames.empty()) {
        // The list is expanded only to learn whether it is valid, then dropped; Options keeps the
        // text, and whoever needs the numbers calls ParseFrameList again.
        std::vector<int32_t> frames;
        if (!ParseFrameList(o.frames, frames)) {
            std::cerr
                << "orvand-scan: --frames: expected a list of frame numbers from 1, such as 1-6 or 2,5\n";
            exitCode = kExitUsage;
            return false;
        }
    }
    if (!o.focus.empty() && o.focus != "auto") {
        long v = 0;
        // As with the frames, the number is checked and discarded, and o.focus remains text.
        if (!ParseInt(o.focus, kFocusRange.min, kFocusRange.max, v)) {
            std::cerr << "orvand-scan: --focus: expected auto or a position from -100 to 100\n";
            exitCode = kExitUsage;
            return false;
        }
    }
    return true;
}

// Picks one file and merges nothing: when a user file is found, the system file is not consulted.
std::string UserDefaultsPath() {
    std::string user;
    // Only an absolute path counts; an empty or relative XDG_CONFIG_HOME falls through to HOME.
    // Once XDG_CONFIG_HOME is accepted, ~/.config is not tried, even if the file is absent there.
    if (const char *xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        user = std::string(xdg) + "/orvand/orvand-scan.conf";
    } else if (const char *home = std::getenv("HOME"); home != nullptr && *home == '/') {
        user = std::string(home) + "/.config/orvand/orvand-scan.conf";
    }
    // Existence is tested by opening for reading, so a file the user may not read is passed over
    // like an absent one.
    std::ifstream probe(user);
    if (!user.empty() && probe) {
        return user;
    }
    return std::ifstream(kSystemDefaults) ? std::string(kSystemDefaults) : std::string();
}

// Rewrites the settings as command-line words and parses them with ParseOptions, so that values
// meet the same checks and messages as typed ones. No file means no defaults, which is success.
bool LoadUserDefaults(const std::string &path, Options &options, int &exitCode) {
    std::ifstream in(path);
    if (path.empty() || !in) {
        return true;
    }
    // The first word stands for the program name, which the parser skips as it does argv[0].
    std::vector<std::string> words{"orvand-scan"};
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        // Cuts at the first # wherever it stands, so a value cannot contain one. Without a #, find
        // returns npos and substr keeps the whole line.
        line = line.substr(0, line.find('#'));
        const size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) {
            continue;
        }
        // Trimming includes the carriage return, so a file with Windows line endings does not
        // carry it into the value.
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        // The key ends at the first blank or equals sign, and the whole run of them before the
        // value is then removed. "resolution = 300" splits into "resolution" and " = 300", which
        // leaves "300". "device =" leaves nothing and is refused below as having no value.
        const size_t split = line.find_first_of(" \t=");
        const std::string key = line.substr(0, split);
        std::string value = split == std::string::npos ? std::string() : line.substr(split);
        value.erase(0, value.find_first_not_of(" \t="));
        const bool known = key == "device" || key == "resolution" || key == "mode" || key == "format";
        if (!known || value.empty()) {
            std::cerr << "orvand-scan: " << path << ":" << number << ": "
                      << (known ? "no value for " + key
                                : "unknown setting " + key + " (device, resolution, mode, format)")
                      << "\n";
            exitCode = kExitUsage;
            return false;
        }
        // The environment names the device over the file.
        const char *env = std::getenv("ORVAND_DEVICE");
        // The skip comes after the check above, so a device line without a value is an error even
        // when the environment overrides it. An empty variable counts as unset.
        if (key == "device" && env != nullptr && *env != '\0') {
            continue;
        }
        // Option and value go in as separate words, and no shell splits them, so a value with
        // spaces inside remains one argument.
        words.push_back("--" + key);
        words.push_back(value);
    }
    // These pointers refer to the strings inside words, so words must not grow or change after
    // this. The loop above has finished adding by now.
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    // The closing null follows the convention for argv and is not counted in the argc passed
    // below.
    argv.push_back(nullptr);
    if (!ParseOptions(static_cast<int>(words.size()), argv.data(), options, exitCode)) {
        // The message for the bad value is already printed; this line adds which file it came
        // from, since the user did not type it.
        std::cerr << "orvand-scan: (in the defaults of " << path << ")\n";
        return false;
    }
    return true;
}

// The options serve twice: as the defaults that the help shows, and as the values the parse starts
// from.
bool ParseOptions(int argc, char **argv, Options &options, int &exitCode) {
    OptionParser parser(options);
    return parser.Parse(argc, argv, options, exitCode);
}

// Values are copied into target_ because the registered options are tied to its fields and cannot
// be pointed at the caller's object. The caller's options are replaced even when the parse fails,
// and may then hold part of the command line, so the return value decides whether to use them.
bool OptionParser::Parse(int argc, char **argv, Options &options, int &exitCode) {
    // The options write into target_, which starts from `options`. CLI11
    // clears its earlier results when a parse begins; clearing them, and
    // target_, at the end as well leaves a parse holding no memory once it has
    // answered.
    target_ = options;
    const bool ok = ParseInto(argc, argv, exitCode);
    // Must come after ParseInto, which reads the counts that this clears.
    app_->clear();
    options = std::move(target_);
    target_ = Options{};
    return ok;
}

} // namespace orvand::cli
