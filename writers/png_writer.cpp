// PNG written chunk by chunk: the header chunks, the image data from a
// FilteredRowStream (compressed in parallel strips) as IDAT chunks, IEND.
#include "writers/png_stream.h"
#include "writers/writers.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace orvand::writers {
namespace {

// Stores v high byte first, the order PNG uses for its integers: 600 (0x258) becomes 00 00 02 58.
void Put32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// BeginPage writes the header chunks and creates the row stream, WriteLine fills rows inside that
// stream, and EndPage drains it and adds IEND. Compressed data comes back through Idat, so a write
// error can surface in a later call than the row that caused it.
class PngWriter final : public ImageWriter {
  public:
    PngWriter(std::FILE *file, bool owned, const EncoderSettings &settings)
        : file_(file), owned_(owned), settings_(settings) {}
    // The stream goes first because its sink calls back into this writer and its file. After
    // Close, file_ is null and nothing is closed twice.
    ~PngWriter() override {
        stream_.reset();
        if (file_ && owned_) {
            std::fclose(file_);
        }
    }

    bool BeginPage(const PageFormat &f) override {
        if (!ValidPageLayout(f, error_)) {
            return false;
        }
        if (pages_++ > 0) {
            error_ = "a PNG file holds one page";
            return false;
        }
        format_ = f;
        static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        if (!Write(kSignature, sizeof kSignature)) {
            return false;
        }
        // The last three bytes stay zero: deflate compression, the standard filter set and no
        // interlacing.
        uint8_t ihdr[13] = {};
        Put32(ihdr, f.pixels);
        Put32(ihdr + 4, f.lines);
        ihdr[8] = static_cast<uint8_t>(f.bits);
        ihdr[9] = f.channels == 3 ? 2 : 0; // truecolour or grey
        if (!Chunk("IHDR", ihdr, sizeof ihdr)) {
            return false;
        }
        // Adding 127, half of 254, before the cast rounds to nearest: 300 gives 3000127 / 254 =
        // 11811.5, cut to 11811. A resolution of zero leaves the chunk out.
        if (f.resolution > 0) {
            // Pixels per metre, rounded; unit 1 = metre.
            const auto ppm = static_cast<uint32_t>((f.resolution * 10000.0 + 127.0) / 254.0);
            uint8_t phys[9] = {};
            Put32(phys, ppm);
            Put32(phys + 4, ppm);
            phys[8] = 1;
            if (!Chunk("pHYs", phys, sizeof phys)) {
                return false;
            }
        }
        // sBIT holds one byte per channel, so grey writes only the first of the three. It has to
        // precede the image data.
        if (f.bits == 16 && f.significantBits < 16) {
            const uint8_t sbit[3] = {static_cast<uint8_t>(f.significantBits),
                                     static_cast<uint8_t>(f.significantBits),
                                     static_cast<uint8_t>(f.significantBits)};
            if (!Chunk("sBIT", sbit, f.channels)) {
                return false;
            }
        }
        // The filter distance in bytes: three channels of 16 bits give 3 * 2 = 6.
        const uint32_t pixelBytes =
            f.bits == 1 || settings_.pngFilter == PngFilter::None ? 0 : f.channels * (f.bits / 8);
        stream_ = std::make_unique<FilteredRowStream>(
            PageRowBytes(f), pixelBytes, settings_.pngLevel, settings_.threads,
            [this](const uint8_t *d, size_t n) { return Idat(d, n); });
        return true;
    }

