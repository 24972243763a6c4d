/*
 * Drives the driver's exports against the simulated scanner, renders the matching ideal image and
 * measures how far the two differ; it also runs orvand-scan as a child process. Scan opens a
 * profile, fills the settings, starts the scan and collects blocks of lines into one Image per
 * frame. Reference must repeat the driver's rounding from thousandths of an inch to base pixels,
 * or the comparisons would be offset by a pixel. The comparison functions scale 16-bit reference
 * levels by the profile's white level, so each image has to be paired with the target of its own
 * profile. RunCliWith forks, redirects the output to files and reads them once the child has
 * exited.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace e2e {
namespace {

struct ProfileFacts {
    uint32_t base, bedWidth, target8;
};

// Base resolution, bed width in base pixels and white level of a calibrated
// 8-bit scan, per profile (doc/simulator.md).
ProfileFacts Facts(int profile) {
    // PATHMUX_PROFILE_FLATBED600, the default of ScanRequest, has no case of its own and takes the
    // values of the default branch.
    switch (profile) {
    case PATHMUX_PROFILE_TAGGED300:
        return {300, 2550, 225};
    case PATHMUX_PROFILE_MIRRORED10:
        return {400, 3400, 250};
    case PATHMUX_PROFILE_FILM:
        return {2400, 2856, 228};
    case PATHMUX_PROFILE_LINEART:
    case PATHMUX_PROFILE_MIRROREDLINEART:
        return {600, 5100, 226};
    case PATHMUX_PROFILE_GREY8:
        return {300, 2550, 250};
    default:
        return {600, 5100, 240};
    }
}

// Its only callers are in the ORVAND_SCAN_BINARY branch of RunCliWith, so a build without that
// macro leaves it unused. A file that cannot be opened reads as an empty string.
[[maybe_unused]] std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

// Coordinates are not checked against the image. Bi-level images need Bit instead, since any depth
// other than 16 is read here as one byte per sample.
uint32_t Image::Sample(uint32_t x, uint32_t y, uint32_t c) const {
    const uint8_t *line = data.data() + static_cast<size_t>(y) * lineBytes;
    if (bits == 16) {
        const uint8_t *p = line + 2 * (x * channels + c);
        return static_cast<uint32_t>(p[0] | (p[1] << 8));
    }
    return line[x * channels + c];
}

bool Image::Bit(uint32_t x, uint32_t y) const {
    // The leftmost pixel is the highest bit of its byte: x = 10 is in byte 1, shifted right by 5.
    return (data[static_cast<size_t>(y) * lineBytes + x / 8] >> (7 - x % 8)) & 1u;
}

uint32_t TargetLevel8(int profile) {
    return Facts(profile).target8;
}
uint32_t BaseResolution(int profile) {
    return Facts(profile).base;
}

uint32_t OpenProfile(int profile, uint16_t seed) {
    InitializeBlock init{};
    init.deviceWordA = static_cast<uint16_t>(profile);
    init.deviceWordB = seed;
    vInitializeScanner(&init);
    return init.result;
}

void FillSettings(const ScanRequest &r, ScanSettings &s) {
    // The source has to be set before vDefaultAttribute, which fills in the defaults of that
    // source; the request's own values come after it so that they override those defaults.
    s.sourceFlags = r.source;
    vDefaultAttribute(&s);
    s.imageMode = r.imageMode;
    s.bitsPerSample = r.bits;
    s.binarisation = r.binarisation;
    s.patternIndex = r.patternIndex;
    s.resolution = r.resolution;
    s.areaLeft = r.left;
    s.areaTop = r.top;
    // The right and bottom edges are inclusive, hence the - 1: left 0 and width 1000 give 999.
    s.areaRight = static_cast<uint16_t>(r.left + r.width - 1);
    s.areaBottom = static_cast<uint16_t>(r.top + r.height - 1);
    s.optionFlags = 0;
}

ScanResult Scan(const ScanRequest &r, const std::vector<int32_t> &frames) {
    ScanResult out;
    // With open false the scan runs on the scanner that is already open, and profile and seed are
    // not applied. A failed open is reported as 0xFFFF in startResult, with no frames.
    if (r.open && OpenProfile(r.profile, r.seed) != 1) {
        out.startResult = 0xFFFF;
        return out;
    }
    for (const PathmuxFault &f : r.faults) {
        PathmuxSimAddFault(&f);
    }
    // As a host does after opening a device: the capability read also tells
    // the driver whether this device multi-samples.
    std::vector<int32_t> t1(256), t2(256), t3(256);
    CapabilityBlock caps{};
    caps.sourceFlags = r.source;
    caps.valueTable1 = t1.data();
    caps.valueTable2 = t2.data();
    caps.valueTable3 = t3.data();
    vScannerCapability(&caps);
    SampleLinesBlock samples{};
    samples.sampleLines = r.samples;
    vSetSampleLines(&samples);

    FilmScanSettings film{};
    // Both kinds of scan share this one block: s is a view of the start of film. The driver writes
    // the result and the line sizes into it, also for later frames, so film has to live until the
    // last vScannerGetImage.
    ScanSettings &s = *reinterpret_cast<ScanSettings *>(&film);
    FillSettings(r, s);
    s.levelPoints = nullptr;
    s.toneTable = nullptr;
    // The frame list handed to the driver ends with -1, so a copy is extended; it stays in scope
    // for the whole delivery.
    std::vector<int32_t> list = frames;
    list.push_back(-1);
    if (frames.empty()) {
        vScannerStartScan(&s);
    } else {
        film.frameList = list.data();
        vAPSScannerStartScan(&film);
    }
    out.startResult = s.result;
    if (s.result != 1) {
        return out;
    }
    for (const PathmuxFault &f : r.imageFaults) {
        PathmuxSimAddFault(&f);
    }
    const uint32_t channels = r.imageMode == 14 ? 3 : 1;
    std::vector<uint8_t> buffer;
    const size_t frameCount = frames.empty() ? 1 : frames.size();
    for (size_t k = 0; k < frameCount; ++k) {
        Image image;
        image.channels = channels;
        // Depths above 8 are delivered in two bytes per sample, so a 10-bit request gives a 16-bit
        // image.
        image.bits = r.bits == 1 ? 1 : r.bits > 8 ? 16 : 8;
        bool open = false;
        uint32_t written = 0;
        for (;;) {
            // Only the first frame has its size in the block after the start. For later frames, s
            // still describes the previous one until the first vScannerGetImage, so their image is
            // allocated after that call.
            if (!open && k == 0) {
                image.width = s.lineWidth;
                image.lines = s.lineCount;
                image.lineBytes = image.bits == 1 ? s.lineWidth : s.lineWidth * channels * (image.bits / 8);
                image.data.assign(static_cast<size_t>(image.lines) * image.lineBytes, 0xA5);
                buffer.assign(static_cast<size_t>(r.blockLines) * image.lineBytes, 0xA5);
                open = true;
            }
            // Refilled before each call, so that lines left from the previous block cannot pass
            // for newly delivered ones.
            std::fill(buffer.begin(), buffer.end(), 0xA5);
            GetImageBlock get{};
            get.buffer = buffer.data();
            get.linesRequested = r.blockLines;
            vScannerGetImage(&get);
            if (get.result != 1) {
                out.getResult = get.result;
                // On a failure the partly filled frame is kept, with the number of lines that
                // arrived before it; a later frame that failed on its first call has no size yet
                // and is left out.
                if (open) {
                    image.linesDelivered = written;
                    out.frames.push_back(std::move(image));
                }
                return out;
            }
            // This count marks the end of the scan rather than a number of lines: the loop stops
            // with getResult still 1 and the current frame is not added.
            if (get.linesDelivered == 0xFFFFFFFFu) {
                return out;
            }
            if (!open) {
                // A later frame: its size is in the block once it is armed.
                image.width = s.lineWidth;
                image.lines = s.lineCount;
                image.lineBytes = image.bits == 1 ? s.lineWidth : s.lineWidth * channels * (image.bits / 8);
                image.data.assign(static_cast<size_t>(image.lines) * image.lineBytes, 0xA5);
                open = true;
            }
            const uint32_t delivered = get.linesDelivered;
            // Lines beyond the announced height are dropped, which keeps the copy inside data.
            // With 470 lines and 448 written, a block of 64 adds only 22.
            const uint32_t n = std::min(delivered, image.lines - written);
            std::memcpy(image.data.data() + static_cast<size_t>(written) * image.lineBytes, buffer.data(),
                        static_cast<size_t>(n) * image.lineBytes);
            written += n;
            if (get.linesRemaining == 0 || written >= image.lines) {
                break;
            }
        }
        image.linesDelivered = written;
        out.frames.push_back(std::move(image));
    }
    return out;
}

std::vector<uint16_t> Reference(const ScanRequest &r, uint32_t pixels, uint32_t lines, uint32_t channels,
                                int frame) {
    const ProfileFacts f = Facts(r.profile);
    // The window in base pixels, as the driver computes it; the mirrored unit
    // counts X from the far edge.
    uint64_t leftPx = static_cast<uint64_t>(r.left) * f.base / 1000;
    const uint64_t widthPx = static_cast<uint64_t>(r.width) * f.base / 1000;
    if (r.profile == PATHMUX_PROFILE_MIRRORED10) {
        const uint64_t bedMils = f.bedWidth * 1000ull / f.base;
        const uint64_t right = r.left + r.width - 1;
        // The driver's window starts at the far edge and is truncated there, so the position is
        // computed from that side and turned back. For left 1 and width 1000: the bed is 8500
        // mils, right is 1000, windowLeft is 7499 * 400 / 1000 = 2999 and leftPx is 3400 - 2999 -
        // 400 = 1, where plain truncation would give 0.
        const uint64_t windowLeft = right < bedMils ? (bedMils - 1 - right) * f.base / 1000 : 0;
        leftPx = f.bedWidth - windowLeft - widthPx;
    }
    PathmuxReferenceRequest q{};
    q.document = frame < 0 ? 0u : 1u + static_cast<uint32_t>(frame);
    q.originX = static_cast<uint32_t>(leftPx * 1000000ull / f.base);
    // The origin is in millionths of an inch, but is first cut to a whole base pixel: top 5 at 300
    // dpi is pixel 1, which gives 3333 and not 5000.
    q.originY = static_cast<uint32_t>(static_cast<uint64_t>(r.top) * f.base / 1000 * 1000000ull / f.base);
    q.xResolution = r.resolution;
    q.yResolution = r.resolution;
    q.pixels = pixels;
    q.lines = lines;
    q.channels = static_cast<uint16_t>(channels);
    q.bits = 16;
    std::vector<uint16_t> out(static_cast<size_t>(pixels) * lines * channels);
    // The size is passed in bytes. A failed render returns an empty vector, which callers must
    // check for before comparing, as the comparisons index it unchecked.
    if (PathmuxRenderReference(&q, out.data(), static_cast<uint32_t>(out.size() * 2)) != 0) {
        out.clear();
    }
    return out;
}

double PsnrAgainstReference(const Image &image, const std::vector<uint16_t> &reference, uint32_t target) {
    double sum = 0;
    size_t n = 0;
    for (uint32_t y = 0; y < image.lines; ++y) {
        for (uint32_t x = 0; x < image.width; ++x) {
            for (uint32_t c = 0; c < image.channels; ++c) {
                // The reference has no line padding and must have been rendered with the image's
                // own width and channels. A level of 32768 with target 240 expects 120.
                const double want =
                    reference[(static_cast<size_t>(y) * image.width + x) * image.channels + c] *
                    double(target) / 65536.0;
                const double d = image.Sample(x, y, c) - want;
                sum += d * d;
                ++n;
            }
        }
    }
    const double mse = n ? sum / static_cast<double>(n) : 0;
    // A mean squared error of 1 gives about 48.1 dB. Identical images would divide by zero, so
    // they are given 99, as is an image without samples.
    return mse <= 1e-9 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

double PsnrBetween(const Image &a, uint32_t targetA, const Image &b, uint32_t targetB) {
    double sum = 0;
    size_t n = 0;
    // Only the common area is compared, and the channel count is taken from a, so b needs at least
    // as many.
    const uint32_t w = std::min(a.width, b.width), h = std::min(a.lines, b.lines);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            for (uint32_t c = 0; c < a.channels; ++c) {
                const double d = a.Sample(x, y, c) * 255.0 / targetA - b.Sample(x, y, c) * 255.0 / targetB;
                sum += d * d;
                ++n;
            }
        }
    }
    const double mse = n ? sum / static_cast<double>(n) : 0;
    return mse <= 1e-9 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

bool CliAvailable() {
#ifdef ORVAND_SCAN_BINARY
    return access(ORVAND_SCAN_BINARY, X_OK) == 0;
#else
    return false;
#endif
}

void ExecProgram(const char *path, const std::vector<std::string> &args) {
    std::vector<std::string> words;
#ifdef ORVAND_TEST_EMULATOR
    words.push_back(ORVAND_TEST_EMULATOR);
    // The value is copied into words before unsetenv, as the pointer from getenv may not outlive
    // the variable. Changes to LD_PRELOAD must therefore be made before ExecProgram is called.
    if (const char *preload = std::getenv("LD_PRELOAD")) {
        words.push_back("-E");
        words.push_back(std::string("LD_PRELOAD=") + preload);
        unsetenv("LD_PRELOAD");
    }
#endif
    words.push_back(path);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    // The pointers go into the strings of words, so words must be complete by now: another
    // push_back could move them.
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
}

int RunCli(const std::vector<std::string> &args, std::string *out, std::string *err) {
    return RunCliWith({}, args, out, err);
}

int RunCliWith(const std::vector<std::string> &env, const std::vector<std::string> &args, std::string *out,
               std::string *err) {
#ifdef ORVAND_SCAN_BINARY
    const std::string dir = TempDir();
    const std::string outPath = dir + "/stdout", errPath = dir + "/stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(o, 1);
        dup2(e, 2);
        for (const std::string &change : env) {
            // The split is at the first equals sign, so "A=b=c" sets A to "b=c" and "A=" sets it
            // to an empty value.
            const size_t equals = change.find('=');
            if (equals == std::string::npos) {
                unsetenv(change.c_str());
            } else {
                setenv(change.substr(0, equals).c_str(), change.c_str() + equals + 1, 1);
            }
        }
        ExecProgram(ORVAND_SCAN_BINARY, args);
        // Reached only if the program could not start. _exit ends the child without running the
        // test process's exit handlers or flushing its copied stdio buffers.
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    if (out) {
        *out = ReadFile(outPath);
    }
    if (err) {
        *err = ReadFile(errPath);
    }
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
    rmdir(dir.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
#else
    (void)env;
    (void)args;
    (void)out;
    (void)err;
    return -1;
#endif
}

std::string TempDir() {
    // mkdtemp writes the final name into this array, so it cannot be a string literal. The caller
    // removes the directory.
    char name[] = "/tmp/orvand-e2e-XXXXXX";
    const char *dir = mkdtemp(name);
    return dir ? dir : "/tmp";
}

// Fraction of pixels whose bit differs from the reference thresholded at the
// middle of the 8-bit scale (1 = darker than the threshold).
double ThresholdMismatch(const Image &image, const std::vector<uint16_t> &ref, uint32_t target) {
    size_t wrong = 0;
    for (uint32_t y = 0; y < image.lines; ++y) {
        for (uint32_t x = 0; x < image.width; ++x) {
            // Integer arithmetic on a one-channel reference: with target 226, level 37117 becomes
            // 127 and is dark, while 37118 becomes 128 and is not.
            const bool dark = ref[size_t{y} * image.width + x] * target / 65536 < 128;
            wrong += image.Bit(x, y) != dark;
        }
    }
    return double(wrong) / (double(image.width) * image.lines);
}

// Mean error of the black fraction of 10 x 10 cells against 1 - level / 255.
double DitherError(const Image &image, const std::vector<uint16_t> &ref, uint32_t target) {
    double error = 0;
    int cells = 0;
    // Only whole cells count: 25 lines give two rows of cells and the last 5 lines are ignored.
    for (uint32_t cy = 0; cy + 10 <= image.lines; cy += 10) {
        for (uint32_t cx = 0; cx + 10 <= image.width; cx += 10) {
            double black = 0, level = 0;
            for (uint32_t y = cy; y < cy + 10; ++y) {
                for (uint32_t x = cx; x < cx + 10; ++x) {
                    black += image.Bit(x, y);
                    level += ref[size_t{y} * image.width + x] * double(target) / 65536.0;
                }
            }
            // Both sums cover 100 pixels. A cell with 50 black pixels and a mean level of 127.5
            // has no error.
            error += std::fabs(black / 100.0 - (1.0 - level / 100.0 / 255.0));
            ++cells;
        }
    }
    // An image too small for a single cell gets 1.0, a complete mismatch, rather than a perfect
    // score.
    return cells ? error / cells : 1.0;
}

} // namespace e2e
