// orvand-scan end to end: the files it writes, read back with the real
// decoders, its errors and exit codes, cancelling, device controls.
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#ifdef ORVAND_E2E_DECODERS
#include <png.h>
#include <tiffio.h>
#endif

namespace e2e {
namespace {

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in;
// inside a helper it would end only the helper and the test would run on. It therefore belongs in
// the test body, ahead of the first run of the program.
#define REQUIRE_CLI()                                                                                        \
    if (!CliAvailable())                                                                                     \
    GTEST_SKIP() << "orvand-scan is not built in this configuration"

// The exit code of a result: 10 + its position in the driver's table.
int ExitCodeOf(int code) {
    // Counts the table entries passed so far; it grows once per entry that does not match, so a
    // match on the third entry returns 12.
    int index = 0;
// One table entry becomes one test and one increment. Only the value is used, and where two
// entries share a value the first one decides.
#define E2E_RESULT_POSITION_(name, value, message)                                                           \
    if ((value) == code)                                                                                     \
        return 10 + index;                                                                                   \
    ++index;
    // Expands the driver's own table here, so the expected exit codes follow its order and no
    // second list has to be kept in step. A code the table lacks gives -1, which no exit status (0
    // to 255) can equal, so the comparison fails.
    ORVAND_RESULT_CODES(E2E_RESULT_POSITION_)
#undef E2E_RESULT_POSITION_
    return -1;
}

// True for whatever stat can reach, directories included. A path that cannot be examined counts as
// absent, just like one that is not there.
bool Exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty string and no error, so a
// test that compares two files must also check that one of them has content.
std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Gives each test its own directory for output, tables and markers. It is removed in TearDown,
// which GoogleTest also calls after a failed ASSERT in the test body, so no file of one test can
// satisfy a check in another.
class Cli : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = TempDir(); }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    std::string dir_;
};

// The area of most file tests: 500/400 thousandths of an inch from the
// origin, 2 x 1.5 inches.
const std::vector<std::string> kArea = {"-l", "12.7", "-t", "10.16", "-x", "50.8", "-y", "38.1"};

// Takes its list by value, so a caller can extend and reuse its own list between runs. Film tests
// pass false for area, because kArea's offset and size are not the ones they compare against.
std::vector<std::string> Args(std::vector<std::string> args, bool area = true) {
    if (area) {
        args.insert(args.end(), kArea.begin(), kArea.end());
    }
    args.push_back("--no-progress");
    return args;
}

// The same area as kArea, in thousandths of an inch: 12.7 mm is 500, 10.16 mm is 400, 50.8 mm is
// 2000 and 38.1 mm is 1500. Change both together, or the reference image covers another part of
// the page than the scan. At 100 dpi the area is 200 x 150 pixels.
ScanRequest AreaRequest(int profile, uint16_t resolution) {
    ScanRequest r;
    r.profile = profile;
    r.resolution = resolution;
    r.left = 500;
    r.top = 400;
    r.width = 2000;
    r.height = 1500;
    return r;
}

// --- PNM ----------------------------------------------------------------------

struct Pnm {
    // The digit after the P of the file's magic: 4 for packed bits, 5 for grey, 6 for colour. It
    // stays 0 if the magic is not two characters long, as with a missing file.
    char kind = 0;
    // maxval starts at 1 because a P4 header carries none; the line art case expects that 1.
    uint32_t width = 0, height = 0, maxval = 1;
    std::string data;
};

// Parses the text header with stream extraction and takes the rest as raw samples. It reports no
// error: a missing file leaves kind 0 and no data, which the callers' checks on kind, size or
// content then catch.
Pnm ReadPnm(const std::string &path) {
    Pnm p;
    std::istringstream in(Slurp(path));
    std::string magic;
    in >> magic >> p.width >> p.height;
    p.kind = magic.size() == 2 ? magic[1] : 0;
    if (p.kind != '4') {
        in >> p.maxval;
    }
    // Exactly one whitespace byte separates the header from the samples. Skipping more would
    // swallow first samples that happen to have the value of a space or a newline.
    in.get();
    // The buffer iterator copies bytes as they are; formatted extraction would drop those that
    // look like whitespace.
    p.data.assign(std::istreambuf_iterator<char>(in), {});
    return p;
}

