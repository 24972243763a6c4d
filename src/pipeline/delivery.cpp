// Image delivery: vScannerGetImage serves the image of a running scan block by
// block. The first block of a frame sets the frame up (re-arming the scanner
// for a later film frame and planning the stores); each block is then read
// straight into the host's buffer or produced from the line store through the
// scaler and, for bi-level output the driver makes itself, the binariser.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/result.h"
#include "command/commands.h"
#include "driver_state.h"
#include "orvand/orvand.h"
#include "pipeline/acquire.h"
#include "pipeline/frame.h"
#include "pipeline/line_store.h"
#include "pipeline/scaler.h"
#include "setup/halftone.h"
#include "setup/pipeline_config.h"
#include "setup/settings.h"
#include "setup/start.h"
#include "setup/tone.h"
#include "setup/window.h"

namespace orvand {
namespace {

constexpr std::uint32_t kEndOfList = 0xFFFFFFFFu;

enum class FrameSetUp { Ready, EndOfList, Failed };

// Where the lines of a block come from.
enum class Source { Lines, InterleavedColour, TaggedColour };

// The source ran dry before the frame was complete: no further line can come,
// so the frame continues as if the scanner had reported end of data.
void SourceExhausted() {
    gDriver.setup.pipeline.scanLinesLeft = 0;
    gDriver.setup.scan.endOfData = 1;
}

// Brings lines into the empty store. Tagged colour may need several reads before
// a complete colour line is there. Answers the first failing read's code; the
// lines that read did bring stay available.
ResultCode FillStore() {
    const PipelineValues &pipe = gDriver.setup.pipeline;
    const LineStoreState &store = gDriver.pipeline.store;
    for (;;) {
        const std::uint32_t before = pipe.scanLinesLeft;
        const ResultCode code = AcquireLines();
        if (code != kSuccess) {
            return code;
        }
        if (store.linesAvailable != 0 || gDriver.setup.scan.endOfData != 0 || pipe.scanLinesLeft == 0 ||
            pipe.scanLinesLeft == before) {
            return kSuccess;
        }
    }
}

// Direct path: one run read straight into the host's buffer.
ResultCode ServeDirect(std::uint32_t &delivered) {
    const std::uint32_t blockLines = gDriver.pipeline.delivery.blockLines;
    LineStoreState &store = gDriver.pipeline.store;
    // A read of length 0 would cancel the scan: a block of no lines reads nothing.
    if (blockLines == 0) {
        return kSuccess;
    }
    store.linesAvailable = 0;
    const ResultCode code = AcquireLines();
    delivered = std::min(store.linesAvailable, blockLines);
    if (code != kSuccess) {
        // The lines of the reads that completed before the failure go out; the
        // failure is the answer of the next call.
        return delivered != 0 ? kSuccess : code;
    }
    if (delivered < blockLines) {
        SourceExhausted();
    }
    return kSuccess;
}

// A refill failed and the store is empty: lines already produced in this call
// go out (the failure is the answer of the next call), else the call fails with
// the code. Lines the failed refill did bring are served before this.
ResultCode AfterFailedRefill(ResultCode code, std::uint32_t delivered) {
    return delivered != 0 ? kSuccess : code;
}

// Store path through the scaler. Colour goes one source line at a time (the line
// held while the scaler still needs it); grey takes every line the store holds.
// With the driver's binariser the scaler writes 8-bit samples into binariseLine
// and each line it produces is packed into the host's buffer.
template <Source Kind, bool Binarised> ResultCode ServeScaled(std::uint32_t &delivered) {
    DeliveryState &cursor = gDriver.pipeline.delivery;
    LineStoreState &store = gDriver.pipeline.store;
    const PipelineValues &pipe = gDriver.setup.pipeline;
    constexpr bool kColour = Kind != Source::Lines;
    const std::uint32_t blockLines = cursor.blockLines;
    LineRun destination = Binarised ? LineRun{store.binariseLine, 1} : LineRun{cursor.hostWrite, blockLines};

    while (delivered < blockLines) {
        const bool needLine = !kColour || store.scalerHold == 0;
        if (needLine && store.linesAvailable == 0) {
            const ResultCode code = FillStore();
            if (code != kSuccess && store.linesAvailable == 0) {
                return AfterFailedRefill(code, delivered);
            }
            if (store.linesAvailable == 0) {
                SourceExhausted();
                break;
            }
        }
        LineRun source;
        if constexpr (kColour) {
            if (store.scalerHold == 0) {
                NextColourLine();
            }
            source = LineRun{store.colourLine, 1};
        } else {
            source = LineRun{store.readPointer, store.linesAvailable};
        }

        std::uint32_t consumed = 0;
        std::uint32_t produced = 0;
        store.scalerHold = ScaleBlock(destination, source, consumed, produced);
        if constexpr (Binarised) {
            for (std::uint32_t i = 0; i < produced; ++i) {
                Binarise(cursor.hostWrite, store.binariseLine, static_cast<std::int32_t>(pipe.outPixels));
                cursor.hostWrite += pipe.outLineBytes;
            }
        } else {
            destination.first += std::size_t{produced} * pipe.outLineBytes;
            destination.lines -= produced;
        }
        delivered += produced;
        if constexpr (Kind != Source::TaggedColour) {
            store.linesAvailable -= consumed;
            store.readPointer += std::size_t{consumed} * pipe.scanLineBytes;
        }
        if (consumed == 0 && produced == 0) {
            break; // no progress is possible with this source
        }
    }
    return kSuccess;
}

// Bi-level lines the scanner packed itself but that go through the store: the
// packed lines are delivered as they are, and when the frame has fewer output
// lines than scanner lines, evenly spread lines are dropped (the first one of the
// frame first), as the line-dropping scaler does.
ResultCode ServePacked(std::uint32_t &delivered) {
    DeliveryState &cursor = gDriver.pipeline.delivery;
    LineStoreState &store = gDriver.pipeline.store;
    const PipelineValues &pipe = gDriver.setup.pipeline;
    while (delivered < cursor.blockLines) {
        if (store.linesAvailable == 0) {
            const ResultCode code = FillStore();
            if (code != kSuccess && store.linesAvailable == 0) {
                return AfterFailedRefill(code, delivered);
            }
            if (store.linesAvailable == 0) {
                SourceExhausted();
                break;
            }
        }
        bool keep = true;
        if (cursor.packedOutLines < cursor.packedSourceLines) {
            if (cursor.packedLineAcc >= cursor.packedSourceLines) {
                cursor.packedLineAcc -= cursor.packedSourceLines;
            }
            keep = cursor.packedLineAcc < cursor.packedOutLines;
            cursor.packedLineAcc += cursor.packedOutLines;
        }
        if (keep) {
            std::memcpy(cursor.hostWrite, store.readPointer, pipe.outLineBytes);
            cursor.hostWrite += pipe.outLineBytes;
            ++delivered;
        }
        --store.linesAvailable;
        store.readPointer += pipe.scanLineBytes;
    }
    return kSuccess;
}

template <bool Binarised> ServeBlockRoutine ScaledRoutine(const FrameShape &shape) {
    if (!shape.colour) {
        return &ServeScaled<Source::Lines, Binarised>;
    }
    if (shape.tagged) {
        return &ServeScaled<Source::TaggedColour, Binarised>;
    }
    return &ServeScaled<Source::InterleavedColour, Binarised>;
}

// The line sizes of the current pipeline values.
PlannedLines CurrentLines() {
    const PipelineValues &pipe = gDriver.setup.pipeline;
    return {pipe.scanLineBytes, pipe.scanDataBytes, pipe.scanPixels,   pipe.outPixels,
            pipe.outLineBytes,  pipe.pipelineKind,  pipe.colourFormat, pipe.bitsPerSample};
}

// Lines of the frame the driver still holds: unconsumed store lines, or a colour
// line the scaler has not finished with. The direct path holds none.
bool FrameHoldsLines() {
    const LineStoreState &store = gDriver.pipeline.store;
    return store.lineStore != nullptr && (store.linesAvailable != 0 || store.scalerHold != 0);
}

void AnswerEndOfList(GetImageBlock *block) {
    // No later frame needs the averaging table.
    ReleaseSampleToneTable();
    block->linesDelivered = kEndOfList;
    block->linesRemaining = 0;
    StoreStepResult(block, kSuccess);
}

// The first block of a frame: check the frame number, re-arm the scanner for a
// later frame of a list, plan the stores and advance the list.
FrameSetUp SetUpFrame(GetImageBlock *block) {
    ScanState &scan = gDriver.setup.scan;
    const std::int32_t frame = scan.currentFrame;
    if (frame >= static_cast<std::int32_t>(gDriver.setup.values.frameLimit) || frame < 0) {
        return FrameSetUp::EndOfList;
    }

    if (scan.frameStarted != 0) {
        gDriver.pipeline.delivery.hostLineBytes = gDriver.setup.pipeline.outLineBytes;
    } else {
        ScanSettings *settings = scan.savedSettings;
        if (scan.frameCursor == nullptr || settings == nullptr) {
            StoreOwnResult(block, rc::NO_FRAME_LIST);
            return FrameSetUp::Failed;
        }
        if (!SetScanMode(*settings)) {
            CopyResult(block, settings);
            return FrameSetUp::Failed;
        }
        if (!SendWindow(*settings, static_cast<std::uint8_t>(frame))) {
            CopyResult(block, settings);
            return ResultOf(settings) == rc::TOO_MANY_WINDOWS ? FrameSetUp::EndOfList : FrameSetUp::Failed;
        }
        if (!ConfigurePipeline(*settings)) {
            CopyResult(block, settings);
            return FrameSetUp::Failed;
        }
        // The scanner's geometry of this frame gives longer lines than the host's
        // buffer was sized for: the frame cannot be delivered.
        if (gDriver.setup.pipeline.outLineBytes > gDriver.pipeline.delivery.hostLineBytes) {
            StoreOwnResult(settings, rc::PARAMETER_VALUE_INVALID);
            StoreOwnResult(block, rc::PARAMETER_VALUE_INVALID);
            return FrameSetUp::Failed;
        }
        // The film block holds the code of every set-up step, the start's too:
        // a host tells a frame that did not start from a read that failed.
        const ResultCode code = StartScan();
        StoreStepResult(settings, code);
        StoreStepResult(block, code);
        if (code == rc::TOO_MANY_WINDOWS) {
            return FrameSetUp::EndOfList;
        }
        if (code != kSuccess) {
            return FrameSetUp::Failed;
        }
    }

    if (!PlanScanBuffers(block->linesRequested)) {
        StoreOwnResult(block, rc::OUT_OF_MEMORY);
        return FrameSetUp::Failed;
    }
    gDriver.pipeline.delivery.planned = CurrentLines();
    if (scan.frameCursor != nullptr && scan.frameEntriesLeft > 0) {
        ++scan.frameCursor;
        --scan.frameEntriesLeft;
        scan.currentFrame = *scan.frameCursor;
    } else if (scan.frameCursor != nullptr) {
        // The list has had as many entries as the holder has frames: it ends here
        // even without its end marker, and nothing past it is read.
        scan.currentFrame = -1;
    } else {
        scan.currentFrame = 0;
    }
    scan.framePending = 0;
    return FrameSetUp::Ready;
}

// The frame's last line has gone out: release what it held. A film list with a
// further entry keeps the scan open and the averaging table for the next frame.
void EndFrame() {
    ScanState &scan = gDriver.setup.scan;
    const bool another = scan.frameCursor != nullptr && scan.currentFrame >= 0;
    ReleaseFrameBuffers(another);
    if (!another) {
        ForgetScanSettings();
    }
    scan.scanActive = another ? 1 : 0;
    scan.endOfData = 0;
    scan.frameStarted = 0;
    scan.framePending = 1;
}

} // namespace

void SelectDeliveryRoutine(const FrameShape &shape) {
    DeliveryState &cursor = gDriver.pipeline.delivery;
    const PipelineValues &pipe = gDriver.setup.pipeline;
    cursor.packedSourceLines = pipe.scanLinesLeft;
    cursor.packedOutLines = pipe.outLinesLeft;
    cursor.packedLineAcc = pipe.outLinesLeft < pipe.scanLinesLeft ? pipe.outLinesLeft : 0;
    if (shape.direct) {
        cursor.serveBlock = &ServeDirect;
    } else if (shape.packed) {
        cursor.serveBlock = &ServePacked;
    } else if (gDriver.setup.values.driverBinarises) {
        cursor.serveBlock = ScaledRoutine<true>(shape);
    } else {
        cursor.serveBlock = ScaledRoutine<false>(shape);
    }
}

} // namespace orvand

