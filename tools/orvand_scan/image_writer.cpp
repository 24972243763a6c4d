/*
 * Turns scanned lines into PNM, PNG or TIFF files behind the ImageWriter interface, and maps words
 * and file name extensions to formats. OpenImageWriter opens the target and hands it to a writer.
 * The caller then runs BeginPage, WriteLine for each line from the top, EndPage, and finally
 * Close. BeginPage checks the layout and sizes a one-line buffer that the later WriteLine calls
 * rely on. A call that fails returns false, and Error then gives a text for it.
 */
#include "orvand_scan/image_writer.h"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace orvand::cli {
namespace {

// Rounds up to whole bytes, so 2550 pixels take (2550 + 7) / 8 = 319 bytes, the last one partly
// unused.
uint32_t PackedBytes(uint32_t pixels) {
    return (pixels + 7) / 8;
}

// Bytes the pixels of one line need, without the padding a delivered line may carry: 2550 colour
// pixels of 16 bits take 2550 * 3 * 2 = 15300.
uint32_t RowBytes(const PageFormat &f) {
    return f.bits == 1 ? PackedBytes(f.pixels) : f.pixels * f.channels * (f.bits / 8);
}

// Built from single bytes, so the result does not depend on the host's byte order or on the
// alignment of p.
uint16_t LoadLe16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Gate for every BeginPage: the WriteLine loops handle just these depths and channel counts.
// Bi-level colour is refused, and so is a page without pixels or lines.
bool ValidFormat(const PageFormat &f, std::string &error) {
    const bool bitsOk = f.bits == 1 || f.bits == 8 || f.bits == 16;
    const bool channelsOk = f.channels == 1 || (f.channels == 3 && f.bits != 1);
    if (!bitsOk || !channelsOk || f.pixels == 0 || f.lines == 0) {
        error = "unsupported page layout";
        return false;
    }
    // WriteLine reads RowBytes bytes from each delivered line, so a shorter line would be read
    // past its end. Longer lines are fine; their padding is ignored.
    if (f.lineBytes < RowBytes(f)) {
        error = "delivered lines are shorter than the page width";
        return false;
    }
    return true;
}

// --- PNM --------------------------------------------------------------------

class PnmWriter final : public ImageWriter {
  public:
    PnmWriter(std::FILE *file, bool owned) : file_(file), owned_(owned) {}
    ~PnmWriter() override { Close(); }

    bool BeginPage(const PageFormat &f) override {
        if (!ValidFormat(f, error_)) {
            return false;
        }
        // A page with an invalid layout has already returned, so it does not use up the single
        // page.
        if (pages_++ > 0) {
            error_ = "a PNM file holds one page";
            return false;
        }
        format_ = f;
        row_.resize(RowBytes(f));
        // 12 significant bits give a maxval of 4095. The lower bound of 9 keeps maxval at 511 or
        // more, because PNM readers expect one byte per sample below 256 while WriteLine writes
        // two; the upper bound of 16 stops at 65535.
        maxval_ = f.bits == 16 ? (1u << std::clamp(f.significantBits, 9u, 16u)) - 1 : 255;
        int n = 0;
        // P4 has no maxval line in its header; P5 and P6 need one.
        if (f.bits == 1) {
            n = std::fprintf(file_, "P4\n%u %u\n", f.pixels, f.lines);
        } else {
            n = std::fprintf(file_, "P%c\n%u %u\n%u\n", f.channels == 3 ? '6' : '5', f.pixels, f.lines,
                             maxval_);
        }
        return Check(n > 0);
    }

    bool WriteLine(const uint8_t *line) override {
        const uint8_t *out = line;
        if (format_.bits == 16) {
            // Big-endian samples at the scanner's own scale (maxval in the header).
            const uint32_t n = format_.pixels * format_.channels;
            for (uint32_t i = 0; i < n; ++i) {
                // A sample above the maxval in the header would make the file invalid, so it is
                // capped. The capped value 0x0ABC is then written as 0A BC.
                const uint32_t v = std::min<uint32_t>(LoadLe16(line + 2 * i), maxval_);
                row_[2 * i] = static_cast<uint8_t>(v >> 8);
                row_[2 * i + 1] = static_cast<uint8_t>(v);
            }
            out = row_.data();
        }
        // Bi-level lines are already PBM's layout: 1 = black, first pixel in bit 7.
        return Check(std::fwrite(out, 1, row_.size(), file_) == row_.size());
    }

    // Flushing here makes a full disk show up at the end of the page, not first at Close.
    bool EndPage() override { return Check(std::fflush(file_) == 0); }

