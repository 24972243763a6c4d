// How the image encoders compress, as chosen on the command line. Each field
// is read only by the formats it names.
#pragma once

#include <string>

namespace orvand::writers {

// PNG's zlib level: 6 is zlib's own default; compressed in parallel strips it
// keeps up with the scanner on two cores and gives files about a fifth smaller
// than level 1 on scanned pages.
inline constexpr int kDefaultPngLevel = 6;
// TIFF deflate strips and PDF Flate images use the same level.
inline constexpr int kDefaultDeflateLevel = 6;
inline constexpr int kDefaultJpegQuality = 90;

// PNG (and PDF Flate) row filters: none, as vips writes them, or PNG's
// adaptive choice per row (None, Sub, Up or Paeth, the smallest sum of
// absolute values). On the scanner's pages unfiltered rows deflate about 10%
// smaller and 40% faster; noisy photographs may gain from adaptive filtering.
enum class PngFilter { None, Adaptive };
// Auto: deflate for 8- and 16-bit pages, G4 for line art.
enum class TiffCompression { Auto, None, Lzw, Deflate, G4 };
// Auto: JPEG (DCT) for 8-bit pages, Flate for 16-bit, G4 for line art.
enum class PdfCompression { Auto, Jpeg, Flate, G4 };

struct EncoderSettings {
    int pngLevel = kDefaultPngLevel;
    int deflateLevel = kDefaultDeflateLevel;
    int jpegQuality = kDefaultJpegQuality;
    PngFilter pngFilter = PngFilter::None;
    TiffCompression tiff = TiffCompression::Auto;
    PdfCompression pdf = PdfCompression::Auto;
    unsigned threads = 0; // deflate workers; 0: one per core
};

inline bool TiffCompressionFromWord(const std::string &w, TiffCompression &c) {
    if (w == "none") {
        c = TiffCompression::None;
    } else if (w == "lzw") {
        c = TiffCompression::Lzw;
    } else if (w == "deflate" || w == "zip") {
        c = TiffCompression::Deflate;
    } else if (w == "g4" || w == "ccitt") {
        c = TiffCompression::G4;
    } else {
        return false;
    }
    return true;
}

inline bool PdfCompressionFromWord(const std::string &w, PdfCompression &c) {
    if (w == "jpeg" || w == "dct") {
        c = PdfCompression::Jpeg;
    } else if (w == "flate" || w == "deflate") {
        c = PdfCompression::Flate;
    } else if (w == "g4" || w == "ccitt") {
        c = PdfCompression::G4;
    } else {
        return false;
    }
    return true;
}

} // namespace orvand::writers