TEST_F(Cli, PnmKindsAndSampleLayout) {
    REQUIRE_CLI();
    struct Case {
        std::vector<std::string> mode;
        char kind;
        uint32_t maxval, bytesPerPixel;
    } cases[] = {{{"--mode", "color"}, '6', 255, 3},
                 {{"--mode", "gray"}, '5', 255, 1},
                 {{"--mode", "color", "--depth", "16"}, '6', 16383, 6},
                 {{"--mode", "lineart"}, '4', 1, 0}};
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--resolution", "100", "-o", Path("a.pnm")};
        args.insert(args.end(), c.mode.begin(), c.mode.end());
        ASSERT_EQ(RunCli(Args(args)), 0);
        const Pnm p = ReadPnm(Path("a.pnm"));
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_EQ(p.width, 200u);
        EXPECT_EQ(p.height, 150u);
        EXPECT_EQ(p.maxval, c.maxval);
        // A bytesPerPixel of 0 stands for packed bits, with each row padded to a whole byte: 200
        // pixels take (200 + 7) / 8 = 25 bytes. A colour row takes 200 * 3 = 600, or 1200 at 16
        // bits.
        const size_t row = c.bytesPerPixel ? size_t{p.width} * c.bytesPerPixel : (p.width + 7) / 8;
        EXPECT_EQ(p.data.size(), row * p.height);
        if (c.maxval == 16383) {
            // Big-endian samples, none above maxval.
            uint32_t top = 0;
            for (size_t i = 0; i + 1 < p.data.size(); i += 2) {
                // Goes through uint8_t first, because a plain char may be signed and a byte above
                // 127 would otherwise spread ones over the upper bits.
                top = std::max(top, uint32_t(uint8_t(p.data[i])) << 8 | uint8_t(p.data[i + 1]));
            }
            EXPECT_LE(top, 16383u);
            // The lower bound shows that the samples really use the 14-bit range; 8-bit values
            // stored in two bytes would stop at 255 and still pass the upper bound.
            EXPECT_GT(top, 12000u);
        }
    }
}

TEST_F(Cli, PnmMatchesAScanThroughTheExports) {
    REQUIRE_CLI();
    ASSERT_EQ(RunCli(Args({"-d", "tagged300", "--resolution", "100", "-o", Path("a.ppm")})), 0);
    const Pnm p = ReadPnm(Path("a.ppm"));
    // Must name the same unit and resolution as the command line above, since the reference is
    // worked out from this request alone.
    ScanRequest r = AreaRequest(PATHMUX_PROFILE_TAGGED300, 100);
    Image image;
    image.width = p.width;
    image.lines = p.height;
    image.channels = 3;
    // PNM rows have no padding, so a line is exactly three bytes per pixel and the file's data can
    // be taken over whole.
    image.lineBytes = p.width * 3;
    image.data.assign(p.data.begin(), p.data.end());
    const double psnr =
        PsnrAgainstReference(image, Reference(r, p.width, p.height, 3), TargetLevel8(r.profile));
    EXPECT_GE(psnr, 45.0);
}

double MeanSample(const Pnm &p) {
    double sum = 0;
    for (char c : p.data) {
        // Without the cast a bright sample such as 240 could count as -16 where char is signed.
        // Each byte counts as one sample, so the mean is meaningful for 8-bit files only.
        sum += static_cast<uint8_t>(c);
    }
    return p.data.empty() ? 0 : sum / static_cast<double>(p.data.size());
}

TEST_F(Cli, ToneOptionsReachTheImage) {
    REQUIRE_CLI();
    // Grey unit: no calibration wait, one-channel window tone controls.
    const std::vector<std::string> base = {"-d",     "grey8", "--resolution", "100",
                                           "--mode", "gray",  "-o",           Path("t.pgm")};
    ASSERT_EQ(RunCli(Args(base)), 0);
    // The untouched scan is the yardstick for the cases below. It has to be measured now, because
    // later runs write to the same t.pgm.
    const double plain = MeanSample(ReadPnm(Path("t.pgm")));
    struct Case {
        std::vector<std::string> extra;
        int direction; // +1 brighter, -1 darker than plain
    } cases[] = {{{"--gamma", "2.2"}, +1},
                 {{"--gamma", "0.5"}, -1},
                 {{"--brightness", "40"}, +1},
                 {{"--highlight", "180"}, +1},
                 {{"--shadow", "60"}, -1}};
    for (const Case &c : cases) {
        std::vector<std::string> args = base;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ASSERT_EQ(RunCli(Args(args)), 0) << c.extra[0];
        const double mean = MeanSample(ReadPnm(Path("t.pgm")));
        // Multiplying by the direction lets one check serve both ways: a mean 10 below plain with
        // direction -1 gives +10 and passes, while a change the wrong way goes negative. The
        // margin of 5 levels keeps an option that does next to nothing from passing.
        EXPECT_GT((mean - plain) * c.direction, 5.0)
            << c.extra[0] << " " << c.extra[1] << ": " << mean << " vs " << plain;
    }
    // A tone table file: the inverting table turns the image negative.
    {
        // The inner block closes the stream, so the table is completely on disk before orvand-scan
        // opens it.
        std::ofstream table(Path("negative.txt"));
        // Line i, counted from 0, holds 255 - i: the first entry is 255 and the last is 0.
        for (int i = 255; i >= 0; --i) {
            table << i << "\n";
        }
    }
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--gamma", Path("negative.txt")});
    ASSERT_EQ(RunCli(Args(args)), 0);
    // Inverting each sample v to 255 - v turns the mean into 255 - plain as well; a plain mean of
    // 200 would become 55. The tolerance of 12 leaves room for the difference between two scans
    // and for tone steps.
    EXPECT_NEAR(MeanSample(ReadPnm(Path("t.pgm"))), 255.0 - plain, 12.0);
}

