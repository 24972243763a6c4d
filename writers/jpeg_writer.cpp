// JPEG through libjpeg(-turbo): baseline JFIF with the resolution in its
// density fields; 8-bit grey or colour only.
#include "writers/writers.h"

#include <jpeglib.h>

#include <csetjmp>
#include <cstring>

namespace orvand::writers {

// Keeps libjpeg's structures and the jump target at one address for the encoder's lifetime, since
// cinfo holds pointers to err and to the State itself.
struct JpegEncoder::State {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    std::jmp_buf jump;
    bool created = false, started = false;
    char message[JMSG_LENGTH_MAX] = {};

    // libjpeg requires error_exit not to return, and its default ends the process. This one saves
    // the text, then jumps back to the setjmp of the encoder method now running.
    static void OnError(j_common_ptr c) {
        auto *self = static_cast<State *>(c->client_data);
        (*c->err->format_message)(c, self->message);
        std::longjmp(self->jump, 1);
    }
};

JpegEncoder::JpegEncoder() : state_(std::make_unique<State>()) {}

JpegEncoder::~JpegEncoder() {
    // Begin can fail before the compressor exists, and then there is nothing to destroy.
    if (state_->created) {
        jpeg_destroy_compress(&state_->cinfo);
    }
}

bool JpegEncoder::Begin(std::FILE *file, const PageFormat &f, int quality) {
    State &s = *state_;
    if (f.bits != 8) {
        error_ = "JPEG holds 8-bit grey or colour only";
        return false;
    }
    // jpeg_std_error fills in every handler, so error_exit is replaced after it. Both this and
    // client_data are set before jpeg_create_compress, which can already report an error and keeps
    // the two pointers.
    s.cinfo.err = jpeg_std_error(&s.err);
    s.err.error_exit = &State::OnError;
    s.cinfo.client_data = &s;
    // Returns 0 at first; after an error, control comes back here with 1 and the message is ready.
    if (setjmp(s.jump)) {
        error_ = std::string("JPEG: ") + s.message;
        return false;
    }
    if (!s.created) {
        jpeg_create_compress(&s.cinfo);
        s.created = true;
    }
    jpeg_stdio_dest(&s.cinfo, file);
    s.cinfo.image_width = f.pixels;
    s.cinfo.image_height = f.lines;
    s.cinfo.input_components = static_cast<int>(f.channels);
    // The colour space must be known before jpeg_set_defaults, which derives the file's own colour
    // space and sampling from it. Quality and density come after, or the defaults would overwrite
    // them.
    s.cinfo.in_color_space = f.channels == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_set_defaults(&s.cinfo);
    jpeg_set_quality(&s.cinfo, quality, TRUE);
    s.cinfo.dct_method = JDCT_ISLOW;
    // JFIF stores density in 16 bits, so a missing or larger resolution leaves libjpeg's default
    // instead of a truncated number.
    if (f.resolution > 0 && f.resolution <= 65535) {
        s.cinfo.write_JFIF_header = TRUE;
        s.cinfo.density_unit = 1; // dots per inch
        s.cinfo.X_density = static_cast<UINT16>(f.resolution);
        s.cinfo.Y_density = static_cast<UINT16>(f.resolution);
    }
    jpeg_start_compress(&s.cinfo, TRUE);
    s.started = true;
    return true;
}

bool JpegEncoder::WriteLine(const uint8_t *line) {
    State &s = *state_;
    // Set again in each method, because a jump into a function that has already returned is
    // undefined.
    if (setjmp(s.jump)) {
        error_ = std::string("JPEG: ") + s.message;
        return false;
    }
    JSAMPROW row = const_cast<JSAMPROW>(line);
    return jpeg_write_scanlines(&s.cinfo, &row, 1) == 1;
}

bool JpegEncoder::Finish() {
    State &s = *state_;
    // Guards against finishing an image that was not begun or is already finished.
    if (!s.started) {
        return false;
    }
    if (setjmp(s.jump)) {
        error_ = std::string("JPEG: ") + s.message;
        return false;
    }
    jpeg_finish_compress(&s.cinfo);
    s.started = false;
    return true;
}

namespace {

class JpegWriter final : public ImageWriter {
  public:
    JpegWriter(std::FILE *file, bool owned, const EncoderSettings &settings)
        : file_(file), owned_(owned), quality_(settings.jpegQuality) {}
    ~JpegWriter() override {
        if (file_ && owned_) {
            std::fclose(file_);
        }
    }

    bool BeginPage(const PageFormat &f) override {
        // This also lets 1 and 16 bits through; Begin refuses those with its own message.
        if (!ValidPageLayout(f, error_)) {
            return false;
        }
        if (pages_++ > 0) {
            error_ = "a JPEG file holds one page";
            return false;
        }
        return Check(encoder_.Begin(file_, f, quality_));
    }
    bool WriteLine(const uint8_t *line) override { return Check(encoder_.WriteLine(line)); }
    // A refused write can come back from fwrite as written: the stream's error flag keeps it.
    bool EndPage() override {
        // The flush must follow Finish, which writes the last of the compressed data, and is
        // skipped when Finish fails.
        return Check(encoder_.Finish()) && Check(std::fflush(file_) == 0 && std::ferror(file_) == 0);
    }

    bool Close() override {
        // Starts from the recorded error, so Close returns false after any earlier failure even
        // when the file itself closes well.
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
    // Prefers the encoder's message and falls back to errno when libjpeg reported nothing, as with
    // a failed flush.
    bool Check(bool ok) {
        if (!ok && error_.empty()) {
            error_ = encoder_.Error().empty() ? std::string("write failed: ") + std::strerror(errno)
                                              : encoder_.Error();
        }
        return ok;
    }

    std::FILE *file_;
    bool owned_;
    int quality_;
    JpegEncoder encoder_;
    int pages_ = 0;
    std::string error_;
};

} // namespace

std::unique_ptr<ImageWriter> MakeJpegWriter(std::FILE *file, bool owned, const EncoderSettings &settings) {
    return std::make_unique<JpegWriter>(file, owned, settings);
}

} // namespace orvand::writers
