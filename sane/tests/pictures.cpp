/*
 * Decodes image files and raw SANE frames into the same sample layout, so that two pictures can be
 * compared value by value. ReadPicture clears the result, looks at the first bytes and passes the
 * path to the PNM, PNG or TIFF decoder, which opens the file again and appends samples. FromSane
 * does the same from memory, guided by the frame's parameters. Each path settles bit polarity and
 * byte order itself, since the sources differ in both. Difference turns a mismatch into text.
 */
#include "pictures.h"

#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace orvand::sanetest {
namespace {

// A sample of a file whose maximum is 2^bits - 1, on the 16-bit scale.
uint16_t Spread(uint32_t v, uint32_t bits) {
    if (bits >= 16) {
        return static_cast<uint16_t>(v);
    }
    uint32_t out = 0;
    // Repeats the bit pattern downwards until 16 bits are filled, so that full scale stays full
    // scale. The 12-bit value 0xABC gives 0xABC0 at shift 4, then 0xA at shift -8, together
    // 0xABCA; 0xFFF becomes 0xFFFF.
    for (int shift = 16 - static_cast<int>(bits);; shift -= static_cast<int>(bits)) {
        out |= shift >= 0 ? v << shift : v >> -shift;
        if (shift <= 0) {
            break;
        }
    }
    return static_cast<uint16_t>(out);
}

// The smallest number of bits that can hold max: 4095 gives 12, 65535 gives 16, and 1000 is
// rounded up to 10.
uint32_t BitsOfMaximum(uint32_t max) {
    uint32_t bits = 0;
    while ((1u << bits) - 1 < max) {
        ++bits;
    }
    return bits;
}

bool ReadPnm(const std::string &path, Picture &p, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty string, which then fails the magic check below.
    const std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t i = 2;
    // Reads the next decimal number of the header, after any mix of white space and comments
    // running from # to the end of the line. False means that no digit was found.
    auto number = [&](uint32_t &v) {
        for (;;) {
            while (i < d.size() && std::isspace(static_cast<unsigned char>(d[i]))) {
                ++i;
            }
            if (i < d.size() && d[i] == '#') {
                while (i < d.size() && d[i] != '\n') {
                    ++i;
                }
                continue;
            }
            break;
        }
        v = 0;
        const size_t start = i;
        while (i < d.size() && std::isdigit(static_cast<unsigned char>(d[i]))) {
            v = v * 10 + static_cast<uint32_t>(d[i++] - '0');
        }
        return i > start;
    };
    const std::string magic = d.substr(0, 2);
    // P4 headers carry no maximum, so this value stands for them.
    uint32_t max = 1;
    if ((magic != "P4" && magic != "P5" && magic != "P6") || !number(p.width) || !number(p.height) ||
        (magic != "P4" && !number(max))) {
        error = path + ": not a PNM file this reader knows";
        return false;
    }
    ++i; // the single white-space character before the data
    p.channels = magic == "P6" ? 3 : 1;
    // PNM stores a sample in two bytes as soon as the maximum exceeds 255.
    p.bits = magic == "P4" ? 1 : max > 255 ? 16 : 8;
    const uint32_t fileBits = BitsOfMaximum(max);
    // P4 pads each line to a whole byte: 295 pixels take 37 bytes.
    const size_t lineBytes = p.bits == 1 ? (p.width + 7) / 8 : p.width * p.channels * (p.bits / 8);
    if (d.size() - i < lineBytes * p.height) {
        error = path + ": short data";
        return false;
    }
    const auto *data = reinterpret_cast<const uint8_t *>(d.data() + i);
    for (uint32_t y = 0; y < p.height; ++y) {
        const uint8_t *line = data + y * lineBytes;
        for (uint32_t x = 0; x < p.width * p.channels; ++x) {
            if (p.bits == 1) {
                // P4 already stores 1 for black and its leftmost pixel in the highest bit, so the
                // bit is taken unchanged.
                p.samples.push_back((line[x / 8] >> (7 - x % 8)) & 1);
            } else if (p.bits == 8) {
                p.samples.push_back(line[x]);
            } else {
                // Two-byte PNM samples have the high byte first; they are then stretched from the
                // file's maximum to 16 bits.
                p.samples.push_back(
                    Spread(static_cast<uint32_t>(line[2 * x] << 8 | line[2 * x + 1]), fileBits));
            }
        }
    }
    return true;
}

bool ReadPng(const std::string &path, Picture &p, std::string &error) {
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = "cannot open " + path;
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back to this point, so a failure in any later png_ call
    // releases the structures and the file here.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        error = path + ": libpng failed";
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    p.width = png_get_image_width(png, info);
    p.height = png_get_image_height(png, info);
    const int depth = png_get_bit_depth(png, info), type = png_get_color_type(png, info);
    p.channels = type == PNG_COLOR_TYPE_RGB ? 3 : 1;
    p.bits = static_cast<uint32_t>(depth);
    std::vector<uint8_t> line(png_get_rowbytes(png, info));
    for (uint32_t y = 0; y < p.height; ++y) {
        png_read_row(png, line.data(), nullptr);
        for (uint32_t x = 0; x < p.width * p.channels; ++x) {
            if (depth == 1) {
                p.samples.push_back(((line[x / 8] >> (7 - x % 8)) & 1) ? 0 : 1); // PNG: 0 is black
            } else if (depth == 8) {
                p.samples.push_back(line[x]);
            } else {
                // PNG stores 16-bit samples with the high byte first.
                p.samples.push_back(static_cast<uint16_t>(line[2 * x] << 8 | line[2 * x + 1]));
            }
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    if (depth != 1 && depth != 8 && depth != 16) {
        error = path + ": unexpected PNG depth";
        return false;
    }
    return true;
}

bool ReadTiff(const std::string &path, Picture &p, std::string &error) {
    TIFF *tif = TIFFOpen(path.c_str(), "r");
    if (!tif) {
        error = "cannot open " + path;
        return false;
    }
    uint32_t width = 0, height = 0;
    uint16_t spp = 1, bps = 1, photometric = PHOTOMETRIC_MINISBLACK;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    // The Defaulted calls supply the TIFF default of 1 when a tag is absent; photometric keeps its
    // initial value in that case.
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
    p.width = width;
    p.height = height;
    p.channels = spp;
    p.bits = bps;
    std::vector<uint8_t> line(static_cast<size_t>(TIFFScanlineSize(tif)));
    for (uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tif, line.data(), y, 0) < 0) {
            TIFFClose(tif);
            error = path + ": libtiff cannot read line " + std::to_string(y);
            return false;
        }
        for (uint32_t x = 0; x < width * spp; ++x) {
            if (bps == 1) {
                // With MINISWHITE a set bit is black, which is the Picture convention; otherwise
                // the bit is inverted.
                const int bit = (line[x / 8] >> (7 - x % 8)) & 1;
                p.samples.push_back(
                    static_cast<uint16_t>(photometric == PHOTOMETRIC_MINISWHITE ? bit : !bit));
            } else if (bps == 8) {
                p.samples.push_back(line[x]);
            } else {
                uint16_t v = 0;
                std::memcpy(&v, &line[2 * x], 2); // libtiff hands out host byte order
                p.samples.push_back(v);
            }
        }
    }
    TIFFClose(tif);
    return true;
}

} // namespace

