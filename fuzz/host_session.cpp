/*
 * Plays one scanning host against the driver's exports, with choices and block contents drawn from
 * a byte reader. A session runs a fixed opening (initialise, capabilities, defaults, a few
 * controls, a start, image calls), then operations the input picks, then the shutdown. The session
 * object keeps its parameter blocks alive to the end, because later steps use earlier ones: a
 * start copies the defaults block, and an image call sizes its buffer from the answers of past
 * starts. The order in which bytes are read is the input format, so moving or adding a read gives
 * saved inputs another meaning.
 */
#include "host_session.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "driver_state.h"
#include "orvand/orvand.h"
#include "platform/lifecycle.h"
#include "platform/memory.h"
#include "platform/sleep.h"
#include "setup/tone.h"

namespace orvand_fuzz {

namespace {

// Ignores the requested time, so waits in the driver that go through the sleep function return at
// once.
void NoSleep(std::uint32_t) {}

// The answer is in the low 16 bits, read as signed: 0x0000FFFF becomes -1 and 0x00000001 stays 1,
// whatever the upper half holds.
std::int16_t Code(std::uint32_t result) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(result & 0xFFFFu));
}

// ORVAND_FUZZ_TRACE=1 prints every export call and its answer (for replaying
// one input by hand).
bool Tracing() {
    // The environment is read on the first call and the answer kept, so setting the variable later
    // in the process has no effect.
    static const bool on = std::getenv("ORVAND_FUZZ_TRACE") != nullptr;
    return on;
}

template <class Block> void Trace(const char *what, const Block *b) {
    if (Tracing()) {
        std::fprintf(stderr, "%s -> %d (0x%08x)\n", what, Code(b->result), b->result);
    }
}

// Byte i of a host tone table is i * step (mod 256): a pattern of 256 bytes,
// repeated by doubling copies (a loop over the bytes would trace a comparison
// per byte).
void FillRamp(std::uint8_t *table, std::size_t size, std::uint8_t step) {
    std::size_t done = size < 256 ? size : 256;
    for (std::size_t i = 0; i < done; ++i) {
        table[i] = static_cast<std::uint8_t>(i * step);
    }
    // The filled part is a whole number of patterns before a copy starts, so the ramp goes on
    // without a jump: 1000 bytes grow 256, 512, 1000, the last copy being cut to 488. A size of
    // 256 or less, zero included, skips this loop.
    while (done < size) {
        const std::size_t n = done < size - done ? done : size - done;
        std::memcpy(table + done, table, n);
        done += n;
    }
}

class Host {
  public:
    Host(ByteSource &in, const SessionLimits &limits) : in_(in), limits_(limits) {}

    // Defaults comes before Start because Start copies the block it leaves. Once the input is used
    // up its reads give zeros, so an empty input still makes a full opening: no controls, a plain
    // start and the shutdown.
    void Run() {
        Initialise();
        Capability();
        Defaults();
        for (unsigned n = in_.Byte() % 4u; n != 0; --n) {
            Control(in_.Byte());
        }
        // Image calls follow just when the start answers 1. The loop is bounded by imageCalls as
        // well as by GetImage, since a film scan can go on answering true with no lines remaining.
        if (Start(in_.Bit()) == 1) {
            for (unsigned i = 0; i < limits_.imageCalls; ++i) {
                if (!GetImage()) {
                    break;
                }
            }
        }
        // The Empty test matters: past the end the bytes are zeros, and operation 0 would repeat
        // Initialise until the limit.
        for (unsigned i = 0; i < limits_.freeOperations && !in_.Empty(); ++i) {
            Operation(in_.Byte());
        }
        End();
    }

  private:
    // Exactly sized, zeroed host memory that lives until the session ends.
    std::uint8_t *Hold(std::size_t size) {
        // When the vector grows it moves the owning pointers and not the arrays, so addresses
        // already given to the driver stay valid. A size of zero still gives a non-null pointer
        // with no readable byte behind it.
        held_.push_back(std::make_unique<std::uint8_t[]>(size));
        return held_.back().get();
    }
    // No constructor runs; a block starts as zero bytes, so fields the caller leaves alone are
    // zero.
    template <class T> T *Block() { return reinterpret_cast<T *>(Hold(sizeof(T))); }

