// The command line of orvand-scan.
#pragma once

#include "frontend/request.h"
#include "writers/image_writer.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace orvand::cli {

// The writers' names the command line uses.
using writers::EncoderSettings;
using writers::FileFormat;
using writers::FormatExtensionList;
using writers::FormatFromWord;
using writers::FormatList;
using writers::PageFormat;
using writers::PdfCompressionFromWord;
using writers::PngFilter;
using writers::TiffCompressionFromWord;

enum class ScanMode { Default, Colour, Grey, LineArt, Halftone };

// A per-channel setting given as one value or as red,green,blue, and the
// ranges of the tone options: the core's.
using frontend::IntRange;
using frontend::kBalanceRange;
using frontend::kBrightnessRange;
using frontend::kContrastRange;
using frontend::kFocusRange;
using frontend::kLevelRange;
using frontend::Triple;

struct Options {
    // Device.
    std::string device; // empty: the default device (frontend::DefaultDeviceName)
    bool listDevices = false;

    // Output.
    std::string output = "-";
    std::optional<FileFormat> format;
    EncoderSettings encoder;      // --png-level, --jpeg-quality, --tiff-compression, --pdf-compression
    std::optional<bool> progress; // unset: on when standard error is a terminal
    bool stats = false;

    // Scan settings; unset values take the scanner's defaults.
    std::optional<uint32_t> resolution;
    ScanMode mode = ScanMode::Default;
    std::optional<uint32_t> depth;
    std::optional<double> left, top, width, height; // millimetres
    std::string source;                             // flatbed, transparency, film; empty: attached
    std::string halftonePattern;                    // index 0..11 or a file of thresholds
    std::optional<int32_t> threshold;               // line art: grey level 0..255 below which is black
    std::optional<Triple> brightness, contrast, balance;
    std::optional<Triple> shadow, midtone, highlight;
    std::string gamma; // a gamma value or a file of tone table entries
    std::optional<uint32_t> samples;
    std::string focus; // auto or a position -100..100
    std::string frames;
    bool reuseCalibration = false;
    // A batch of flatbed pages: a prompt between pages, or a count with a delay.
    bool batch = false;
    std::optional<uint32_t> batchCount; // set: that many pages, no prompt
    uint32_t batchDelay = 0;            // seconds between the pages of a count

    // Device controls without a scan.
    std::string lamps; // "1", "2", "1,2", "none"
    std::optional<int32_t> lampOffTime;
    bool lampStatus = false;
    bool eject = false;
    std::optional<uint32_t> scroll;
    bool holderStatus = false;
    bool paperSensor = false;

    bool info = false;
    bool json = false;
    bool exitCodes = false;
    bool version = false;
    bool allOptions = false;
    bool dontScan = false;

    bool HasDeviceControl() const {
        return !lamps.empty() || lampOffTime.has_value() || lampStatus || eject || scroll.has_value() ||
               holderStatus || paperSensor;
    }
};

// Parses argv. On a usage error or --help, prints to the right stream and returns
// false with exitCode set.
bool ParseOptions(int argc, char **argv, Options &options, int &exitCode);

// The command line's parser, built once and used for any number of command
// lines (ParseOptions builds one per call): each Parse answers, prints and
// leaves in `options` what ParseOptions would, starting from the values
// `options` holds. Help shows as defaults the values the parser was built with.
class OptionParser {
  public:
    explicit OptionParser(const Options &defaults = Options{});
    ~OptionParser();
    OptionParser(const OptionParser &) = delete;
    OptionParser &operator=(const OptionParser &) = delete;

    bool Parse(int argc, char **argv, Options &options, int &exitCode);

  private:
    bool ParseInto(int argc, char **argv, int &exitCode);

    Options target_; // what the parser's options write; copied in and out per Parse
    std::unique_ptr<CLI::App> app_;
};

// Parses a frame list such as "1-6" or "2,5,7-9" into frame numbers as the
// film counts them (from 1), in order.
bool ParseFrameList(const std::string &text, std::vector<int32_t> &frames);

// The defaults file: $XDG_CONFIG_HOME/orvand/orvand-scan.conf (else
// ~/.config/orvand/orvand-scan.conf) when it exists, else kSystemDefaults when
// that does; empty without either.
inline constexpr const char *kSystemDefaults = "/etc/orvand/orvand-scan.conf";
std::string UserDefaultsPath();
// Reads the defaults file at path into options: "key = value" lines (or "key
// value"; "#" comments) for device, resolution, mode and format, each taken as
// its command-line option would be. A device there gives way to
// $ORVAND_DEVICE. True when path is empty or unreadable; on a line it cannot
// take, prints why and returns false with exitCode set.
bool LoadUserDefaults(const std::string &path, Options &options, int &exitCode);

// Parses a length: a number with no unit or "mm" (millimetres), "cm" or "in"
// (a space before the unit allowed), into millimetres.
bool ParseLength(const std::string &text, double &mm);
// Parses a resolution: a whole number, 0 to 1000000, optionally followed by
// "dpi"; the scanner's range is checked later.
bool ParseResolution(const std::string &text, uint32_t &dpi);

// Parses "v" or "r,g,b".
bool ParseTriple(const std::string &text, Triple &value);

} // namespace orvand::cli