    // May be called again, as the destructor does: once file_ is null nothing is touched, and the
    // answer is whether an error was recorded. Standard output is flushed but left open.
    bool Close() override {
        if (!file_) {
            return error_.empty();
        }
        bool ok = std::fflush(file_) == 0;
        if (owned_) {
            // fclose stands before ok so that the file is closed even when the flush failed.
            ok = std::fclose(file_) == 0 && ok;
        }
        file_ = nullptr;
        return Check(ok);
    }

    std::string Error() const override { return error_; }

  private:
    // Keeps an error already recorded, since later failures tend to follow from it. errno is read
    // here, so call this directly after the operation that may have failed.
    bool Check(bool ok) {
        if (!ok && error_.empty()) {
            error_ = std::string("write failed: ") + std::strerror(errno);
        }
        return ok;
    }

    std::FILE *file_;
    bool owned_;
    PageFormat format_;
    std::vector<uint8_t> row_;
    uint32_t maxval_ = 255;
    int pages_ = 0;
    std::string error_;
};

// --- PNG --------------------------------------------------------------------

class PngWriter final : public ImageWriter {
  public:
    PngWriter(std::FILE *file, bool owned) : file_(file), owned_(owned) {}
    // Releases the libpng structures, which Close leaves alone. The file is closed here just when
    // Close has not run, because Close sets file_ to null.
    ~PngWriter() override {
        if (png_) {
            png_destroy_write_struct(&png_, &info_);
        }
        if (file_ && owned_) {
            std::fclose(file_);
        }
    }

    bool BeginPage(const PageFormat &f) override {
        if (!ValidFormat(f, error_)) {
            return false;
        }
        // png_ doubles as the mark that a page was started; it stays set until the destructor.
        if (png_) {
            error_ = "a PNG file holds one page";
            return false;
        }
        format_ = f;
        row_.resize(RowBytes(f));
        // Passing this as the error pointer lets the static OnError find the writer again.
        png_ =
            png_create_write_struct(PNG_LIBPNG_VER_STRING, this, &PngWriter::OnError, &PngWriter::OnWarning);
        info_ = png_ ? png_create_info_struct(png_) : nullptr;
        if (!info_) {
            error_ = "out of memory";
            return false;
        }
        // libpng reports errors by jumping back here through OnError. Each method that calls
        // libpng sets its own jump point, because one set in a method that has returned must not
        // be used.
        if (setjmp(png_jmpbuf(png_))) {
            return false;
        }
        png_init_io(png_, file_);
        const int colour = f.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
        png_set_IHDR(png_, info_, f.pixels, f.lines, static_cast<int>(f.bits), colour, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (f.resolution > 0) {
            // Pixels per metre, rounded.
            const auto ppm = static_cast<png_uint_32>((f.resolution * 10000.0 + 127.0) / 254.0);
            // Adding half the divisor before the cast rounds to nearest: 300 dpi gives 3000127 /
            // 254 = 11811 pixels per metre.
            png_set_pHYs(png_, info_, ppm, ppm, PNG_RESOLUTION_METER);
        }
        // WriteLine stretches the samples to 16 bits, so the sBIT chunk records how many of them
        // came from the scanner. It has to be set before png_write_info writes the header chunks.
        if (f.bits == 16 && f.significantBits < 16) {
            png_color_8 sig{};
            const auto b = static_cast<png_byte>(f.significantBits);
            sig.red = sig.green = sig.blue = sig.gray = b;
            png_set_sBIT(png_, info_, &sig);
        }
        // Fast filters and compression: the encoder keeps up with the scanner.
        png_set_compression_level(png_, 3);
        png_write_info(png_, info_);
        return true;
    }

    bool WriteLine(const uint8_t *line) override {
        if (setjmp(png_jmpbuf(png_))) {
            return false;
        }
        if (format_.bits == 1) {
            // PNG grey: 0 is black, so the driver's 1 = black is inverted.
            for (size_t i = 0; i < row_.size(); ++i) {
                row_[i] = static_cast<uint8_t>(~line[i]);
            }
        } else if (format_.bits == 16) {
            const uint32_t n = format_.pixels * format_.channels;
            for (uint32_t i = 0; i < n; ++i) {
                // PNG has no maxval, so full scale must be 65535. With 12 bits, 0xABC becomes
                // 0xABC0 | 0xA = 0xABCA, and the brightest level 0xFFF becomes 0xFFFF.
                const uint16_t v = SpreadSample(LoadLe16(line + 2 * i), format_.significantBits);
                row_[2 * i] = static_cast<uint8_t>(v >> 8);
                row_[2 * i + 1] = static_cast<uint8_t>(v);
            }
        } else {
            std::memcpy(row_.data(), line, row_.size());
        }
        png_write_row(png_, row_.data());
        return true;
    }

    bool EndPage() override {
        if (setjmp(png_jmpbuf(png_))) {
            return false;
        }
        png_write_end(png_, info_);
        return Check(std::fflush(file_) == 0);
    }

    // Reports failure if any earlier call recorded an error, even when flushing and closing
    // succeed. A second call skips the file.
    bool Close() override {
        bool ok = error_.empty();
        if (file_) {
            ok = std::fflush(file_) == 0 && ok;
            if (owned_) {
                ok = std::fclose(file_) == 0 && ok;
            }
            file_ = nullptr;
        }
        return Check(ok);
    }

    std::string Error() const override { return error_; }

  private:
    // libpng does not allow its error function to return, so this ends in a jump to the latest
    // setjmp. The text is stored first, in a statement of its own, so no temporary string is alive
    // when the jump skips destructors.
    static void OnError(png_structp png, png_const_charp message) {
        auto *self = static_cast<PngWriter *>(png_get_error_ptr(png));
        if (self->error_.empty()) {
            self->error_ = std::string("PNG: ") + message;
        }
        png_longjmp(png, 1);
    }
    static void OnWarning(png_structp, png_const_charp) {}

    bool Check(bool ok) {
        if (!ok && error_.empty()) {
            error_ = std::string("write failed: ") + std::strerror(errno);
        }
        return ok;
    }

    std::FILE *file_;
    bool owned_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    PageFormat format_;
    std::vector<uint8_t> row_;
    std::string error_;
};

// --- TIFF -------------------------------------------------------------------

std::string gTiffError;

// module may be null and is then left out. Text beyond 511 characters is cut off.
void TiffErrorHandler(const char *module, const char *fmt, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    gTiffError = std::string("TIFF: ") + (module ? std::string(module) + ": " : std::string()) + text;
}

class TiffWriter final : public ImageWriter {
  public:
    explicit TiffWriter(TIFF *tiff) : tiff_(tiff) {}
    ~TiffWriter() override {
        if (tiff_) {
            TIFFClose(tiff_);
        }
    }

