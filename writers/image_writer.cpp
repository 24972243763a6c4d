/*
 * Turns scanner lines into PNM and TIFF files, and chooses and opens the writer for each output
 * format. Both writers check the page layout first, size a row buffer from it, and convert 16-bit
 * samples in that buffer before writing. TIFF deflate pages take a longer path: rows gather into a
 * strip, a pool compresses the strips, and the raw results go to libtiff before the page's
 * directory is written. Failures pass through each writer's Check, which keeps the first message
 * for Error(). libtiff's messages arrive through one process-wide string.
 */
#include "writers/image_writer.h"

#include "writers/parallel_deflate.h"
#include "writers/writers.h"

#include <tiffio.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace orvand::writers {
namespace {

// Rounds up to whole bytes, so 10 bi-level pixels take (10 + 7) / 8 = 2 bytes and the last 6 bits
// are padding.
uint32_t PackedBytes(uint32_t pixels) {
    return (pixels + 7) / 8;
}

// Bytes the pixels need, without the padding a delivered line may carry: 100 colour pixels at 16
// bits give 100 * 3 * 2 = 600.
uint32_t RowBytes(const PageFormat &f) {
    return f.bits == 1 ? PackedBytes(f.pixels) : f.pixels * f.channels * (f.bits / 8);
}

// Accepts grey at 1, 8 or 16 bits and colour at 8 or 16. The row loops and the strip division
// below rely on the non-zero sizes checked here.
bool ValidFormat(const PageFormat &f, std::string &error) {
    const bool bitsOk = f.bits == 1 || f.bits == 8 || f.bits == 16;
    const bool channelsOk = f.channels == 1 || (f.channels == 3 && f.bits != 1);
    if (!bitsOk || !channelsOk || f.pixels == 0 || f.lines == 0) {
        error = "unsupported page layout";
        return false;
    }
    // Longer lines are fine, as the writers read just the first RowBytes of each; a shorter one
    // would make them read past its end.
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
    // Close clears file_, so destroying a writer that was already closed does nothing more.
    ~PnmWriter() override { Close(); }

    bool BeginPage(const PageFormat &f) override {
        if (!ValidFormat(f, error_)) {
            return false;
        }
        // The count rises even when the page is refused, so each later BeginPage fails too.
        if (pages_++ > 0) {
            error_ = "a PNM file holds one page";
            return false;
        }
        format_ = f;
        // The size of row_ is also the byte count WriteLine writes, which drops any padding in the
        // delivered line, even for depths that don't use the buffer.
        row_.resize(RowBytes(f));
        // 12 significant bits give (1 << 12) - 1 = 4095. The lower clamp of 9 keeps maxval at 511
        // or more, because PNM readers expect two bytes per sample only when maxval is above 255.
        maxval_ = f.bits == 16 ? (1u << std::clamp(f.significantBits, 9u, 16u)) - 1 : 255;
        int n = 0;
        if (f.bits == 1) {
            // P4 has no maxval line; its samples are single bits.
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
                // A sample above maxval is invalid in PNM, so stray high bits are capped: 5000
                // becomes 4095 at 12 bits.
                const uint32_t v = std::min<uint32_t>(LoadLe16(line + 2 * i), maxval_);
                row_[2 * i] = static_cast<uint8_t>(v >> 8);
                row_[2 * i + 1] = static_cast<uint8_t>(v);
            }
            out = row_.data();
        }
        // Bi-level lines are already PBM's layout: 1 = black, first pixel in bit 7.
        return Check(std::fwrite(out, 1, row_.size(), file_) == row_.size());
    }

    // A write the sink or the system refused can come back from fwrite as
    // written (glibc then flushes and closes with success): the stream's error
    // flag keeps it.
    bool EndPage() override { return Check(std::fflush(file_) == 0 && std::ferror(file_) == 0); }

    bool Close() override {
        if (!file_) {
            return error_.empty();
        }
        bool ok = std::fflush(file_) == 0 && std::ferror(file_) == 0;
        if (owned_) {
            // fclose stands first so that it runs even when the flush has failed; otherwise the
            // file would stay open.
            ok = std::fclose(file_) == 0 && ok;
        }
        file_ = nullptr;
        return Check(ok);
    }