TEST_F(Cli, HalftoneWithAPatternFile) {
    REQUIRE_CLI();
    {
        // Four rows of four values, written inside a block of their own so that the file is closed
        // before the first scan reads it.
        std::ofstream pattern(Path("pattern.txt"));
        pattern << "16 144 48 176\n208 80 240 112\n64 192 32 160\n255 128 224 96\n";
    }
    for (const char *device : {"grey8", "lineart"}) {
        ASSERT_EQ(RunCli(Args({"-d", device, "--resolution", "100", "--mode", "halftone",
                               "--halftone-pattern", Path("pattern.txt"), "-o", Path("h.pbm")})),
                  0)
            << device;
        const Pnm p = ReadPnm(Path("h.pbm"));
        EXPECT_EQ(p.kind, '4');
        EXPECT_EQ(p.width, 200u);
    }
    std::string err;
    // On the default unit the pattern argument 12 is refused with exit code 2, the code that the
    // error test below also expects for an unknown device or a bad option value.
    EXPECT_EQ(
        RunCli(Args({"--mode", "halftone", "--halftone-pattern", "12", "-o", Path("h.pbm")}), nullptr, &err),
        2);
}

// --- PNG ----------------------------------------------------------------------

#ifdef ORVAND_E2E_DECODERS
struct Png {
    uint32_t width = 0, height = 0;
    // The colour type here and the unit below start at -1, which libpng does not use for either,
    // so a value that was never read cannot pass for a real one such as grey, which is 0.
    int depth = 0, colourType = -1;
    png_uint_32 ppmX = 0, ppmY = 0;
    int unit = -1;
    int sbit = 0; // significant bits of the first channel, 0 without sBIT
    std::vector<std::vector<uint8_t>> rows;
};

// Decodes a whole file into out and returns false if it cannot be opened or libpng reports an
// error. In the second case out may be partly filled, so callers assert the result before they
// look at it.
bool ReadPng(const std::string &path, Png &out) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back to this point, where the call then yields a non-zero
    // value. The branch frees the decoder and closes the file, which the normal end of the
    // function does for itself.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.depth = png_get_bit_depth(png, info);
    out.colourType = png_get_color_type(png, info);
    // Without a pHYs chunk the three fields keep their start values, so a missing resolution shows
    // up as 0 pixels per metre and unit -1.
    png_get_pHYs(png, info, &out.ppmX, &out.ppmY, &out.unit);
    png_color_8p sig = nullptr;
    if (png_get_sBIT(png, info, &sig) && sig) {
        // libpng fills the grey member for grey images and the colour members for colour ones, so
        // the colour type decides which is read.
        out.sbit = out.colourType == PNG_COLOR_TYPE_GRAY ? sig->gray : sig->red;
    }
    // No transformation is requested, so rows arrive as stored: 16-bit samples high byte first,
    // 1-bit pixels packed eight to a byte. The tests below unpack them on that basis.
    out.rows.assign(out.height, std::vector<uint8_t>(png_get_rowbytes(png, info)));
    for (auto &row : out.rows) {
        png_read_row(png, row.data(), nullptr);
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return true;
}

