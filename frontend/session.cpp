// One scan through the driver, frame by frame and block by block.
#include "frontend/session.h"

#include "orvand/pathmux32.h"

#include "frontend/offer.h"
#include "frontend/units.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace orvand::frontend {
namespace {

// vScannerGetImage's linesDelivered when the driver ends the frame list at a
// frame the film lacks.
constexpr uint32_t kEndOfList = 0xFFFFFFFFu;

// Counts the calling thread's processor time, not elapsed time, so time spent blocked waiting for
// the scanner does not enter driverSeconds.
double ThreadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// "No data" in every layout: white (bi-level 1 is black).
uint8_t WhiteByte(uint32_t bits) {
    return bits == 1 ? 0x00 : 0xFF;
}

Error Cancelled() {
    return Error{ErrorKind::Cancelled, "scan cancelled", 1};
}

} // namespace

Session::~Session() {
    End();
}

// The flag is set before the interrupt, so that a driver call cut short by it is reported as a
// cancel and not as a scanner failure. The scan itself is ended by the thread that runs it, at its
// next check.
void Session::Cancel() noexcept {
    cancel_.store(true, std::memory_order_relaxed);
    PathmuxInterrupt();
}

// Always returns false, so that callers can record an error, release the scan and leave in one
// statement.
bool Session::Stop(Error error) {
    error_ = std::move(error);
    End();
    return false;
}

void Session::End() {
    if (open_) {
        ParamBlock abort{};
        vScannerAbortScan(&abort);
    }
    open_ = false;
    inFrame_ = false;
    pending_ = padding_ = 0;
    endedShort_ = false;
}

// The scan is ended before ProbeFrames runs, since the driver serves one scan at a time and the
// probe needs it. The probe is given the cancel flag too.
Error Session::MissingFrame(int32_t frame, uint32_t result) {
    End();
    std::string text = "frame " + std::to_string(frame) + " holds no picture";
    if (options_.nameMissingFrames) {
        const std::vector<int32_t> present =
            ProbeFrames(plan_->source, plan_->framePositions, plan_->offerDefaults, &cancel_);
        text += "; the film's pictures are frames " + FrameRanges(present);
    }
    return Error{ErrorKind::NoFrame, text, result};
}

void Session::GeometryFromSettings() {
    const ScanSettings &s = *reinterpret_cast<const ScanSettings *>(&started_);
    FrameGeometry &g = geometry_;
    g = plan_->expected;
    g.lines = s.lineCount;
    g.resolution = s.resolution;
    if (g.bits == 1) {
        // Bi-level lines: lineWidth counts bytes, whose last may hold padding
        // bits. The pixels are the plan's, which for line art the scanner
        // makes are the scanner's own count (a column it did not send is none).
        driverLineBytes_ = s.lineWidth;
        g.pixels = std::min(plan_->expected.pixels, driverLineBytes_ * 8u);
        g.lineBytes = options_.format == LineFormat::Spread16 ? (g.pixels + 7) / 8 : driverLineBytes_;
    } else {
        g.pixels = s.lineWidth;
        driverLineBytes_ = g.pixels * g.channels * (g.bits / 8);
        g.lineBytes = driverLineBytes_;
    }
    g.frameNumber = plan_->film ? plan_->frameNumbers[frameIndex_] : 0;
    fetched_ = padding_ = pending_ = 0;
    endedShort_ = false;
    frameDone_ = false;
    inFrame_ = true;
    progress_.frameIndex = frameIndex_;
    progress_.linesDone = 0;
    progress_.linesTotal = g.lines;
    const size_t need = static_cast<size_t>(blockLines_) * std::max(driverLineBytes_, g.lineBytes);
    if (raw_.size() < need) {
        raw_.resize(need);
    }
}

