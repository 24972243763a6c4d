// The options of a scan checked against what the scanner offers, the output
// format chosen, and -n's summary.
#include "orvand_scan/scan_job.h"

#include "frontend/units.h"
#include "orvand_scan/commands.h"
#include "orvand_scan/output_name.h"
#include "orvand_scan/report.h"
#include "orvand_scan/safe_output.h"
#include "orvand_scan/tone.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orvand::cli {
namespace {

// Empty text is not a number, so an option left unset falls through to the later branches in
// RequestOf. The lambda takes unsigned char because isdigit is undefined for negative char values.
bool IsDigits(const std::string &s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The request of the options; the halftone file is read here.
int RequestOf(const Options &o, Source source, ScanRequest &r) {
    r.source = source;
    switch (o.mode) {
    case ScanMode::Colour:
        r.mode = Mode::Colour;
        break;
    case ScanMode::Grey:
        r.mode = Mode::Grey;
        break;
    case ScanMode::LineArt:
        r.mode = Mode::LineArt;
        break;
    case ScanMode::Halftone:
        r.mode = Mode::Halftone;
        break;
    // Without a mode option r.mode keeps the value ScanRequest starts with.
    case ScanMode::Default:
        break;
    }
    r.depth = o.depth;
    r.resolution = o.resolution;
    r.left = o.left;
    r.top = o.top;
    r.width = o.width;
    r.height = o.height;
    r.brightness = o.brightness;
    r.contrast = o.contrast;
    r.balance = o.balance;
    r.shadow = o.shadow;
    r.midtone = o.midtone;
    r.highlight = o.highlight;
    r.threshold = o.threshold;
    r.reuseCalibration = o.reuseCalibration;
    r.samples = o.samples;
    // Empty text leaves both focus fields as ScanRequest set them. std::stoi throws when no number
    // can be read or it does not fit an int, so by here the text must be "auto" or a valid number.
    if (!o.focus.empty()) {
        r.autoFocus = o.focus == "auto";
        r.focus = r.autoFocus ? 0 : std::stoi(o.focus);
    }
    const std::string &p = o.halftonePattern;
    // Digits are tested first, so a pattern file named just "5" is taken as number 5; "./5"
    // reaches the file branch.
    if (IsDigits(p)) {
        // The limit is applied before the cast: 7 stays 7, while 4294967297 becomes 12 instead of
        // wrapping to 1 in 32 bits. strtoul returns its largest value on overflow, which also ends
        // as 12.
        r.halftonePattern = static_cast<uint32_t>(std::min(std::strtoul(p.c_str(), nullptr, 10), 12ul));
    } else if (!p.empty() && o.mode != ScanMode::Halftone) {
        r.halftonePattern = 0; // refused: a pattern needs --mode halftone
    } else if (!p.empty()) {
        std::string error;
        if (!LoadHalftonePattern(p, r.userPattern, r.userPatternSide, error)) {
            return Usage(error);
        }
    }
    if (!o.gamma.empty()) {
        std::string error;
        if (!ParseToneArgument(o.gamma, r.tone, error)) {
            return Usage(error);
        }
    }
    if (!o.frames.empty()) {
        ParseFrameList(o.frames, r.frames);
    }
    return kExitOk;
}

// The chosen output format: --format, else the file name's extension; a name
// without one, a device and standard output get PNM.
int ChooseFormat(const Options &o, FileFormat &format) {
    // Set first, so that the early return for a name without an extension leaves a valid format
    // behind.
    format = FileFormat::Pnm;
    if (o.format) {
        format = *o.format;
        return kExitOk;
    }
    if (o.output == "-" || writers::FileExtension(o.output).empty()) {
        return kExitOk;
    }
    // Reached only with an extension and no --format; an unknown extension is refused rather than
    // written as PNM under a misleading name.
    if (!writers::FormatFromName(o.output, format)) {
        return Usage("cannot tell what to write to " + o.output + ": ." + writers::FileExtension(o.output) +
                     " is not a format this tool writes (" + FormatExtensionList() +
                     "); name the file so, or give --format " + FormatList("|"));
    }
    return kExitOk;
}

// -n: everything is checked but what only the scan itself can find.
int PrintAccepted(const Options &o, const ScanJob &job) {
    if (o.output != "-" && !IsStreamOutput(o.output)) {
        const size_t slash = o.output.find_last_of('/');
        // "scan.png" gives ".", "/scan.png" gives "/" and "out/scan.png" gives "out". The root
        // needs its own case because substr(0, 0) would be empty, which names no directory.
        const std::string dir = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : o.output.substr(0, slash);
        if (access(dir.c_str(), W_OK) != 0) {
            std::fprintf(stderr, "orvand-scan: cannot write in %s: %s\n", dir.c_str(), std::strerror(errno));
            return kExitOutput;
        }
    }
    const ScanPlan &plan = job.plan;
    const ScanSettings &s = plan.Settings();
    const FrameGeometry &g = plan.expected;
    // The names the scan would write: one file per frame is numbered as the scan numbers it.
    std::string names = o.output == "-" ? "standard output" : o.output;
    // A frame field numbers even a single frame, as in OpenPage: frame 3 with scan%03d.png is
    // listed as scan003.png.
    if (job.filePerFrame && o.output != "-" && (plan.frameNumbers.size() > 1 || HasFrameField(o.output))) {
        names.clear();
        for (int32_t frame : plan.frameNumbers) {
            names += (names.empty() ? "" : ", ") + FrameFileName(o.output, frame);
        }
    }
    // The strings behind the c_str() calls on FrameRanges are temporaries; they last until printf
    // returns, so they may be used only inside this call.
    std::printf(
        "options accepted: %s, %u bits, %u dpi, %.1f x %.1f mm at %.1f, %.1f mm (%u x %u pixels)%s%s; "
        "writing %s to %s; not scanning (-n)\n",
        ModeWord(plan.mode), g.bits, static_cast<unsigned>(s.resolution), MilsToMm(plan.area.width),
        MilsToMm(plan.area.length), MilsToMm(s.areaLeft), MilsToMm(s.areaTop), g.pixels, g.lines,
        plan.film ? ", frames " : "", plan.film ? FrameRanges(plan.frameNumbers).c_str() : "",
        writers::FormatExtension(job.format), names.c_str());
    return kExitOk;
}

} // namespace

// Needs only the options, neither a scanner nor a plan. Returns kExitOk, or the exit code of a
// refusal that has already been printed. PlanScan makes its own format choice, since the one found
// here is kept local.
int CheckOutput(const Options &o) {
    if (o.output.empty()) {
        return Usage("-o: the file name is empty (give a name, or - for standard output)");
    }
    FileFormat format{};
    if (int rc = ChooseFormat(o, format); rc != kExitOk) {
        return rc;
    }
    // Handled before IsStreamOutput, which is also true for "-", because the stat below would look
    // for a file of that name.
    if (o.output == "-") {
        if (format == FileFormat::Tiff) {
            return Usage("TIFF needs -o with the name of a regular file: its writer goes back to the "
                         "start of the file, which standard output cannot do");
        }
        if (isatty(STDOUT_FILENO)) {
            return Usage("not writing image data to a terminal: give -o FILE or redirect the output");
        }
        return kExitOk;
    }
    // True for a folder as well, since that is not a regular file either; the stat inside tells
    // the two apart.
    if (IsStreamOutput(o.output)) {
        struct stat st {};
        if (stat(o.output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "orvand-scan: cannot write %s: it is a folder\n", o.output.c_str());
            return kExitOutput;
        }
        if (format == FileFormat::Tiff) {
            return Usage("TIFF needs -o with the name of a regular file");
        }
        return kExitOk;
    }
    const size_t slash = o.output.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : o.output.substr(0, slash);
    struct stat st {};
    const bool found = stat(dir.c_str(), &st) == 0;
    if (!found || !S_ISDIR(st.st_mode)) {
        // errno still belongs to the stat above when found is false; a call put between them could
        // change the reason shown.
        const std::string why = found ? "is not a folder"
                                : errno == ENOENT
                                    ? "does not exist"
                                    : std::string("cannot be reached (") + std::strerror(errno) + ")";
        std::fprintf(stderr, "orvand-scan: cannot write %s: %s %s\n", o.output.c_str(), dir.c_str(),
                     why.c_str());
        return kExitOutput;
    }
    // Adding a name to a directory takes both write and search permission, and SafeOutput creates
    // its temporary file beside the target.
    if (access(dir.c_str(), W_OK | X_OK) != 0) {
        std::fprintf(stderr, "orvand-scan: cannot write in %s: %s\n", dir.c_str(), std::strerror(errno));
        return kExitOutput;
    }
    // A file that is there is replaced only where a shell's redirection could write it.
    if (!HasFrameField(o.output) && access(o.output.c_str(), F_OK) == 0 &&
        access(o.output.c_str(), W_OK) != 0) {
        // The F_OK test succeeded, so errno comes from the W_OK one. A missing file passes, as the
        // scan will create it, and a name with a frame field is skipped because it is a pattern,
        // not a file.
        std::fprintf(stderr, "orvand-scan: cannot write %s: %s\n", o.output.c_str(), std::strerror(errno));
        return kExitOutput;
    }
    return kExitOk;
}

// Used for the planned frame in PlanScan and for each real frame in OpenPage, so CanHold judges
// the same fields that BeginPage later receives.
PageFormat PageOf(const FrameGeometry &g) {
    PageFormat p;
    p.pixels = g.pixels;
    p.lines = g.lines;
    p.channels = g.channels;
    p.bits = g.bits;
    p.significantBits = g.significantBits;
    p.resolution = g.resolution;
    p.lineBytes = g.lineBytes;
    return p;
}

// Fills job in steps that build on each other: the offer, the request, the plan, then the format
// and file layout. After any result but kExitOk job may be half filled and must not be scanned.
int PlanScan(const Options &o, const Scanner &scanner, ScanJob &job) {
    const Source source = ChosenSource(o, scanner);
    // The offer comes first: reading it also tells the driver whether this device multi-samples.
    Offer offer;
    if (Error e = ReadOffer(scanner, source, offer)) {
        return Report(e);
    }
    ScanRequest request;
    if (int rc = RequestOf(o, source, request); rc != kExitOk) {
        return rc;
    }
    // This fills job.plan; everything below reads its expected frame, mode or frame numbers, so it
    // cannot move down.
    if (Error e = CheckRequest(offer, request, Fit::Refuse, job.plan)) {
        return Report(e);
    }
    if (int rc = ChooseFormat(o, job.format); rc != kExitOk) {
        return rc;
    }
    std::string error;
    if (!writers::CanHold(job.format, PageOf(job.plan.expected), o.encoder, error)) {
        return Usage(error);
    }
    // What the name says and what is written differ: said, not refused.
    FileFormat named{};
    // Only --format can cause a mismatch, as otherwise the format came from the name itself. An
    // extension that names no known format gives no warning.
    if (o.format && o.output != "-" && writers::FormatFromName(o.output, named) && named != job.format) {
        Say("warning: " + o.output + " is named as ." + writers::FileExtension(o.output) +
            " but --format writes " + writers::FormatExtension(job.format));
    }
    const std::string extension = writers::FileExtension(o.output);
    const FrameGeometry &g = job.plan.expected;
    // Null means nothing to warn about: the data suits the extension, or the extension is none of
    // these three. A three-channel scan to scan.pgm gives "grey" here, and the warning says the
    // data is written as ppm.
    const char *holds = extension == "pbm"   ? (g.bits == 1 ? nullptr : "line art")
                        : extension == "pgm" ? (g.channels == 1 && g.bits != 1 ? nullptr : "grey")
                        : extension == "ppm" ? (g.channels == 3 ? nullptr : "colour")
                                             : nullptr;
    if (job.format == FileFormat::Pnm && holds != nullptr) {
        Say("warning: a ." + extension + " file holds " + holds + ", but this scan is " +
            ModeWord(job.plan.mode) + ": the file is written as ." +
            (g.bits == 1       ? "pbm"
             : g.channels == 3 ? "ppm"
                               : "pgm") +
            " data under that name");
    }
    const bool film = job.plan.film;
    if (o.batch && film) {
        return Usage("--batch scans flatbed pages; film frames are scanned with --frames");
    }
    if (o.batch && o.output == "-") {
        return Usage("--batch needs -o with a file name");
    }
    // A format that holds several pages gets one file unless the name has a frame field; other
    // formats get one file per frame or page. A single flatbed scan is never split, so its name is
    // used as it stands.
    job.filePerFrame =
        (film || o.batch) && (!writers::HoldsSeveralPages(job.format) || HasFrameField(o.output));
    // A single frame may still go to standard output, because OpenPage then leaves the name "-"
    // unnumbered.
    if (job.filePerFrame && o.output == "-" && job.plan.frameNumbers.size() > 1) {
        return Usage("--frames with several frames needs -o with a file name");
    }
    if (job.format == FileFormat::Tiff && IsStreamOutput(o.output)) {
        return Usage("TIFF needs -o with the name of a regular file");
    }
    if (o.output == "-" && isatty(STDOUT_FILENO)) {
        return Usage("not writing image data to a terminal: give -o FILE or redirect the output");
    }
    // With -n RunScan returns this result without scanning, so a directory that PrintAccepted
    // finds unwritable still sets the exit code.
    return o.dontScan ? PrintAccepted(o, job) : kExitOk;
}

} // namespace orvand::cli