// The resolution in pixels per metre is rounded, not truncated: 150 dpi is
// 5905.5 pixels per metre, written 5906 (read back as 150.01, not 149.99 dpi).
TEST_F(Cli, PngResolutionIsRoundedToWholePixelsPerMetre) {
    REQUIRE_CLI();
    for (const auto &[dpi, ppm] :
         {std::pair{"150", 5906u}, std::pair{"300", 11811u}, std::pair{"75", 2953u}}) {
        SCOPED_TRACE(dpi);
        ASSERT_EQ(RunCli(Args({"--resolution", dpi, "-x", "10", "-y", "5", "-o", Path("r.png")})), 0);
        Png p;
        ASSERT_TRUE(ReadPng(Path("r.png"), p));
        // The three cases cover both directions of rounding: 300 dpi is 11811.02 and goes down,
        // while 75 dpi is 2952.76 and goes up.
        EXPECT_EQ(p.ppmX, ppm);
        EXPECT_EQ(p.ppmY, ppm);
    }
}

TEST_F(Cli, PngColourCarriesSizeDepthAndResolution) {
    REQUIRE_CLI();
    ASSERT_EQ(RunCli(Args({"--resolution", "100", "-o", Path("a.png")})), 0);
    Png p;
    ASSERT_TRUE(ReadPng(Path("a.png"), p));
    EXPECT_EQ(p.width, 200u);
    EXPECT_EQ(p.height, 150u);
    EXPECT_EQ(p.depth, 8);
    EXPECT_EQ(p.colourType, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(p.unit, PNG_RESOLUTION_METER);
    EXPECT_EQ(p.ppmX, 3937u); // 100 dpi
    EXPECT_EQ(p.ppmY, 3937u);
    Image image;
    image.width = p.width;
    image.lines = p.height;
    image.channels = 3;
    image.lineBytes = p.width * 3;
    // Joins the separate rows into the one block that Image expects; an 8-bit RGB row is exactly
    // lineBytes long, so no padding gets in.
    for (const auto &row : p.rows) {
        image.data.insert(image.data.end(), row.begin(), row.end());
    }
    const ScanRequest r = AreaRequest(PATHMUX_PROFILE_FLATBED600, 100);
    // 240 is the white level of the calibrated unit on the 255 scale, the same figure the 16-bit
    // test below uses for its brightest sample.
    EXPECT_GE(PsnrAgainstReference(image, Reference(r, p.width, p.height, 3), 240), 45.0);
}

TEST_F(Cli, Png16BitSamplesSpreadToTheFullRangeWithSignificantBits) {
    REQUIRE_CLI();
    ASSERT_EQ(RunCli(Args({"--resolution", "100", "--mode", "gray", "--depth", "16", "-o", Path("a.png")})),
              0);
    Png p;
    ASSERT_TRUE(ReadPng(Path("a.png"), p));
    EXPECT_EQ(p.depth, 16);
    EXPECT_EQ(p.colourType, PNG_COLOR_TYPE_GRAY);
    // The file has 16-bit samples, but the scan delivers 14 bits; sBIT is what tells a reader so.
    EXPECT_EQ(p.sbit, 14);
    uint32_t top = 0;
    for (const auto &row : p.rows) {
        for (size_t i = 0; i + 1 < row.size(); i += 2) {
            const uint32_t v = uint32_t{row[i]} << 8 | row[i + 1];
            // 14 significant bits, the top two repeated below them.
            ASSERT_EQ(v & 3u, v >> 14);
            top = std::max(top, v);
        }
    }
    // The paper (green reflectance 61500/65536) under a calibrated white of
    // 240/255 of the range.
    EXPECT_NEAR(top, 65535.0 * 61500 / 65536 * 240 / 255, 65535.0 * 0.01);
}

TEST_F(Cli, PngLineArtIsWhiteOnPaper) {
    REQUIRE_CLI();
    for (const char *device : {"lineart", "grey8"}) {
        SCOPED_TRACE(device);
        ASSERT_EQ(
            RunCli(Args({"-d", device, "--resolution", "100", "--mode", "lineart", "-o", Path("a.png")})), 0);
        Png p;
        ASSERT_TRUE(ReadPng(Path("a.png"), p));
        EXPECT_EQ(p.depth, 1);
        EXPECT_EQ(p.colourType, PNG_COLOR_TYPE_GRAY);
        ASSERT_EQ(p.width, 200u);
        // 5 and 6 are the profile numbers of the two units. The request must match the device of
        // this pass, since both the reference and the target level depend on it.
        ScanRequest r = AreaRequest(std::string(device) == "lineart" ? 5 : 6, 100);
        const std::vector<uint16_t> ref = Reference(r, p.width, p.height, 1);
        size_t wrong = 0;
        for (uint32_t y = 0; y < p.height; ++y) {
            for (uint32_t x = 0; x < p.width; ++x) {
                // The leftmost pixel is the highest bit of its byte: pixel 10 is bit 5 of byte 1.
                // In a 1-bit grey PNG a set bit is white.
                const bool white = (p.rows[y][x / 8] >> (7 - x % 8)) & 1u;
                // Scales the 16-bit reflectance by the unit's white level and splits it at 128.
                // With a level of 226, paper at 61500 gives 212 and counts as white.
                wrong += white != (ref[size_t{y} * p.width + x] * TargetLevel8(r.profile) / 65536 >= 128);
            }
        }
        // Up to 2 % of the pixels may differ, since those near the threshold, mostly along edges,
        // can fall either way. An inverted image would get nearly all of them wrong.
        EXPECT_LT(wrong, size_t{p.width} * p.height / 50);
    }
}

// --- TIFF ---------------------------------------------------------------------

TEST_F(Cli, TiffFilmFramesArePagesOfOneFile) {
    REQUIRE_CLI();
    ASSERT_EQ(RunCli(Args({"-d", "film", "--frames", "2,5", "--resolution", "300", "-x", "25.4", "-y",
                           "15.24", "-o", Path("film.tif")},
                          false)),
              0);
    // Turns libtiff's warnings off for the whole test process, so they do not clutter the output;
    // errors are still reported.
    TIFFSetWarningHandler(nullptr);
    TIFF *t = TIFFOpen(Path("film.tif").c_str(), "r");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(t), 2);
    ScanRequest r;
    r.profile = PATHMUX_PROFILE_FILM;
    r.source = 0x20;
    r.resolution = 300;
    // 25.4 mm is 1000 thousandths of an inch and 15.24 mm is 600, which at 300 dpi makes the 300 x
    // 180 pixels checked below.
    r.width = 1000;
    r.height = 600;
    const int frames[2] = {1, 4}; // film frames 2 and 5 are the simulator's documents from 0
    for (int page = 0; page < 2; ++page) {
        // Tags and scanlines are read from the current directory, so the page has to be selected
        // before anything else is asked of the file.
        ASSERT_TRUE(TIFFSetDirectory(t, static_cast<uint16_t>(page)));
        uint32_t w = 0, h = 0;
        uint16_t bits = 0, spp = 0, photometric = 0, unit = 0;
        float xres = 0, yres = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres);
        TIFFGetField(t, TIFFTAG_YRESOLUTION, &yres);
        TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &unit);
        EXPECT_EQ(w, 300u);
        EXPECT_EQ(h, 180u);
        EXPECT_EQ(bits, 8);
        EXPECT_EQ(spp, 3);
        EXPECT_EQ(photometric, PHOTOMETRIC_RGB);
        EXPECT_FLOAT_EQ(xres, 300.0f);
        EXPECT_FLOAT_EQ(yres, 300.0f);
        EXPECT_EQ(unit, RESUNIT_INCH);
        Image image;
        image.width = w;
        image.lines = h;
        image.channels = 3;
        image.lineBytes = w * 3;
        image.data.resize(size_t{w} * h * 3);
        for (uint32_t y = 0; y < h; ++y) {
            // libtiff returns 1 for a line it could decode and -1 for an error, so the exact value
            // is compared.
            ASSERT_EQ(TIFFReadScanline(t, image.data.data() + size_t{y} * w * 3, y, 0), 1);
        }
        // Each page holds its own frame.
        EXPECT_GE(PsnrAgainstReference(image, Reference(r, w, h, 3, frames[page]), 228), 45.0)
            << "page " << page;
        // The counter-check: the other frame must match badly. It proves that the two frames
        // differ enough for the check above to notice swapped pages.
        EXPECT_LT(PsnrAgainstReference(image, Reference(r, w, h, 3, frames[1 - page]), 228), 30.0);
    }
    TIFFClose(t);
}

