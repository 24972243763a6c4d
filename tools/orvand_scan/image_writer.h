// Image files written line by line as the scanner delivers them: PNM (P4, P5,
// P6, 16-bit big-endian), PNG (deflated in parallel strips), TIFF (libtiff, one
// page per film frame), JPEG (libjpeg) and PDF (qpdf, one page per film
// frame). A writer holds at most a few strips of its own, so memory stays flat
// whatever the page size.
#pragma once

#include "orvand_scan/encoder_settings.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orvand::cli {

enum class FileFormat { Pnm, Png, Tiff, Jpeg, Pdf };

// One page as the driver delivers it.
struct PageFormat {
    uint32_t pixels = 0;          // per line
    uint32_t lines = 0;           // lines of the page
    uint32_t channels = 1;        // 1 grey or bi-level, 3 colour (R, G, B per pixel)
    uint32_t bits = 8;            // 1, 8 or 16 per sample
    uint32_t significantBits = 8; // 16-bit samples: bits the scanner fills (10, 12 or 14)
    uint32_t resolution = 0;      // dots per inch
    uint32_t lineBytes = 0;       // bytes of one delivered line (may exceed what the pixels need)
};

// Delivered line layouts: bi-level lines hold one bit per pixel, first pixel in
// bit 7, 1 = black; 8-bit samples are bytes; 16-bit samples are little-endian
// and hold the level on a scale of significantBits bits.
class ImageWriter {
  public:
    virtual ~ImageWriter() = default;
    // Starts a page; a TIFF writer adds a page to the same file.
    virtual bool BeginPage(const PageFormat &format) = 0;
    virtual bool WriteLine(const uint8_t *line) = 0;
    virtual bool EndPage() = 0;
    // Flushes and closes the file.
    virtual bool Close() = 0;
    virtual std::string Error() const = 0;
};

// Opens path for writing ("-" is standard output for all but TIFF).
std::unique_ptr<ImageWriter> OpenImageWriter(FileFormat format, const std::string &path, std::string &error);
std::unique_ptr<ImageWriter> OpenImageWriter(FileFormat format, const std::string &path,
                                             const EncoderSettings &settings, std::string &error);

// Whether a file of the format, so compressed, can hold pages of this layout
// (channels and bits are read); else error says which formats can.
bool CanHold(FileFormat format, const PageFormat &page, const EncoderSettings &settings, std::string &error);
// TIFF and PDF take the frames of a film scan as pages of one file.
bool HoldsSeveralPages(FileFormat format);

// The format named by a file name's extension, if any.
bool FormatFromName(const std::string &path, FileFormat &format);
bool FormatFromWord(const std::string &word, FileFormat &format);
const char *FormatExtension(FileFormat format);
// The extension of a file name without its dot ("" when it has none).
std::string FileExtension(const std::string &path);
// The names of the formats written ("pnm, png, tiff"), and every extension
// that selects one (".pnm .pbm ...").
std::string FormatList(const char *separator = ", ");
std::string FormatExtensionList();

// A 16-bit sample of `bits` significant bits spread over the whole 16-bit range
// by repeating its top bits (v << (16 - bits) | v >> (2 * bits - 16)).
inline uint16_t SpreadSample(uint32_t v, uint32_t bits) {
    if (bits == 0 || bits >= 16) {
        return static_cast<uint16_t>(v);
    }
    const uint32_t max = (1u << bits) - 1;
    if (v > max) {
        v = max;
    }
    uint32_t spread = 0;
    for (int shift = 16 - static_cast<int>(bits);; shift -= static_cast<int>(bits)) {
        spread |= shift >= 0 ? v << shift : v >> -shift;
        if (shift <= 0) {
            break;
        }
    }
    return static_cast<uint16_t>(spread);
}

} // namespace orvand::cli
