// The writers over a byte sink give the same bytes as over a file; TIFF needs
// a sink it can seek in.
#include "deflate_check.h"
#include "e2e/e2e_support.h"
#include "writers/image_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace orvand::writers {
namespace {

// A buffer in memory, seekable or not.
class MemorySink final : public ByteSink {
  public:
    // The flag changes only what Seekable and Seek answer; writing works the same way in both
    // modes.
    explicit MemorySink(bool seekable) : seekable_(seekable) {}
    bool Write(const void *data, size_t size) override {
        // The buffer grows only when a write passes its end. After a seek back to offset 4 in 100
        // bytes, writing 4 bytes replaces those in place and the size stays 100.
        if (bytes.size() < at_ + size) {
            bytes.resize(at_ + size);
        }
        std::memcpy(bytes.data() + at_, data, size);
        at_ += size;
        return true;
    }
    bool Seekable() const override { return seekable_; }
    // Moving past the end adds nothing by itself; the next write resizes the buffer, and the gap
    // is filled with zeros.
    bool Seek(uint64_t offset) override {
        at_ = offset;
        return seekable_;
    }
    uint64_t Position() const override { return at_; }
    std::string bytes;

  private:
    bool seekable_;
    size_t at_ = 0;
};

// Takes a writer through its whole life in the required order: begin, lines, end, close. A failed
// ASSERT leaves only this helper, so the calling test goes on to its comparison.
void WritePage(ImageWriter &w, const PageFormat &page) {
    std::vector<uint8_t> line(page.lineBytes);
    ASSERT_TRUE(w.BeginPage(page)) << w.Error();
    for (uint32_t y = 0; y < page.lines; ++y) {
        for (uint32_t x = 0; x < page.lineBytes; ++x) {
            line[x] = static_cast<uint8_t>(x * 7 + y * 3);
        }
        ASSERT_TRUE(w.WriteLine(line.data())) << w.Error();
    }
    ASSERT_TRUE(w.EndPage()) << w.Error();
    ASSERT_TRUE(w.Close()) << w.Error();
}

TEST(WritersSink, EveryFormatWritesTheSameBytesAsToAFile) {
    PageFormat page;
    page.pixels = 64;
    page.lines = 40;
    page.channels = 3;
    page.bits = 8;
    page.resolution = 150;
    page.lineBytes = 64 * 3;
    const std::string dir = e2e::TempDir();
    for (FileFormat format : {FileFormat::Pnm, FileFormat::Png, FileFormat::Jpeg, FileFormat::Tiff}) {
        SCOPED_TRACE(FormatExtension(format));
        const std::string path = dir + "/page." + FormatExtension(format);
        std::string error;
        auto file = OpenImageWriter(format, path, EncoderSettings{}, error);
        ASSERT_TRUE(file) << error;
        WritePage(*file, page);
        file.reset();
        std::ifstream in(path, std::ios::binary);
        std::stringstream onDisk;
        onDisk << in.rdbuf();
        MemorySink sink(true);
        auto streamed = OpenImageWriter(format, sink, EncoderSettings{}, error);
        ASSERT_TRUE(streamed) << error;
        WritePage(*streamed, page);
        streamed.reset();
        EXPECT_EQ(sink.bytes.size(), onDisk.str().size());
        EXPECT_TRUE(sink.bytes == onDisk.str());
        EXPECT_EQ(deflate_check::Fault(sink.bytes), "");
    }
    MemorySink stream(false);
    std::string error;
    EXPECT_EQ(OpenImageWriter(FileFormat::Tiff, stream, EncoderSettings{}, error), nullptr);
    EXPECT_EQ(error, "TIFF needs a sink it can seek in");
    EXPECT_STREQ(MediaType(FileFormat::Png), "image/png");
    EXPECT_STREQ(MediaType(FileFormat::Pdf), "application/pdf");
    std::system(("rm -rf '" + dir + "'").c_str());
}

// A sink whose one write fails (a transient error) within the first part of
// a file: glibc's fwrite may come back as if the bytes were written (and its
// flush and close then succeed), so the writer must not take that for success.
// PNG tells it by the call that wrote those bytes (WriteLine or EndPage), so
// the caller stops there; the other formats by EndPage or Close at the latest.
class FlakySink final : public ByteSink {
  public:
    bool Write(const void *, size_t size) override {
        const size_t from = at_;
        at_ += size;
        if (from <= kFailAt && kFailAt < at_ && !failed) {
            failed = true;
            return false;
        }
        return true;
    }
    bool Seekable() const override { return false; }
    bool Seek(uint64_t) override { return false; }
    uint64_t Position() const override { return at_; }
    static constexpr size_t kFailAt = 100000;
    bool failed = false;

