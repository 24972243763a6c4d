// The host's cases: whole scans of every kind the simulator offers, a film
// frame list, an abort in the middle of a frame, error paths and the device
// calls. Each case prints one line; images are reported by size and a 64-bit
// FNV-1a digest of their bytes as delivered.
#include "scan_host.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <vector>

namespace host {
namespace {

// Runs complete scans through the driver's function table and prints one line for each, so two
// runs can be compared as text. RunCases builds the requests and hands them to one Runner, which
// opens the profile anew for each scan, adds its faults, starts it and reads blocks until its
// frames are complete. Blocks are filled in a fixed order: the source first, then the driver's
// defaults, then the request's own values. Expectations that fail are counted in the Runner, and
// that count is what RunCases returns.
struct Request {
    const char *name;
    int profile;
    uint16_t seed;
    uint16_t imageMode; // 14 colour, 1 grey
    uint16_t bits;
    uint16_t binarisation;
    uint16_t resolution;
    uint16_t left, top, width, height; // thousandths of an inch
    uint16_t source;                   // 0x80 flatbed, 0x20 film
    // Lines asked for in each read; the last block of a frame may hold fewer that count.
    uint32_t blockLines;
    std::vector<int32_t> frames; // film frame list; empty: a single scan
    // These are added once the device is open, so initialisation runs without them.
    std::vector<PathmuxFault> faults;
    uint32_t abortAfterBlocks = 0; // abort the scan after this many blocks (0: never)
};

// Each byte is mixed in by XOR before the multiplication, which wraps at 64 bits. The order of the
// bytes therefore matters, and an empty image gives the starting value.
uint64_t Fnv1a(const std::vector<uint8_t> &bytes) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint8_t b : bytes) {
        h = (h ^ b) * 0x100000001B3ull;
    }
    return h;
}

// Keeps references to the two tables, which must outlive it, and adds up failures over the cases
// it runs.
class Runner {
  public:
    Runner(const Exports &e, const Transport &t, std::FILE *out) : e_(e), t_(t), out_(out) {}

    int failures() const { return failures_; }

    // The profile and seed travel in the two device words, and the driver's result comes back as
    // it is, with 1 meaning success.
    uint32_t Open(int profile, uint16_t seed) {
        InitializeBlock init{};
        init.deviceWordA = static_cast<uint16_t>(profile);
        init.deviceWordB = seed;
        e_.initializeScanner(&init);
        return init.result;
    }

    // Silent when the expectation holds, so a good run contains nothing but the case lines.
    void Expect(const char *name, bool ok) {
        if (!ok) {
            ++failures_;
            std::fprintf(out_, "%s: FAILED\n", name);
        }
    }