Error Session::Start(const ScanPlan &plan, const SessionOptions &options) {
    End();
    error_ = {};
    // Only the address is kept, so the plan must stay alive and in place until the session is done
    // with it.
    plan_ = &plan;
    options_ = options;
    frameIndex_ = 0;
    begun_ = false;
    blockLines_ = 0;
    progress_ = Progress{};
    progress_.frameCount = plan.film ? static_cast<uint32_t>(plan.frameNumbers.size()) : 1;
    if (CancelRequested()) {
        Stop(Cancelled());
        return error_;
    }
    if (options.applyDeviceSettings) {
        if (plan.samples) {
            SampleLinesBlock samples{};
            samples.sampleLines = static_cast<uint16_t>(*plan.samples);
            vSetSampleLines(&samples);
            // A scanner that refuses the setting is no obstacle when a single sample line was
            // asked for.
            if (samples.result != 1 && *plan.samples > 1) {
                return error_ = Error::Driver("cannot set multi-sampling", samples.result);
            }
        }
        if (plan.autoFocus || plan.focus) {
            FilmFocusBlock focus{};
            focus.autoFocus = plan.autoFocus ? 1 : 0;
            focus.focusPosition = plan.autoFocus ? 0 : plan.focus.value_or(0);
            vAPSFilmFocus(&focus);
            if (focus.result != 1) {
                return error_ = Error::Driver("cannot set the focus", focus.result);
            }
        }
        if (plan.lampOffTime) {
            LampBlock now{};
            vGetLampStatus(&now);
            // Bit 0x4000 of the lamp word selects which of the two times is compared. The time is
            // written only when it differs, and a failed status read skips the step without an
            // error.
            const int32_t current = (now.lampWord & 0x4000u) ? now.secondLampTime : now.lampOffTime;
            if (now.result == 1 && current != *plan.lampOffTime) {
                LampBlock set{};
                set.lampWord = now.lampWord & 0x8003u;
                set.lampOffTime = *plan.lampOffTime;
                vSetLampStatus(&set);
                if (set.result != 1) {
                    return error_ = Error::Driver("cannot set the lamp-off time", set.result);
                }
            }
        }
    }
    // The driver writes its result and the real line sizes into the block, so it gets a copy and
    // the plan stays unchanged. The copied pointers still lead into the plan's vectors.
    started_ = plan.settings;
    ScanSettings &head = *reinterpret_cast<ScanSettings *>(&started_);
    if (plan.film) {
        // The driver reads the list as the frames come: it stays the plan's.
        started_.frameList = const_cast<int32_t *>(plan.frameList.data());
        vAPSScannerStartScan(&started_);
    } else {
        vScannerStartScan(&head);
    }
    if (head.result != 1) {
        // A cancelled start also comes back as a failure, so the cancel is checked before the
        // result code is interpreted.
        if (CancelRequested()) {
            Stop(Cancelled());
            return error_;
        }
        if (plan.film && ResultCode(head.result) == ORVAND_RESULT_TOO_MANY_WINDOWS) {
            open_ = true; // the list is held: MissingFrame aborts it
            return error_ = MissingFrame(plan.frameNumbers.front(), head.result);
        }
        return error_ = Error::Driver("the scanner refused to start the scan", head.result);
    }
    open_ = true;
    // One line is enough for this first look at the geometry, whose line size is needed to work
    // out the real block. inFrame_ is cleared again because only NextFrame may open a frame for
    // reading.
    blockLines_ = 1;
    GeometryFromSettings();
    inFrame_ = false;
    if (geometry_.lines == 0 || geometry_.pixels == 0) {
        Stop(Error::Usage("the scan area holds no pixels at " + std::to_string(geometry_.resolution) +
                          " dpi"));
        return error_;
    }
    // With blockBytes 65536 and lines of 6000 bytes a block holds 10 lines. A line longer than
    // blockBytes would give 0 and is raised to one line per block.
    blockLines_ =
        std::max(1u, std::min(geometry_.lines, options.blockBytes / std::max(1u, driverLineBytes_)));
    raw_.assign(static_cast<size_t>(blockLines_) * std::max(driverLineBytes_, geometry_.lineBytes), 0);
    return {};
}

// Read the current frame to its end with NextLines before asking for the next, as nothing here
// skips unread lines. False means the end of the scan or a failure, told apart by error_.
bool Session::NextFrame(FrameGeometry &geometry) {
    if (!open_ || error_) {
        return false;
    }
    if (CancelRequested()) {
        return Stop(Cancelled());
    }
    if (!begun_) {
        begun_ = true;
        GeometryFromSettings();
        // A film frame's first block comes now, so that a frame the film lacks is told here.
        if (plan_->film && !Fetch(false)) {
            return false;
        }
    } else {
        if (!plan_->film || frameIndex_ + 1 >= plan_->frameNumbers.size()) {
            End(); // the list is done: release the scan
            return false;
        }
        // The index and frame number move on before the fetch, so that an error names the frame
        // being started and not the one just finished.
        ++frameIndex_;
        geometry_.frameNumber = plan_->frameNumbers[frameIndex_];
        if (!Fetch(true)) {
            return false;
        }
    }
    geometry = geometry_;
    return true;
}

