// orvand-scan's output formats read back by their own decoders (libpng,
// libtiff, libjpeg, poppler's tools, Pillow) and compared with the same scan
// written as PNM: byte for byte where the format is lossless, by PSNR for JPEG.
#include "e2e_support.h"
#include "writers/deflate_check.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#ifdef ORVAND_E2E_DECODERS
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#endif

namespace e2e {
namespace {

// GTEST_SKIP returns from the enclosing void function, so this has to stand as the first statement
// of a test body, before anything runs the program. A helper that used it would leave only the
// helper, not the test.
#define REQUIRE_CLI()                                                                                        \
    if (!CliAvailable())                                                                                     \
    GTEST_SKIP() << "orvand-scan is not built in this configuration"

// Samples of one page: rows of bytes in the PNM layout (8-bit samples; 16-bit
// big-endian at the file's own scale; 1-bit packed, 1 = black).
struct Raster {
    uint32_t width = 0, height = 0, channels = 0, bits = 0;
    std::vector<uint8_t> data;
    // Stays 0 for a PNM, which carries no resolution. The PNG, TIFF and JPEG readers fill it in.
    double xdpi = 0;
    // A 1-bit row is padded to a whole byte: 900 pixels take (900 + 7) / 8 = 113 bytes, the last 4
    // bits being padding. A 16-bit grey row of 450 pixels takes 450 * 1 * 16 / 8 = 900 bytes.
    size_t RowBytes() const { return bits == 1 ? (width + 7) / 8 : size_t{width} * channels * bits / 8; }
};

[[maybe_unused]] std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool Exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The header is split at white space, so a PNM with comment lines is not understood. A file that
// cannot be read gives a raster of width and height 0 with no data, which then fails the callers'
// comparisons.
Raster ReadPnm(const std::string &path) {
    Raster r;
    std::istringstream in(Slurp(path));
    std::string magic;
    uint32_t maxval = 1;
    in >> magic >> r.width >> r.height;
    // A P4 header ends after the height. Reading a maxval there would eat pixel data.
    if (magic != "P4") {
        in >> maxval;
    }
    // Exactly one byte separates the header from the samples. Skipping all white space here would
    // lose leading samples whose value happens to be that of a space or newline; the stream buffer
    // iterators below copy raw bytes for the same reason.
    in.get();
    r.channels = magic == "P6" ? 3 : 1;
    // PNM stores a sample in two bytes as soon as maxval exceeds 255, so a maxval of 16383 counts
    // as 16 bits here although only 14 are used. SpreadPnm16 makes up for that.
    r.bits = magic == "P4" ? 1 : maxval > 255 ? 16 : 8;
    r.data.assign(std::istreambuf_iterator<char>(in), {});
    return r;
}

// A 16-bit PNM sample (the scanner's 14-bit level) as PNG, TIFF and PDF store
// it: spread over the full range by repeating its top bits.
[[maybe_unused]] void SpreadPnm16(Raster &r, uint32_t significant) {
    for (size_t i = 0; i + 1 < r.data.size(); i += 2) {
        const uint32_t v = uint32_t{r.data[i]} << 8 | r.data[i + 1];
        // With significant = 14 this is v << 2 | v >> 12, so 0x3FFF becomes 0xFFFC | 0x3 = 0xFFFF
        // and 0x2000 becomes 0x8002. It needs v to fit in the significant bits, and significant to
        // be 8 to 16 or a shift count goes negative.
        const uint32_t s = v << (16 - significant) | v >> (2 * significant - 16);
        r.data[i] = static_cast<uint8_t>(s >> 8);
        r.data[i + 1] = static_cast<uint8_t>(s);
    }
}

// Flips the pad bits of each row as well, which does no harm because DifferentPixels stops at the
// width.
[[maybe_unused]] void InvertBits(Raster &r) {
    for (auto &b : r.data) {
        b = static_cast<uint8_t>(~b);
    }
}

// Line art: only the pixels of the width count (the pad bits of a row do not).
[[maybe_unused]] size_t DifferentPixels(const Raster &a, const Raster &b) {
    // Rasters of different layout count as entirely different, so a check for 0 also proves equal
    // size, depth and channels. The resolution is not compared. Both data arrays must hold
    // RowBytes() * height bytes.
    if (a.width != b.width || a.height != b.height || a.bits != b.bits || a.channels != b.channels) {
        return SIZE_MAX;
    }
    size_t n = 0;
    const size_t row = a.RowBytes();
    for (uint32_t y = 0; y < a.height; ++y) {
        for (size_t x = 0; x < row; ++x) {
            const size_t i = y * row + x;
            if (a.bits == 1) {
                // Bit 0 is the leftmost pixel, held in the top bit of the byte. For a width of 900
                // the last byte, x = 112, starts at pixel 896, so only its bits 0 to 3 are
                // compared.
                for (uint32_t bit = 0; bit < 8 && x * 8 + bit < a.width; ++bit) {
                    n += ((a.data[i] ^ b.data[i]) >> (7 - bit)) & 1u;
                }
            } else {
                // Deeper samples are counted by byte, not by pixel: one wrong colour pixel can add
                // 3. That is enough for the callers, which ask for 0 here.
                n += a.data[i] != b.data[i];
            }
        }
    }
    return n;
}

// For 8-bit samples only, as the peak is 255, and b must be at least as long as a. An error of 4
// in every sample gives an mse of 16 and 10 * log10(65025 / 16), about 36.1 dB.
[[maybe_unused]] double Psnr(const Raster &a, const Raster &b) {
    double sum = 0;
    for (size_t i = 0; i < a.data.size(); ++i) {
        const double d = double(a.data[i]) - double(b.data[i]);
        sum += d * d;
    }
    const double mse = sum / static_cast<double>(a.data.size());
    // Identical data would divide by zero, so it gets a fixed 99 dB, above every limit used in
    // these tests.
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Returns standard output only. The exit status is dropped and a command that cannot start gives
// an empty string, so callers must judge success by the text or by the files left behind.
[[maybe_unused]] std::string Shell(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) {
            out.append(buffer, n);
        }
        pclose(p);
    }
    return out;
}

[[maybe_unused]] bool HavePoppler() {
    // The chain of && makes the status 0 only if all three tools are found.
    return std::system("command -v pdfimages >/dev/null && command -v pdfinfo >/dev/null && command -v "
                       "pdftoppm >/dev/null") == 0;
}

// Each test works in a directory of its own, removed afterwards even if the test failed or
// skipped. Paths are put between single quotes in shell commands, so neither the directory nor a
// file name may contain one.
class Formats : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = TempDir(); }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    // Scans with `args` into name and, the same way, into a PNM.
    void ScanBoth(std::vector<std::string> args, const std::string &name, Raster &pnm) {
        args.push_back("--no-progress");
        // The scan runs twice, once per output file, so exact comparisons rely on the scanner
        // delivering the same samples both times.
        std::vector<std::string> a = args, b = args;
        a.insert(a.end(), {"-o", Path(name)});
        b.insert(b.end(), {"-o", Path("scan.pnm")});
        std::string err;
        // A failed ASSERT leaves this helper only. The caller goes on with pnm as it passed it in,
        // and its own checks then fail too.
        ASSERT_EQ(RunCli(a, nullptr, &err), 0) << err;
#ifdef ORVAND_E2E_DECODERS
        // Every deflate stream of the file inflates whole with zlib itself.
        EXPECT_EQ(deflate_check::FaultOfFile(Path(name)), "") << name;
#endif
        ASSERT_EQ(RunCli(b, nullptr, &err), 0) << err;
        // Every call overwrites scan.pnm, so the file on disk belongs to the latest call. The
        // Pillow test reads it from there.
        pnm = ReadPnm(Path("scan.pnm"));
    }
    std::string dir_;
};