    std::uint16_t PickSource() {
        static constexpr std::uint16_t kSources[] = {0x80, 0x40, 0x20, 0x00, 0xE0, 0x02 | 0x80};
        const std::uint8_t b = in_.Byte();
        // Bytes 0 to 239 give the six entries 40 values each; 240 to 255 take a raw word from the
        // next two bytes. For example, 8 picks entry 2, 0x20.
        return b < 6 * 40 ? kSources[b % 6] : in_.U16();
    }

    void Initialise() {
        auto *b = Block<InitializeBlock>();
        if (in_.Bit()) {
            in_.Fill(b, sizeof *b);
        }
        // Word A selects the device: only simulated ones (0..6), never a SCSI generic node.
        b->deviceWordA = static_cast<std::uint16_t>(b->deviceWordA % 7u);
        vInitializeScanner(b);
        Trace("vInitializeScanner", b);
    }

    void Capability() {
        auto *b = Block<CapabilityBlock>();
        // Bit 0 fills the whole block from the input; otherwise bits 1 and 2 choose the flag and
        // the aux request. Bits 3 and 4 leave out the two lists in both cases.
        const std::uint8_t form = in_.Byte();
        if (form & 1u) {
            in_.Fill(b, sizeof *b);
        } else {
            b->sourceFlags = PickSource();
            b->capabilityFlags = (form & 2u) ? 0x8000 : 0;
            b->auxRequest = (form & 4u) ? in_.U16() : std::uint16_t{0};
        }
        // The table pointers are set after the fill, so raw input bytes do not end up as addresses
        // the driver would follow.
        b->valueTable1 = reinterpret_cast<int32_t *>(Hold(256 * sizeof(int32_t)));
        b->valueTable2 = reinterpret_cast<int32_t *>(Hold(256 * sizeof(int32_t)));
        b->valueTable3 = reinterpret_cast<int32_t *>(Hold(256 * sizeof(int32_t)));
        b->resolutionList =
            (form & 8u) ? nullptr : reinterpret_cast<uint16_t *>(Hold(150 * sizeof(uint16_t)));
        b->patternList = (form & 16u) ? nullptr : reinterpret_cast<uint16_t *>(Hold(13 * sizeof(uint16_t)));
        vScannerCapability(b);
        Trace("vScannerCapability", b);
    }

    void Defaults() {
        auto *b = Block<ScanSettings>();
        b->sourceFlags = PickSource();
        vDefaultAttribute(b);
        Trace("vDefaultAttribute", b);
        // The block is kept whatever the call answered. A later Defaults replaces the pointer, and
        // starts from then on copy the newer block.
        defaults_ = b;
    }

    std::uint16_t Pick(const std::uint16_t *values, std::size_t count) {
        const std::uint8_t b = in_.Byte();
        // 0xF0 and above: a raw 16-bit value follows.
        return b < 0xF0 ? values[b % count] : in_.U16();
    }