TEST_F(Cli, TiffLineArtIsMinIsWhite) {
    REQUIRE_CLI();
    ASSERT_EQ(
        RunCli(Args({"-d", "lineart", "--resolution", "100", "--mode", "lineart", "-o", Path("a.tiff")})), 0);
    TIFF *t = TIFFOpen(Path("a.tiff").c_str(), "r");
    ASSERT_NE(t, nullptr);
    uint32_t w = 0, h = 0;
    uint16_t bits = 0, photometric = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    EXPECT_EQ(w, 200u);
    EXPECT_EQ(h, 150u);
    EXPECT_EQ(bits, 1);
    // The polarity is the reverse of the PNG's: here a set bit is black, and the comparison
    // further down counts accordingly.
    EXPECT_EQ(photometric, PHOTOMETRIC_MINISWHITE);
    const ScanRequest r = AreaRequest(PATHMUX_PROFILE_LINEART, 100);
    const std::vector<uint16_t> ref = Reference(r, w, h, 1);
    std::vector<uint8_t> row(TIFFScanlineSize(t));
    size_t wrong = 0;
    for (uint32_t y = 0; y < h; ++y) {
        ASSERT_EQ(TIFFReadScanline(t, row.data(), y, 0), 1);
        for (uint32_t x = 0; x < w; ++x) {
            const bool black = (row[x / 8] >> (7 - x % 8)) & 1u;
            // 226 is the white level used for the line art unit; a scaled reference below 128
            // should be black. Of the 30000 pixels fewer than 600 may disagree.
            wrong += black != (ref[size_t{y} * w + x] * 226u / 65536 < 128);
        }
    }
    EXPECT_LT(wrong, size_t{w} * h / 50);
    TIFFClose(t);
}
#endif // ORVAND_E2E_DECODERS