    // One whole scan (or film scan): prints the start result, every frame's
    // size and digest, and how the delivery ended.
    void Scan(const Request &r, uint32_t expectStart = 1) {
        std::fprintf(out_, "%s:", r.name);
        const uint32_t opened = Open(r.profile, r.seed);
        if (opened != 1) {
            std::fprintf(out_, " open=0x%08" PRIX32 "\n", opened);
            Expect(r.name, false);
            return;
        }
        for (const PathmuxFault &f : r.faults) {
            t_.simAddFault(&f);
        }
        // The capability call is given these tables by pointer, so they are allocated before it
        // and stay alive to the end of the scan.
        std::vector<int32_t> t1(256), t2(256), t3(256);
        CapabilityBlock caps{};
        caps.sourceFlags = r.source;
        caps.valueTable1 = t1.data();
        caps.valueTable2 = t2.data();
        caps.valueTable3 = t3.data();
        e_.scannerCapability(&caps);

        FilmScanSettings film{};
        // One block serves both start calls: the common settings are accessed at the front of the
        // film block, and the result is read through the same view whichever call was made. This
        // depends on the two layouts agreeing.
        ScanSettings &s = *reinterpret_cast<ScanSettings *>(&film);
        s.sourceFlags = r.source;
        // The source is set before the defaults are asked for, and the request's values are
        // written afterwards so that the defaults do not replace them.
        e_.defaultAttribute(&s);
        s.imageMode = r.imageMode;
        s.bitsPerSample = r.bits;
        s.binarisation = r.binarisation;
        s.patternIndex = 5;
        s.resolution = r.resolution;
        s.areaLeft = r.left;
        s.areaTop = r.top;
        // Edges are inclusive: a left of 200 with a width of 1200 ends at 1399.
        s.areaRight = static_cast<uint16_t>(r.left + r.width - 1);
        s.areaBottom = static_cast<uint16_t>(r.top + r.height - 1);
        s.optionFlags = 0;
        std::vector<int32_t> list = r.frames;
        // The driver's frame list ends with -1. It is a local of the whole scan, so the pointer
        // stays good while frames are delivered.
        list.push_back(-1);
        if (r.frames.empty()) {
            e_.scannerStartScan(&s);
        } else {
            film.frameList = list.data();
            e_.apsScannerStartScan(&film);
        }
        std::fprintf(out_, " start=0x%08" PRIX32, s.result);
        if (s.result != expectStart) {
            std::fprintf(out_, "\n");
            Expect(r.name, false);
            return;
        }
        // Reached when a start was meant to fail and did. There is no image to read, and the case
        // counts as met.
        if (s.result != 1) {
            std::fprintf(out_, "\n");
            return;
        }
        const uint32_t channels = r.imageMode == 14 ? 3 : 1;
        // Zero marks one-bit scans, whose line width is already in bytes. Otherwise the bytes are
        // multiplied out: 100 colour pixels at 16 bits make 100 x 3 x 2 = 600 bytes a line.
        const uint32_t sampleBytes = r.bits == 1 ? 0 : r.bits > 8 ? 2 : 1;
        const size_t frameCount = r.frames.empty() ? 1 : r.frames.size();
        uint32_t blocks = 0;
        for (size_t k = 0; k < frameCount; ++k) {
            std::vector<uint8_t> image;
            std::vector<uint8_t> buffer;
            uint32_t width = 0, lines = 0, lineBytes = 0;
            // The start call fills in the first frame's size. Later frames wait for their first
            // block before the size is read.
            bool sized = k == 0;
            auto size = [&] {
                width = s.lineWidth;
                lines = s.lineCount;
                lineBytes = sampleBytes == 0 ? width : width * channels * sampleBytes;
            };
            if (sized) {
                size();
                buffer.assign(static_cast<size_t>(r.blockLines) * lineBytes, 0xA5);
            } else {
                // A later frame's size is in the block only once its first
                // block has come: room for the widest line the block allows.
                buffer.assign(static_cast<size_t>(r.blockLines) * 65536u, 0xA5);
            }
            for (;;) {
                // Refilled before each read, so bytes the driver leaves untouched show up in the
                // digest as this pattern and not as remains of the previous block.
                std::fill(buffer.begin(), buffer.end(), 0xA5);
                GetImageBlock get{};
                get.buffer = buffer.data();
                get.linesRequested = r.blockLines;
                e_.scannerGetImage(&get);
                ++blocks;
                // A failed read ends the case and prints the whole lines received so far. It is
                // not counted as a failure, since one of the cases causes it on purpose; the
                // printed line tells what happened.
                if (get.result != 1) {
                    std::fprintf(out_, " frame%zu=%" PRIu32 "x%" PRIu32 "+%zu get=0x%08" PRIX32 "\n", k,
                                 width, lines, image.size() / (lineBytes ? lineBytes : 1), get.result);
                    return;
                }
                // This line count is the driver's mark for the end of the frame list, not an
                // amount of data, so it is tested before any arithmetic uses it.
                if (get.linesDelivered == 0xFFFFFFFFu) {
                    std::fprintf(out_, " end-of-list\n");
                    return;
                }
                // The settings block now describes the new frame. Reading it any earlier would
                // give the previous frame's size.
                if (!sized) {
                    size();
                    sized = true;
                }
                // The divisions below need a line width other than zero.
                if (lineBytes == 0) {
                    std::fprintf(out_, " frame%zu: no line width\n", k);
                    Expect(r.name, false);
                    return;
                }
                const uint32_t have = static_cast<uint32_t>(image.size() / lineBytes);
                const uint32_t delivered = get.linesDelivered; // read out of the packed block first
                // Takes no more than the frame still lacks. A frame of 120 lines read 50 at a time
                // takes 50, 50 and then 20. The loop ends once the frame is full, so the
                // subtraction does not go below zero.
                const uint32_t n = std::min(delivered, lines - have);
                image.insert(image.end(), buffer.begin(),
                             buffer.begin() + static_cast<ptrdiff_t>(n) * lineBytes);
                // The block count runs on across the frames of a scan, so the limit applies to the
                // scan as a whole.
                if (r.abortAfterBlocks != 0 && blocks == r.abortAfterBlocks) {
                    Abort(r.name, static_cast<uint32_t>(image.size() / lineBytes));
                    return;
                }
                // Stopping as soon as the image is full matters with a frame list, where one more
                // read would bring the next frame's first block. If the driver stops early
                // instead, the size check after the loop catches it.
                if (get.linesRemaining == 0 || image.size() >= static_cast<size_t>(lines) * lineBytes) {
                    break;
                }
            }
            std::fprintf(out_, " frame%zu=%" PRIu32 "x%" PRIu32 ":%016" PRIx64, k, width, lines,
                         Fnv1a(image));
            Expect(r.name, image.size() == static_cast<size_t>(lines) * lineBytes && lines != 0);
        }
        std::fprintf(out_, "\n");
    }