// Colour 300 dpi, 3 x 2 inches: several compression strips of every format.
const std::vector<std::string> kColour = {"--resolution", "300", "-l",   "20", "-t",
                                          "30",           "-x",  "76.2", "-y", "50.8"};
// 76.2 x 50.8 mm is 3 x 2 inches, so 900 x 600 pixels at 300 dpi.
const std::vector<std::string> kGrey = {"--resolution", "300", "--mode", "gray", "-l", "20",
                                        "-t",           "30",  "-x",     "76.2", "-y", "50.8"};
// The only set at 150 dpi. The lossless test expects 150 wherever the samples are 16 bits, so a
// new resolution here has to be changed there too.
const std::vector<std::string> kGrey16 = {"--resolution", "150", "--mode", "gray", "--depth", "16", "-l",
                                          "20",           "-t",  "30",     "-x",   "76.2",    "-y", "50.8"};
const std::vector<std::string> kLineArt = {"-d",      "lineart", "--resolution", "300", "--mode",
                                           "lineart", "-l",      "20",           "-t",  "30",
                                           "-x",      "76.2",    "-y",           "50.8"};

// Takes the first list by value, so the shared option sets stay unchanged. The extra options come
// after the set's own.
std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

#ifdef ORVAND_E2E_DECODERS