TEST_F(Cli, FramesGoToOneFilePerFrameFromAPattern) {
    REQUIRE_CLI();
    ASSERT_EQ(RunCli(Args({"-d", "film", "--frames", "1-3", "--resolution", "150", "-x", "10", "-y", "8",
                           "-o", Path("frame%02d.pnm")},
                          false)),
              0);
    for (const char *name : {"frame01.pnm", "frame02.pnm", "frame03.pnm"}) {
        const Pnm p = ReadPnm(Path(name));
        EXPECT_EQ(p.kind, '6') << name;
        EXPECT_EQ(p.width, 59u) << name; // 10 mm at 150 dpi, rounded
        EXPECT_EQ(p.height, 47u) << name;
    }
    // One past the end of the range, to show that the batch stops at the last frame asked for.
    EXPECT_FALSE(Exists(Path("frame04.pnm")));
}

// --- Errors -------------------------------------------------------------------

TEST_F(Cli, ErrorsHaveAPlainMessageAndTheirOwnExitCode) {
    REQUIRE_CLI();
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char *message;
    } cases[] = {
        {{"--source", "film"}, 4, "medium not present"},
        {{"-d", "grey8", "--mode", "color"}, 4, "grey only"},
        {{"-d", "grey8", "--depth", "16"}, 4, "16 bits"},
        {{"-d", "grey8", "--samples", "4"},
         ExitCodeOf(ORVAND_RESULT_MULTI_SAMPLE_UNSUPPORTED),
         "multi-sampling is not supported"},
        {{"-d", "nosuch"}, 2, "unknown device"},
        {{"--mode", "sepia"}, 2, "--mode"},
        {{"-d", "film", "--frames", "1-x"}, 2, "--frames"},
    };
    // The output option is added here for all cases alike, so that each failure can also be
    // checked for leaving no file behind.
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("-o");
        args.push_back(Path("x.pnm"));
        std::string err;
        EXPECT_EQ(RunCli(Args(args), nullptr, &err), c.exit) << args[0] << " " << args[1];
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_FALSE(Exists(Path("x.pnm"))) << "no file for a failed start";
    }
    // Every exit code is different.
    std::string list;
    ASSERT_EQ(RunCli({"--exit-codes"}, &list), 0);
    std::istringstream in(list);
    std::set<int> seen;
    for (std::string line; std::getline(in, line);) {
        // insert reports false for a number already in the set, which is how a duplicate shows.
        // atoi reads the leading number and gives 0 for a line without one, so the listing may
        // hold at most one line that yields 0.
        EXPECT_TRUE(seen.insert(std::atoi(line.c_str())).second) << line;
    }
    EXPECT_GE(seen.size(), 40u);
}

// The size of the one file in dir whose name starts with prefix, or -1.
[[maybe_unused]] long long SizeOfFileStartingWith(const std::string &dir, const std::string &prefix) {
    long long size = -1;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (std::string(e->d_name).rfind(prefix, 0) == 0) {
                struct stat st {};
                if (stat((dir + "/" + e->d_name).c_str(), &st) == 0) {
                    size = st.st_size;
                }
            }
        }
        closedir(d);
    }
    return size;
}