    // Cancels the scan after `delivered` lines; afterwards no scan is open.
    void Abort(const char *name, uint32_t delivered) {
        ParamBlock abort{};
        e_.scannerAbortScan(&abort);
        std::vector<uint8_t> buffer(65536, 0);
        // One more read is tried after the abort. It has to be refused with 0xFFFFFC15, which is
        // -1003, to show that the scan is closed.
        GetImageBlock get{};
        get.buffer = buffer.data();
        get.linesRequested = 1;
        e_.scannerGetImage(&get);
        std::fprintf(out_, " delivered=%" PRIu32 " abort=0x%08" PRIX32 " get-after=0x%08" PRIX32 "\n",
                     delivered, abort.result, get.result);
        Expect(name, abort.result == 1 && get.result == 0xFFFFFC15u);
    }

    // Makes each device call once on the film profile and prints the results together. The holder,
    // lamp and eject calls must succeed; the others are recorded without an expectation, among
    // them the lens call with index 9.
    void DeviceCalls() {
        Open(PATHMUX_PROFILE_FILM, 0);
        std::fprintf(out_, "device-calls:");
        LensBlock lens{};
        lens.lensIndex = 9;
        e_.scannerMutiLens(&lens);
        HolderStatusBlock holder{};
        e_.apsHolderStatus(&holder);
        LampBlock lamp{};
        e_.getLampStatus(&lamp);
        SampleLinesBlock samples{};
        e_.getSampleLines(&samples);
        FilmScrollBlock scroll{};
        scroll.scrollAmount = 3;
        e_.apsFilmScroll(&scroll);
        FilmFocusBlock focus{};
        focus.autoFocus = 1;
        e_.apsFilmFocus(&focus);
        ParamBlock eject{};
        e_.apsFilmEject(&eject);
        // The simulated sensor is set just before it is queried, so the paper result follows from
        // this call.
        t_.simSetPaperSensor(1, 0);
        const int paper = e_.paperReady();
        std::fprintf(out_,
                     " lens9=0x%08" PRIX32 " holder=0x%08" PRIX32 "/%u lamp=0x%08" PRIX32
                     "/%u samples=0x%08" PRIX32 "/%u,%u scroll=0x%08" PRIX32 " focus=0x%08" PRIX32
                     " eject=0x%08" PRIX32 " paper=%d\n",
                     lens.result, holder.result, holder.holderFlag, lamp.result, lamp.lampWord,
                     samples.result, samples.sampleLines, samples.sampleLinesMaximum, scroll.result,
                     focus.result, eject.result, paper);
        Expect("device-calls", holder.result == 1 && lamp.result == 1 && eject.result == 1);
    }

  private:
    const Exports &e_;
    const Transport &t_;
    std::FILE *out_;
    int failures_ = 0;
};

// The fields not set here stay zero. A caller that wants the fault to strike later sets skip on
// the returned value.
PathmuxFault StatusFault(uint8_t opcode, uint8_t dataType, uint16_t status) {
    PathmuxFault f{};
    f.kind = PATHMUX_FAULT_STATUS;
    f.opcode = opcode;
    f.dataType = dataType;
    f.status = status;
    return f;
}

// Builds a check condition, where the driver has to derive its result from the sense codes and not
// from a bare status.
PathmuxFault SenseFault(uint8_t opcode, uint8_t asc, uint8_t ascq) {
    PathmuxFault f{};
    f.kind = PATHMUX_FAULT_CHECK_CONDITION;
    f.opcode = opcode;
    f.dataType = 0xFF;
    f.asc = asc;
    f.ascq = ascq;
    return f;
}

} // namespace