// No libpng transformations are requested, so rows arrive as the file stores them: 16-bit samples
// big-endian and 1-bit samples packed from the top bit, which is already the PNM layout apart from
// the sense of black.
bool ReadPng(const std::string &path, Raster &r) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // The first pass returns 0. A later libpng error jumps back here with a non-zero value, so
    // everything opened above is released at this one place. By then r may be partly filled.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    r.width = png_get_image_width(png, info);
    r.height = png_get_image_height(png, info);
    r.bits = png_get_bit_depth(png, info);
    r.channels = png_get_channels(png, info);
    // PNG stores pixels per metre and libpng rounds the converted value to a whole number: 300 dpi
    // is stored as 11811 per metre, or 299.9994 dpi, and comes back as 300.
    r.xdpi = png_get_x_pixels_per_inch(png, info);
    r.data.assign(size_t{r.height} * png_get_rowbytes(png, info), 0);
    for (uint32_t y = 0; y < r.height; ++y) {
        png_read_row(png, r.data.data() + y * png_get_rowbytes(png, info), nullptr);
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return true;
}

// TIFF samples in big-endian order (the PNM layout); its compression too.
bool ReadTiff(const std::string &path, Raster &r, uint16_t &compression, int directory = 0) {
    TIFFSetWarningHandler(nullptr);
    TIFF *t = TIFFOpen(path.c_str(), "r");
    // TIFFOpen can succeed while the wanted directory is missing, so the handle still has to be
    // closed on this path.
    if (!t || !TIFFSetDirectory(t, static_cast<tdir_t>(directory))) {
        if (t) {
            TIFFClose(t);
        }
        return false;
    }
    // TIFFGetField takes untyped variable arguments, so each variable must have exactly the type
    // libtiff writes: 16 bits for these tags, float for the resolution. Passing the 32-bit members
    // of r directly would leave half of each unwritten.
    uint16_t bits = 0, spp = 0;
    float xres = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &r.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &r.height);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(t, TIFFTAG_COMPRESSION, &compression);
    TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres);
    r.bits = bits;
    r.channels = spp;
    r.xdpi = xres;
    const size_t row = r.RowBytes();
    r.data.assign(row * r.height, 0);
    bool ok = true;
    for (uint32_t y = 0; y < r.height && ok; ++y) {
        // Rows are read in ascending order, as compressed strips require. The first bad row ends
        // the loop and makes the function return false after the file is closed.
        ok = TIFFReadScanline(t, r.data.data() + y * row, y, 0) == 1;
    }
    // libtiff hands out 16-bit samples in the byte order of the host. Taking them apart by value
    // gives big-endian on any machine: 0x1234 becomes 0x12, 0x34.
    if (bits == 16) {
        for (size_t i = 0; i + 1 < r.data.size(); i += 2) {
            uint16_t v;
            std::memcpy(&v, r.data.data() + i, 2);
            r.data[i] = static_cast<uint8_t>(v >> 8);
            r.data[i + 1] = static_cast<uint8_t>(v);
        }
    }
    TIFFClose(t);
    return ok;
}

