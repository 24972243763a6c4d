#include "orvand_scan/options.h"

#include "orvand_scan/exit_codes.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>
#include <sstream>

namespace orvand::cli {
namespace {

bool ParseInt(const std::string &text, long min, long max, long &value) {
    if (text.empty()) {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) {
        return false;
    }
    value = v;
    return true;
}

// A CLI11 option filling an optional Triple from "v" or "r,g,b".
void AddTriple(CLI::App &app, const std::string &name, std::optional<Triple> &target,
               const std::string &help) {
    app.add_option_function<std::string>(
           name,
           [&target, name](const std::string &text) {
               Triple t{};
               if (!ParseTriple(text, t)) {
                   throw CLI::ValidationError(name, "expected a number or red,green,blue");
               }
               target = t;
           },
           help)
        ->type_name("V|R,G,B");
}

} // namespace

bool ParseTriple(const std::string &text, Triple &value) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        parts.push_back(part);
    }
    long v[3] = {};
    if (parts.size() == 1 && ParseInt(parts[0], -100000, 100000, v[0])) {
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

bool ParseFrameList(const std::string &text, std::vector<int32_t> &frames) {
    frames.clear();
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        const size_t dash = part.find('-', 1);
        long a = 0, b = 0;
        if (dash == std::string::npos) {
            if (!ParseInt(part, 0, 255, a)) {
                return false;
            }
            b = a;
        } else if (!ParseInt(part.substr(0, dash), 0, 255, a) ||
                   !ParseInt(part.substr(dash + 1), 0, 255, b) || b < a) {
            return false;
        }
        for (long f = a; f <= b; ++f) {
            frames.push_back(static_cast<int32_t>(f));
        }
    }
    return !frames.empty() && frames.size() <= 256;
}

bool ParseOptions(int argc, char **argv, Options &o, int &exitCode) {
    CLI::App app{"orvand-scan: scan an image through the Orvand scanner driver.\n"
                 "With no device given it scans the simulated 600 dpi colour flatbed."};
    app.footer(
        "Devices: sim (the simulated flatbed), sim:PROFILE[:SEED] or PROFILE for a simulated model\n"
        "(see -L), /dev/sgN for a SCSI generic device.\n"
        "Exit codes: 0 success, 1 other failure, 2 usage, 3 output file, 4 not offered by the scanner,\n"
        "5 transport status, 130 interrupted; each driver result has its own code (--exit-codes).");

    // A later value replaces an earlier one (wrapper scripts put defaults first).
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("-d,--device", o.device, "Scanner to use")->capture_default_str();
    app.add_flag("-L,--list-devices", o.listDevices, "List the scanners that can be used and exit");

    app.add_option("-o,--output-file", o.output,
                   "Output file; '-' is standard output. For --frames, %d in the name is the frame number")
        ->capture_default_str();
    app.add_option_function<std::string>(
           "--format",
           [&o](const std::string &w) {
               FileFormat f{};
               if (!FormatFromWord(w, f)) {
                   throw CLI::ValidationError("--format", "expected pnm, png, tiff, jpeg or pdf");
               }
               o.format = f;
           },
           "Output format: pnm, png, tiff, jpeg or pdf (default: from the file name, else pnm)")
        ->type_name("pnm|png|tiff|jpeg|pdf");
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
    app.add_flag_function(
        "-p,--progress{true},!--no-progress", [&o](std::int64_t n) { o.progress = n > 0; },
        "Show a progress bar on standard error (default: on a terminal)");
    app.add_flag("--stats", o.stats, "Print time spent in the driver and the encoder, and peak memory");

    app.add_option("--resolution", o.resolution, "Resolution in dots per inch (default: optical)")
        ->check(CLI::Range(1u, 65535u));
    app.add_option_function<std::string>(
           "--mode",
           [&o](const std::string &m) {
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
    app.add_option("-l", o.left, "Left edge of the area, mm (default 0)")->check(CLI::NonNegativeNumber);
    app.add_option("-t", o.top, "Top edge of the area, mm (default 0)")->check(CLI::NonNegativeNumber);
    app.add_option("-x", o.width, "Width of the area, mm (default: to the right edge of the bed)")
        ->check(CLI::PositiveNumber);
    app.add_option("-y", o.height, "Height of the area, mm (default: to the bottom of the bed)")
        ->check(CLI::PositiveNumber);
    app.add_option("--source", o.source, "Scan source: flatbed, transparency or film (default: attached)")
        ->check(CLI::IsMember({"flatbed", "transparency", "film", "tpu", "aps"}));
    app.add_option("--halftone-pattern", o.halftonePattern,
                   "Halftone pattern: built-in index 0-11, or a file of N x N thresholds (0-255)");
    AddTriple(app, "--brightness", o.brightness, "Brightness, -127..127");
    AddTriple(app, "--contrast", o.contrast, "Contrast, -127..127");
    AddTriple(app, "--balance", o.balance, "Colour balance in percent, per channel");
    AddTriple(app, "--shadow", o.shadow, "Shadow level, 0..255");
    AddTriple(app, "--midtone", o.midtone, "Midtone level, 0..255");
    AddTriple(app, "--highlight", o.highlight, "Highlight level, 0..255");
    app.add_option("--gamma", o.gamma,
                   "Tone curve: a gamma value (e.g. 2.2), or a file of tone table entries "
                   "(one table, or red, green and blue tables, whitespace separated)");
    app.add_option("--samples", o.samples, "Lines sampled and averaged per line (multi-sampling)")
        ->check(CLI::Range(1u, 32u));
    app.add_option("--focus", o.focus, "Focus: auto or a position -100..100");
    app.add_option("--frames", o.frames, "Film frames to scan, e.g. 1-6 or 2,5");
    app.add_flag("--reuse-calibration", o.reuseCalibration,
                 "Keep an earlier shading calibration if possible");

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

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        exitCode = app.exit(e) == 0 ? kExitOk : kExitUsage;
        return false;
    }
    if (o.json && !o.info) {
        std::cerr << "orvand-scan: --json needs --info\n";
        exitCode = kExitUsage;
        return false;
    }
    if (!o.frames.empty()) {
        std::vector<int32_t> frames;
        if (!ParseFrameList(o.frames, frames)) {
            std::cerr << "orvand-scan: --frames: expected a list such as 1-6 or 2,5\n";
            exitCode = kExitUsage;
            return false;
        }
    }
    if (!o.focus.empty() && o.focus != "auto") {
        long v = 0;
        if (!ParseInt(o.focus, -100, 100, v)) {
            std::cerr << "orvand-scan: --focus: expected auto or a position from -100 to 100\n";
            exitCode = kExitUsage;
            return false;
        }
    }
    return true;
}

} // namespace orvand::cli
