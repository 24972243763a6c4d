/*
 * Turns the --gamma argument and a halftone file into the data a scan needs, answering bad input
 * with false and an error text. The argument is tried as a gamma value first and as a file of
 * numbers second, and the frontend then fills the tables from the resulting curve. Table and
 * halftone files go through the same number reader, so they share one syntax.
 */
#include "orvand_scan/tone.h"

#include "frontend/tone.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orvand::cli {
namespace {

// Appends to values without clearing it; an empty file succeeds and adds nothing. Base 0 also
// takes hex and leading-zero octal, so 010 reads as 8.
bool ReadNumbers(const std::string &path, std::vector<long> &values, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return false;
    }
    std::string word;
    while (in >> word) {
        char *end = nullptr;
        const long v = std::strtol(word.c_str(), &end, 0);
        if (*end != '\0') {
            error = path + ": not a number: " + word;
            return false;
        }
        values.push_back(v);
    }
    return true;
}

bool ParseGamma(const std::string &gammaArgument, double &gamma) {
    char *end = nullptr;
    gamma = std::strtod(gammaArgument.c_str(), &end);
    return !gammaArgument.empty() && *end == '\0' && gamma > 0.05 && gamma < 20.0;
}

} // namespace

bool ParseToneArgument(const std::string &gammaArgument, frontend::ToneCurve &curve, std::string &error) {
    double gamma = 0;
    // A file named 2.2 is taken as a gamma value; written as ./2.2 it is read.
    if (ParseGamma(gammaArgument, gamma)) {
        curve.gamma = gamma;
    } else if (!ReadNumbers(gammaArgument, curve.entries, error)) {
        error = "--gamma: expected a gamma value or a table file (" + error + ")";
        return false;
    }
    curve.origin = gammaArgument;
    return true;
}

bool BuildToneTables(const std::string &gammaArgument, uint32_t bitsPerSample, uint32_t significantBits,
                     uint32_t channels, HostToneTables &tables, std::string &error) {
    frontend::ToneCurve curve;
    if (!ParseToneArgument(gammaArgument, curve, error)) {
        return false;
    }
    if (frontend::Error e = frontend::BuildToneTable(curve, bitsPerSample, significantBits, channels,
                                                     "--gamma", tables.bytes, tables.sizeCode)) {
        error = e.message;
        return false;
    }
    // With 12 significant bits, a 16-bit scan gets 4096 entries per channel.
    tables.entries = bitsPerSample > 8 ? 1u << significantBits : 256;
    return true;
}

bool LoadHalftonePattern(const std::string &path, std::vector<uint8_t> &pattern, uint32_t &side,
                         std::string &error) {
    std::vector<long> numbers;
    if (!ReadNumbers(path, numbers, error)) {
        return false;
    }
    side = 0;
    // Finds the largest square that fits: 9 and 10 numbers both stop at side 3, and the exact
    // comparison below then rejects the 10.
    while ((side + 1) * (side + 1) <= numbers.size()) {
        ++side;
    }
    // The scanner takes patterns of up to 11 x 11 thresholds.
    if (side < 2 || side > 11 || side * side != numbers.size()) {
        error = path + ": a halftone pattern is a square of 2 x 2 to 11 x 11 thresholds";
        return false;
    }
    pattern.clear();
    for (long v : numbers) {
        if (v < 0 || v > 255) {
            error = path + ": thresholds lie between 0 and 255";
            return false;
        }
        pattern.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

} // namespace orvand::cli
