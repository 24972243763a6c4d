// PDF through qpdf: one page per image, the page the size of the scanned area
// at its resolution. Each image is encoded as it arrives (JPEG through
// libjpeg, Flate through FilteredRowStream, CCITT Group 4 through libtiff's
// fax encoder) into a spool file; on Close qpdf writes the document, reading
// every image stream back from the spool as it is, without decoding it.
#include "writers/png_stream.h"
#include "writers/writers.h"

#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <sstream>
#include <vector>

namespace orvand::writers {
namespace {

// Collects a scan as a PDF in two phases. While pages come in, BeginPage picks a coding and notes
// where the image starts in a shared spool, WriteLine feeds that coding's encoder, and EndPage
// finishes it and records the byte count. Close then builds the document from the image list, and
// SpoolProvider hands qpdf each byte range while it writes. The calls must therefore run
// BeginPage, WriteLine per row, EndPage or DropPage, and at last Close, with the spool open
// throughout. The first error is kept in one string and makes Close skip the document.
enum class Coding { Jpeg, Flate, G4 };

// An explicit choice is returned even when it does not suit the sample depth; BeginPage refuses
// such pairs. Only Auto looks at the depth: 1 bit gives G4, 8 gives Jpeg, and 16 falls through to
// Flate, which loses nothing.
Coding CodingFor(const PageFormat &f, PdfCompression c) {
    switch (c) {
    case PdfCompression::Jpeg:
        return Coding::Jpeg;
    case PdfCompression::Flate:
        return Coding::Flate;
    case PdfCompression::G4:
        return Coding::G4;
    case PdfCompression::Auto:
        break;
    }
    return f.bits == 1 ? Coding::G4 : f.bits == 8 ? Coding::Jpeg : Coding::Flate;
}

// One image: its bytes in the spool and what the PDF says about them.
struct Image {
    PageFormat format;
    Coding coding = Coding::Jpeg;
    // The length stays 0 until EndPage works it out from the spool position.
    off_t offset = 0, length = 0;
};

// Streams an image's encoded bytes from the spool, unchanged.
class SpoolProvider final : public QPDFObjectHandle::StreamDataProvider {
  public:
    // The spool is borrowed, not owned: it must stay open until qpdf has finished writing.
    SpoolProvider(std::FILE *spool, off_t offset, off_t length)
        : spool_(spool), offset_(offset), length_(length) {}
    void provideStreamData(QPDFObjGen const &, Pipeline *pipeline) override {
        std::vector<unsigned char> buffer(1 << 18);
        // All images share one FILE, so its position is wherever the last read or write left it;
        // each call has to seek for itself.
        if (fseeko(spool_, offset_, SEEK_SET) != 0) {
            throw std::runtime_error("cannot read the image spool");
        }
        // Copies in pieces of at most 262144 bytes: a length of 600000 is read as 262144, 262144
        // and 75712. Capping each read at what is left keeps the next image's bytes out of this
        // stream.
        for (off_t left = length_; left > 0;) {
            const size_t n =
                std::fread(buffer.data(), 1, static_cast<size_t>(std::min<off_t>(left, 1 << 18)), spool_);
            // Bytes are still owed here, so reading nothing means a short or unreadable spool. The
            // exception passes through qpdf to the catch in WriteDocument and becomes the writer's
            // error.
            if (n == 0) {
                throw std::runtime_error("cannot read the image spool");
            }
            pipeline->write(buffer.data(), n);
            left -= static_cast<off_t>(n);
        }
        pipeline->finish();
    }

  private:
    std::FILE *spool_;
    off_t offset_, length_;
};

// Formats a PDF number without an exponent, which PDF syntax does not allow. Six decimals are
// written, then trailing zeros go: 595.200000 becomes 595.2. The decimal point stops the loop, so
// 600.000000 is cut to "600." and then 600, not to 6.
std::string Number(double v) {
    std::ostringstream s;
    s.precision(6);
    s << std::fixed << v;
    std::string t = s.str();
    while (t.back() == '0') {
        t.pop_back();
    }
    if (t.back() == '.') {
        t.pop_back();
    }
    return t;
}

class PdfWriter final : public ImageWriter {
  public:
    PdfWriter(std::FILE *file, bool owned, std::string path, const EncoderSettings &settings)
        : file_(file), owned_(owned), path_(std::move(path)), settings_(settings) {
        // A constructor cannot return failure, so a null spool is kept and BeginPage reports it.
        spool_ = std::tmpfile();
    }
    ~PdfWriter() override {
        // The row stream's callback writes to spool_ through this object, so it must go before the
        // spool is closed.
        flate_.reset();
        // Still set only when a Group 4 page was begun and EndG4 did not run. libtiff holds its
        // own duplicate descriptor, so the scratch FILE is closed separately.
        if (g4_) {
            TIFFClose(g4_);
        }
        if (g4File_) {
            std::fclose(g4File_);
        }
        if (spool_) {
            std::fclose(spool_);
        }
        // Close sets file_ to null, so a file it has closed is not closed again here.
        if (file_ && owned_) {
            std::fclose(file_);
        }
    }

