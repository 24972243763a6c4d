// The writers behind OpenImageWriter, one per format, and what they share.
#pragma once

#include "writers/encoder_settings.h"
#include "writers/image_writer.h"

#include <cstdio>
#include <memory>
#include <string>

struct jpeg_compress_struct;
struct tiff;

namespace orvand::writers {

// Checks the layout every writer accepts; the error says what is wrong.
bool ValidPageLayout(const PageFormat &format, std::string &error);
// Bytes of a row of samples as written (bi-level: 8 pixels a byte).
uint32_t PageRowBytes(const PageFormat &format);
uint16_t LoadLe16(const uint8_t *p);

// A writer owning `file` when `owned` (else it only flushes it).
std::unique_ptr<ImageWriter> MakePngWriter(std::FILE *file, bool owned, const EncoderSettings &settings);
std::unique_ptr<ImageWriter> MakeJpegWriter(std::FILE *file, bool owned, const EncoderSettings &settings);
std::unique_ptr<ImageWriter> MakePnmWriter(std::FILE *file, bool owned);
// A TIFF writer over a TIFF opened elsewhere (a byte sink's client procedures).
std::unique_ptr<ImageWriter> MakeTiffWriter(struct tiff *tiff, const EncoderSettings &settings);
std::unique_ptr<ImageWriter> MakePdfWriter(std::FILE *file, bool owned, const std::string &path,
                                           const EncoderSettings &settings);

// One 8-bit grey or colour page as a JFIF stream into a stdio file (the JPEG
// file itself, or a DCT image in a PDF's spool).
class JpegEncoder {
  public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder &) = delete;
    JpegEncoder &operator=(const JpegEncoder &) = delete;
    bool Begin(std::FILE *file, const PageFormat &format, int quality);
    bool WriteLine(const uint8_t *line);
    bool Finish();
    const std::string &Error() const { return error_; }

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::string error_;
};

} // namespace orvand::writers
