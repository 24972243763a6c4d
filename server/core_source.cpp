// The front-end core behind the eSCL service. The driver serves one scan per
// process and the service allows one job at a time, so a page's session is
// started, read and ended on the connection thread that sends it.
#include "core_source.h"

#include "escl_documents.h"
#include "frontend/offer.h"
#include "frontend/request.h"
#include "frontend/scanner.h"
#include "frontend/session.h"
#include "frontend/units.h"
#include "writers/encoder_settings.h"
#include "writers/image_writer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace orvand::serve {

namespace fe = orvand::frontend;
namespace wr = orvand::writers;

// Finds a length in mils (1/1000 inch) that rounds to the pixel count the client expects for units
// of 1/300 inch. All mils from lo to hi round to that count, and the one closest to the true
// length is taken. For 25 pixels at 75 dpi the range is 327 to 339, so the nearest value for 100
// units, 333, stands unchanged.
uint32_t MilsForPixels(uint32_t units, uint32_t resolution) {
    const uint64_t pixels = UnitsToPixels(units, resolution);
    // One unit is 10/3 mils; adding 1 before the division rounds to nearest: 1 unit gives 3 and 2
    // units give 7.
    const uint64_t nearest = (uint64_t{units} * 10 + 1) / 3;
    // Rounded up, while hi is rounded down, so both ends lie inside the range. The test keeps the
    // unsigned subtraction from wrapping at 0 pixels.
    const uint64_t lo = pixels * 1000 >= 500 ? (pixels * 1000 - 500 + resolution - 1) / resolution : 0;
    const uint64_t hi = (pixels * 1000 + 499) / resolution;
    // Above 1000 dpi some counts have no whole mil: 3 pixels at 1200 dpi give lo 3 and hi 2.
    // Taking lo errs towards too many pixels (3 mils are 3.6), and CorePage can cut a surplus but
    // not fill a gap.
    if (lo > hi) {
        return static_cast<uint32_t>(lo);
    }
    return static_cast<uint32_t>(std::clamp(nearest, lo, hi));
}

// Both limits are inclusive and the result is ascending: 100 to 600 gives 100, 150, 200, 300, 400
// and 600. It can be empty, which CoreSource::Open refuses.
std::vector<uint32_t> EsclResolutions(uint32_t min, uint32_t max) {
    std::vector<uint32_t> out;
    for (uint32_t r : {75u, 100u, 150u, 200u, 300u, 400u, 600u, 1200u}) {
        if (r >= min && r <= max) {
            out.push_back(r);
        }
    }
    return out;
}

namespace {

// Collects what the writer produces; the encoder thread writes, the sending
// thread takes.
class BufferSink : public wr::ByteSink {
  public:
    bool Write(const void *data, size_t size) override {
        std::lock_guard lock(mutex_);
        bytes_.append(static_cast<const char *>(data), size);
        return true;
    }
    // Appending and clearing under one lock hands each byte out once and in order, even while the
    // encoder thread is writing.
    void TakeInto(std::string &out) {
        std::lock_guard lock(mutex_);
        out.append(bytes_);
        bytes_.clear();
    }

  private:
    std::mutex mutex_;
    std::string bytes_;
};

// Each enumerator returns inside the switch; the last line serves values outside the enumeration.
wr::FileFormat WriterFormat(DocumentFormat f) {
    switch (f) {
    case DocumentFormat::Jpeg:
        return wr::FileFormat::Jpeg;
    case DocumentFormat::Png:
        return wr::FileFormat::Png;
    case DocumentFormat::Pdf:
        return wr::FileFormat::Pdf;
    }
    return wr::FileFormat::Png;
}

fe::Mode CoreMode(ColorMode m) {
    switch (m) {
    case ColorMode::BlackAndWhite1:
        return fe::Mode::LineArt;
    case ColorMode::Grayscale8:
        return fe::Mode::Grey;
    case ColorMode::RGB24:
        return fe::Mode::Colour;
    }
    return fe::Mode::Colour;
}

class CorePage : public PageScan {
  public:
    CorePage(fe::ScanPlan plan, const JobRequest &job) : plan_(std::move(plan)), job_(job) {}
    ~CorePage() override { Release(); }

    // The core's cancel, from any thread: the start in progress is interrupted.
    void Interrupt() { session_.Cancel(); }

