// One scan through the driver: start, the frames and their lines, progress,
// cancel and a clean end on every path.
//
//   Session session;
//   if (Error e = session.Start(plan, options)) ...      // nothing held on failure
//   FrameGeometry frame;
//   while (session.NextFrame(frame)) {                   // false: list done, failed or cancelled
//       LineSpan span;
//       while (session.NextLines(span)) { ...span.lines lines at span.data... }
//       if (session.Failed()) break;                     // error() says why; the scan is ended
//   }
//   session.End();                                       // idempotent; the destructor calls it
//
// The driver is called only from the thread that calls Start, NextFrame,
// NextLines and End. Cancel may be called from any thread and from a signal
// handler: it only sets a lock-free atomic flag, which the scanning thread
// reads before each driver call; the scan is then aborted (vScannerAbortScan)
// on the scanning thread and the calls return false with ErrorKind::Cancelled.
// A driver call already running is not interrupted by the session: with the
// SCSI generic transport a signal ends a stalled command, and the session stops
// as soon as that call returns.
#pragma once

#include "frontend/errors.h"
#include "frontend/request.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvand::frontend {

// How 16-bit samples and bi-level lines are handed out.
enum class LineFormat {
    // As the driver writes them: 16-bit little-endian on the scanner's scale;
    // bi-level lines as long as the driver's (lineBytes may exceed the pixels'
    // bytes). What the writers take.
    Driver,
    // SANE's: 16-bit in host byte order spread over the whole range; bi-level
    // lines cut to (pixels + 7) / 8 bytes.
    Spread16,
};

struct SessionOptions {
    LineFormat format = LineFormat::Driver;
    // Bytes asked of the driver per call: smaller serves a cancel sooner,
    // larger costs fewer calls. At least one line is always asked for.
    uint32_t blockBytes = 1u << 20;
    // Apply the plan's samples, focus and lamp-off time before starting.
    bool applyDeviceSettings = true;
    // A frame the film lacks: probe the film (a short scan of every position)
    // to name the frames that hold pictures in the message.
    bool nameMissingFrames = true;
    // A frame the scanner ends before its last line: false, the lines that
    // came are handed out and the scan then fails ("the scanner ended the page
    // after N of M lines"); true, for a caller that must have the announced
    // size, the frame is completed with white lines (bi-level 0, else 0xFF).
    bool padShortFrames = false;
};

// Whole lines of the current frame: `lines` lines of geometry.lineBytes each,
// valid until the next call on the session.
struct LineSpan {
    const uint8_t *data = nullptr;
    uint32_t lines = 0;
    uint32_t firstLine = 0; // index of the first of them within the frame
};

struct Progress {
    uint32_t frameIndex = 0, frameCount = 1; // frames of the list begun / in it
    uint32_t linesDone = 0, linesTotal = 0;  // of the current frame
    uint64_t bytes = 0;                      // handed out in the whole scan
    double driverSeconds = 0;                // thread CPU time spent in vScannerGetImage
};

class Session {
  public:
    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session();

    // Applies the device settings, then starts the plan's scan (the plan must
    // outlive the session). On failure nothing is held: a frame the film lacks
    // is ErrorKind::Unsupported naming the frames that hold pictures, a driver
    // refusal Driver, an area without pixels Usage.
    Error Start(const ScanPlan &plan, const SessionOptions &options = SessionOptions{});

    // Begins the next frame (the first after Start; the next film frame after
    // a frame's last line) and fills its geometry. False at the end of the
    // frame list (error() empty), when the film lacks the frame (Unsupported),
    // on a failure or a cancel; the scan is then ended.
    bool NextFrame(FrameGeometry &geometry);

    // The next whole lines of the frame. False at the end of the frame
    // (error() empty) or when the scan failed or was cancelled (error() set,
    // the scan ended). A frame the scanner ends early fails once its lines are
    // handed out (ErrorKind::Driver, END_OF_DATA), unless padShortFrames.
    bool NextLines(LineSpan &span);

    // Requests a cancel: async-signal-safe and thread-safe (sets a flag).
    // A command the scanner hangs in (SCSI generic) ends at once with a
    // failure, which the session reports as the cancel.
    void Cancel() noexcept;
    bool CancelRequested() const noexcept { return cancel_.load(std::memory_order_relaxed); }
    // Forgets a cancel request (a front end that has served it).
    void ClearCancel() noexcept { cancel_.store(false, std::memory_order_relaxed); }

    // Ends the scan: aborts whatever the driver holds, so the next Start (or
    // another driver call) finds it ready. Idempotent; keeps error().
    void End();

    bool Active() const { return open_; }
    bool Failed() const { return static_cast<bool>(error_); }
    const Error &error() const { return error_; }
    const Progress &progress() const { return progress_; }
    const FrameGeometry &geometry() const { return geometry_; }

  private:
    bool Fetch(bool firstOfFrame);
    bool Stop(Error error);
    Error MissingFrame(int32_t frame, uint32_t result);
    void GeometryFromSettings();

    std::atomic<bool> cancel_{false};
    static_assert(std::atomic<bool>::is_always_lock_free, "Cancel must be async-signal-safe");
    const ScanPlan *plan_ = nullptr;
    SessionOptions options_;
    FilmScanSettings started_{};
    bool open_ = false, begun_ = false, inFrame_ = false, frameDone_ = false;
    uint32_t frameIndex_ = 0;
    FrameGeometry geometry_;
    Progress progress_;
    Error error_;
    uint32_t blockLines_ = 0, driverLineBytes_ = 0;
    uint32_t fetched_ = 0;    // lines of the frame received from the driver (and padding)
    uint32_t padding_ = 0;    // white lines still to hand out after an early end
    bool endedShort_ = false; // the scanner ended the frame early: fail after its lines
    uint32_t pending_ = 0;    // lines in out_ not yet handed out
    std::vector<uint8_t> raw_, out_;
};

} // namespace orvand::frontend