    bool BeginPage(const PageFormat &f) override {
        if (!ValidPageLayout(f, error_)) {
            return false;
        }
        if (!spool_) {
            return Fail(std::string("cannot create a spool file: ") + std::strerror(errno));
        }
        Image image;
        image.format = f;
        image.coding = CodingFor(f, settings_.pdf);
        if (image.coding == Coding::Jpeg && f.bits != 8) {
            return Fail("PDF JPEG images hold 8-bit grey or colour only");
        }
        if (image.coding == Coding::G4 && f.bits != 1) {
            return Fail("PDF Group 4 images hold line art only");
        }
        // Images are appended one after another. Bytes of a dropped page stay in the spool, and
        // the next image starts behind them.
        if (std::fseek(spool_, 0, SEEK_END) != 0) {
            return Fail("cannot write the spool file");
        }
        // Taken before the encoder starts, so that whatever it writes on starting falls inside the
        // image's range.
        image.offset = ftello(spool_);
        // Listed before the encoder is set up: if that fails, the list is one longer than ended_
        // and DropPage can remove the entry.
        images_.push_back(image);
        row_.resize(PageRowBytes(f));
        switch (image.coding) {
        case Coding::Jpeg:
            return CheckJpeg(jpeg_.Begin(spool_, f, settings_.jpegQuality));
        case Coding::Flate: {
            // Bytes per whole pixel, the distance at which PNG filters look to the left: 16-bit
            // colour gives 3 * 2 = 6, 8-bit grey 1. Line art and the None setting pass 0.
            const uint32_t pixelBytes =
                f.bits == 1 || settings_.pngFilter == PngFilter::None ? 0 : f.channels * (f.bits / 8);
            flate_ = std::make_unique<FilteredRowStream>(
                PageRowBytes(f), pixelBytes, settings_.deflateLevel, settings_.threads,
                [this](const uint8_t *d, size_t n) { return std::fwrite(d, 1, n, spool_) == n; });
            return true;
        }
        case Coding::G4:
            return BeginG4(f);
        }
        return false;
    }

    // Needs a page successfully begun: the last image and its encoder are used without a check.
    bool WriteLine(const uint8_t *line) override {
        const Image &image = images_.back();
        const PageFormat &f = image.format;
        switch (image.coding) {
        case Coding::Jpeg:
            return CheckJpeg(jpeg_.WriteLine(line));
        case Coding::Flate: {
            // The row is filled in place in the stream's own buffer, then handed over by Commit.
            uint8_t *row = flate_->NextRow();
            if (f.bits == 1) {
                // DeviceGray: 0 is black; the driver's 1 = black is inverted.
                for (size_t i = 0; i < row_.size(); ++i) {
                    // A byte 0x80, its leftmost pixel black, becomes 0x7f. Padding bits at the
                    // row's end flip too, but lie beyond /Columns and are not shown.
                    row[i] = static_cast<uint8_t>(~line[i]);
                }
            } else if (f.bits == 16) {
                // Big-endian samples spread to the full range.
                const uint32_t n = f.pixels * f.channels;
                for (uint32_t i = 0; i < n; ++i) {
                    // PDF wants the high byte first, while the line holds it second: a spread
                    // value of 0x1234 is stored as 0x12, 0x34.
                    const uint16_t v = SpreadSample(LoadLe16(line + 2 * i), f.significantBits);
                    row[2 * i] = static_cast<uint8_t>(v >> 8);
                    row[2 * i + 1] = static_cast<uint8_t>(v);
                }
            } else {
                std::memcpy(row, line, row_.size());
            }
            return flate_->Commit() || Fail("PDF: compression failed");
        }
        case Coding::G4:
            // The fax coder reads 0 as white, as MinIsWhite says: the driver's layout.
            std::memcpy(row_.data(), line, row_.size());
            // libtiff takes a non-const buffer, hence the copy in row_. Group 4 codes each row
            // against the one above, so rows must go in order, without gaps.
            return TIFFWriteScanline(g4_, row_.data(), g4Line_++, 0) == 1 ||
                   Fail("PDF: Group 4 coding failed");
        }
        return false;
    }