    bool Begin(std::string &why) {
        fe::SessionOptions options;
        options.blockBytes = 256 * 1024;   // the first bytes go out soon after the first lines
        options.nameMissingFrames = false; // an empty frame ends a feeder job: no probe of the film
        if (fe::Error e = session_.Start(plan_, options)) {
            why = e.message;
            noFrame_ = e.kind == fe::ErrorKind::NoFrame;
            return false;
        }
        fe::FrameGeometry g;
        if (!session_.NextFrame(g)) {
            noFrame_ = session_.Failed() && session_.error().kind == fe::ErrorKind::NoFrame;
            why = session_.Failed() ? session_.error().message : "the scanner delivered no page";
            Release();
            return false;
        }
        width_ = UnitsToPixels(job_.region.width, job_.resolution);
        height_ = UnitsToPixels(job_.region.height, job_.resolution);
        // The driver's size may exceed the client's by rounding: the page is
        // cut to what the client computes, never padded.
        if (g.pixels < width_ || g.lines < height_) {
            why = "the scanner delivered " + std::to_string(g.pixels) + "x" + std::to_string(g.lines) +
                  " pixels for " + std::to_string(width_) + "x" + std::to_string(height_);
            Release();
            return false;
        }
        geometry_ = g;
        linesAt_ = std::chrono::steady_clock::now();
        wr::PageFormat page;
        page.pixels = width_;
        page.lines = height_;
        page.channels = g.channels;
        page.bits = g.bits;
        page.significantBits = g.significantBits;
        page.resolution = g.resolution;
        page.lineBytes = g.lineBytes;
        std::string error;
        writer_ = wr::OpenImageWriter(WriterFormat(job_.format), sink_, wr::EncoderSettings{}, error);
        if (writer_ != nullptr) {
            writer_ = wr::MakeQueuedWriter(std::move(writer_));
        }
        if (writer_ == nullptr || !writer_->BeginPage(page)) {
            why = writer_ != nullptr ? writer_->Error() : error;
            Release();
            return false;
        }
        return true;
    }

    bool Next(std::string &out) override {
        if (done_) {
            return false;
        }
        const size_t before = out.size();
        // Encoders may hold back several lines before producing output, so lines are fed until out
        // has grown. A true result therefore brings at least one new byte.
        while (out.size() == before) {
            fe::LineSpan span;
            // False stands for both a failure and the end of the frame.
            if (!session_.NextLines(span)) {
                if (session_.Failed()) {
                    return Fail(session_.error().message);
                }
                return Finish(out, before);
            }
            for (uint32_t i = 0; i < span.lines; ++i) {
                // Lines beyond the client's height are still taken from the session but dropped:
                // with 178 delivered for 177 the last is not written.
                if (written_ < height_) {
                    if (!writer_->WriteLine(span.data + size_t{i} * geometry_.lineBytes)) {
                        return Fail(writer_->Error());
                    }
                    ++written_;
                }
            }
            sink_.TakeInto(out);
        }
        NoteFirstByte();
        return true;
    }

    bool Failed() const override { return failed_; }
    std::string Error() const override { return error_; }
    void Cancel() override {
        session_.Cancel();
        Release();
        done_ = true;
    }
    uint32_t Width() const override { return width_; }
    uint32_t Height() const override { return height_; }
    uint32_t BytesPerLine() const override {
        return fe::LineBytes(width_, geometry_.channels, geometry_.bits);
    }
    uint32_t LinesDone() const override { return written_; }
    bool NoFrame() const { return noFrame_; }
    std::string Note() const override {
        char text[64];
        std::snprintf(text, sizeof text, "first byte %.3f s after the first lines", firstByteAfter_);
        return text;
    }

  private:
    // The page is over: the scanner is closed before the service hears of
    // it, so that the next job (or another program) can open it.
    void Release() {
        if (!released_) {
            released_ = true;
            session_.End();
            PathmuxClose();
        }
    }
    bool Fail(std::string why) {
        failed_ = true;
        done_ = true;
        error_ = std::move(why);
        Release();
        return false;
    }
    // The frame's last line: the document is finished and its tail handed out.
    bool Finish(std::string &out, size_t before) {
        done_ = true;
        Release();
        if (written_ != height_) {
            return Fail("the page ended after " + std::to_string(written_) + " lines");
        }
        if (!writer_->EndPage() || !writer_->Close()) {
            return Fail(writer_->Error());
        }
        sink_.TakeInto(out);
        NoteFirstByte();
        return out.size() > before;
    }
    void NoteFirstByte() {
        if (firstByteAfter_ < 0) {
            firstByteAfter_ =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - linesAt_).count();
        }
    }

    fe::ScanPlan plan_;
    JobRequest job_;
    fe::Session session_;
    fe::FrameGeometry geometry_;
    BufferSink sink_;
    std::unique_ptr<wr::ImageWriter> writer_;
    uint32_t width_ = 0, height_ = 0, written_ = 0;
    bool done_ = false, failed_ = false, released_ = false;
    bool noFrame_ = false; // Begin failed: the film holds no picture at the frame
    std::string error_;
    std::chrono::steady_clock::time_point linesAt_;
    double firstByteAfter_ = -1;
};