TEST_F(Cli, InterruptCancelsTheScanAndRemovesThePartialFile) {
    REQUIRE_CLI();
#ifdef ORVAND_SCAN_BINARY
    const std::string out = Path("big.png");
    // Forks by hand because the test needs the process id while the program is still running, both
    // to watch its file grow and to send the signal.
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        e2e::ExecProgram(ORVAND_SCAN_BINARY, {"--resolution", "600", "--no-progress", "-o", out});
        // Reached only if the program could not be started. _exit leaves the copied test process
        // without running its exit handlers or flushing its buffers a second time.
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Wait until the scan is under way: the file (under its temporary name) has
    // grown. An orvand-scan that ends first fails the test at once.
    int status = 0;
    pid_t ended = 0;
    // At most 3000 waits of 10 ms, about 30 s. The size is -1 until the temporary file appears, so
    // the same condition covers both its creation and its growth past 100000 bytes.
    for (int i = 0; i < 3000 && ended == 0 && SizeOfFileStartingWith(dir_, ".big.png.") <= 100000; ++i) {
        ended = waitpid(pid, &status, WNOHANG);
        if (ended == 0) {
            usleep(10000);
        }
    }
    // Must hold before the signal is sent: once waitpid has collected the child, its process id
    // may belong to another process.
    ASSERT_EQ(ended, 0) << "orvand-scan ended before the scan was under way, status " << status;
    kill(pid, SIGINT);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A normal exit shows that the program caught SIGINT and cleaned up; had the signal killed it,
    // WIFEXITED would be false. 130 is the shell convention of 128 plus signal number 2.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_FALSE(Exists(out));
    EXPECT_EQ(SizeOfFileStartingWith(dir_, ".big.png."), -1) << "the temporary file is removed";
#endif
}

// A scanner on SCSI generic that hangs in the middle of an image read: Ctrl-C
// ends the wait at once (it would otherwise last the read's 240 s time-out),
// the scan is cancelled and no file is left. The node is a stand-in preloaded
// into orvand-scan; the bound below only catches a hang.
TEST_F(Cli, InterruptEndsAReadTheScannerHangsIn) {
    REQUIRE_CLI();
#if defined(ORVAND_SCAN_BINARY) && defined(ORVAND_SG_STALL_SHIM)
    const std::string out = Path("hung.png");
    const std::string marker = Path("stalled");
    const pid_t pid = fork();
    if (pid == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        // Set after the fork, so these variables reach only the scanner program; the test process
        // and later tests keep their environment.
        setenv("LD_PRELOAD", ORVAND_SG_STALL_SHIM, 1);
        setenv("ORVAND_SG_SHIM_NODE", "/dev/sg250", 1);
        setenv("ORVAND_SG_SHIM_STALL_READ", "3", 1);
        setenv("ORVAND_SG_SHIM_STALLED", marker.c_str(), 1);
        e2e::ExecProgram(ORVAND_SCAN_BINARY,
                         {"-d", "/dev/sg250", "--resolution", "150", "--no-progress", "-o", out});
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    // An orvand-scan that ends before the hanging read fails the test at once.
    int status = 0;
    pid_t done = 0;
    // Waits up to about 60 s for the marker file, whose appearance is the sign that the program is
    // now inside the hanging read. Interrupting earlier would test an ordinary cancel instead.
    for (int i = 0; i < 6000 && done == 0 && !Exists(marker); ++i) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) {
            usleep(10000);
        }
    }
    ASSERT_EQ(done, 0) << "orvand-scan ended before the hanging read, status " << status;
    // Tells a wait that ran out apart from a program that ended early, which the line above has
    // already ruled out.
    ASSERT_TRUE(Exists(marker)) << "the scan never reached the hanging read";
    struct timespec sent {
    }, ended{};
    // The monotonic clock is not moved by changes to the system time, so the measured delay cannot
    // come out negative or inflated.
    clock_gettime(CLOCK_MONOTONIC, &sent);
    kill(pid, SIGINT);
    for (int i = 0; i < 3000 && done == 0; ++i) { // 30 s: far beyond a prompt stop, far below the time-out
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0) {
            usleep(10000);
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &ended);
    if (done == 0) {
        // Ends and collects the child before FAIL leaves the test, so no process is left behind
        // still using the directory that TearDown deletes.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "orvand-scan still waits for the hanging read";
    }
    const double seconds = static_cast<double>(ended.tv_sec - sent.tv_sec) +
                           static_cast<double>(ended.tv_nsec - sent.tv_nsec) / 1e9;
    std::printf("orvand-scan stopped %.3f s after Ctrl-C during a hanging read\n", seconds);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_FALSE(Exists(out));
    EXPECT_EQ(SizeOfFileStartingWith(dir_, ".hung.png."), -1) << "the temporary file is removed";
