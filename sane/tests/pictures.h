// Images in one comparable form, whatever carried them: SANE frames read
// through the API, and PNM, PNG and TIFF files written by scanimage or
// orvand-scan.
#pragma once

#include "sane_api.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvand::sanetest {

// Samples line by line, channels interleaved. Bi-level images hold 1 for a
// black pixel and 0 for white; 16-bit samples are on the full 16-bit scale
// (a file written with a smaller maximum is spread over it).
struct Picture {
    uint32_t width = 0, height = 0, channels = 0, bits = 0;
    std::vector<uint16_t> samples;
    bool operator==(const Picture &) const = default;
};

// A frame as sane_read delivered it.
Picture FromSane(const SANE_Parameters &p, const std::vector<uint8_t> &data);

// Reads a PNM (P4, P5, P6), PNG or TIFF file; false with error set when it cannot.
bool ReadPicture(const std::string &path, Picture &picture, std::string &error);

// Where two pictures first differ, for failure messages.
std::string Difference(const Picture &a, const Picture &b);

} // namespace orvand::sanetest