    // Runs once per page and sets every tag again, because TIFFWriteDirectory in EndPage starts an
    // empty directory. Line numbers restart at 0 too.
    bool BeginPage(const PageFormat &f) override {
        if (!ValidFormat(f, error_)) {
            return false;
        }
        format_ = f;
        row_.resize(RowBytes(f));
        line_ = 0;
        // MINISWHITE means 0 is white, which matches the delivered 1 = black, so bi-level lines
        // need no inversion here.
        const uint16_t photometric = f.bits == 1       ? PHOTOMETRIC_MINISWHITE
                                     : f.channels == 3 ? PHOTOMETRIC_RGB
                                                       : PHOTOMETRIC_MINISBLACK;
        // The strip size comes after width, depth and channels because TIFFDefaultStripSize works
        // it out from the line size. The chain stops at the first tag that fails.
        bool ok = TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, f.pixels) &&
                  TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, f.lines) &&
                  TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(f.bits)) &&
                  TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(f.channels)) &&
                  TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, photometric) &&
                  TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(tiff_, TIFFTAG_COMPRESSION,
                               f.bits == 1 ? COMPRESSION_CCITTFAX4 : COMPRESSION_ADOBE_DEFLATE) &&
                  TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tiff_, 0)) &&
                  TIFFSetField(tiff_, TIFFTAG_SOFTWARE, "orvand-scan");
        // The predictor tag belongs to the Deflate codec, so it must follow the compression tag;
        // fax compression has none.
        if (ok && f.bits != 1) {
            ok = TIFFSetField(tiff_, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        }
        if (ok && f.resolution > 0) {
            ok = TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, static_cast<float>(f.resolution)) &&
                 TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, static_cast<float>(f.resolution)) &&
                 TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        }
        // Marks the second and later pages as pages of one document; the first keeps the default
        // type.
        if (ok && pages_ > 0) {
            ok = TIFFSetField(tiff_, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        }
        ++pages_;
        return Check(ok);
    }

    bool WriteLine(const uint8_t *line) override {
        const uint8_t *out = line;
        if (format_.bits == 16) {
            // Native-order samples spread to the full range; libtiff records the order.
            const uint32_t n = format_.pixels * format_.channels;
            for (uint32_t i = 0; i < n; ++i) {
                const uint16_t v = SpreadSample(LoadLe16(line + 2 * i), format_.significantBits);
                std::memcpy(row_.data() + 2 * i, &v, 2);
            }
            out = row_.data();
        } else {
            // Copied although nothing is converted: the horizontal predictor works in place in the
            // buffer given to TIFFWriteScanline, and the caller's line is const.
            std::memcpy(row_.data(), line, row_.size());
            out = row_.data();
        }
        return Check(TIFFWriteScanline(tiff_, const_cast<uint8_t *>(out), line_++, 0) == 1);
    }

    bool EndPage() override { return Check(TIFFWriteDirectory(tiff_) == 1); }

    bool Close() override {
        if (tiff_) {
            TIFFClose(tiff_);
            tiff_ = nullptr;
        }
        return error_.empty();
    }

    std::string Error() const override { return error_; }

  private:
    bool Check(bool ok) {
        if (!ok && error_.empty()) {
            error_ = gTiffError.empty() ? std::string("TIFF write failed") : gTiffError;
        }
        return ok;
    }

    TIFF *tiff_;
    PageFormat format_;
    std::vector<uint8_t> row_;
    uint32_t line_ = 0;
    int pages_ = 0;
    std::string error_;
};