class CoreSource : public ScanSource {
  public:
    bool Open(const std::string &device, std::string &error) {
        device_ = device;
        if (fe::Error e = scanner_.Open(device)) {
            error = e.message;
            return false;
        }
        // Without a name the core chose the device: each job opens that one.
        device_ = scanner_.Name();
        if (fe::Error e = fe::ReadOffer(scanner_, scanner_.Attached(), core_)) {
            error = e.message;
            return false;
        }
        offer_.makeAndModel = "Orvand " + scanner_.Model();
        offer_.serialNumber = scanner_.Name();
        offer_.identity = scanner_.Name() + "|" + scanner_.Model() + "|" + scanner_.Revision();
        offer_.uuid = ServiceUuid("", offer_.identity, 0);
        for (fe::Mode m : core_.modes) {
            if (m == fe::Mode::Colour) {
                offer_.colorModes.push_back(ColorMode::RGB24);
            } else if (m == fe::Mode::Grey) {
                offer_.colorModes.push_back(ColorMode::Grayscale8);
            } else if (m == fe::Mode::LineArt) {
                offer_.colorModes.push_back(ColorMode::BlackAndWhite1);
            }
        }
        std::reverse(offer_.colorModes.begin(),
                     offer_.colorModes.end()); // BlackAndWhite1 first, as clients list
        offer_.resolutions = EsclResolutions(core_.resolutions.min, core_.resolutions.max);
        offer_.opticalResolution = core_.resolutions.optical;
        offer_.feederPages = core_.framePositions; // a film holder's frames, one page each
        if (offer_.resolutions.empty() || offer_.colorModes.empty()) {
            error = "the scanner offers no mode or resolution an eSCL client can ask for";
            return false;
        }
        // 1/300 inch within the bed (10/3 mils each), a minimum of 1/10 inch.
        offer_.maxWidth = core_.bedWidthMils * 3 / 10;
        offer_.maxHeight = core_.bedLengthMils * 3 / 10;
        offer_.minWidth = std::min<uint32_t>(30, offer_.maxWidth);
        offer_.minHeight = std::min<uint32_t>(30, offer_.maxHeight);
        offer_.defaultResolution =
            std::find(offer_.resolutions.begin(), offer_.resolutions.end(), 300u) != offer_.resolutions.end()
                ? 300
                : offer_.resolutions.front();
        offer_.defaultMode = offer_.colorModes.back();
        PathmuxClose(); // held only for a job, so that other programs can scan meanwhile
        return true;
    }

    const ScannerOffer &Offer() const override { return offer_; }
    bool Held() const override { return held_; }
    bool NoPage() const override { return noPage_; }
    void SetFormats(std::vector<DocumentFormat> formats) override { offer_.formats = std::move(formats); }
    void SetUuid(std::string uuid) override { offer_.uuid = std::move(uuid); }

    // Plans the job and throws the plan away; the scanner is not opened again for it.
    bool Check(const JobRequest &job, std::string &why) override {
        fe::ScanPlan plan;
        return Plan(job, plan, why);
    }

    std::unique_ptr<PageScan> Start(const JobRequest &job, std::string &why) override {
        fe::ScanPlan plan;
        if (!Plan(job, plan, why)) {
            return nullptr;
        }
        {
            std::lock_guard lock(startMutex_);
            cancelStart_ = false;
        }
        // Each job opens the scanner afresh, as orvand-scan and the SANE
        // backend do for each scan: the driver (and a simulator's noise)
        // starts every page from the same state.
        held_ = false;
        noPage_ = false;
        if (fe::Error e = scanner_.Open(device_)) {
            why = e.message;
            held_ = fe::ResultCode(e.result) == ORVAND_RESULT_DEVICE_IN_USE;
            PathmuxClose();
            return nullptr;
        }
        auto page = std::make_unique<CorePage>(std::move(plan), job);
        {
            // A cancel that came while the scanner opened reaches the page now.
            std::lock_guard lock(startMutex_);
            starting_ = page.get();
            if (cancelStart_) {
                starting_->Interrupt();
            }
        }
        const bool begun = page->Begin(why);
        {
            std::lock_guard lock(startMutex_);
            starting_ = nullptr;
        }
        if (!begun) {
            noPage_ = page->NoFrame();
            return nullptr;
        }
        return page;
    }

    void CancelStart() override {
        std::lock_guard lock(startMutex_);
        cancelStart_ = true;
        if (starting_ != nullptr) {
            starting_->Interrupt();
        }
    }

  private:
    // One axis of the area in mils: where it starts and how far it reaches.
    struct Span {
        uint32_t start = 0, extent = 0;
    };