    // A start with the defaults edited (or replaced) by the input. Answers the code.
    std::int16_t Start(bool film) {
        // The film block is handled through a ScanSettings pointer as well, so the code relies on
        // it beginning with the same layout. The defaults cover that common part; the film fields
        // after it stay zero unless the whole block is filled from the input.
        const std::size_t size = film ? sizeof(FilmScanSettings) : sizeof(ScanSettings);
        std::uint8_t *bytes = Hold(size);
        if (defaults_ != nullptr) {
            std::memcpy(bytes, defaults_, sizeof(ScanSettings));
        }
        auto *s = reinterpret_cast<ScanSettings *>(bytes);
        const std::uint8_t form = in_.Byte();
        if (form & 1u) {
            in_.Fill(bytes, size);
        } else {
            // Each bit of this byte opens one group of edits; groups not chosen keep the defaults.
            // With 0x05 the image mode and the resolution are picked and the rest is left as it
            // was.
            const std::uint8_t edit = in_.Byte();
            if (edit & 1u) {
                static constexpr std::uint16_t kModes[] = {14, 1, 2, 4, 8};
                s->imageMode = Pick(kModes, 5);
            }
            if (edit & 2u) {
                static constexpr std::uint16_t kBits[] = {1, 8, 16, 14, 2, 4, 10, 12};
                s->bitsPerSample = Pick(kBits, 8);
            }
            if (edit & 4u) {
                static constexpr std::uint16_t kDpi[] = {50, 75, 100, 150, 300, 600, 1200, 2400};
                s->resolution = Pick(kDpi, 8);
            }
            if (edit & 8u) {
                s->areaLeft = in_.U16();
                s->areaTop = in_.U16();
                s->areaRight = in_.U16();
                s->areaBottom = in_.U16();
            }
            if (edit & 16u) {
                s->binarisation = static_cast<std::uint16_t>(in_.Byte() % 8u);
                s->patternIndex = in_.Byte();
                s->userPatternSize = static_cast<std::uint16_t>(in_.Byte() % 17u);
            }
            if (edit & 32u) {
                s->optionFlags = in_.U16();
            }
            if (edit & 64u) {
                static constexpr std::uint16_t kTone[] = {0, 4, 16, 64, 128};
                s->toneTableSize = Pick(kTone, 5);
            }
            if (edit & 128u) {
                for (int c = 0; c < 3; ++c) {
                    s->contrast[c] = static_cast<int32_t>(in_.U32());
                    s->brightness[c] = static_cast<int32_t>(in_.U32());
                    s->balance[c] = static_cast<int32_t>(in_.U32());
                }
                s->sourceFlags = PickSource();
            }
        }
        // Done after both branches, so a block filled raw is held to the same area caps as an
        // edited one.
        LimitArea(*s);
        // The host's own buffers, each exactly as large as the block says.
        if (s->userPatternSize > 256) {
            // Brings the side to 0..256, so the square pattern below needs at most 65536 bytes. A
            // raw 300 becomes 43.
            s->userPatternSize = static_cast<std::uint16_t>(s->userPatternSize % 257u);
        }
        const std::size_t patternBytes = std::size_t{s->userPatternSize} * s->userPatternSize;
        std::uint8_t *pattern = Hold(patternBytes);
        in_.Fill(pattern, patternBytes);
        s->userPattern = pattern;
        if (form & 2u) {
            s->levelPoints = nullptr;
        } else {
            auto *levels = reinterpret_cast<std::uint16_t *>(Hold(9 * sizeof(std::uint16_t)));
            in_.Fill(levels, 9 * sizeof(std::uint16_t));
            s->levelPoints = levels;
        }
        if (form & 4u) {
            s->toneTable = nullptr;
        } else {
            // The size follows the fields as they finally stand, so this must come after the
            // edits. Samples of up to 8 bits take one byte an entry and deeper ones two; mode 14
            // has three tables. At 16 bits in mode 14, an entry count of 256 gives 1536 bytes.
            const std::size_t tableBytes = std::size_t{orvand::HostToneEntries(s->toneTableSize)} *
                                           (s->bitsPerSample <= 8 ? 1u : 2u) * (s->imageMode == 14 ? 3u : 1u);
            std::uint8_t *table = Hold(tableBytes);
            FillRamp(table, tableBytes, in_.Byte());
            s->toneTable = table;
        }
        if (film) {
            auto *f = reinterpret_cast<FilmScanSettings *>(bytes);
            // Zero to five frames, with one more slot for the end entry.
            const std::size_t entries = in_.Byte() % 6u;
            auto *list = reinterpret_cast<std::int32_t *>(Hold((entries + 1) * sizeof(std::int32_t)));
            for (std::size_t i = 0; i < entries; ++i) {
                const std::int32_t b = in_.Byte();
                list[i] = b < 0x80 ? b : b - 0x100; // a signed byte: frames -128..127
            }
            // The last entry lies in -128..-1, so the list has a negative value inside its
            // allocation even with no frames. A frame byte of 0x80 or more is negative too and may
            // come before it.
            list[entries] = -1 - (in_.Byte() & 0x7F);
            f->frameList = list;
            vAPSScannerStartScan(f);
            Trace("vAPSScannerStartScan", f);
        } else {
            vScannerStartScan(s);
            Trace("vScannerStartScan", s);
        }
        // A failed start may leave an earlier scan open (its lines still come),
        // or open the new one even so (its start command failed after the
        // set-up): the host keeps every width it was told since the last
        // start that succeeded, that one's included.
        if (started_ != nullptr) {
            // If start A succeeds and B and C fail, the list holds A when B is recorded, and A and
            // B when C is. Once a start D succeeds, its width alone counts, and the list is
            // cleared at the start after it.
            if (Code(started_->result) == 1) {
                earlier_.clear();
            }
            earlier_.push_back(started_);
        }
        started_ = s;
        film_ = film;
        // For a film start this reads the answer through the common layout, as the film export
        // wrote it to the same bytes.
        return Code(s->result);
    }

