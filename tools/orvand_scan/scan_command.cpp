// The scan itself: the core's session frame by frame into the output file(s),
// with the progress bar, Ctrl-C and --stats.
#include "frontend/controls.h"
#include "orvand_scan/commands.h"
#include "orvand_scan/output_file.h"
#include "orvand_scan/output_name.h"
#include "orvand_scan/progress.h"
#include "orvand_scan/report.h"
#include "orvand_scan/safe_output.h"
#include "orvand_scan/scan_job.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

namespace orvand::cli {
namespace {

double Seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class ScanRun {
  public:
    ScanRun(const Options &o, const ScanJob &job)
        : o_(o), job_(job), session_(CurrentSession()),
          progress_(o.progress.value_or(isatty(STDERR_FILENO) != 0)) {}

    int Run() {
        const double wallStart = Seconds(CLOCK_MONOTONIC), cpuStart = Seconds(CLOCK_PROCESS_CPUTIME_ID);
        // A batch scans one flatbed page after another, each a scan of its own.
        for (int32_t page = 1;; ++page) {
            if (int rc = ScanOnce(page); rc != kExitOk) {
                return rc;
            }
            if (!o_.batch || !NextPage(page)) {
                break;
            }
        }
        // Interrupted between a batch's pages: the pages done stay.
        if (o_.batch && session_.CancelRequested()) {
            return Interrupted();
        }
        session_.End(); // a film list may end before its last entry: release the scan in every case
        if (out_.writer) {
            std::string error;
            if (!out_.Finish(error)) {
                std::fprintf(stderr, "orvand-scan: cannot write %s: %s\n", out_.Name().c_str(),
                             error.c_str());
                return kExitOutput;
            }
        }
        if (o_.stats) {
            PrintStats(wallStart, cpuStart);
        }
        return kExitOk;
    }

  private:
    // One start of the plan: every frame of it (a single scan's one) into the
    // output. `page` numbers a batch's pages. kExitOk, or the exit code of the
    // failure, the interruption or the write that failed.
    int ScanOnce(int32_t page) {
        // The start warms a cold lamp up (up to a minute and a half) and
        // calibrates: said while it lasts, where the progress bar shows.
        if (progress_.On()) {
            LampState lamps;
            const bool cold = !ReadLamps(lamps) && !lamps.lamp1 && !lamps.lamp2;
            progress_.Note(cold ? "warming up the lamp and calibrating\u2026" : "calibrating\u2026");
        }
        if (Error e = session_.Start(job_.plan)) {
            return e.kind == ErrorKind::Cancelled ? Interrupted() : page > 1 ? Failed(e) : Report(e);
        }
        FrameGeometry frame;
        while (session_.NextFrame(frame)) {
            if (o_.batch) {
                frame.frameNumber = page;
            }
            if (int rc = OpenPage(frame); rc != kExitOk) {
                return Cancel("cannot write the image", rc);
            }
            LineSpan span;
            while (session_.NextLines(span)) {
                for (uint32_t i = 0; i < span.lines; ++i) {
                    if (!out_.writer->WriteLine(span.data + static_cast<size_t>(i) * frame.lineBytes)) {
                        return WriteFailed(out_.UsersName(out_.writer->Error()));
                    }
                }
                progress_.Show(span.firstLine + span.lines);
            }
            if (session_.Failed()) {
                break;
            }
            progress_.Finish();
            if (!out_.writer->EndPage()) {
                return WriteFailed(out_.UsersName(out_.writer->Error()));
            }
            if (job_.filePerFrame) {
                std::string error;
                if (!out_.Finish(error)) {
                    std::fprintf(stderr, "orvand-scan: cannot write %s: %s\n", out_.Name().c_str(),
                                 error.c_str());
                    return Cancel("cannot write the image", kExitOutput);
                }
                if (o_.output != "-") {
                    std::fprintf(stderr, "orvand-scan: %s %d: %s\n", o_.batch ? "page" : "frame",
                                 frame.frameNumber, out_.Name().c_str());
                }
            }
            pageOpen_ = false;
            written_.push_back(frame.frameNumber);
        }
        if (session_.Failed()) {
            return Failed(session_.error());
        }
        session_.End();
        return kExitOk;
    }

    // Between a batch's pages: the count given, or the user's answer to the
    // prompt (Enter: the next page; q or the end of the input: done).
    bool NextPage(int32_t done) {
        if (o_.batchCount) {
            if (static_cast<uint32_t>(done) >= *o_.batchCount) {
                return false;
            }
            // In steps, so that Ctrl-C ends the wait at once.
            for (uint32_t step = 0; step < o_.batchDelay * 10 && !session_.CancelRequested(); ++step) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return !session_.CancelRequested();
        }
        std::fprintf(stderr,
                     "orvand-scan: page %d done; put page %d on the bed and press Enter (q and Enter to "
                     "finish): ",
                     done, done + 1);
        std::fflush(stderr);
        std::string answer;
        int c = 0;
        while ((c = std::getchar()) != EOF && c != '\n') {
            answer += static_cast<char>(c);
        }
        const bool next = c != EOF && answer != "q" && answer != "Q";
        if (!next) {
            std::fputc('\n', stderr);
        }
        return next && !session_.CancelRequested();
    }

    // The first call of a later frame armed it: its size is known only then.
    int OpenPage(const FrameGeometry &frame) {
        const bool film = job_.plan.film;
        if (!out_.writer || job_.filePerFrame) {
            const bool numbered = job_.filePerFrame &&
                                  (job_.plan.frameNumbers.size() > 1 || o_.batch || HasFrameField(o_.output));
            const std::string path = numbered ? FrameFileName(o_.output, frame.frameNumber) : o_.output;
            std::string error;
            if (!out_.Open(job_.format, path, o_.encoder, error)) {
                Say(error);
                return kExitOutput;
            }
        }
        if (!out_.writer->BeginPage(PageOf(frame))) {
            std::fprintf(stderr, "orvand-scan: cannot write %s: %s\n", out_.Name().c_str(),
                         out_.UsersName(out_.writer->Error()).c_str());
            out_.Abandon();
            return kExitOutput;
        }
        pageOpen_ = true;
        currentFrame_ = frame.frameNumber;
        progress_.Start(film       ? "frame " + std::to_string(frame.frameNumber)
                        : o_.batch ? "page " + std::to_string(frame.frameNumber)
                                   : std::string("scan"),
                        frame.lines);
        return kExitOk;
    }

    // Says what became of the frames when a film scan ends early.
    void ReportFrames() {
        if (!o_.batch && (!job_.plan.film || job_.plan.frameNumbers.size() < 2)) {
            return;
        }
        const std::string one = o_.batch ? "page" : "frame";
        if (job_.filePerFrame) {
            std::fprintf(stderr, "orvand-scan: %ss written: %s\n", one.c_str(),
                         FrameRanges(written_).c_str());
        } else if (kept_) {
            std::fprintf(stderr, "orvand-scan: %s%s %s %s in %s%s\n", one.c_str(),
                         written_.size() == 1 ? "" : "s", FrameRanges(written_).c_str(),
                         written_.size() == 1 ? "is" : "are", o_.output.c_str(),
                         cut_ ? ("; " + one + " " + std::to_string(currentFrame_) + " was cut").c_str() : "");
        }
    }

    // A multi-page file of a film scan cut short keeps the frames complete
    // before the cut: the page begun is dropped and the file committed. False
    // when there is none or the writer cannot (the file is then discarded).
    bool KeepCompletePages() {
        if (job_.filePerFrame || !(job_.plan.film || o_.batch) || written_.empty() || !out_.writer) {
            return false;
        }
        cut_ = pageOpen_;
        if (pageOpen_ && !out_.writer->DropPage()) {
            return false;
        }
        std::string error;
        if (!out_.Finish(error)) {
            std::fprintf(stderr, "orvand-scan: cannot write %s: %s\n", out_.Name().c_str(), error.c_str());
            return false;
        }
        pageOpen_ = false;
        kept_ = true;
        return true;
    }

    // Ends the session before it reports. The exit code is passed through, so a write error keeps
    // its own code instead of the interrupt's.
    int Cancel(const char *why, int rc) {
        session_.End();
        std::fprintf(stderr, "\norvand-scan: %s; scan cancelled\n", why);
        ReportFrames();
        return rc;
    }

    int WriteFailed(const std::string &error) {
        // A write that failed because of the signal (a reader gone, SIGPIPE)
        // is the interruption, not a fault of the file.
        if (session_.CancelRequested()) {
            return Interrupted();
        }
        progress_.Finish();
        std::fprintf(stderr, "orvand-scan: cannot write %s: %s\n", out_.Name().c_str(), error.c_str());
        out_.Abandon();
        return Cancel("cannot write the image", kExitOutput);
    }

    int Interrupted() {
        progress_.Finish();
        const std::string name = !pageOpen_ && job_.filePerFrame
                                     ? std::string(o_.batch ? "the next page" : "the next frame")
                                 : o_.output == "-"  ? std::string("standard output")
                                 : job_.filePerFrame ? out_.Name()
                                                     : o_.output;
        session_.End();
        const bool kept = KeepCompletePages();
        if (!kept) {
            out_.Abandon();
        }
        std::fprintf(stderr, "\norvand-scan: interrupted; scan cancelled\n");
        if (!kept) {
            std::fprintf(stderr, "orvand-scan: %s was not written%s\n", name.c_str(),
                         IsStreamOutput(o_.output) ? " completely"
                                                   : "; an existing file of that name is unchanged");
        }
        ReportFrames();
        return kExitCancelled;
    }

    int Failed(Error e) {
        if (e.kind == ErrorKind::Cancelled) {
            return Interrupted();
        }
        progress_.Finish();
        session_.End();
        const bool kept = KeepCompletePages();
        if (!kept && pageOpen_ && e.kind == ErrorKind::Driver) {
            e.message += "; nothing was written to " + out_.Name();
        }
        if (!kept) {
            out_.Abandon();
        }
        const int rc = Report(e);
        ReportFrames();
        return rc;
    }

    void PrintStats(double wallStart, double cpuStart) {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        const Progress &p = session_.progress();
        // The rates are CPU milliseconds per megabyte: 0.5 s for 25 MB is 20 ms/MB. With no bytes
        // delivered they print as 0 instead of dividing by zero.
        const double mb = static_cast<double>(p.bytes) / (1024.0 * 1024.0);
        // The encoder threads' time: all the process spent beyond the driver's calls.
        const double encoder = std::max(0.0, Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart - p.driverSeconds);
        std::fprintf(
            stderr,
            "stats: %.1f MB delivered; driver and scanner %.3f s CPU (%.2f ms/MB); encoder %.3f s CPU "
            "(%.2f ms/MB); %.3f s wall; peak memory %ld kB\n",
            mb, p.driverSeconds, mb > 0 ? p.driverSeconds * 1000 / mb : 0.0, encoder,
            mb > 0 ? encoder * 1000 / mb : 0.0, Seconds(CLOCK_MONOTONIC) - wallStart, usage.ru_maxrss);
    }

    const Options &o_;
    const ScanJob &job_;
    Session &session_;
    ProgressBar progress_;
    OutputFile out_;
    std::vector<int32_t> written_; // frames whose files (or pages) are complete
    bool pageOpen_ = false;
    int32_t currentFrame_ = 0; // the frame of the page begun last
    bool kept_ = false;        // a multi-page file cut short was kept with its complete pages
    bool cut_ = false;         // ... and the frame being scanned was dropped from it
};

} // namespace

int RunScan(const Options &o, const Scanner &scanner) {
    ScanJob job;
    // With -n the run ends here, and PlanScan's code is returned after it has printed the summary.
    if (int rc = PlanScan(o, scanner, job); rc != kExitOk || o.dontScan) {
        return rc;
    }
    return ScanRun(o, job).Run();
}

} // namespace orvand::cli