    bool EndPage() override {
        if (images_.empty()) {
            return Fail("no page");
        }
        Image &image = images_.back();
        bool ok = false;
        switch (image.coding) {
        case Coding::Jpeg:
            ok = CheckJpeg(jpeg_.Finish());
            break;
        case Coding::Flate:
            ok = flate_->Finish() || Fail("PDF: compression failed");
            flate_.reset();
            break;
        case Coding::G4:
            ok = EndG4();
            break;
        }
        // stdio buffers writes, so a full disk may show only at this flush. The length must not be
        // recorded before it succeeds.
        if (!ok || std::fflush(spool_) != 0 || std::ferror(spool_) != 0) {
            return Fail("cannot write the spool file");
        }
        // Holds because the spool has only been written in sequence since BeginPage: an offset of
        // 1000 and a position of 51000 give 50000 bytes.
        image.length = ftello(spool_) - image.offset;
        ++ended_;
        return true;
    }

    // The page begun goes from the list; its bytes in the spool are never used.
    bool DropPage() override {
        // True only for a page begun but not completed. With two pages ended and a third begun, 3
        // > 2 removes the third; a completed page is left alone.
        if (images_.size() > ended_) {
            images_.pop_back();
            flate_.reset();
        }
        // Tells whether a document can still be written: at least one complete page and no error
        // so far.
        return ended_ > 0 && error_.empty();
    }

    bool Close() override {
        // A repeated call does no work and only reports whether an error was recorded.
        if (!file_) {
            return error_.empty();
        }
        bool ok = error_.empty() && !images_.empty() && WriteDocument();
        // A refused write can come back from fwrite as written: the stream's error flag keeps it.
        ok = std::fflush(file_) == 0 && std::ferror(file_) == 0 && ok;
        // The close stands left of && so that it happens even after an earlier failure; its result
        // counts because it can flush the last bytes.
        if (owned_) {
            ok = std::fclose(file_) == 0 && ok;
        } else {
            ok = std::fflush(file_) == 0 && ok;
        }
        file_ = nullptr;
        if (!ok && error_.empty()) {
            error_ = std::string("write failed: ") + std::strerror(errno);
        }
        return ok;
    }

    std::string Error() const override { return error_; }

  private:
    // Group 4 data comes from libtiff's encoder writing a one-strip TIFF into
    // a scratch file; the strip's bytes are then copied into the spool.
    bool BeginG4(const PageFormat &f) {
        g4File_ = std::tmpfile();
        // TIFFClose closes the descriptor it was given. Handing it a duplicate keeps g4File_
        // usable for reading the strip back in EndG4.
        const int fd = g4File_ ? dup(fileno(g4File_)) : -1;
        g4_ = fd >= 0 ? TIFFFdOpen(fd, "group4", "w") : nullptr;
        if (!g4_) {
            // When the open fails libtiff has not taken over the duplicate, so it is closed here;
            // g4File_ is left to the destructor.
            if (fd >= 0) {
                close(fd);
            }
            return Fail("cannot create a Group 4 scratch file");
        }
        g4Line_ = 0;
        // These must be set before the first scanline. A strip as tall as the page puts all the
        // data in strip 0, the only one EndG4 copies, and as a single Group 4 stream.
        const bool ok = TIFFSetField(g4_, TIFFTAG_IMAGEWIDTH, f.pixels) &&
                        TIFFSetField(g4_, TIFFTAG_IMAGELENGTH, f.lines) &&
                        TIFFSetField(g4_, TIFFTAG_BITSPERSAMPLE, 1) &&
                        TIFFSetField(g4_, TIFFTAG_SAMPLESPERPIXEL, 1) &&
                        TIFFSetField(g4_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE) &&
                        TIFFSetField(g4_, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) &&
                        TIFFSetField(g4_, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4) &&
                        TIFFSetField(g4_, TIFFTAG_ROWSPERSTRIP, f.lines);
        return ok || Fail("PDF: Group 4 set-up failed");
    }