// Returns false only if the file cannot be opened. The density is passed on as stored and is a dpi
// value only if densityUnit is 1, so the caller has to check both.
bool ReadJpeg(const std::string &path, Raster &r, int &densityUnit) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        return false;
    }
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    // The output size and component count are valid only once decompression has started.
    r.width = cinfo.output_width;
    r.height = cinfo.output_height;
    r.channels = static_cast<uint32_t>(cinfo.output_components);
    r.bits = 8;
    r.xdpi = cinfo.X_density;
    densityUnit = cinfo.density_unit;
    r.data.assign(r.RowBytes() * r.height, 0);
    // libjpeg advances output_scanline with each row it delivers, so the target row is worked out
    // before the call and the loop needs no counter.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = r.data.data() + cinfo.output_scanline * r.RowBytes();
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return true;
}

// Lossless formats and compressions: the decoded file equals the scan.
TEST_F(Formats, LosslessFilesHoldExactlyTheScannedSamples) {
    REQUIRE_CLI();
    struct Case {
        std::vector<std::string> args;
        const char *file;
        uint16_t tiffCompression; // 0: PNG
    } cases[] = {
        {kColour, "a.png", 0},
        {With(kColour, {"--png-level", "0"}), "a.png", 0},
        {With(kColour, {"--png-level", "1"}), "a.png", 0},
        {With(kColour, {"--png-level", "9"}), "a.png", 0},
        {kGrey, "a.png", 0},
        {kGrey16, "a.png", 0},
        {With(kColour, {"--png-filter", "adaptive"}), "a.png", 0},
        {With(kGrey16, {"--png-filter", "adaptive"}), "a.png", 0},
        {kLineArt, "a.png", 0},
        {kColour, "a.tif", COMPRESSION_ADOBE_DEFLATE},
        {With(kColour, {"--tiff-compression", "lzw"}), "a.tif", COMPRESSION_LZW},
        {With(kColour, {"--tiff-compression", "none"}), "a.tif", COMPRESSION_NONE},
        {kGrey, "a.tif", COMPRESSION_ADOBE_DEFLATE},
        {kGrey16, "a.tif", COMPRESSION_ADOBE_DEFLATE},
        {With(kGrey16, {"--tiff-compression", "lzw"}), "a.tif", COMPRESSION_LZW},
        {kLineArt, "a.tif", COMPRESSION_CCITTFAX4},
        {With(kLineArt, {"--tiff-compression", "deflate"}), "a.tif", COMPRESSION_ADOBE_DEFLATE},
        {With(kLineArt, {"--tiff-compression", "none"}), "a.tif", COMPRESSION_NONE},
    };
    for (const Case &c : cases) {
        std::ostringstream what;
        for (const auto &a : c.args) {
            what << a << ' ';
        }
        what << c.file;
        SCOPED_TRACE(what.str());
        Raster pnm, file;
        ScanBoth(c.args, c.file, pnm);
        uint16_t compression = 0;
        // Compression 0 marks a PNG case. TIFF line art is compared without inversion, so its
        // samples must hold 1 for black just as the PNM does.
        if (c.tiffCompression == 0) {
            ASSERT_TRUE(ReadPng(Path(c.file), file));
            if (pnm.bits == 1) {
                InvertBits(pnm); // PNG grey: 0 is black
            }
        } else {
            ASSERT_TRUE(ReadTiff(Path(c.file), file, compression));
            // Lossless files all decode to the same samples, so only the tag shows that the
            // requested compression was really used.
            EXPECT_EQ(compression, c.tiffCompression);
        }
        if (pnm.bits == 16) {
            SpreadPnm16(pnm, 14);
        }
        EXPECT_NEAR(file.xdpi, pnm.bits == 16 ? 150 : 300, 0.01);
        EXPECT_EQ(DifferentPixels(file, pnm), 0u);
    }
}