    std::string Error() const override { return error_; }

  private:
    // Keeps the first failure, since later ones tend to follow from it. errno is read here, so no
    // other call should come between the failed one and Check.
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

// --- TIFF -------------------------------------------------------------------

std::string gTiffError;

// libtiff reports failures through this callback and returns just a status, so the text is parked
// in gTiffError until Check or OpenImageWriter picks it up. vsnprintf cuts messages longer than
// 511 characters.
void TiffErrorHandler(const char *module, const char *fmt, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    gTiffError = std::string("TIFF: ") + (module ? std::string(module) + ": " : std::string()) + text;
}

class TiffWriter final : public ImageWriter {
  public:
    TiffWriter(TIFF *tiff, const EncoderSettings &settings) : tiff_(tiff), settings_(settings) {}
    ~TiffWriter() override {
        // The pool goes before the handle, because finished jobs are written through tiff_.
        pool_.reset();
        if (tiff_) {
            TIFFClose(tiff_);
        }
    }

    bool BeginPage(const PageFormat &f) override {
        if (!ValidFormat(f, error_)) {
            return false;
        }
        format_ = f;
        row_.resize(RowBytes(f));
        line_ = 0;
        TiffCompression compression = settings_.tiff;
        // Auto is settled here, so the checks and the table below see a concrete method.
        if (compression == TiffCompression::Auto) {
            compression = f.bits == 1 ? TiffCompression::G4 : TiffCompression::Deflate;
        }
        if (compression == TiffCompression::G4 && f.bits != 1) {
            error_ = "TIFF Group 4 holds line art only";
            return false;
        }
        // Indexed by the TiffCompression value, so the order must match the enum. The first entry
        // stands in Auto's place and isn't reached once Auto has been resolved.
        static constexpr uint16_t kCodes[] = {COMPRESSION_NONE, COMPRESSION_NONE, COMPRESSION_LZW,
                                              COMPRESSION_ADOBE_DEFLATE, COMPRESSION_CCITTFAX4};
        // Deflate strips of about 512 kB are compressed concurrently and written raw.
        parallel_ = compression == TiffCompression::Deflate;
        // Rows of 7500 bytes give 524288 / 7500 = 69 rows a strip. A row longer than 512 kB would
        // give 0, so at least one row is taken.
        const uint32_t stripRows = parallel_ ? std::max(1u, (512u << 10) / static_cast<uint32_t>(row_.size()))
                                             : TIFFDefaultStripSize(tiff_, 0);
        const uint16_t photometric = f.bits == 1       ? PHOTOMETRIC_MINISWHITE
                                     : f.channels == 3 ? PHOTOMETRIC_RGB
                                                       : PHOTOMETRIC_MINISBLACK;
        bool ok = TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, f.pixels) &&
                  TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, f.lines) &&
                  TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, static_cast<uint16_t>(f.bits)) &&
                  TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(f.channels)) &&
                  TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, photometric) &&
                  TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(tiff_, TIFFTAG_COMPRESSION, kCodes[static_cast<int>(compression)]) &&
                  TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, stripRows) &&
                  TIFFSetField(tiff_, TIFFTAG_SOFTWARE, "orvand-scan");
        // Differencing helps LZW and deflate on multi-bit samples. The tag belongs to those codecs
        // in libtiff, so it can be set only after the compression tag.
        const bool predictor =
            f.bits != 1 && (compression == TiffCompression::Lzw || compression == TiffCompression::Deflate);
        if (ok && predictor) {
            ok = TIFFSetField(tiff_, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
        }
        // Strip numbers restart at 0 with each page because every TIFF directory lists its own
        // strips. The pool is likewise made anew per page and released in EndPage.
        if (parallel_) {
            stripRows_ = stripRows;
            strip_.assign(static_cast<size_t>(stripRows) * row_.size(), 0);
            stripLines_ = 0;
            stripIndex_ = 0;
            pool_ = std::make_unique<ParallelDeflate>(settings_.threads);
        }
        if (ok && f.resolution > 0) {
            ok = TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, static_cast<float>(f.resolution)) &&
                 TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, static_cast<float>(f.resolution)) &&
                 TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        }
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
            // Copied because TIFFWriteScanline may alter the buffer it is given, as the LZW
            // predictor does, and the caller's line is const.
            std::memcpy(row_.data(), line, row_.size());
            out = row_.data();
        }
        if (parallel_) {
            std::memcpy(strip_.data() + static_cast<size_t>(stripLines_) * row_.size(), out, row_.size());
            ++line_;
            // A full strip is submitted at once; while there is still room, the short circuit
            // skips SubmitStrip. EndPage sends the shorter last strip.
            return ++stripLines_ < stripRows_ || SubmitStrip();
        }
        return Check(TIFFWriteScanline(tiff_, const_cast<uint8_t *>(out), line_++, 0) == 1);
    }

    bool EndPage() override {
        if (parallel_) {
            // The partial strip must be submitted before Finish, and Finish must hand back each
            // strip before the directory, which records their offsets and sizes, is written.
            const bool ok = (stripLines_ == 0 || SubmitStrip()) &&
                            pool_->Finish([this](DeflateJob &job) { return WriteStrip(job); });
            pool_.reset();
            if (!ok) {
                return Check(false);
            }
        }
        const bool ok = Check(TIFFWriteDirectory(tiff_) == 1);
        // Counted after the directory is written, so EndChainAfter can use the number to find the
        // last whole page.
        pagesEnded_ += ok ? 1 : 0;
        return ok;
    }

    bool Close() override {
        if (tiff_) {
            TIFFClose(tiff_);
            tiff_ = nullptr;
        }
        // libtiff writes the dropped page's directory at the close: the chain
        // of pages is ended again after the last whole one.
        if (dropped_ && !EndChainAfter(path_, pagesEnded_)) {
            return false;
        }
        return error_.empty();
    }

    // Needs a path to reopen and at least one ended page. It just discards the pool and sets a
    // flag; the file itself is mended in Close, once libtiff has let go of it.
    bool DropPage() override {
        if (path_.empty() || pagesEnded_ == 0) {
            return false;
        }
        pool_.reset();
        dropped_ = true;
        return true;
    }

    // The file written, which DropPage mends after the close.
    void SetPath(const std::string &path) { path_ = path; }

    std::string Error() const override { return error_; }

  private:
    // Sets the next-directory offset of directory `pages` (from 1) to 0, so
    // the file's pages end there: classic TIFF, either byte order. The
    // directory begins with its 2-byte entry count; 12-byte entries follow,
    // then the 4-byte offset.
    bool EndChainAfter(const std::string &path, uint32_t pages) {
        // libtiff is used here to find the directory's offset and byte order; the change itself is
        // made with stdio. TIFFSetDirectory counts from 0, hence pages - 1.
        TIFF *in = TIFFOpen(path.c_str(), "r");
        bool ok = in != nullptr && TIFFSetDirectory(in, static_cast<tdir_t>(pages - 1)) == 1;
        const uint64_t offset = ok ? TIFFCurrentDirOffset(in) : 0;
        const bool big = ok && TIFFIsBigEndian(in) != 0;
        if (in) {
            TIFFClose(in);
        }
        // "r+b" patches in place; a "w" mode would empty the file.
        std::FILE *file = ok ? std::fopen(path.c_str(), "r+b") : nullptr;
        uint8_t count[2] = {};
        ok = file != nullptr && std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 &&
             std::fread(count, 1, 2, file) == 2;
        // The count is stored in the file's byte order: bytes 0F 00 in a little-endian file mean
        // 15 entries.
        const uint32_t entries = big ? (count[0] << 8 | count[1]) : (count[1] << 8 | count[0]);
        const uint8_t zero[4] = {};
        // With the directory at offset 8 and 15 entries, the link lies at 8 + 2 + 12 * 15 = 190.
        ok = ok && std::fseek(file, static_cast<long>(offset + 2 + 12 * uint64_t{entries}), SEEK_SET) == 0 &&
             std::fwrite(zero, 1, 4, file) == 4;
        ok = file != nullptr && std::fclose(file) == 0 && ok;
        if (!ok && error_.empty()) {
            error_ = "cannot end the file after its last whole page";
        }
        return ok;
    }

    // A strip as one zlib stream of the horizontally differenced rows.
    bool SubmitStrip() {
        auto job = std::make_unique<DeflateJob>();
        job->level = settings_.deflateLevel;
        // The job gets its own copy of the filled rows, so strip_ can take new lines while the job
        // is being compressed.
        job->input.assign(strip_.begin(), strip_.begin() + static_cast<ptrdiff_t>(stripLines_ * row_.size()));
        if (format_.bits != 1) {
            const uint32_t rowBytes = static_cast<uint32_t>(row_.size()), channels = format_.channels;
            const bool wide = format_.bits == 16;
            // Captures values rather than this, so the work doesn't read writer members that the
            // next page may change.
            job->prepare = [rowBytes, channels, wide](DeflateJob &j) {
                Difference(j.input, rowBytes, channels, wide);
            };
        }
        stripLines_ = 0;
        return Check(pool_->Submit(std::move(job), [this](DeflateJob &j) { return WriteStrip(j); }));
    }

    // Strips are numbered as they arrive here, so the pool must hand jobs back in the order they
    // were submitted; otherwise bands of the image would change places.
    bool WriteStrip(DeflateJob &job) {
        return TIFFWriteRawStrip(tiff_, stripIndex_++, job.output.data(),
                                 static_cast<tmsize_t>(job.output.size())) ==
               static_cast<tmsize_t>(job.output.size());
    }

    // TIFF's horizontal predictor: each sample less the one a pixel before it,
    // in native-order samples of 8 or 16 bits.
    static void Difference(std::vector<uint8_t> &data, uint32_t rowBytes, uint32_t channels, bool wide) {
        for (size_t start = 0; start + rowBytes <= data.size(); start += rowBytes) {
            uint8_t *row = data.data() + start;
            if (!wide) {
                // Runs from right to left, because each sample needs its left neighbour's original
                // value: 10, 12, 15 becomes 10, 2, 3. Differences wrap modulo 256, which the
                // reader's addition undoes. The first pixel stays as it is.
                for (uint32_t i = rowBytes - 1; i >= channels && i < rowBytes; --i) {
                    row[i] = static_cast<uint8_t>(row[i] - row[i - channels]);
                }
                continue;
            }
            const uint32_t n = rowBytes / 2;
            for (uint32_t i = n - 1; i >= channels && i < n; --i) {
                // memcpy avoids unaligned 16-bit access and keeps the host's byte order, which
                // WriteLine used to store the samples.
                uint16_t a, b;
                std::memcpy(&a, row + 2 * i, 2);
                std::memcpy(&b, row + 2 * (i - channels), 2);
                a = static_cast<uint16_t>(a - b);
                std::memcpy(row + 2 * i, &a, 2);
            }
        }
    }

    bool Check(bool ok) {
        if (!ok && error_.empty()) {
            error_ = gTiffError.empty() ? std::string("TIFF write failed") : gTiffError;
        }
        return ok;
    }

    TIFF *tiff_;
    EncoderSettings settings_;
    bool parallel_ = false;
    std::unique_ptr<ParallelDeflate> pool_;
    std::vector<uint8_t> strip_;
    uint32_t stripRows_ = 0, stripLines_ = 0, stripIndex_ = 0;
    PageFormat format_;
    std::vector<uint8_t> row_;
    uint32_t line_ = 0;
    int pages_ = 0;
    uint32_t pagesEnded_ = 0; // pages whose directory is written
    bool dropped_ = false;    // a page begun was dropped: the chain ends after pagesEnded_
    std::string path_;
    std::string error_;
};

} // namespace

