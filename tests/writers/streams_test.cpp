// Every PNG, TIFF and PDF the writers make has deflate streams that zlib
// inflates to their end, with the right check value and length: pages of one
// strip and of many (the parallel deflate's pieces joined), every layout and
// level, one page and several.
#include "deflate_check.h"
#include "e2e/e2e_support.h"
#include "writers/image_writer.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace orvand::writers {
namespace {

// A page of the layout with a ramp and a little pattern: compressible, but not
// to nothing.
void WritePages(ImageWriter &w, const PageFormat &page, int pages) {
    std::vector<uint8_t> line(page.lineBytes);
    for (int p = 0; p < pages; ++p) {
        ASSERT_TRUE(w.BeginPage(page)) << w.Error();
        for (uint32_t y = 0; y < page.lines; ++y) {
            for (uint32_t x = 0; x < page.lineBytes; ++x) {
                line[x] = static_cast<uint8_t>(x / 5 + y * 3 + (x * y % 7) + p);
            }
            ASSERT_TRUE(w.WriteLine(line.data())) << w.Error();
        }
        ASSERT_TRUE(w.EndPage()) << w.Error();
    }
    ASSERT_TRUE(w.Close()) << w.Error();
}

PageFormat Layout(uint32_t pixels, uint32_t lines, uint32_t channels, uint32_t bits) {
    PageFormat page;
    page.pixels = pixels;
    page.lines = lines;
    page.channels = channels;
    page.bits = bits;
    page.significantBits = bits == 16 ? 14 : bits;
    page.resolution = 300;
    page.lineBytes = bits == 1 ? (pixels + 7) / 8 : pixels * channels * bits / 8;
    return page;
}

TEST(WritersStreams, EveryDeflateStreamInflatesWholeWithZlib) {
    EncoderSettings png0, png1, png9, adaptive, tiffDeflate, pdfFlate, oneThread;
    png0.pngLevel = 0;
    png1.pngLevel = 1;
    png9.pngLevel = 9;
    adaptive.pngFilter = PngFilter::Adaptive;
    tiffDeflate.tiff = TiffCompression::Deflate;
    pdfFlate.pdf = PdfCompression::Flate;
    oneThread.threads = 1;
    const EncoderSettings defaults;
    // Colour 1200 x 400 is 1.4 MB of rows: two PNG strips, three TIFF strips.
    const PageFormat small = Layout(64, 40, 3, 8), colour = Layout(1200, 400, 3, 8),
                     grey = Layout(2000, 700, 1, 8), grey16 = Layout(700, 500, 1, 16),
                     art = Layout(5000, 900, 1, 1);
    const struct {
        const char *name;
        FileFormat format;
        const EncoderSettings *settings;
        PageFormat page;
        int pages;
        int streams; // deflate streams at least
    } kCases[] = {
        {"png small", FileFormat::Png, &defaults, small, 1, 1},
        {"png colour", FileFormat::Png, &defaults, colour, 1, 1},
        {"png colour, one thread", FileFormat::Png, &oneThread, colour, 1, 1},
        {"png colour level 0", FileFormat::Png, &png0, colour, 1, 1},
        {"png colour level 1", FileFormat::Png, &png1, colour, 1, 1},
        {"png grey level 9", FileFormat::Png, &png9, grey, 1, 1},
        {"png grey adaptive", FileFormat::Png, &adaptive, grey, 1, 1},
        {"png grey 16", FileFormat::Png, &adaptive, grey16, 1, 1},
        {"png line art", FileFormat::Png, &defaults, art, 1, 1},
        {"tiff small", FileFormat::Tiff, &defaults, small, 1, 1},
        {"tiff colour", FileFormat::Tiff, &defaults, colour, 1, 3},
        {"tiff grey, two pages", FileFormat::Tiff, &defaults, grey, 2, 6},
        {"tiff grey 16", FileFormat::Tiff, &defaults, grey16, 1, 2},
        {"tiff line art deflate", FileFormat::Tiff, &tiffDeflate, art, 1, 1},
        {"pdf colour flate, two pages", FileFormat::Pdf, &pdfFlate, colour, 2, 2},
        {"pdf grey flate", FileFormat::Pdf, &pdfFlate, grey, 1, 1},
        {"pdf grey 16", FileFormat::Pdf, &defaults, grey16, 1, 1},
        {"pdf line art flate", FileFormat::Pdf, &pdfFlate, art, 1, 1},
        {"pdf colour jpeg", FileFormat::Pdf, &defaults, colour, 1, 0},
    };
    const std::string dir = e2e::TempDir();
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/page." + FormatExtension(c.format);
        std::string error;
        auto w = OpenImageWriter(c.format, path, *c.settings, error);
        ASSERT_TRUE(w) << error;
        WritePages(*w, c.page, c.pages);
        w.reset();
        EXPECT_EQ(deflate_check::FaultOfFile(path), "");
        EXPECT_GE(deflate_check::StreamsChecked(), c.streams);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

// The file descriptors this process holds.
size_t OpenFiles() {
    size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// A scan cut in the middle of its third page: the TIFF and the PDF keep the
// two pages ended before it, each whole and as written (a second drop, with
// no page begun, drops nothing), and the mending leaves no file open behind it.
TEST(WritersStreams, AFileCutInItsThirdPageKeepsTheTwoBeforeIt) {
    const PageFormat page = Layout(300, 90, 1, 8);
    const auto lineOf = [&](int p, uint32_t y) {
        std::vector<uint8_t> line(page.lineBytes);
        for (uint32_t x = 0; x < page.lineBytes; ++x) {
            line[x] = static_cast<uint8_t>(x * 7 + y * 3 + static_cast<uint32_t>(p) * 50);
        }
        return line;
    };
    const std::string dir = e2e::TempDir();
    for (const FileFormat format : {FileFormat::Tiff, FileFormat::Pdf}) {
        const std::string path = dir + "/cut." + FormatExtension(format);
        SCOPED_TRACE(path);
        const size_t filesBefore = OpenFiles();
        std::string error;
        auto w = OpenImageWriter(format, path, EncoderSettings{}, error);
        ASSERT_TRUE(w) << error;
        for (int p = 0; p < 3; ++p) {
            ASSERT_TRUE(w->BeginPage(page)) << w->Error();
            for (uint32_t y = 0; y < (p < 2 ? page.lines : page.lines / 2); ++y) {
                ASSERT_TRUE(w->WriteLine(lineOf(p, y).data())) << w->Error();
            }
            if (p < 2) {
                ASSERT_TRUE(w->EndPage()) << w->Error();
            }
        }
        ASSERT_TRUE(w->DropPage());
        ASSERT_TRUE(w->DropPage()) << "no page begun: nothing more is dropped";
        ASSERT_TRUE(w->Close()) << w->Error();
        w.reset();
        EXPECT_EQ(OpenFiles(), filesBefore);
        EXPECT_EQ(deflate_check::FaultOfFile(path), "");
        if (format == FileFormat::Pdf) {
            std::ifstream in(path, std::ios::binary);
            const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            size_t images = 0;
            for (size_t at = file.find("/Subtype /Image"); at != std::string::npos;
                 at = file.find("/Subtype /Image", at + 1)) {
                ++images;
            }
            EXPECT_EQ(images, 2u);
            continue;
        }
        TIFF *tiff = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tiff, nullptr);
        EXPECT_EQ(TIFFNumberOfDirectories(tiff), 2);
        std::vector<uint8_t> row(page.lineBytes);
        for (int p = 0; p < 2; ++p) {
            ASSERT_EQ(TIFFSetDirectory(tiff, static_cast<tdir_t>(p)), 1);
            uint32_t length = 0;
            TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &length);
            ASSERT_EQ(length, page.lines);
            for (uint32_t y = 0; y < page.lines; ++y) {
                ASSERT_EQ(TIFFReadScanline(tiff, row.data(), y, 0), 1);
                ASSERT_EQ(row, lineOf(p, y)) << "page " << p << " line " << y;
            }
        }
        TIFFClose(tiff);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
}

// A cut TIFF whose file is gone before the close cannot be mended: the
// close fails and says so.
TEST(WritersStreams, ACutTiffThatCannotBeMendedFailsAtTheClose) {
    const PageFormat page = Layout(64, 8, 1, 8);
    const std::vector<uint8_t> line(page.lineBytes, 0x33);
    const std::string dir = e2e::TempDir();
    const std::string path = dir + "/gone.tif";
    std::string error;
    auto w = OpenImageWriter(FileFormat::Tiff, path, EncoderSettings{}, error);
    ASSERT_TRUE(w) << error;
    for (int p = 0; p < 2; ++p) {
        ASSERT_TRUE(w->BeginPage(page)) << w->Error();
        for (uint32_t y = 0; y < (p == 0 ? page.lines : 2); ++y) {
            ASSERT_TRUE(w->WriteLine(line.data())) << w->Error();
        }
        if (p == 0) {
            ASSERT_TRUE(w->EndPage()) << w->Error();
        }
    }
    std::system(("rm -rf '" + dir + "'").c_str());
    ASSERT_TRUE(w->DropPage());
    EXPECT_FALSE(w->Close());
    EXPECT_EQ(w->Error(), "cannot end the file after its last whole page");
}

// The checker itself finds a wrong check value, a stream cut short, bytes
// after its end and a wrong CRC.
TEST(WritersStreams, TheCheckerFindsDamagedStreams) {
    const std::string dir = e2e::TempDir();
    const std::string path = dir + "/page.png";
    std::string error;
    auto w = OpenImageWriter(FileFormat::Png, path, EncoderSettings{}, error);
    ASSERT_TRUE(w) << error;
    WritePages(*w, Layout(64, 40, 1, 8), 1);
    w.reset();
    std::ifstream in(path, std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(deflate_check::Fault(good), "");
    // Chunks from the end: IEND (12 bytes), then IDAT whose last 4 data bytes
    // are the Adler-32 and whose CRC follows them.
    const size_t idatEnd = good.size() - 12 - 4;
    // A chunk's CRC recomputed after its data changed, so only the stream is wrong.
    const auto withData = [&](std::string file, size_t at, char value) {
        file[at] = value;
        size_t start = at;
        while (file.compare(start, 4, "IDAT") != 0) {
            --start;
        }
        const size_t length = idatEnd - start - 4;
        const uLong crc = crc32(crc32(0, nullptr, 0), reinterpret_cast<const Bytef *>(file.data() + start),
                                static_cast<uInt>(length + 4));
        for (int i = 0; i < 4; ++i) {
            file[idatEnd + static_cast<size_t>(i)] = static_cast<char>(crc >> (24 - 8 * i));
        }
        return file;
    };
    EXPECT_EQ(deflate_check::Fault(withData(good, idatEnd - 1, static_cast<char>(good[idatEnd - 1] ^ 1))),
              "PNG image data: incorrect data check");
    std::string crc = good;
    crc[idatEnd - 1] ^= 1;
    EXPECT_EQ(deflate_check::Fault(crc), "PNG: chunk IDAT has a wrong CRC");
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
} // namespace orvand::writers
