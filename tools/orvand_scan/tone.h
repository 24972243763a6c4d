// Host tone tables and halftone patterns built from the command line.
#pragma once

#include "frontend/tone.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvand::cli {

// Tone tables handed to the driver: `channels` tables back to back. Samples of
// 8 bits or fewer use 256 one-byte entries; 16-bit scans use 2^significantBits
// two-byte entries (host byte order) on the scanner's own scale.
struct HostToneTables {
    std::vector<uint8_t> bytes;
    uint16_t sizeCode = 0; // the toneTableSize code of the scan settings
    uint32_t entries = 0;
};

// --gamma's argument as a curve: a gamma value ("2.2"), or the entries of a
// file of whitespace-separated numbers. False with error set when it is neither.
bool ParseToneArgument(const std::string &gammaArgument, frontend::ToneCurve &curve, std::string &error);

// From a gamma value ("2.2") or a file of whitespace-separated entries (one
// table for every channel, or one per channel). False with error set when the
// text is neither.
bool BuildToneTables(const std::string &gammaArgument, uint32_t bitsPerSample, uint32_t significantBits,
                     uint32_t channels, HostToneTables &tables, std::string &error);

// A square halftone pattern read from a file of side x side thresholds, 0..255.
bool LoadHalftonePattern(const std::string &path, std::vector<uint8_t> &pattern, uint32_t &side,
                         std::string &error);

} // namespace orvand::cli