bool ValidPageLayout(const PageFormat &format, std::string &error) {
    return ValidFormat(format, error);
}

uint32_t PageRowBytes(const PageFormat &format) {
    return RowBytes(format);
}

// Built byte by byte, so the result is the same on any host: 34 12 in hex reads as 0x1234.
uint16_t LoadLe16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Lets a caller refuse a bad combination before any file is created. Auto passes for TIFF and PDF,
// as it adapts to the depth.
bool CanHold(FileFormat format, const PageFormat &page, const EncoderSettings &settings, std::string &error) {
    const bool lineArt = page.bits == 1;
    switch (format) {
    case FileFormat::Jpeg:
        if (page.bits != 8) {
            error = "JPEG holds 8-bit grey or colour only; for " + std::to_string(page.bits) +
                    "-bit scans use PNG, TIFF, PNM" + (lineArt ? " or PDF" : " or PDF with Flate");
            return false;
        }
        break;
    case FileFormat::Tiff:
        if (settings.tiff == TiffCompression::G4 && !lineArt) {
            error = "--tiff-compression g4 is for line art; use none, lzw or deflate";
            return false;
        }
        break;
    case FileFormat::Pdf:
        if (settings.pdf == PdfCompression::G4 && !lineArt) {
            error = "--pdf-compression g4 is for line art; use jpeg or flate";
            return false;
        }
        if (settings.pdf == PdfCompression::Jpeg && page.bits != 8) {
            // The hint follows the depth: line art may also use g4, while 16-bit pages are pointed
            // to flate alone.
            error = "--pdf-compression jpeg holds 8-bit grey or colour only; use flate" +
                    std::string(lineArt ? " or g4" : "");
            return false;
        }
        break;
    case FileFormat::Pnm:
    case FileFormat::Png:
        break;
    }
    return true;
}