using namespace orvand;

extern "C" ORVAND_API int ORVAND_CALL vScannerGetImage(GetImageBlock *block) {
    if (block == nullptr) {
        return rc::NO_SCAN_IN_PROGRESS;
    }
    ScanState &scan = gDriver.setup.scan;
    PipelineValues &pipe = gDriver.setup.pipeline;
    DeliveryState &cursor = gDriver.pipeline.delivery;

    if (scan.scanActive == 0) {
        scan.framePending = 1;
        StoreOwnResult(block, rc::NO_SCAN_IN_PROGRESS);
        return rc::NO_SCAN_IN_PROGRESS;
    }
    // Refused without touching the frame: the lines it holds stay for the next call.
    if (block->buffer == nullptr) {
        StoreOwnResult(block, rc::NO_SCAN_IN_PROGRESS);
        return rc::NO_SCAN_IN_PROGRESS;
    }

    // After the scanner's end of data the lines already read still go out
    // first; once none is held the frame is over, shorter than announced. No
    // call claims a line it did not write: the answer is no lines and none
    // remaining, and a film list goes on with its next frame.
    if (scan.endOfData != 0 && scan.framePending == 0 && !FrameHoldsLines()) {
        block->linesDelivered = 0;
        block->linesRemaining = 0;
        EndFrame();
        StoreStepResult(block, kSuccess);
        return kSuccess;
    }

    // Stores planned for other lines than the current ones (a start call replaced
    // the scan while a frame was open) are planned again.
    if (scan.framePending == 0 && !(cursor.planned == CurrentLines())) {
        scan.framePending = 1;
    }

    if (scan.framePending != 0) {
        switch (SetUpFrame(block)) {
        case FrameSetUp::Ready:
            break;
        case FrameSetUp::EndOfList:
            AnswerEndOfList(block);
            return kSuccess;
        case FrameSetUp::Failed:
            return ResultOf(block);
        }
    }

    cursor.hostWrite = static_cast<std::uint8_t *>(block->buffer);
    // Copied out first: the block is packed and its fields may sit unaligned.
    const std::uint32_t requested = block->linesRequested;
    cursor.blockLines = std::min(requested, pipe.outLinesLeft);
    std::uint32_t delivered = 0;
    const ResultCode code = cursor.serveBlock(delivered);
    if (code != kSuccess) {
        StoreStepResult(block, code);
        return code;
    }

    block->linesDelivered = static_cast<std::uint16_t>(delivered);
    pipe.outLinesLeft -= delivered;
    // The scanner ended the data and this block took the last line it sent
    // (or could not be filled from it): the frame ends here, short.
    const bool endedShort = scan.endOfData != 0 && (delivered < cursor.blockLines || !FrameHoldsLines());
    block->linesRemaining = endedShort ? 0u : static_cast<std::uint16_t>(pipe.outLinesLeft);
    if (pipe.outLinesLeft == 0 || endedShort) {
        EndFrame();
    }
    StoreStepResult(block, kSuccess);
    return kSuccess;
}