// Pillow reads the PNG pieces joined as one deflate stream, and the TIFF strips.
TEST_F(Formats, PillowReadsThePngAndTiffFiles) {
    REQUIRE_CLI();
    // A missing interpreter or module prints nothing on standard output, which differs from "1\n"
    // and skips the test.
    if (Shell("/usr/bin/python3 -c 'import PIL; print(1)' 2>/dev/null") != "1\n") {
        GTEST_SKIP() << "no Pillow";
    }
    for (const auto &args : {kColour, kGrey, kLineArt}) {
        for (const char *file : {"a.png", "a.tif"}) {
            Raster pnm;
            ScanBoth(args, file, pnm);
            // Pillow decodes both files into its own pixel form, so line art needs no inversion
            // here. If it raises an error, nothing is printed and the comparison with "True"
            // fails.
            const std::string same = Shell(
                "/usr/bin/python3 -c 'import sys; from PIL import Image; a = Image.open(sys.argv[1]); "
                "b = Image.open(sys.argv[2]); print(a.mode == b.mode and a.tobytes() == b.tobytes())' '" +
                Path(file) + "' '" + Path("scan.pnm") + "'");
            // Argument 3 tells the sets apart: "20" is colour, "gray" is grey and "300" is line
            // art.
            EXPECT_EQ(same, "True\n") << file << " " << args[3];
        }
    }
}

TEST_F(Formats, JpegIsCloseToTheScanAndCarriesTheResolution) {
    REQUIRE_CLI();
    struct Case {
        std::vector<std::string> args;
        uint32_t channels;
        double minPsnr;
    } cases[] = {{kColour, 3, 35.0}, {kGrey, 1, 38.0}, {With(kColour, {"--jpeg-quality", "30"}), 3, 28.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back() + " " + c.args[c.args.size() - 2]);
        Raster pnm, jpeg;
        ScanBoth(c.args, "a.jpeg", pnm);
        int unit = 0;
        ASSERT_TRUE(ReadJpeg(Path("a.jpeg"), jpeg, unit));
        EXPECT_EQ(jpeg.width, pnm.width);
        EXPECT_EQ(jpeg.height, pnm.height);
        EXPECT_EQ(jpeg.channels, c.channels);
        EXPECT_EQ(unit, 1); // dots per inch
        EXPECT_EQ(jpeg.xdpi, 300);
        const double psnr = Psnr(jpeg, pnm);
        EXPECT_GE(psnr, c.minPsnr);
    }
    // A lower quality gives a smaller file.
    std::vector<std::string> args = With(kColour, {"--no-progress", "-o", Path("q90.jpg")});
    ASSERT_EQ(RunCli(args), 0);
    args = With(kColour, {"--no-progress", "--jpeg-quality", "30", "-o", Path("q30.jpg")});
    ASSERT_EQ(RunCli(args), 0);
    // Whole-number form of "less than 80 percent": if q90.jpg has 100000 bytes, q30.jpg must stay
    // under 80000. q90.jpg is written without a quality option, so it shows the program's default.
    EXPECT_LT(Slurp(Path("q30.jpg")).size() * 5, Slurp(Path("q90.jpg")).size() * 4);
}

#endif // ORVAND_E2E_DECODERS

// Needs no decoder library, so it also runs in builds without them. Each refusal must show in
// three ways: exit status 2, a message that names the way out or the reason, and no output file.
TEST_F(Formats, LayoutsAFormatCannotHoldAreRefusedBeforeScanning) {
    REQUIRE_CLI();
    struct Case {
        std::vector<std::string> args;
        const char *file;
        const char *message;
    } cases[] = {
        {kLineArt, "a.jpg",
         "JPEG holds 8-bit grey or colour only; for 1-bit scans use PNG, TIFF, PNM or PDF"},
        {kGrey16, "a.jpeg", "for 16-bit scans use PNG, TIFF, PNM or PDF with Flate"},
        {With(kColour, {"--tiff-compression", "g4"}), "a.tif", "g4 is for line art"},
        {With(kColour, {"--pdf-compression", "g4"}), "a.pdf", "g4 is for line art"},
        {With(kLineArt, {"--pdf-compression", "jpeg"}), "a.pdf", "use flate or g4"},
        {With(kGrey16, {"--pdf-compression", "jpeg"}), "a.pdf", "use flate"},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_EQ(RunCli(With(c.args, {"--no-progress", "-o", Path(c.file)}), nullptr, &err), 2) << c.file;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(Exists(Path(c.file)));
    }
    std::string err;
    // Values out of range or unknown to the option: only the exit status is checked.
    EXPECT_EQ(RunCli(With(kColour, {"--png-level", "10", "-o", Path("a.png")}), nullptr, &err), 2);
    EXPECT_EQ(RunCli(With(kColour, {"--jpeg-quality", "0", "-o", Path("a.jpg")}), nullptr, &err), 2);
    EXPECT_EQ(RunCli(With(kColour, {"--tiff-compression", "jpeg", "-o", Path("a.tif")}), nullptr, &err), 2);
}

