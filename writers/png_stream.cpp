/*
 * Turns rows of image samples into one zlib stream, a strip at a time. The caller fills the slot
 * from NextRow and calls Commit, which cuts a deflate job once stripRows_ rows are in; Finish
 * sends the remainder as the last job, so it comes once, after the last row. Filtering runs in the
 * job's prepare step on the job's own copy of the rows, and needs only a captured copy of the row
 * before the strip. Emit frames the jobs' output with header and trailer and relies on getting
 * them in order.
 */
#include "writers/png_stream.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace orvand::writers {
namespace {

// Sum of a filtered row's bytes read as signed values, PNG's usual measure.
uint32_t Cost(const uint8_t *p, uint32_t n) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t v = p[i];
        // Bytes 128 to 255 stand for -128 to -1, so 255 adds 1 and 128 adds 128.
        sum += v < 128 ? v : 256 - v;
    }
    return sum;
}

uint8_t Paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    // Ties go to a, then b, then c; decoders repeat this choice, so the order is fixed. With a=10,
    // b=20, c=12, p is 18, the distances are 8, 2 and 6, and b wins.
    return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

} // namespace

void FilterRowsInPlace(uint8_t *rows, uint32_t count, uint32_t rowBytes, uint32_t pixelBytes,
                       const uint8_t *prior) {
    if (pixelBytes == 0 || count == 0) {
        return;
    }
    const size_t stride = static_cast<size_t>(rowBytes) + 1;
    // A row shorter than one pixel would otherwise send the first loop past the buffers.
    const uint32_t bpp = std::min(pixelBytes, rowBytes);
    std::vector<uint8_t> sub(rowBytes), up(rowBytes), paeth(rowBytes);
    // From the last row up, so that the row above is still unfiltered.
    for (uint32_t y = count; y-- > 0;) {
        uint8_t *row = rows + y * stride + 1;
        const uint8_t *above = y == 0 ? prior : row - stride;
        for (uint32_t i = 0; i < bpp; ++i) {
            sub[i] = row[i];
            up[i] = static_cast<uint8_t>(row[i] - above[i]);
            // The first pixel has zeros to its left, for which Paeth always gives the byte above,
            // the same as Up.
            paeth[i] = static_cast<uint8_t>(row[i] - above[i]);
        }
        for (uint32_t i = bpp; i < rowBytes; ++i) {
            sub[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
            up[i] = static_cast<uint8_t>(row[i] - above[i]);
        }
        for (uint32_t i = bpp; i < rowBytes; ++i) {
            paeth[i] = static_cast<uint8_t>(row[i] - Paeth(row[i - bpp], above[i], above[i - bpp]));
        }
        const uint32_t costs[4] = {Cost(row, rowBytes), Cost(sub.data(), rowBytes), Cost(up.data(), rowBytes),
                                   Cost(paeth.data(), rowBytes)};
        const uint8_t *choice[4] = {row, sub.data(), up.data(), paeth.data()};
        const uint8_t types[4] = {0, 1, 2, 4};
        int best = 0;
        for (int k = 1; k < 4; ++k) {
            // Strictly less, so a tie keeps the earlier type and an all-zero row stays None
            // without a copy.
            if (costs[k] < costs[best]) {
                best = k;
            }
        }
        row[-1] = types[best];
        if (best != 0) {
            std::memcpy(row, choice[best], rowBytes);
        }
    }
}

// A 3000-byte row gives strips of 1048576 / 3000 = 349 rows; a row over 1 MB still gets a strip of
// one. strip_ and lastRow_ are sized from rowBytes_ and stripRows_, which must stay declared
// before them.
FilteredRowStream::FilteredRowStream(uint32_t rowBytes, uint32_t pixelBytes, int level, unsigned workers,
                                     Sink sink)
    : rowBytes_(std::max(1u, rowBytes)), pixelBytes_(pixelBytes),
      stripRows_(std::max(1u, (1u << 20) / std::max(1u, rowBytes))), level_(level), sink_(std::move(sink)),
      strip_(static_cast<size_t>(stripRows_) * (rowBytes_ + 1), 0), lastRow_(rowBytes_, 0), pool_(workers) {}

bool FilteredRowStream::Commit() {
    if (++rows_ == stripRows_) {
        return SubmitStrip(false);
    }
    return true;
}

bool FilteredRowStream::SubmitStrip(bool last) {
    auto job = std::make_unique<DeflateJob>();
    job->level = level_;
    job->raw = true;
    job->last = last;
    const size_t stride = static_cast<size_t>(rowBytes_) + 1;
    // A copy, because strip_ takes new rows as soon as this returns. With no rows left the input
    // is empty, but the job still carries the last flag.
    job->input.assign(strip_.begin(), strip_.begin() + static_cast<ptrdiff_t>(rows_ * stride));
    if (pixelBytes_ != 0) {
        const uint32_t rowBytes = rowBytes_, pixelBytes = pixelBytes_, rows = rows_;
        // prior is captured by value before lastRow_ moves on below; swapping the two would filter
        // the strip's first row against its own last row.
        job->prepare = [rowBytes, pixelBytes, rows, prior = lastRow_](DeflateJob &j) {
            FilterRowsInPlace(j.input.data(), rows, rowBytes, pixelBytes, prior.data());
        };
        if (rows_ > 0) {
            std::memcpy(lastRow_.data(), strip_.data() + (rows_ - 1) * stride + 1, rowBytes_);
        }
    }
    rows_ = 0;
    return pool_.Submit(std::move(job), [this](DeflateJob &j) { return Emit(j); });
}

bool FilteredRowStream::Emit(DeflateJob &job) {
    if (!started_) {
        uint8_t header[2];
        ZlibHeader(level_, header);
        if (!sink_(header, 2)) {
            return false;
        }
        started_ = true;
    }
    // Combining depends on order and on each piece's length; adler_ starts at 1, the checksum of
    // no bytes.
    adler_ = static_cast<uint32_t>(adler32_combine(adler_, job.adler, static_cast<z_off_t>(job.inputBytes)));
    if (!job.output.empty() && !sink_(job.output.data(), job.output.size())) {
        return false;
    }
    if (job.last) {
        const uint8_t trailer[4] = {static_cast<uint8_t>(adler_ >> 24), static_cast<uint8_t>(adler_ >> 16),
                                    static_cast<uint8_t>(adler_ >> 8), static_cast<uint8_t>(adler_)};
        return sink_(trailer, 4);
    }
    return true;
}

bool FilteredRowStream::Finish() {
    // The result is held back so that the pool is finished even after a failed submit.
    const bool ok = SubmitStrip(true);
    return pool_.Finish([this](DeflateJob &j) { return Emit(j); }) && ok;
}

} // namespace orvand::writers