    bool WriteLine(const uint8_t *line) override {
        // Points into the strip just past the row's filter-type byte, so samples are converted in
        // place. BeginPage must have succeeded first.
        uint8_t *row = stream_->NextRow();
        const uint32_t bytes = PageRowBytes(format_);
        if (format_.bits == 1) {
            // PNG grey: 0 is black, so the driver's 1 = black is inverted.
            for (uint32_t i = 0; i < bytes; ++i) {
                row[i] = static_cast<uint8_t>(~line[i]);
            }
        } else if (format_.bits == 16) {
            // Counts samples, not pixels. Input is low byte first, while PNG wants the high byte
            // first.
            const uint32_t n = format_.pixels * format_.channels;
            for (uint32_t i = 0; i < n; ++i) {
                const uint16_t v = SpreadSample(LoadLe16(line + 2 * i), format_.significantBits);
                row[2 * i] = static_cast<uint8_t>(v >> 8);
                row[2 * i + 1] = static_cast<uint8_t>(v);
            }
        } else {
            std::memcpy(row, line, bytes);
        }
        if (!stream_->Commit()) {
            return Fail("PNG: compression failed");
        }
        return true;
    }

    bool EndPage() override {
        if (!stream_) {
            return Fail("no page");
        }
        // Finish sends the remaining IDAT data, so it must run before IEND. The stream is dropped
        // even on failure, which makes a second EndPage answer "no page".
        const bool ok = stream_->Finish();
        stream_.reset();
        if (!ok) {
            return Fail("PNG: compression failed");
        }
        return Chunk("IEND", nullptr, 0) && Check(std::fflush(file_) == 0);
    }

    bool Close() override {
        // An earlier error makes Close fail too. `ok` stands last in each condition so that the
        // flush and the close still run after a failure.
        bool ok = error_.empty();
        if (file_) {
            ok = std::fflush(file_) == 0 && std::ferror(file_) == 0 && ok;
            if (owned_) {
                ok = std::fclose(file_) == 0 && ok;
            }
            file_ = nullptr;
        }
        return Check(ok);
    }

    std::string Error() const override { return error_; }

  private:
    bool Idat(const uint8_t *data, size_t size) {
        // Chunks of at most 1 MB keep every length far below PNG's 2^31 limit.
        while (size > 0) {
            const size_t n = std::min<size_t>(size, 1u << 20);
            if (!Chunk("IDAT", data, n)) {
                return false;
            }
            data += n;
            size -= n;
        }
        return true;
    }

    bool Chunk(const char *type, const uint8_t *data, size_t size) {
        uint8_t head[8];
        Put32(head, static_cast<uint32_t>(size));
        std::memcpy(head + 4, type, 4);
        // The CRC covers type and data but not the length. IEND skips the second call, since crc32
        // with a null buffer returns its initial value and would lose the type's CRC.
        uLong crc = crc32(0, head + 4, 4);
        if (size > 0) {
            crc = crc32(crc, data, static_cast<uInt>(size));
        }
        uint8_t tail[4];
        Put32(tail, static_cast<uint32_t>(crc));
        return Write(head, 8) && (size == 0 || Write(data, size)) && Write(tail, 4);
    }

    // A write the sink or the system refused can come back from fwrite as
    // written (glibc then flushes and closes with success): the stream's error
    // flag keeps it, so the call that wrote those bytes fails.
    bool Write(const void *data, size_t size) {
        return Check(std::fwrite(data, 1, size, file_) == size && std::ferror(file_) == 0);
    }

    // The first error wins: a "write failed" set inside Idat survives the general "compression
    // failed" that follows it.
    bool Fail(const std::string &what) {
        if (error_.empty()) {
            error_ = what;
        }
        return false;
    }

    bool Check(bool ok) {
        if (!ok && error_.empty()) {
            error_ = std::string("write failed: ") + std::strerror(errno);
        }
        return ok;
    }

    std::FILE *file_;
    bool owned_;
    EncoderSettings settings_;
    PageFormat format_;
    // Set from a successful BeginPage until EndPage, otherwise null.
    std::unique_ptr<FilteredRowStream> stream_;
    int pages_ = 0;
    std::string error_;
};

} // namespace

std::unique_ptr<ImageWriter> MakePngWriter(std::FILE *file, bool owned, const EncoderSettings &settings) {
    return std::make_unique<PngWriter>(file, owned, settings);
}

} // namespace orvand::writers