#endif
}

// A scanner just powered on: it reports the reset to the first command, then
// warms its lamp up (NOT READY, becoming ready) before it scans. orvand-scan
// scans a good page all the same.
TEST_F(Cli, AScannerJustPoweredOnScansAGoodPage) {
    REQUIRE_CLI();
    // The comparison page, scanned before the power-on state is set. Both runs must keep the same
    // options, as the files are compared byte for byte.
    ASSERT_EQ(RunCli({"-d", "grey8", "--mode", "gray", "--resolution", "100", "-x", "40", "-y", "20", "-o",
                      Path("settled.pgm")}),
              0);
    setenv("PATHMUX_SIM_POWER_ON", "attention,warmup=1", 1);
    std::string err;
    const int code = RunCli({"-d", "grey8", "--mode", "gray", "--resolution", "100", "-x", "40", "-y", "20",
                             "-o", Path("cold.pgm")},
                            nullptr, &err);
    // Comes before the assertion, which would leave the test at once on a failure and let the
    // power-on state leak into later tests.
    unsetenv("PATHMUX_SIM_POWER_ON");
    ASSERT_EQ(code, 0) << err;
    // Two missing files would both read as empty and compare equal, so the reference page is
    // checked for content first.
    EXPECT_FALSE(Slurp(Path("settled.pgm")).empty());
    EXPECT_EQ(Slurp(Path("cold.pgm")), Slurp(Path("settled.pgm"))) << "the same page as a settled scanner's";
}

// --- Information and device controls ---------------------------------------------

TEST_F(Cli, InfoAndDeviceList) {
    REQUIRE_CLI();
    std::string out;
    ASSERT_EQ(RunCli({"-L"}, &out), 0);
    for (const char *name : {"flatbed600", "tagged300", "mirrored10", "film", "lineart", "grey8"}) {
        EXPECT_NE(out.find(std::string("sim:") + name), std::string::npos) << name;
    }
    ASSERT_EQ(RunCli({"-d", "film", "--info", "--json"}, &out), 0);
    EXPECT_NE(out.find("\"baseResolution\": 2400"), std::string::npos) << out;
    EXPECT_NE(out.find("\"framePositions\": 40"), std::string::npos);
    EXPECT_NE(out.find("\"multiSampling\": true"), std::string::npos);
    EXPECT_NE(out.find("\"firmware\": \"1.07\""), std::string::npos);
    ASSERT_EQ(RunCli({"-d", "grey8", "--info"}, &out), 0);
    EXPECT_NE(out.find("300 dpi"), std::string::npos) << out;
    // A search for something absent only means anything if out holds this run's text alone and
    // nothing from the film unit's run before it.
    EXPECT_EQ(out.find("color"), std::string::npos) << "the grey unit has no colour mode";
}

TEST_F(Cli, DeviceControlsWithoutAScan) {
    REQUIRE_CLI();
    std::string out;
    ASSERT_EQ(RunCli({"-d", "film", "--holder-status"}, &out), 0);
    EXPECT_EQ(out, "holder: film\n");
    // The controls take effect within one run: the status printed after the ejection already
    // reports an empty holder.
    ASSERT_EQ(RunCli({"-d", "film", "--eject", "--holder-status"}, &out), 0);
    EXPECT_EQ(out, "film ejected\nholder: none\n");
    ASSERT_EQ(RunCli({"--lamps", "2", "--lamp-off-time", "600", "--lamp-status"}, &out), 0);
    EXPECT_NE(out.find("lamp 1: off\nlamp 2: on\nlamp-off time: 600 s"), std::string::npos) << out;
    ASSERT_EQ(RunCli({"--paper-sensor"}, &out), 0);
    EXPECT_EQ(out, "paper sensor: no event\n");
    std::string err;
    // The default unit cannot eject, and the failure has to arrive as the driver's own result
    // code, not as a general error.
    EXPECT_EQ(RunCli({"--eject"}, nullptr, &err), ExitCodeOf(ORVAND_RESULT_MEDIA_LOAD_EJECT_FAILED)) << err;
}

} // namespace
} // namespace e2e
