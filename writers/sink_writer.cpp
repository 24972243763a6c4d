// The writers over a ByteSink: the stdio writers get a FILE whose writes,
// seeks and close go to the sink (glibc's fopencookie); TIFF gets libtiff's
// client procedures on the same cursor.
#include "writers/image_writer.h"
#include "writers/writers.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdio>

namespace orvand::writers {
namespace {

// The sink and where the writer stands in it; owned by the FILE or the TIFF.
struct Cursor {
    ByteSink &sink;
    // size is the furthest end written and position may lie before it: after 100 bytes, a seek to
    // 20 and 4 more bytes, position is 24 and size still 100.
    uint64_t position = 0, size = 0;

    // The cursor moves only when the sink has accepted the data, so a failed write leaves both
    // numbers as they were.
    bool Write(const void *data, size_t n) {
        if (!sink.Write(data, n)) {
            return false;
        }
        position += n;
        size = std::max(size, position);
        return true;
    }
    // A new position from an offset and whence; false when the sink cannot go there.
    bool Seek(int64_t offset, int whence) {
        const int64_t base = whence == SEEK_SET   ? 0
                             : whence == SEEK_CUR ? static_cast<int64_t>(position)
                                                  : static_cast<int64_t>(size);
        // A target before the start is refused without asking the sink. Seeking past the end
        // leaves size alone until something is written there.
        if (base + offset < 0 || !sink.Seekable() || !sink.Seek(static_cast<uint64_t>(base + offset))) {
            return false;
        }
        position = static_cast<uint64_t>(base + offset);
        return true;
    }
};

// A refused write answers 0 bytes, as fopencookie requires: glibc takes a
// negative count for bytes written and goes on from a broken buffer state.
ssize_t CookieWrite(void *cookie, const char *data, size_t size) {
    return static_cast<Cursor *>(cookie)->Write(data, size) ? static_cast<ssize_t>(size) : 0;
}

// offset comes in relative to whence and goes out as the absolute position, as fopencookie
// expects: at 24, SEEK_CUR with -4 returns 20.
int CookieSeek(void *cookie, off64_t *offset, int whence) {
    auto *c = static_cast<Cursor *>(cookie);
    if (!c->Seek(*offset, whence)) {
        return -1;
    }
    *offset = static_cast<off64_t>(c->position);
    return 0;
}

// Frees the cursor even when the flush fails, so nothing may use the cookie afterwards. TIFF
// closes through here as well.
int CookieClose(void *cookie) {
    auto *c = static_cast<Cursor *>(cookie);
    const bool flushed = c->sink.Flush();
    delete c;
    return flushed ? 0 : -1;
}

tmsize_t TiffRead(thandle_t, void *, tmsize_t) {
    return 0; // a new file is only written
}

tmsize_t TiffWrite(thandle_t h, void *data, tmsize_t size) {
    return reinterpret_cast<Cursor *>(h)->Write(data, static_cast<size_t>(size)) ? size : -1;
}

// toff_t is unsigned, so the cast to signed turns a wrapped backward offset into a negative one
// again.
toff_t TiffSeek(thandle_t h, toff_t offset, int whence) {
    auto *c = reinterpret_cast<Cursor *>(h);
    return c->Seek(static_cast<int64_t>(offset), whence) ? c->position : static_cast<toff_t>(-1);
}

int TiffClose(thandle_t h) {
    return CookieClose(h);
}

toff_t TiffSize(thandle_t h) {
    return reinterpret_cast<Cursor *>(h)->size;
}

// Zero tells libtiff that the file cannot be mapped, which leaves TiffUnmap nothing to do.
int TiffMap(thandle_t, void **, toff_t *) {
    return 0;
}

void TiffUnmap(thandle_t, void *, toff_t) {}

} // namespace

std::unique_ptr<ImageWriter> OpenImageWriter(FileFormat format, ByteSink &sink,
                                             const EncoderSettings &settings, std::string &error) {
    // Until the TIFF or FILE is open, this function owns the cursor and each failure path deletes
    // it; after that the close procedure does.
    auto *cursor = new Cursor{sink};
    if (format == FileFormat::Tiff) {
        // libtiff goes back to fill in directory offsets, so a forward-only sink is refused before
        // anything is written.
        if (!sink.Seekable()) {
            delete cursor;
            error = "TIFF needs a sink it can seek in";
            return nullptr;
        }
        TIFF *tiff = TIFFClientOpen("sink", "w", reinterpret_cast<thandle_t>(cursor), TiffRead, TiffWrite,
                                    TiffSeek, TiffClose, TiffSize, TiffMap, TiffUnmap);
        if (!tiff) {
            delete cursor;
            error = "cannot begin a TIFF file";
            return nullptr;
        }
        return MakeTiffWriter(tiff, settings);
    }
    // Without a seek function, seeks on the FILE fail. Reading has none either, as the stream is
    // opened for writing only.
    const cookie_io_functions_t io{nullptr, CookieWrite, sink.Seekable() ? CookieSeek : nullptr, CookieClose};
    std::FILE *file = fopencookie(cursor, "w", io);
    if (!file) {
        delete cursor;
        error = "cannot open the sink";
        return nullptr;
    }
    switch (format) {
    case FileFormat::Png:
        // Passing true makes the writer close the FILE, which in turn flushes the sink and frees
        // the cursor.
        return MakePngWriter(file, true, settings);
    case FileFormat::Jpeg:
        return MakeJpegWriter(file, true, settings);
    case FileFormat::Pdf:
        return MakePdfWriter(file, true, "sink", settings);
    case FileFormat::Pnm:
    // Tiff has already returned above; Pnm leaves the switch for the return below.
    case FileFormat::Tiff:
        break;
    }
    return MakePnmWriter(file, true);
}

const char *MediaType(FileFormat format) {
    switch (format) {
    case FileFormat::Png:
        return "image/png";
    case FileFormat::Tiff:
        return "image/tiff";
    case FileFormat::Jpeg:
        return "image/jpeg";
    case FileFormat::Pdf:
        return "application/pdf";
    case FileFormat::Pnm:
        break;
    }
    // The anymap type covers bi-level, grey and colour PNM alike.
    return "image/x-portable-anymap";
}

} // namespace orvand::writers