// --- PDF ----------------------------------------------------------------------------

#ifdef ORVAND_E2E_DECODERS

// pdfimages -list rows: page, width, height, colour, bits, encoding, x-ppi, y-ppi.
struct ListedImage {
    int page = 0;
    uint32_t width = 0, height = 0, bits = 0;
    std::string colour, encoding;
    int xppi = 0, yppi = 0;
};

std::vector<ListedImage> ListImages(const std::string &pdf) {
    std::istringstream in(Shell("pdfimages -list '" + pdf + "'"));
    std::vector<ListedImage> out;
    std::string line;
    // The first two lines are the column titles and a rule of dashes. If the tool printed nothing,
    // the result is an empty list.
    std::getline(in, line);
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        ListedImage i;
        std::string num, type, comp, interp, object, id;
        // The columns are split at white space, and those not needed are read into strings to keep
        // the position. The object number and its generation are two words, hence object and id;
        // whatever follows y-ppi is ignored.
        f >> i.page >> num >> type >> i.width >> i.height >> i.colour >> comp >> i.bits >> i.encoding >>
            interp >> object >> id >> i.xppi >> i.yppi;
        out.push_back(i);
    }
    return out;
}

// The pages' image, as pdfimages decodes it (PNM: the images hold the
// scanned samples themselves).
Raster ExtractedImage(const std::string &pdf, const std::string &prefix, int page) {
    Shell("pdfimages -f " + std::to_string(page) + " -l " + std::to_string(page) + " '" + pdf + "' '" +
          prefix + "'");
    // pdfimages picks the extension from the kind of image, so all three are tried. The number 000
    // is the first image of the page range asked for.
    for (const char *ext : {".ppm", ".pgm", ".pbm"}) {
        const std::string path = prefix + "-000" + ext;
        if (Exists(path)) {
            Raster r = ReadPnm(path);
            // The next call may use the same prefix. A .ppm left from a colour page would be found
            // before the .pgm of a grey one.
            std::remove(path.c_str());
            return r;
        }
    }
    return {};
}