// Cases run and print in the order written here, so moving one changes the output.
int RunCases(const Exports &e, const Transport &t, std::FILE *out) {
    Runner run(e, t, out);
    const uint16_t kFlat = 0x80, kFilm = 0x20;
    // name, profile, seed, mode, bits, binarisation, dpi, left, top, width, height, source, block lines
    run.Scan(
        {"colour-8", PATHMUX_PROFILE_FLATBED600, 7, 14, 8, 1, 150, 200, 300, 1200, 800, kFlat, 50, {}, {}});
    run.Scan(
        {"colour-16", PATHMUX_PROFILE_FLATBED600, 3, 14, 16, 1, 100, 0, 0, 1000, 600, kFlat, 64, {}, {}});
    run.Scan({"colour-tagged",
              PATHMUX_PROFILE_TAGGED300,
              5,
              14,
              8,
              1,
              150,
              100,
              100,
              800,
              500,
              kFlat,
              33,
              {},
              {}});
    run.Scan({"colour-mirrored",
              PATHMUX_PROFILE_MIRRORED10,
              9,
              14,
              8,
              1,
              100,
              300,
              0,
              900,
              400,
              kFlat,
              40,
              {},
              {}});
    run.Scan({"grey-8", PATHMUX_PROFILE_GREY8, 11, 1, 8, 1, 200, 0, 100, 1000, 700, kFlat, 64, {}, {}});
    run.Scan({"grey-scaled",
              PATHMUX_PROFILE_FLATBED600,
              2,
              1,
              8,
              1,
              1200,
              500,
              500,
              300,
              200,
              kFlat,
              100,
              {},
              {}});
    run.Scan(
        {"lineart-threshold", PATHMUX_PROFILE_LINEART, 4, 1, 1, 1, 300, 0, 0, 1000, 800, kFlat, 64, {}, {}});
    run.Scan({"lineart-driver-dither",
              PATHMUX_PROFILE_FLATBED600,
              6,
              1,
              1,
              2,
              150,
              0,
              0,
              1000,
              600,
              kFlat,
              64,
              {},
              {}});
    // The positions count from 0 and are out of order on purpose, to show that frames come in list
    // order. Each is 120 by 90 pixels, read as 32, 32 and 26 lines.
    run.Scan({"film-frames",
              PATHMUX_PROFILE_FILM,
              8,
              14,
              8,
              1,
              300,
              100,
              100,
              400,
              300,
              kFilm,
              32,
              {0, 2, 1},
              {}});
    {
        Request r{"abort-mid-frame",
                  PATHMUX_PROFILE_FLATBED600,
                  1,
                  14,
                  8,
                  1,
                  100,
                  0,
                  0,
                  1000,
                  1000,
                  kFlat,
                  16,
                  {},
                  {}};
        r.abortAfterBlocks = 2;
        run.Scan(r);
    }
    // Error paths: a failing start step (status 2: -1004 zero-extended), a
    // check condition (medium not present), a transport status passed
    // through, no source selected and an unsupported depth (sign-extended).
    run.Scan({"error-window-status2",
              PATHMUX_PROFILE_FLATBED600,
              1,
              14,
              8,
              1,
              100,
              0,
              0,
              500,
              500,
              kFlat,
              64,
              {},
              {StatusFault(0x24, 0xFF, 2)}},
             0x0000FC14u);
    // Sense code 3A gives -704, which appears as 0xFD40 with its upper half zero.
    run.Scan({"error-window-sense-3a",
              PATHMUX_PROFILE_GREY8,
              1,
              1,
              8,
              1,
              100,
              0,
              0,
              500,
              500,
              kFlat,
              64,
              {},
              {SenseFault(0x24, 0x3A, 0x00)}},
             0x0000FD40u);
    // The expected value is -501 in 16 bits, again zero-extended.
    run.Scan({"error-status24",
              PATHMUX_PROFILE_GREY8,
              1,
              1,
              8,
              1,
              100,
              0,
              0,
              500,
              500,
              kFlat,
              64,
              {},
              {StatusFault(0x24, 0xFF, 24)}},
             0x0000FE0Bu);
    // A source of 0 gives -704 as well, but sign-extended to 32 bits. The full width is compared,
    // so this stays distinct from the sense case above.
    run.Scan({"error-no-source", PATHMUX_PROFILE_FLATBED600, 1, 14, 8, 1, 100, 0, 0, 500, 500, 0, 64, {}, {}},
             0xFFFFFD40u);
    // Twelve bits per sample is turned down at the start with -312, so no image is read.
    run.Scan(
        {"error-depth-12", PATHMUX_PROFILE_FLATBED600, 1, 14, 12, 1, 100, 0, 0, 500, 500, kFlat, 64, {}, {}},
        0xFFFFFEC8u);
    {
        // The image read fails part way: the frame ends with the transport's failure.
        PathmuxFault f = StatusFault(0x28, 0x00, 2);
        // Three image reads pass and the fourth fails. The start itself must still succeed, so the
        // default expectation is kept.
        f.skip = 3;
        run.Scan({"error-read-status2",
                  PATHMUX_PROFILE_GREY8,
                  1,
                  1,
                  8,
                  1,
                  150,
                  0,
                  0,
                  1000,
                  1000,
                  kFlat,
                  16,
                  {},
                  {f}});
    }
    // Runs last and opens the film profile itself, so it does not depend on the device the scans
    // left open.
    run.DeviceCalls();
    return run.failures();
}

} // namespace host