Picture FromSane(const SANE_Parameters &params, const std::vector<uint8_t> &data) {
    Picture p;
    p.width = static_cast<uint32_t>(params.pixels_per_line);
    p.height = static_cast<uint32_t>(params.lines);
    p.channels = params.format == SANE_FRAME_RGB ? 3 : 1;
    p.bits = static_cast<uint32_t>(params.depth);
    const auto lineBytes = static_cast<size_t>(params.bytes_per_line);
    // Stops at the last complete line. A frame cut short thus keeps its announced height but holds
    // fewer samples, which Difference reports as differing counts.
    for (uint32_t y = 0; y < p.height && (y + 1) * lineBytes <= data.size(); ++y) {
        // Lines are found by bytes_per_line, so padding at the end of a line never enters the
        // samples.
        const uint8_t *line = data.data() + y * lineBytes;
        for (uint32_t x = 0; x < p.width * p.channels; ++x) {
            if (p.bits == 1) {
                // SANE line art uses 1 for black, so no inversion is needed.
                p.samples.push_back((line[x / 8] >> (7 - x % 8)) & 1);
            } else if (p.bits == 8) {
                p.samples.push_back(line[x]);
            } else {
                uint16_t v = 0;
                // SANE delivers 16-bit samples in host byte order, so the two bytes are copied as
                // they are.
                std::memcpy(&v, line + 2 * x, 2);
                p.samples.push_back(v);
            }
        }
    }
    return p;
}

bool ReadPicture(const std::string &path, Picture &picture, std::string &error) {
    // The readers append to samples, so a picture used before must be emptied first.
    picture = Picture{};
    char magic[4] = {};
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        const size_t n = std::fread(magic, 1, 4, f);
        std::fclose(f);
        if (n < 2) {
            error = path + ": too short";
            return false;
        }
    } else {
        error = "cannot open " + path;
        return false;
    }
    // One letter is enough to choose here; ReadPnm checks the digit after it.
    if (magic[0] == 'P') {
        return ReadPnm(path, picture, error);
    }
    if (std::memcmp(magic, "\x89PNG", 4) == 0) {
        return ReadPng(path, picture, error);
    }
    // Everything else is tried as TIFF, and a file that libtiff cannot open comes back as an
    // error.
    return ReadTiff(path, picture, error);
}

std::string Difference(const Picture &a, const Picture &b) {
    char text[256];
    // Compared first, because the position worked out below has a meaning just when both pictures
    // have the same shape.
    if (a.width != b.width || a.height != b.height || a.channels != b.channels || a.bits != b.bits) {
        std::snprintf(text, sizeof text,
                      "%ux%u, %u channel(s), %u bits against %ux%u, %u channel(s), %u bits", a.width,
                      a.height, a.channels, a.bits, b.width, b.height, b.channels, b.bits);
        return text;
    }
    for (size_t i = 0; i < a.samples.size() && i < b.samples.size(); ++i) {
        if (a.samples[i] != b.samples[i]) {
            // Samples are interleaved, so for 3 channels and width 295 index 1000 is pixel 333: x
            // 38, y 1, channel 1.
            const size_t pixel = i / a.channels;
            std::snprintf(text, sizeof text, "first difference at x %zu, y %zu, channel %zu: %u against %u",
                          pixel % a.width, pixel / a.width, i % a.channels, a.samples[i], b.samples[i]);
            return text;
        }
    }
    return a.samples.size() == b.samples.size() ? "none" : "sample counts differ";
}

} // namespace orvand::sanetest
