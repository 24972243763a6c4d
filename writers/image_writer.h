// Image writers, fed line by line as the scanner delivers them: PNM (P4, P5,
// P6, 16-bit big-endian), PNG (deflated in parallel strips), TIFF (libtiff, one
// page per film frame), JPEG (libjpeg) and PDF (qpdf, one page per film frame).
// A writer holds at most a few strips of its own, so memory stays flat
// whatever the page size. The page layout is the core's frame geometry
// (frontend/request.h) field for field; this library does not depend on it.
//
// Every writer writes to a ByteSink, so a network server streams an image as
// it is encoded; OpenImageWriter(path) is the file form.
#pragma once

#include "frontend/units.h"
#include "writers/byte_sink.h"
#include "writers/encoder_settings.h"

#include <cstdint>
#include <memory>
#include <string>

namespace orvand::writers {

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
//
// Order of calls: (BeginPage WriteLine* EndPage)+ Close. BeginPage writes the
// header from the layout; WriteLine takes exactly `lines` lines of lineBytes;
// Close finishes the file. A false return leaves the writer failed (Error()
// says why); the caller then destroys it and discards what it wrote.
class ImageWriter {
  public:
    virtual ~ImageWriter() = default;
    // Starts a page; TIFF and PDF add a page to the same file, the others
    // refuse a second one.
    virtual bool BeginPage(const PageFormat &format) = 0;
    virtual bool WriteLine(const uint8_t *line) = 0;
    virtual bool EndPage() = 0;
    // Flushes and closes (the sink is flushed, and closed when the writer owns it).
    virtual bool Close() = 0;
    virtual std::string Error() const = 0;
    // Forgets the page begun and not ended, so that Close writes a file of
    // the pages ended before it (a scan cut in the middle of a page). True
    // when the file will hold those pages; false when this writer cannot
    // (a single-image format, a sink it cannot go back in) or no page was
    // ended: the caller then discards the file.
    virtual bool DropPage() { return false; }
};

// Opens path for writing ("-" is standard output for all but TIFF).
std::unique_ptr<ImageWriter> OpenImageWriter(FileFormat format, const std::string &path, std::string &error);
std::unique_ptr<ImageWriter> OpenImageWriter(FileFormat format, const std::string &path,
                                             const EncoderSettings &settings, std::string &error);
// Writes to `sink`, which must outlive the writer. TIFF needs a seekable sink
// (libtiff rewrites its directory); other formats write strictly forward.
std::unique_ptr<ImageWriter> OpenImageWriter(FileFormat format, ByteSink &sink,
                                             const EncoderSettings &settings, std::string &error);

// Encoding beside scanning: a writer handing its lines to `inner` on an
// encoder thread through a bounded queue (a few blocks of about 1 MB), so the
// caller goes on scanning. Begin/EndPage and Close wait for the queue and then
// run on the caller's thread; a failed line write is reported by the next call.
std::unique_ptr<ImageWriter> MakeQueuedWriter(std::unique_ptr<ImageWriter> inner);

// Whether a file of the format, so compressed, can hold pages of this layout
// (channels and bits are read); else error says which formats can.
bool CanHold(FileFormat format, const PageFormat &page, const EncoderSettings &settings, std::string &error);
// TIFF and PDF take the frames of a film scan as pages of one file.
bool HoldsSeveralPages(FileFormat format);
// The media type of the format ("image/png", "application/pdf").
const char *MediaType(FileFormat format);

// The format named by a file name's extension, if any, or by a word ("tif").
bool FormatFromName(const std::string &path, FileFormat &format);
bool FormatFromWord(const std::string &word, FileFormat &format);
const char *FormatExtension(FileFormat format);
// The extension of a file name without its dot ("" when it has none).
std::string FileExtension(const std::string &path);
// The names of the formats written ("pnm, png, tiff"), and every extension
// that selects one (".pnm .pbm ...").
std::string FormatList(const char *separator = ", ");
std::string FormatExtensionList();

// 16-bit samples spread over the whole range (the core's rule).
using frontend::SpreadSample;

} // namespace orvand::writers
