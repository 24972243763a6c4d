#include "orvand_scan/tone.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orvand::cli {
namespace {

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

uint16_t SizeCodeFor(uint32_t entries) {
    switch (entries) {
    case 1024:
        return 4;
    case 4096:
        return 16;
    case 16384:
        return 64;
    case 65536:
        return 128;
    default:
        return 0; // 256 entries
    }
}

} // namespace

bool BuildToneTables(const std::string &gammaArgument, uint32_t bitsPerSample, uint32_t significantBits,
                     uint32_t channels, HostToneTables &tables, std::string &error) {
    const bool wide = bitsPerSample > 8;
    const uint32_t entries = wide ? 1u << significantBits : 256;
    const uint32_t max = entries - 1;
    const uint32_t width = wide ? 2 : 1;
    std::vector<uint32_t> values(entries * channels);

    double gamma = 0;
    if (ParseGamma(gammaArgument, gamma)) {
        for (uint32_t i = 0; i < entries; ++i) {
            const double v = std::pow(static_cast<double>(i) / max, 1.0 / gamma) * max + 0.5;
            for (uint32_t c = 0; c < channels; ++c) {
                values[c * entries + i] = static_cast<uint32_t>(v);
            }
        }
    } else {
        std::vector<long> numbers;
        if (!ReadNumbers(gammaArgument, numbers, error)) {
            error = "--gamma: expected a gamma value or a table file (" + error + ")";
            return false;
        }
        if (numbers.size() != entries && numbers.size() != entries * channels) {
            error = "--gamma: " + gammaArgument + " holds " + std::to_string(numbers.size()) +
                    " entries; expected " + std::to_string(entries) +
                    (channels > 1 ? " or " + std::to_string(entries * channels) : "");
            return false;
        }
        for (uint32_t c = 0; c < channels; ++c) {
            for (uint32_t i = 0; i < entries; ++i) {
                const long v = numbers[numbers.size() == entries ? i : c * entries + i];
                values[c * entries + i] = static_cast<uint32_t>(v < 0                        ? 0
                                                                : v > static_cast<long>(max) ? max
                                                                                             : v);
            }
        }
    }

    tables.entries = entries;
    tables.sizeCode = SizeCodeFor(entries);
    tables.bytes.assign(values.size() * width, 0);
    for (size_t i = 0; i < values.size(); ++i) {
        if (wide) {
            const auto v = static_cast<uint16_t>(values[i]);
            std::memcpy(&tables.bytes[2 * i], &v, 2);
        } else {
            tables.bytes[i] = static_cast<uint8_t>(values[i]);
        }
    }
    return true;
}

bool LoadHalftonePattern(const std::string &path, std::vector<uint8_t> &pattern, uint32_t &side,
                         std::string &error) {
    std::vector<long> numbers;
    if (!ReadNumbers(path, numbers, error)) {
        return false;
    }
    side = 0;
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