std::string Lower(std::string s) {
    // Taking unsigned char matters: tolower is undefined for the negative values a plain char may
    // hold.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

} // namespace

std::unique_ptr<ImageWriter> OpenImageWriter(FileFormat format, const std::string &path, std::string &error) {
    if (format == FileFormat::Tiff) {
        if (path == "-") {
            error = "TIFF cannot be written to standard output";
            return nullptr;
        }
        // Installed before TIFFOpen so that the reason for a failed open is caught for the message
        // below.
        TIFFSetErrorHandler(TiffErrorHandler);
        TIFFSetWarningHandler(nullptr);
        TIFF *tiff = TIFFOpen(path.c_str(), "w");
        if (!tiff) {
            error = "cannot create " + path + (gTiffError.empty() ? "" : ": " + gTiffError);
            return nullptr;
        }
        return std::make_unique<TiffWriter>(tiff);
    }
    std::FILE *file = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
    if (!file) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // Standard output belongs to the process, so a writer flushes it but does not close it.
    const bool owned = path != "-";
    if (format == FileFormat::Png) {
        return std::make_unique<PngWriter>(file, owned);
    }
    return std::make_unique<PnmWriter>(file, owned);
}

// The formats the tool writes: one entry each, its name first, then the other
// words and file name extensions that select it. Adding a format is one entry
// here and one writer above.
struct FormatEntry {
    FileFormat format;
    const char *words[5]; // the first is the name and the extension written; null ends the list
};
// FormatList prints in this order. The PNM entry fills all five slots, null included; a fifth word
// needs a larger array, as the loops stop only at the null. Its words all select the same writer,
// which picks P4, P5 or P6 from the page layout, not from the extension.
constexpr FormatEntry kFormats[] = {
    {FileFormat::Pnm, {"pnm", "pbm", "pgm", "ppm", nullptr}},
    {FileFormat::Png, {"png", nullptr}},
    {FileFormat::Tiff, {"tiff", "tif", nullptr}},
};

// Ignores case, so "TIF" selects TIFF. An unknown word returns false and leaves format as it was.
bool FormatFromWord(const std::string &word, FileFormat &format) {
    const std::string w = Lower(word);
    for (const FormatEntry &entry : kFormats) {
        for (const char *const *name = entry.words; *name; ++name) {
            if (w == *name) {
                format = entry.format;
                return true;
            }
        }
    }
    return false;
}

bool FormatFromName(const std::string &path, FileFormat &format) {
    const std::string extension = FileExtension(path);
    return !extension.empty() && FormatFromWord(extension, format);
}

std::string FileExtension(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // A dot in a directory name or at the start of the file name does not count: "a.b/scan" and
    // "out/.png" have no extension, while "scan.tar.gz" gives "gz". A trailing dot gives an empty
    // string as well.
    if (dot == std::string::npos || dot <= nameStart) {
        return std::string();
    }
    return path.substr(dot + 1);
}

const char *FormatExtension(FileFormat format) {
    for (const FormatEntry &entry : kFormats) {
        if (entry.format == format) {
            // TIFF is the exception to the first-word rule: its name is "tiff", its extension
            // "tif".
            return entry.format == FileFormat::Tiff ? "tif" : entry.words[0];
        }
    }
    return "pnm";
}

std::string FormatList(const char *separator) {
    std::string out;
    for (const FormatEntry &entry : kFormats) {
        out += out.empty() ? "" : separator;
        out += entry.words[0];
    }
    return out;
}

// Walks every word of every entry, giving ".pnm .pbm .pgm .ppm .png .tiff .tif".
std::string FormatExtensionList() {
    std::string out;
    for (const FormatEntry &entry : kFormats) {
        for (const char *const *name = entry.words; *name; ++name) {
            out += out.empty() ? "." : " .";
            out += *name;
        }
    }
    return out;
}

} // namespace orvand::cli