    bool EndG4() {
        // Only the data: writing the directory would clear the strip fields.
        bool ok = TIFFFlushData(g4_) == 1;
        uint64_t *offsets = nullptr, *counts = nullptr;
        ok = ok && TIFFGetField(g4_, TIFFTAG_STRIPOFFSETS, &offsets) &&
             TIFFGetField(g4_, TIFFTAG_STRIPBYTECOUNTS, &counts) && offsets && counts;
        // The arrays belong to the TIFF handle, so the offset and count are copied out before
        // TIFFClose frees them.
        const off_t offset = ok ? static_cast<off_t>(offsets[0]) : 0;
        off_t left = ok ? static_cast<off_t>(counts[0]) : 0;
        TIFFClose(g4_);
        g4_ = nullptr;
        // The duplicate descriptor shares its file position with g4File_, so libtiff has moved it
        // and a seek is needed.
        ok = ok && fseeko(g4File_, offset, SEEK_SET) == 0;
        std::vector<uint8_t> buffer(1 << 18);
        while (ok && left > 0) {
            const size_t n =
                std::fread(buffer.data(), 1, static_cast<size_t>(std::min<off_t>(left, 1 << 18)), g4File_);
            // Reading nothing while bytes are still due counts as failure, which also keeps the
            // loop from running for ever.
            ok = n > 0 && std::fwrite(buffer.data(), 1, n, spool_) == n;
            left -= static_cast<off_t>(n);
        }
        std::fclose(g4File_);
        g4File_ = nullptr;
        return ok || Fail("PDF: Group 4 coding failed");
    }

    // qpdf reports trouble by throwing; everything is caught here so that callers see only false
    // and error_.
    bool WriteDocument() {
        try {
            QPDF pdf;
            pdf.emptyPDF();
            QPDFPageDocumentHelper pages(pdf);
            // The false argument adds each page at the end, keeping scan order.
            for (const Image &image : images_) {
                pages.addPage(QPDFPageObjectHelper(MakePage(pdf, image)), false);
            }
            pdf.getTrailer().replaceKey("/Info", pdf.makeIndirectObject(DocumentInfo()));
            QPDFWriter writer(pdf);
            // The false argument leaves closing to Close, which has to check the result. The name
            // passed serves qpdf's messages; the file is already open.
            if (owned_) {
                writer.setOutputFile(path_.c_str(), file_, false);
            } else {
                writer.setOutputFile("standard output", file_, false);
            }
            // The image streams go out as they are; only the small page
            // contents are compressed.
            writer.setDecodeLevel(qpdf_dl_none);
            writer.setCompressStreams(true);
            // 16-bit image components need PDF 1.5.
            writer.setMinimumPDFVersion("1.5");
            // The spool is read during this call, through each image's SpoolProvider.
            writer.write();
            return true;
        } catch (const std::exception &e) {
            error_ = std::string("PDF: ") + e.what();
            return false;
        }
    }

    // Who made the file and when: the time of writing, or SOURCE_DATE_EPOCH
    // where a reproducible build sets it; in UTC.
    static QPDFObjectHandle DocumentInfo() {
        std::time_t now = std::time(nullptr);
        // An empty variable counts as unset. A value of 86400 gives the date D:19700102000000Z.
        if (const char *epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
            now = static_cast<std::time_t>(std::strtoll(epoch, nullptr, 10));
        }
        std::tm utc{};
        gmtime_r(&now, &utc);
        char date[32];
        std::strftime(date, sizeof date, "D:%Y%m%d%H%M%SZ", &utc);
        QPDFObjectHandle info = QPDFObjectHandle::newDictionary();
        info.replaceKey("/Producer",
                        QPDFObjectHandle::newString("Orvand writers with qpdf " + QPDF::QPDFVersion()));
        info.replaceKey("/Creator", QPDFObjectHandle::newString("Orvand scanner driver"));
        info.replaceKey("/CreationDate", QPDFObjectHandle::newString(date));
        return info;
    }

