/*
 * Simulates a scanner whose pages are computed, so that a test knows which bytes a client must
 * receive. Start turns a job into a page or refuses it as the test's switches say, and Next then
 * hands over a line per call until the last line, a planned failure or a cancel. Source and pages
 * count what happened in one shared log, which must outlive them. FakeDocument builds the same
 * bytes in one go, so its formula has to change together with the one in Next.
 */
#include "fake_source.h"

namespace orvand::serve::test {

namespace {

class FakePage : public PageScan {
  public:
    FakePage(FakeLog &log, const JobRequest &job, uint32_t lineBytes, int failAfter)
        : log_(log), width_(UnitsToPixels(job.region.width, job.resolution)),
          height_(UnitsToPixels(job.region.height, job.resolution)), lineBytes_(lineBytes),
          failAfter_(failAfter) {}
    bool Next(std::string &out) override {
        if (line_ == height_ || failed_ || cancelled_) {
            return false;
        }
        // The end of the page is tested first, so a failAfter_ equal to the height still
        // completes. The sign test keeps -1, meaning no failure, from becoming a huge line number
        // in the cast.
        if (failAfter_ >= 0 && line_ == static_cast<uint32_t>(failAfter_)) {
            failed_ = true;
            return false;
        }
        for (uint32_t x = 0; x < lineBytes_; ++x) {
            out.push_back(static_cast<char>(line_ * 7 + x));
        }
        if (++line_ == height_) {
            log_.Note(&FakeLog::completed);
        }
        return true;
    }
    bool Failed() const override { return failed_; }
    std::string Error() const override { return failed_ ? "the scanner stopped" : ""; }
    void Cancel() override {
        if (!cancelled_) {
            cancelled_ = true;
            log_.Note(&FakeLog::cancelled);
        }
    }
    uint32_t Width() const override { return width_; }
    uint32_t Height() const override { return height_; }
    uint32_t BytesPerLine() const override { return lineBytes_; }
    uint32_t LinesDone() const override { return line_; }

  private:
    FakeLog &log_;
    uint32_t width_, height_, lineBytes_;
    int failAfter_;
    uint32_t line_ = 0;
    bool failed_ = false, cancelled_ = false;
};

} // namespace

FakeSource::FakeSource(FakeLog &log) : log_(log) {
    offer_.makeAndModel = "Orvand simulated 600 dpi colour";
    offer_.serialNumber = "SIM-0001";
    offer_.uuid = "4f7261d6-616e-4400-8000-73696d303031";
    offer_.colorModes = {ColorMode::BlackAndWhite1, ColorMode::Grayscale8, ColorMode::RGB24};
    offer_.resolutions = {75, 100, 150, 200, 300, 600};
    offer_.minWidth = 3;
    offer_.minHeight = 3;
    offer_.maxWidth = 2550;
    offer_.maxHeight = 3510;
    offer_.defaultResolution = 300;
    offer_.defaultMode = ColorMode::RGB24;
}

bool FakeSource::Check(const JobRequest & /*job*/, std::string &why) {
    if (refuseCheck) {
        why = "the scanner refuses";
        return false;
    }
    return true;
}

std::unique_ptr<PageScan> FakeSource::Start(const JobRequest &job, std::string &why) {
    log_.last = job;
    if (duringStart) {
        duringStart();
    }
    // Judged afresh on each Start and before the other refusals. With three pages loaded, page 3
    // starts and page 4 does not.
    noPage_ = job.source == InputSource::Feeder && job.page > pagesLoaded;
    if (noPage_) {
        why = "frame " + std::to_string(job.page) + " holds no picture";
        return nullptr;
    }
    if (held) {
        why = "the scanner is in use by another program";
        return nullptr;
    }
    if (failStart) {
        why = "the scanner does not answer";
        return nullptr;
    }
    // Refused starts are not counted. The page copies lineBytes, so a later change of the field
    // affects the next page.
    log_.Note(&FakeLog::started);
    return std::make_unique<FakePage>(log_, job, lineBytes, failAfterLines);
}

std::string FakeDocument(const JobRequest &job, uint32_t lineBytes) {
    std::string s;
    const uint32_t height = UnitsToPixels(job.region.height, job.resolution);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < lineBytes; ++x) {
            s.push_back(static_cast<char>(y * 7 + x));
        }
    }
    return s;
}

} // namespace orvand::serve::test