    // The pixels the page has along an axis of `extent` mils at `resolution`:
    // the driver's size (mils * resolution / 1000, half up); for line art the
    // scanner may make itself, also no more than the scanner's own lines or
    // pixels (the window's device pixels, truncated, scaled down truncating),
    // since the driver then hands over the scanner's count.
    uint32_t PagePixels(uint32_t extent, uint32_t resolution, bool lineArt) const {
        const uint32_t driver = fe::MilsToPixels(extent, resolution);
        const uint32_t base = core_.resolutions.optical;
        if (!lineArt || base == 0) {
            return driver;
        }
        const uint64_t device = uint64_t{extent} * base / 1000;
        return std::min<uint32_t>(driver, static_cast<uint32_t>(device * resolution / base));
    }

    // An axis of the client's region (`offset` and `size` in 1/300 inch) as
    // the area the scanner is asked for: at the client's offset, as many mils
    // as the client's size; where the driver's or the scanner's rounding would
    // leave the page short of the client's size, reaching one pixel further
    // where the bed allows (the page is cut to the client's size). The exact
    // area comes first, so that a page that needs no more is the same image
    // as any other front end's of the same area. A region that ends at the
    // bed's edge, where the client's rounding can ask for a pixel more than
    // the bed holds from that offset, starts up to one pixel earlier instead.
    // False when even so the page would be smaller than the client's size.
    bool Axis(uint32_t offset, uint32_t size, uint32_t bedMils, uint32_t resolution, bool lineArt,
              Span &span) const {
        const uint32_t pixels = UnitsToPixels(size, resolution);
        const uint32_t pixelMils = (1000 + resolution - 1) / resolution;
        const uint32_t start = std::min((offset * 10 + 1) / 3, bedMils);
        const uint32_t exact = MilsForPixels(size, resolution);
        const uint32_t wanted = exact + pixelMils;
        span.start = start;
        for (const uint32_t extent : {exact, wanted}) {
            span.extent = std::min(extent, bedMils - start);
            if (PagePixels(span.extent, resolution, lineArt) >= pixels) {
                return true;
            }
        }
        // Ends at the bed's edge: start earlier, by at most one pixel.
        for (uint32_t back = 1; back <= pixelMils && back <= start; ++back) {
            span.start = start - back;
            span.extent = std::min(wanted, bedMils - span.start);
            if (PagePixels(span.extent, resolution, lineArt) >= pixels) {
                return true;
            }
        }
        return false;
    }

    // The core's request for a job: the area in millimetres that are exact
    // mils, chosen so the driver's size covers the client's.
    bool Plan(const JobRequest &job, fe::ScanPlan &plan, std::string &why) {
        fe::ScanRequest r;
        r.source = core_.source;
        r.mode = CoreMode(job.mode);
        r.depth = job.mode == ColorMode::BlackAndWhite1 ? 1 : 8;
        r.resolution = job.resolution;
        if (job.source == InputSource::Feeder) {
            r.frames = {static_cast<int32_t>(std::max<uint32_t>(job.page, 1))}; // a new job: its first
        }
        const bool lineArt = job.mode == ColorMode::BlackAndWhite1;
        Span x, y;
        if (!Axis(job.region.x, job.region.width, core_.bedWidthMils, job.resolution, lineArt, x) ||
            !Axis(job.region.y, job.region.height, core_.bedLengthMils, job.resolution, lineArt, y)) {
            why = "at " + std::to_string(job.resolution) + " dpi the scanner cannot deliver " +
                  std::to_string(UnitsToPixels(job.region.width, job.resolution)) + "x" +
                  std::to_string(UnitsToPixels(job.region.height, job.resolution)) +
                  " pixels for this region: it runs past the edge of the platen";
            return false;
        }
        const uint32_t left = x.start, top = y.start, width = x.extent, height = y.extent;
        r.left = fe::MilsToMm(left);
        r.top = fe::MilsToMm(top);
        r.width = fe::MilsToMm(width);
        r.height = fe::MilsToMm(height);
        if (fe::Error e = fe::CheckRequest(core_, r, fe::Fit::Refuse, plan)) {
            why = e.message;
            return false;
        }
        return true;
    }

    std::string device_;
    bool held_ = false;
    bool noPage_ = false;
    // The page being started, for a cancel from another thread.
    std::mutex startMutex_;
    CorePage *starting_ = nullptr;
    bool cancelStart_ = false;
    fe::Scanner scanner_;
    fe::Offer core_;
    ScannerOffer offer_;
};

} // namespace

// Returns null with the reason in error when the device cannot be opened or offers nothing usable.
std::unique_ptr<ScanSource> OpenCoreSource(const std::string &device, std::string &error) {
    auto source = std::make_unique<CoreSource>();
    if (!source->Open(device, error)) {
        return nullptr;
    }
    return source;
}

} // namespace orvand::serve