    QPDFObjectHandle MakePage(QPDF &pdf, const Image &image) {
        const PageFormat &f = image.format;
        QPDFObjectHandle xobject = QPDFObjectHandle::newStream(&pdf);
        QPDFObjectHandle dict = xobject.getDict();
        dict.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
        dict.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
        dict.replaceKey("/Width", QPDFObjectHandle::newInteger(f.pixels));
        dict.replaceKey("/Height", QPDFObjectHandle::newInteger(f.lines));
        dict.replaceKey("/ColorSpace",
                        QPDFObjectHandle::newName(f.channels == 3 ? "/DeviceRGB" : "/DeviceGray"));
        dict.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(f.bits));
        QPDFObjectHandle filter, parms = QPDFObjectHandle::newNull();
        std::ostringstream p;
        switch (image.coding) {
        case Coding::Jpeg:
            filter = QPDFObjectHandle::newName("/DCTDecode");
            break;
        case Coding::Flate:
            filter = QPDFObjectHandle::newName("/FlateDecode");
            // Predictor 15 announces rows that each begin with a PNG filter byte. The reader works
            // out the row size from the other three values, so they must match the rows WriteLine
            // committed.
            p << "<< /Predictor 15 /Colors " << f.channels << " /BitsPerComponent " << f.bits << " /Columns "
              << f.pixels << " >>";
            parms = QPDFObjectHandle::parse(p.str());
            break;
        case Coding::G4:
            filter = QPDFObjectHandle::newName("/CCITTFaxDecode");
            // K -1 means Group 4. With BlackIs1 false the decoder yields 0 for black, which is
            // what DeviceGray expects, so WriteLine need not invert these rows as it does for
            // Flate.
            p << "<< /K -1 /Columns " << f.pixels << " /Rows " << f.lines << " /BlackIs1 false >>";
            parms = QPDFObjectHandle::parse(p.str());
            break;
        }
        xobject.replaceStreamData(std::make_shared<SpoolProvider>(spool_, image.offset, image.length), filter,
                                  parms);

        // The page is the scanned area: pixels at the scan's resolution, in points.
        const double dpi = f.resolution > 0 ? f.resolution : 72.0;
        // At 300 dpi, 2480 by 3508 pixels become 595.2 by 841.92 points.
        const std::string w = Number(f.pixels * 72.0 / dpi), h = Number(f.lines * 72.0 / dpi);
        // PDF draws an image into a unit square; the matrix stretches that square over the whole
        // page.
        QPDFObjectHandle contents =
            QPDFObjectHandle::newStream(&pdf, "q " + w + " 0 0 " + h + " 0 0 cm /Im0 Do Q\n");
        QPDFObjectHandle page = QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 " + w + " " + h +
                                                        "] /Resources << /XObject << >> >> >>");
        // Object handles share the underlying dictionary, so this changes the page itself. The key
        // must match the /Im0 drawn by the contents.
        page.getKey("/Resources").getKey("/XObject").replaceKey("/Im0", xobject);
        page.replaceKey("/Contents", contents);
        return pdf.makeIndirectObject(page);
    }

    bool CheckJpeg(bool ok) { return ok || Fail(jpeg_.Error()); }

    // Keeps the first message, so EndPage's general one does not hide an encoder's own. Returning
    // false lets callers write "ok || Fail(...)".
    bool Fail(const std::string &what) {
        if (error_.empty()) {
            error_ = what;
        }
        return false;
    }

    std::FILE *file_;
    bool owned_;
    std::string path_;
    EncoderSettings settings_;
    std::FILE *spool_ = nullptr;
    std::vector<Image> images_;
    // Its size is the row's byte count for every coding; only Group 4 uses it as a buffer.
    std::vector<uint8_t> row_;
    JpegEncoder jpeg_;
    size_t ended_ = 0; // pages whose image is complete in the spool
    std::unique_ptr<FilteredRowStream> flate_;
    TIFF *g4_ = nullptr;
    std::FILE *g4File_ = nullptr;
    uint32_t g4Line_ = 0;
    std::string error_;
};

} // namespace

// With owned true the writer closes the file, in Close or on destruction; otherwise it only
// flushes it and the caller keeps it.
std::unique_ptr<ImageWriter> MakePdfWriter(std::FILE *file, bool owned, const std::string &path,
                                           const EncoderSettings &settings) {
    return std::make_unique<PdfWriter>(file, owned, path, settings);
}

} // namespace orvand::writers