    // Coordinates are in thousandths of an inch, so pixels are mils * dpi / 1000; a resolution of
    // 0 counts as 1 to keep the divisions valid. The width is cut first because the line count
    // allowed depends on it. With a cap of 2048 at 300 dpi, a width of 8500 mils (2550 pixels)
    // becomes 6826 mils, or 2047 pixels.
    void LimitArea(ScanSettings &s) const {
        const std::uint64_t dpi = s.resolution == 0 ? 1 : s.resolution;
        if (limits_.maxAreaWidth != 0 && s.areaRight > s.areaLeft &&
            (std::uint64_t{s.areaRight} - s.areaLeft) * dpi / 1000 > limits_.maxAreaWidth) {
            s.areaRight = static_cast<std::uint16_t>(s.areaLeft + limits_.maxAreaWidth * 1000u / dpi);
        }
        if (limits_.maxAreaPixels == 0) {
            return;
        }
        // Takes the edges in either order and counts both ends, so the result is at least 1. The
        // 64-bit type keeps width times height from overflowing.
        const auto span = [](std::uint16_t a, std::uint16_t b) {
            return static_cast<std::uint64_t>(a > b ? a - b : b - a) + 1;
        };
        const std::uint64_t width = span(s.areaRight, s.areaLeft) * dpi / 1000 + 1;
        const std::uint64_t height = span(s.areaBottom, s.areaTop) * dpi / 1000 + 1;
        if (width * height > limits_.maxAreaPixels) {
            // Continuing that example with a cap of 32768 pixels: the width counts as 2049, which
            // allows 15 lines, so the bottom goes 50 mils below the top. A width above the cap
            // gives 0 and puts the bottom at the top.
            const std::uint64_t mils = limits_.maxAreaPixels / width * 1000 / dpi;
            s.areaBottom = static_cast<std::uint16_t>(s.areaTop + mils);
        }
    }

    // Bytes of one output line as a host computes them from a start's answer.
    static std::size_t LineBytesOf(const ScanSettings *s) {
        if (s == nullptr) {
            return 1;
        }
        const std::size_t width = s->lineWidth;
        // At one bit a sample lineWidth is taken as bytes already. Otherwise it is pixels: 1000 of
        // them in mode 14 at 16 bits make 6000 bytes.
        if (s->bitsPerSample == 1) {
            return width;
        }
        return width * (s->imageMode == 14 ? 3u : 1u) * (s->bitsPerSample > 8 ? 2u : 1u);
    }
    std::size_t LineBytes() const {
        std::size_t widest = LineBytesOf(started_);
        // After a failed start the lines may belong to an earlier scan, so the buffer must fit the
        // widest candidate; a narrower one would be overrun by a correct driver.
        if (started_ == nullptr || Code(started_->result) != 1) {
            for (const ScanSettings *s : earlier_) {
                widest = std::max(widest, LineBytesOf(s));
            }
        }
        return widest;
    }

    // One image call; false when the scan has nothing more to give.
    bool GetImage() {
        auto *b = Block<GetImageBlock>();
        const std::uint8_t choice = in_.Byte();
        // Choice 0 asks for 64 lines, 0xFF for a raw 32-bit count, and other values for that many
        // lines. 0xFE also passes a null buffer.
        std::uint32_t lines = choice == 0 ? 64u : choice == 0xFF ? in_.U32() : choice;
        const std::size_t lineBytes = LineBytes();
        // The product is formed in size_t so that a large raw count is not cut to 32 bits. With a
        // cap of 16384 and lines of 6000 bytes, 2 lines remain; a line longer than the cap leaves
        // 0. The zero test guards the division.
        if (lineBytes != 0 && std::size_t{lines} * lineBytes > limits_.maxImageBuffer) {
            lines = static_cast<std::uint32_t>(limits_.maxImageBuffer / lineBytes);
        }
        b->linesRequested = lines;
        b->linesRemaining = (choice & 0x80u) ? in_.U32() : 0;
        // The image buffer lives for the call only; its contents before the
        // call do not matter (not zeroed: that would cost more than the call).
        std::unique_ptr<std::uint8_t[]> buffer;
        if (choice != 0xFE) {
            buffer = std::make_unique_for_overwrite<std::uint8_t[]>(std::size_t{lines} * lineBytes);
        }
        b->buffer = buffer.get();
        vScannerGetImage(b);
        if (Tracing()) {
            std::fprintf(stderr, "vScannerGetImage(%u lines of %zu bytes) -> %d delivered %u remaining %u\n",
                         lines, lineBytes, Code(b->result), b->linesDelivered, b->linesRemaining);
        }
        // A film scan goes on with its next frame after a frame's last block.
        return Code(b->result) == 1 && b->linesDelivered != 0xFFFFFFFFu && (b->linesRemaining != 0 || film_);
    }