TEST_F(Formats, PdfPagesHoldTheScanAtTheAreaSize) {
    REQUIRE_CLI();
    if (!HavePoppler()) {
        GTEST_SKIP() << "poppler-utils missing";
    }
    struct Case {
        std::vector<std::string> args;
        const char *colour, *encoding;
        uint32_t bits;
        bool exact;
    } cases[] = {
        {kColour, "rgb", "jpeg", 8, false},
        {With(kColour, {"--pdf-compression", "flate"}), "rgb", "image", 8, true},
        {kGrey, "gray", "jpeg", 8, false},
        {With(kGrey, {"--pdf-compression", "flate"}), "gray", "image", 8, true},
        {With(kColour, {"--pdf-compression", "flate", "--png-filter", "adaptive"}), "rgb", "image", 8, true},
        {kLineArt, "gray", "ccitt", 1, true},
        {With(kLineArt, {"--pdf-compression", "flate"}), "gray", "image", 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.encoding) + " " + c.colour + " " + std::to_string(c.bits));
        Raster pnm;
        ScanBoth(c.args, "a.pdf", pnm);
        // 3 x 2 inches at 300 dpi.
        const std::string info = Shell("pdfinfo '" + Path("a.pdf") + "'");
        EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;
        // 3 x 2 inches at 72 points per inch.
        EXPECT_NE(info.find("Page size:       216 x 144 pts"), std::string::npos) << info;
        const auto images = ListImages(Path("a.pdf"));
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(images[0].width, pnm.width);
        EXPECT_EQ(images[0].height, pnm.height);
        EXPECT_EQ(images[0].colour, c.colour);
        EXPECT_EQ(images[0].encoding, c.encoding);
        EXPECT_EQ(images[0].bits, c.bits);
        EXPECT_EQ(images[0].xppi, 300);
        EXPECT_EQ(images[0].yppi, 300);
        // The decoded image.
        Raster image = ExtractedImage(Path("a.pdf"), Path("img"), 1);
        if (image.channels == 3 && pnm.channels == 1) {
            // pdfimages writes a grey DCT image as RGB.
            for (size_t i = 0; i < image.data.size() / 3; ++i) {
                // Keeps the first of three equal components. Working in place is fine because the
                // read position 3 * i never falls behind the write position i.
                image.data[i] = image.data[3 * i];
            }
            image.data.resize(image.data.size() / 3);
            image.channels = 1;
        }
        if (c.exact) {
            EXPECT_EQ(DifferentPixels(image, pnm), 0u);
        } else {
            // Psnr indexes both arrays by the length of the first, so the sizes must match before
            // it is called.
            ASSERT_EQ(image.data.size(), pnm.data.size());
            EXPECT_GE(Psnr(image, pnm), 35.0);
        }
        // The rendered page: the image fills it (poppler's scaler blurs edges a little).
        Shell("pdftoppm -r 300 " +
              std::string(c.bits == 1          ? "-mono "
                          : c.colour[0] == 'g' ? "-gray "
                                               : "") +
              "'" + Path("a.pdf") + "' '" + Path("page") + "'");
        Raster page = ReadPnm(Path(c.bits == 1          ? "page-1.pbm"
                                   : c.colour[0] == 'g' ? "page-1.pgm"
                                                        : "page-1.ppm"));
        // 216 points rendered at 300 dpi are 216 * 300 / 72 = 900 pixels, so the page has the size
        // of the scan and can be compared pixel by pixel.
        ASSERT_EQ(page.width, pnm.width);
        ASSERT_EQ(page.height, pnm.height);
        if (c.bits == 1) {
            // Allows 5 percent of the pixels, 27000 of 900 x 600, to differ at blurred edges.
            EXPECT_LT(DifferentPixels(page, pnm), size_t{pnm.width} * pnm.height / 20);
        } else {
            EXPECT_GE(Psnr(page, pnm), 25.0);
        }
    }
}

TEST_F(Formats, PdfFilmFramesArePagesOfOneFile) {
    REQUIRE_CLI();
    if (!HavePoppler()) {
        GTEST_SKIP() << "poppler-utils missing";
    }
    const std::vector<std::string> film = {"-d",   "film", "--resolution", "300",          "-x",
                                           "25.4", "-y",   "15.24",        "--no-progress"};
    // 25.4 x 15.24 mm at 300 dpi is 300 x 180 pixels, or 72 x 43.2 points. Frame 2 becomes page 1
    // and frame 5 becomes page 2.
    ASSERT_EQ(RunCli(With(film, {"--frames", "2,5", "-o", Path("film.pdf")})), 0);
#ifdef ORVAND_E2E_DECODERS
    EXPECT_EQ(deflate_check::FaultOfFile(Path("film.pdf")), "");
#endif
    // With a page range pdfinfo prints one size line per page, which is the form searched for
    // below.
    const std::string info = Shell("pdfinfo -f 1 -l 2 '" + Path("film.pdf") + "'");
    EXPECT_NE(info.find("Pages:           2\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Page    2 size:  72 x 43.2 pts"), std::string::npos) << info;
    const auto images = ListImages(Path("film.pdf"));
    ASSERT_EQ(images.size(), 2u);
    for (int page = 1; page <= 2; ++page) {
        EXPECT_EQ(images[page - 1].page, page);
        EXPECT_EQ(images[page - 1].width, 300u);
        EXPECT_EQ(images[page - 1].height, 180u);
        // Each page holds its own frame.
        ASSERT_EQ(RunCli(With(film, {"--frames", page == 1 ? "2" : "5", "-o", Path("frame.pnm")})), 0);
        const Raster frame = ReadPnm(Path("frame.pnm"));
        const Raster image = ExtractedImage(Path("film.pdf"), Path("img"), page);
        ASSERT_EQ(image.data.size(), frame.data.size());
        EXPECT_GE(Psnr(image, frame), 35.0) << "page " << page;
    }
}

#endif // ORVAND_E2E_DECODERS

} // namespace
} // namespace e2e