bool HoldsSeveralPages(FileFormat format) {
    return format == FileFormat::Tiff || format == FileFormat::Pdf;
}

std::unique_ptr<ImageWriter> OpenImageWriter(FileFormat format, const std::string &path, std::string &error) {
    return OpenImageWriter(format, path, EncoderSettings{}, error);
}

std::unique_ptr<ImageWriter> OpenImageWriter(FileFormat format, const std::string &path,
                                             const EncoderSettings &settings, std::string &error) {
    if (format == FileFormat::Tiff) {
        if (path == "-") {
            error = "TIFF cannot be written to standard output";
            return nullptr;
        }
        // Both handlers are global to libtiff and are set before TIFFOpen, so that a failed open
        // leaves its reason in gTiffError.
        TIFFSetErrorHandler(TiffErrorHandler);
        TIFFSetWarningHandler(nullptr);
        TIFF *tiff = TIFFOpen(path.c_str(), "w");
        if (!tiff) {
            error = "cannot create " + path + (gTiffError.empty() ? "" : ": " + gTiffError);
            return nullptr;
        }
        auto writer = std::make_unique<TiffWriter>(tiff, settings);
        // Without the path, DropPage would refuse.
        writer->SetPath(path);
        return writer;
    }
    std::FILE *file = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
    if (!file) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    // Standard output belongs to the process, so a writer flushes it but doesn't close it.
    const bool owned = path != "-";
    switch (format) {
    case FileFormat::Png:
        return MakePngWriter(file, owned, settings);
    case FileFormat::Jpeg:
        return MakeJpegWriter(file, owned, settings);
    case FileFormat::Pdf:
        return MakePdfWriter(file, owned, path, settings);
    // PNM is built after the switch. TIFF has already returned above and is listed to keep the
    // switch complete.
    case FileFormat::Pnm:
    case FileFormat::Tiff:
        break;
    }
    return std::make_unique<PnmWriter>(file, owned);
}

} // namespace orvand::writers

namespace orvand::writers {

std::unique_ptr<ImageWriter> MakePnmWriter(std::FILE *file, bool owned) {
    return std::make_unique<PnmWriter>(file, owned);
}

// The writer takes over the handle and closes it in Close or its destructor. No path is set, so
// DropPage returns false for it.
std::unique_ptr<ImageWriter> MakeTiffWriter(TIFF *tiff, const EncoderSettings &settings) {
    TIFFSetErrorHandler(TiffErrorHandler);
    TIFFSetWarningHandler(nullptr);
    return std::make_unique<TiffWriter>(tiff, settings);
}

} // namespace orvand::writers