    void Control(std::uint8_t op) {
        // The remainder runs from 0 to 10, and 10 falls to the default, an abort in the middle of
        // the session.
        switch (op % 11u) {
        case 0: {
            auto *b = Block<LampBlock>();
            vGetLampStatus(b);
            break;
        }
        case 1: {
            auto *b = Block<LampBlock>();
            b->lampWord = in_.U16();
            b->lampOffTime = static_cast<int32_t>(in_.U32());
            b->secondLampTime = static_cast<int32_t>(in_.U32());
            vSetLampStatus(b);
            break;
        }
        case 2: {
            auto *b = Block<SampleLinesBlock>();
            vGetSampleLines(b);
            break;
        }
        case 3: {
            auto *b = Block<SampleLinesBlock>();
            // Half the choices stay within 0..39; the others take any 16-bit value.
            b->sampleLines = in_.Bit() ? in_.U16() : static_cast<std::uint16_t>(in_.Byte() % 40u);
            vSetSampleLines(b);
            break;
        }
        case 4: {
            auto *b = Block<LensBlock>();
            b->lensIndex = in_.U16();
            vScannerMutiLens(b);
            break;
        }
        case 5: {
            auto *b = Block<HolderStatusBlock>();
            vAPSHolderStatus(b);
            break;
        }
        case 6: {
            auto *b = Block<ParamBlock>();
            vAPSFilmEject(b);
            break;
        }
        case 7: {
            auto *b = Block<FilmFocusBlock>();
            b->autoFocus = static_cast<int32_t>(in_.U32());
            b->focusPosition = static_cast<int32_t>(in_.U32());
            vAPSFilmFocus(b);
            break;
        }
        case 8: {
            auto *b = Block<FilmScrollBlock>();
            b->scrollAmount = in_.U16();
            vAPSFilmScroll(b);
            break;
        }
        case 9:
            vPaperReady();
            break;
        default: {
            auto *b = Block<ParamBlock>();
            vScannerAbortScan(b);
            Trace("vScannerAbortScan", b);
            break;
        }
        }
    }

    void Operation(std::uint8_t op) {
        // Image calls have two of the nine values and controls two (7 and 8), the latter reading
        // another byte for the control itself. Answers are dropped here, so images are also asked
        // for after failed starts.
        switch (op % 9u) {
        case 0:
            Initialise();
            break;
        case 1:
            Capability();
            break;
        case 2:
            Defaults();
            break;
        case 3:
            Start(false);
            break;
        case 4:
            Start(true);
            break;
        case 5:
        case 6:
            GetImage();
            break;
        default:
            Control(in_.Byte());
            break;
        }
    }

    // The host ends the scan; then the library is unloaded. Nothing may stay
    // allocated afterwards.
    void End() {
        // The order matters: the abort and the detach run while the host's blocks are still
        // allocated, and the live blocks are counted after both have had their chance to free
        // them. The driver state is cleared last, ready for the next session.
        auto *b = Block<ParamBlock>();
        vScannerAbortScan(b);
        orvand::ProcessDetach();
        if (orvand::LiveGlobalBlocks() != 0) {
            std::abort(); // the scaler's line buffers outlived the scan
        }
        orvand::gDriver = orvand::DriverState{};
    }

    // Both are references, so the caller's reader and limits must outlive the session.
    ByteSource &in_;
    const SessionLimits &limits_;
    std::vector<std::unique_ptr<std::uint8_t[]>> held_;
    ScanSettings *defaults_ = nullptr;
    ScanSettings *started_ = nullptr; // the block of the last start call
    // The starts before it, back to the last one that succeeded.
    std::vector<ScanSettings *> earlier_;
    bool film_ = false;
};

} // namespace

void ResetDriver() {
    orvand::SetSleepFunction(&NoSleep);
    orvand::gDriver = orvand::DriverState{};
}

void RunHostSession(ByteSource &host, const SessionLimits &limits) {
    Host session(host, limits);
    // Run ends with the shutdown; the host's memory is freed after that, when session goes out of
    // scope.
    session.Run();
}

} // namespace orvand_fuzz
