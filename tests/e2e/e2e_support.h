// End-to-end helpers: scans through the driver's exports against the
// simulated scanner, the simulator's reference renders, image comparisons and
// a runner for the orvand-scan binary.
#pragma once

#include "orvand/orvand.h"
#include "orvand/pathmux32.h"

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

// What a host asks for. Area in thousandths of an inch (right and bottom
// inclusive); source flag 0x80 flatbed, 0x20 film.
struct ScanRequest {
    int profile = PATHMUX_PROFILE_FLATBED600;
    uint16_t seed = 0;
    uint16_t imageMode = 14; // 14 colour, 1 grey
    uint16_t bits = 8;
    uint16_t binarisation = 1;
    uint16_t patternIndex = 5;
    uint16_t resolution = 100;
    uint16_t left = 0, top = 0, width = 1000, height = 500;
    uint16_t source = 0x80;
    uint16_t samples = 1;
    bool open = true;                      // open a fresh simulator first
    std::vector<PathmuxFault> faults;      // added after opening
    std::vector<PathmuxFault> imageFaults; // added once the start has succeeded (past calibration)
    uint32_t blockLines = 64;              // lines asked per vScannerGetImage
};

// One delivered frame.
struct Image {
    uint32_t width = 0, lines = 0, lineBytes = 0;
    uint32_t channels = 1, bits = 8;
    std::vector<uint8_t> data;   // lines x lineBytes, as delivered
    uint32_t linesWithData = 0;  // lines delivered before the scanner ran out of data
    uint32_t linesDelivered = 0; // lines the driver reported delivered (data holds them first)

    uint32_t Sample(uint32_t x, uint32_t y, uint32_t c) const; // 8 or 16 bits (little-endian)
    bool Bit(uint32_t x, uint32_t y) const;                    // bi-level: true = black
};

struct ScanResult {
    uint32_t startResult = 0; // `result` of the start
    uint32_t getResult = 1;   // `result` of the first failing vScannerGetImage, or 1
    std::vector<Image> frames;
};

// Opens a fresh simulator of the profile through vInitializeScanner; returns its result.
uint32_t OpenProfile(int profile, uint16_t seed = 0);

// The defaults of the request's source, then its mode, depth, binarisation,
// pattern, resolution and area; no options.
void FillSettings(const ScanRequest &request, ScanSettings &settings);

// Starts a single scan (or a film scan of `frames`) and delivers every frame.
ScanResult Scan(const ScanRequest &request, const std::vector<int32_t> &frames = {});

// The simulator's ideal image of the area of `request` (frame f: document 1 + f),
// on a 0..65535 scale, channels 3 or 1 (green).
std::vector<uint16_t> Reference(const ScanRequest &request, uint32_t pixels, uint32_t lines,
                                uint32_t channels, int frame = -1);

// White level of a calibrated 8-bit scan of each profile.
uint32_t TargetLevel8(int profile);

// Base resolution of each profile's main source.
uint32_t BaseResolution(int profile);

// PSNR (dB, 8-bit scale) between an 8-bit image and reference16 x target / 65536.
double PsnrAgainstReference(const Image &image, const std::vector<uint16_t> &reference, uint32_t target);

// PSNR between two 8-bit images of the same size, each normalised to its white level.
double PsnrBetween(const Image &a, uint32_t targetA, const Image &b, uint32_t targetB);

// Line art against the reference, whose 16-bit levels map to 8 bits through
// target: the fraction of pixels whose bit differs from the reference
// thresholded at 128 (1 = darker), and the mean error of the black fraction of
// 10 x 10 cells against 1 - level / 255 (dithered images).
double ThresholdMismatch(const Image &image, const std::vector<uint16_t> &reference, uint32_t target);
double DitherError(const Image &image, const std::vector<uint16_t> &reference, uint32_t target);

// Runs orvand-scan with arguments; returns its exit status (-1 when it cannot
// run, 128 + n for a signal). stdout and stderr of the run when asked for.
int RunCli(const std::vector<std::string> &args, std::string *out = nullptr, std::string *err = nullptr);
// The same with changes to its environment: "NAME=value" sets a variable,
// "NAME" alone removes it.
int RunCliWith(const std::vector<std::string> &env, const std::vector<std::string> &args,
               std::string *out = nullptr, std::string *err = nullptr);
bool CliAvailable();

// A fresh empty directory for output files.
std::string TempDir();

// In a child process: replaces it with the program at path, argv[0] being
// path and args the rest. A cross build's programs cannot be started by the
// kernel here: they go through the emulator the tests run under
// (ORVAND_TEST_EMULATOR), which is handed LD_PRELOAD for the program rather
// than loading it into itself. Returns only when the program could not start.
void ExecProgram(const char *path, const std::vector<std::string> &args);

} // namespace e2e
