// The zlib stream of an image's PNG-filtered rows: PNG's IDAT data, and also a
// PDF FlateDecode image with /Predictor 15. Rows are gathered into strips of
// about 1 MB; each strip is filtered and deflated on a worker as a piece of one
// deflate stream (ending with a sync flush, the way parallel gzip joins its
// pieces), and the pieces go to the sink in order, with the zlib header first
// and the combined Adler-32 last.
#pragma once

#include "writers/parallel_deflate.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace orvand::writers {

class FilteredRowStream {
  public:
    using Sink = std::function<bool(const uint8_t *data, size_t size)>;
    // rowBytes: bytes of a row of samples; pixelBytes: bytes of one pixel
    // (PNG's filter distance) for adaptive filtering, 0 for rows stored
    // unfiltered (always so for fewer than 8 bits per sample).
    FilteredRowStream(uint32_t rowBytes, uint32_t pixelBytes, int level, unsigned workers, Sink sink);
    // Where the next row's samples go; Commit() takes them.
    uint8_t *NextRow() { return strip_.data() + static_cast<size_t>(rows_) * (rowBytes_ + 1) + 1; }
    bool Commit();
    // Ends the stream.
    bool Finish();

  private:
    bool SubmitStrip(bool last);
    bool Emit(DeflateJob &job);

    uint32_t rowBytes_, pixelBytes_, stripRows_;
    int level_;
    Sink sink_;
    // stripRows_ rows laid out as the stream holds them: a filter-type byte
    // (zero until a strip's copy is filtered), then the row's samples.
    std::vector<uint8_t> strip_;
    std::vector<uint8_t> lastRow_; // the row before the strip (zero before the first)
    uint32_t rows_ = 0;
    bool started_ = false;
    uint32_t adler_ = 1;
    ParallelDeflate pool_;
};

// Filters rows in place with PNG's filters. Each of the `count` rows is a
// filter-type byte followed by rowBytes samples; `prior` is the unfiltered row
// before the first. Each row gets the one of None, Sub, Up and Paeth with the
// smallest sum of absolute values, and its type byte. pixelBytes 0: the rows
// stay as they are.
void FilterRowsInPlace(uint8_t *rows, uint32_t count, uint32_t rowBytes, uint32_t pixelBytes,
                       const uint8_t *prior);

} // namespace orvand::writers