bool Session::Fetch(bool firstOfLaterFrame) {
    const uint32_t bits = geometry_.bits;
    std::fill(raw_.begin(), raw_.end(), WhiteByte(bits));
    GetImageBlock get{};
    get.buffer = raw_.data();
    // The driver stores the code of each step of a later frame's set-up (up to
    // its start command) in the film block: 1 after a failed call means the
    // frame was set up and a read failed.
    ScanSettings &head = *reinterpret_cast<ScanSettings *>(&started_);
    head.result = 0;
    get.linesRequested = firstOfLaterFrame ? blockLines_ : std::min(blockLines_, geometry_.lines - fetched_);
    const double t0 = ThreadSeconds();
    vScannerGetImage(&get);
    progress_.driverSeconds += ThreadSeconds() - t0;
    const int32_t frame = geometry_.frameNumber;
    if (get.result != 1) {
        if (CancelRequested()) {
            return Stop(Cancelled()); // the cancel cut the read short
        }
        const int16_t code = ResultCode(get.result);
        if (firstOfLaterFrame && code == ORVAND_RESULT_NO_SCAN_IN_PROGRESS) {
            End(); // the frame list ended with the last frame delivered
            return false;
        }
        if (firstOfLaterFrame && code == ORVAND_RESULT_TOO_MANY_WINDOWS) {
            return Stop(MissingFrame(frame, get.result));
        }
        const bool setUpFailed =
            firstOfLaterFrame && (head.result != 1 || code == ORVAND_RESULT_OUT_OF_MEMORY);
        return Stop(Error::Driver(setUpFailed ? "the scanner could not start frame " + std::to_string(frame)
                                  : firstOfLaterFrame
                                      ? "the scan failed while reading frame " + std::to_string(frame)
                                      : std::string("the scan failed while reading the image"),
                                  get.result));
    }
    if (get.linesDelivered == kEndOfList) {
        // The driver ends the frame list at a frame the film lacks.
        return Stop(MissingFrame(frame, 1));
    }
    if (firstOfLaterFrame) {
        GeometryFromSettings(); // the frames of one scan share their size, known only now
    }
    const FrameGeometry &g = geometry_;
    const uint32_t delivered = get.linesDelivered; // a copy: packed fields bind to no reference
    const uint32_t lines = std::min(delivered, g.lines - fetched_);
    if (options_.format == LineFormat::Spread16 && (g.bits == 16 || g.lineBytes != driverLineBytes_)) {
        // In place, line by line: a handed-out line is never longer than the driver's.
        for (uint32_t y = 0; y < lines; ++y) {
            const uint8_t *in = raw_.data() + static_cast<size_t>(y) * driverLineBytes_;
            uint8_t *out = raw_.data() + static_cast<size_t>(y) * g.lineBytes;
            if (g.bits != 16) {
                std::memmove(out, in, g.lineBytes);
                continue;
            }
            for (uint32_t i = 0; i < g.pixels * g.channels; ++i) {
                const uint16_t sample =
                    SpreadSample(in[2 * i] | static_cast<uint32_t>(in[2 * i + 1]) << 8, g.significantBits);
                std::memcpy(out + 2 * i, &sample, 2);
            }
        }
    }
    pending_ = lines;
    fetched_ += lines;
    if (get.linesRemaining == 0 || fetched_ >= g.lines) {
        // A frame the scanner ended early: padded only on request, else the
        // scan fails once the lines that came are handed out.
        if (options_.padShortFrames) {
            padding_ = g.lines - fetched_;
        } else {
            endedShort_ = fetched_ < g.lines;
        }
        frameDone_ = true;
        if (!plan_->film) {
            open_ = false; // a single scan ends with its last block
        }
    }
    return true;
}

bool Session::NextLines(LineSpan &span) {
    span = LineSpan{};
    while (inFrame_ && !error_) {
        if (CancelRequested()) {
            return Stop(Cancelled());
        }
        const FrameGeometry &g = geometry_;
        uint32_t lines = 0;
        if (pending_ > 0) {
            lines = pending_;
            pending_ = 0;
        } else if (endedShort_) {
            const std::string what =
                plan_->film ? "frame " + std::to_string(g.frameNumber) : std::string("the page");
            return Stop(Error::Driver("the scanner ended " + what + " after " + std::to_string(fetched_) +
                                          " of " + std::to_string(g.lines) + " lines",
                                      static_cast<uint16_t>(ORVAND_RESULT_END_OF_DATA)));
        } else if (padding_ > 0) {
            lines = std::min(padding_, blockLines_);
            padding_ -= lines;
            std::fill_n(raw_.begin(), static_cast<size_t>(lines) * g.lineBytes, WhiteByte(g.bits));
        } else if (frameDone_) {
            inFrame_ = false; // the end of the frame
            return false;
        } else if (!Fetch(false)) {
            return false;
        } else {
            continue;
        }
        span.data = raw_.data();
        span.lines = lines;
        span.firstLine = progress_.linesDone;
        progress_.linesDone += lines;
        progress_.bytes += static_cast<uint64_t>(lines) * g.lineBytes;
        return true;
    }
    return false;
}

} // namespace orvand::frontend