  private:
    size_t at_ = 0;
};

// Colour 1200 x 3000: 10.8 MB of rows, ten PNG strips, more than one worker
// keeps in flight.
PageFormat BigColourPage() {
    PageFormat page;
    page.pixels = 1200;
    page.lines = 3000;
    page.channels = 3;
    page.bits = 8;
    page.resolution = 300;
    page.lineBytes = 1200 * 3;
    return page;
}

// Writes the page's lines until one is refused: how many were taken.
uint32_t LinesTaken(ImageWriter &w, const PageFormat &page) {
    std::vector<uint8_t> line(page.lineBytes);
    uint32_t taken = 0;
    for (; taken < page.lines; ++taken) {
        for (uint32_t x = 0; x < page.lineBytes; ++x) {
            line[x] = static_cast<uint8_t>(x * 7 + taken * 3 + (x * taken) % 11);
        }
        if (!w.WriteLine(line.data())) {
            break;
        }
    }
    return taken;
}

TEST(WritersSink, AWriteTheSinkRefusedIsNeverTakenForSuccess) {
    const PageFormat page = BigColourPage();
    EncoderSettings settings;
    settings.threads = 1;
    for (FileFormat format : {FileFormat::Png, FileFormat::Pnm, FileFormat::Jpeg, FileFormat::Pdf}) {
        SCOPED_TRACE(FormatExtension(format));
        FlakySink sink;
        std::string error;
        auto w = OpenImageWriter(format, sink, settings, error);
        ASSERT_TRUE(w) << error;
        ASSERT_TRUE(w->BeginPage(page)) << w->Error();
        const uint32_t taken = LinesTaken(*w, page);
        if (format == FileFormat::Png) {
            EXPECT_LT(taken, page.lines) << "lines were taken after the strip that could not be written";
        }
        if (taken == page.lines) {
            EXPECT_FALSE(w->EndPage() && format != FileFormat::Pdf) << "the page's end taken for written";
        }
        EXPECT_FALSE(w->Close());
        EXPECT_TRUE(sink.failed) << "the file reaches " << FlakySink::kFailAt << " bytes";
        EXPECT_FALSE(w->Error().empty());
    }
}

// A file on a full device: the system refuses every write, which glibc's
// fwrite may report as done (the stream's error flag set). The PNG stops at
// the line after the strip that could not be written, and nothing is taken
// for success. The node is the suite's own (the full device's numbers, made
// here as root), never the system's /dev/full.
TEST(WritersSink, AFileOnAFullDeviceFailsAtTheLostStrip) {
    const std::string dir = e2e::TempDir();
    const std::string full = dir + "/full";
    if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
        std::system(("rm -rf '" + dir + "'").c_str());
        GTEST_SKIP() << "cannot make a device node here";
    }
    const PageFormat page = BigColourPage();
    EncoderSettings settings;
    settings.threads = 1;
    for (FileFormat format : {FileFormat::Png, FileFormat::Pnm, FileFormat::Jpeg}) {
        SCOPED_TRACE(FormatExtension(format));
        std::string error;
        auto w = OpenImageWriter(format, full, settings, error);
        ASSERT_TRUE(w) << error;
        ASSERT_TRUE(w->BeginPage(page)) << w->Error();
        const uint32_t taken = LinesTaken(*w, page);
        EXPECT_LT(taken, page.lines) << "lines were taken after the file could not be written";
        EXPECT_FALSE(w->Close());
        EXPECT_FALSE(w->Error().empty());
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

// A page begun cannot be dropped where the file would then hold no page
// (the first page cut) or where the writer cannot go back (a TIFF over a
// sink, the single-image formats): the caller discards the file.
TEST(WritersSink, APageIsDroppedOnlyWhereThePagesBeforeItCanBeKept) {
    PageFormat page;
    page.pixels = 16;
    page.lines = 4;
    page.resolution = 100;
    page.lineBytes = 16;
    const std::vector<uint8_t> line(16, 0x5A);
    const std::string dir = e2e::TempDir();
    for (const FileFormat format : {FileFormat::Tiff, FileFormat::Pdf, FileFormat::Png, FileFormat::Pnm}) {
        for (const bool toSink : {false, true}) {
            // Cut in the first page, then (a file of several pages) in the second.
            for (const uint32_t pagesEnded : {0u, 1u}) {
                if (pagesEnded > 0 && !HoldsSeveralPages(format)) {
                    continue;
                }
                SCOPED_TRACE(std::string(FormatExtension(format)) + (toSink ? " over a sink, " : " file, ") +
                             std::to_string(pagesEnded) + " pages ended");
                MemorySink sink(true);
                std::string error;
                auto w = toSink ? OpenImageWriter(format, sink, EncoderSettings{}, error)
                                : OpenImageWriter(format, dir + "/one." + FormatExtension(format),
                                                  EncoderSettings{}, error);
                ASSERT_TRUE(w) << error;
                for (uint32_t p = 0; p < pagesEnded; ++p) {
                    ASSERT_TRUE(w->BeginPage(page)) << w->Error();
                    for (uint32_t y = 0; y < page.lines; ++y) {
                        ASSERT_TRUE(w->WriteLine(line.data())) << w->Error();
                    }
                    ASSERT_TRUE(w->EndPage()) << w->Error();
                }
                ASSERT_TRUE(w->BeginPage(page)) << w->Error();
                ASSERT_TRUE(w->WriteLine(line.data())) << w->Error();
                const bool cannotGoBack = format == FileFormat::Tiff && toSink;
                EXPECT_EQ(w->DropPage(), pagesEnded > 0 && !cannotGoBack);
            }
        }
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

// 16-bit PNM keeps the scanner's scale: maxval is 2^significantBits - 1 and a
// sample above it (a line padded with 0xFF bytes, a noisy sensor) is written
// as maxval, never as a value the file declares impossible.
TEST(WritersSink, SixteenBitPnmSamplesAreClampedToTheFilesMaxval) {
    // The header gives the format, width and height, then maxval: 12 bits make 4096 - 1 = 4095, 10
    // bits 1024 - 1 = 1023.
    const struct {
        uint32_t significantBits;
        const char *header;
        uint16_t maxval;
    } kCases[] = {{12, "P5\n4 1\n4095\n", 4095}, {10, "P5\n4 1\n1023\n", 1023}};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.significantBits);
        PageFormat page;
        page.pixels = 4;
        page.lines = 1;
        page.channels = 1;
        page.bits = 16;
        page.significantBits = c.significantBits;
        page.lineBytes = 8;
        // Little-endian samples: 0x0123, maxval, maxval + 1, 0xFFFF.
        const uint16_t in[] = {0x0123, c.maxval, static_cast<uint16_t>(c.maxval + 1), 0xFFFF};
        uint8_t line[8];
        for (size_t i = 0; i < 4; ++i) {
            // Low byte first, so 0x0123 is stored as 0x23, 0x01. The expected output has 0x01,
            // 0x23, because PNM stores the high byte first.
            line[2 * i] = static_cast<uint8_t>(in[i]);
            line[2 * i + 1] = static_cast<uint8_t>(in[i] >> 8);
        }
        MemorySink sink(false);
        std::string error;
        auto w = OpenImageWriter(FileFormat::Pnm, sink, EncoderSettings{}, error);
        ASSERT_TRUE(w) << error;
        ASSERT_TRUE(w->BeginPage(page)) << w->Error();
        ASSERT_TRUE(w->WriteLine(line)) << w->Error();
        ASSERT_TRUE(w->EndPage()) << w->Error();
        ASSERT_TRUE(w->Close()) << w->Error();
        const char hi = static_cast<char>(c.maxval >> 8), lo = static_cast<char>(c.maxval & 0xFF);
        // The first sample passes unchanged and the other three all become maxval: for 4095 each
        // is 0x0F, 0xFF. Maxval itself is among them to show that the limit is inclusive.
        const std::string samples = {'\x01', '\x23', hi, lo, hi, lo, hi, lo};
        EXPECT_EQ(sink.bytes, c.header + samples);
    }
}

} // namespace
} // namespace orvand::writers
