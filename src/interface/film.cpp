// Film holder, paper sensor and abort. The holder and sensor reads are short
// mode page reads sent once, straight to the transport: a busy device is not
// waited for, and only the holder read fetches sense data.
#include <cstdint>

#include "base/result.h"
#include "command/commands.h"
#include "command/pages.h"
#include "command/sense.h"
#include "driver_state.h"
#include "interface/export_steps.h"
#include "interface/focus.h"
#include "orvand/orvand.h"
#include "pipeline/line_store.h"

namespace orvand {
namespace {

inline constexpr int kScanInProgress = 200;
inline constexpr int kSensorTrouble = -1;
inline constexpr std::int32_t kQuietPollsForNewSequence = 5;
inline constexpr std::int32_t kSequenceWrap = 100;
inline constexpr int kSensorBit5Offset = 300;
inline constexpr int kEventByteShift = 9;
inline constexpr std::uint8_t kScrollControlByte8 = 3;

} // namespace
} // namespace orvand

using namespace orvand;

extern "C" {

ORVAND_API int ORVAND_CALL vAPSHolderStatus(HolderStatusBlock *block) {
    if (block == nullptr) {
        return 0;
    }
    HolderState &holder = gDriver.interface.holder;
    ModePageBytes page{};
    const std::uint16_t status = ExecuteDescriptor(gDriver.command.descriptors.holderStatusRead,
                                                   CommandDirection::In, page.data(), kHolderReadSize);
    switch (status) {
    case kStatusGood: {
        holder.holderAbsent = false;
        const SourceCode source = mode_page::sourceCode(page);
        if (source == kSourceNone) {
            holder.lastHolderFlag = 0;
            holder.holderAbsent = true;
        } else if (FlagForSource(source) != 0) {
            holder.lastHolderFlag = FlagForSource(source);
        }
        block->holderFlag = holder.lastHolderFlag;
        StoreStepResult(block, kSuccess);
        break;
    }
    case kStatusBusy:
        block->holderFlag = holder.holderAbsent ? std::uint16_t{0} : holder.lastHolderFlag;
        StoreStepResult(block, kSuccess);
        break;
    case kStatusCheckCondition:
        block->holderFlag = holder.lastHolderFlag;
        StoreStepResult(block, MapSense());
        break;
    case kStatusFailure:
        block->holderFlag = holder.lastHolderFlag;
        StoreOwnResult(block, rc::TRANSPORT_FAILURE);
        break;
    case kStatusFailure24:
        block->holderFlag = holder.lastHolderFlag;
        StoreOwnResult(block, rc::TRANSPORT_FAILURE_24);
        break;
    default:
        block->holderFlag = holder.lastHolderFlag;
        StoreStepResult(block, static_cast<ResultCode>(status));
        break;
    }
    return Answer(block);
}

ORVAND_API int ORVAND_CALL vAPSFilmEject(ParamBlock *block) {
    if (block == nullptr) {
        return 0;
    }
    ModePageBytes &cache = gDriver.command.modePageCache.bytes;
    StoreStepResult(block, ReadModePage(cache));
    // The eject goes out even when the read failed; its own result replaces the read's.
    mode_page::setEjectRequest(cache, true);
    StoreStepResult(block, SendModePage(cache));
    gDriver.interface.holder.holderAbsent = true;
    mode_page::setEjectRequest(cache, false);
    return Answer(block);
}

ORVAND_API int ORVAND_CALL vAPSFilmFocus(FilmFocusBlock *block) {
    if (block == nullptr) {
        return 0;
    }
    FocusState &focus = gDriver.interface.focus;
    focus.autoFocusFlag = block->autoFocus != 0 ? 1 : 0;
    focus.focusPosition = ClampFocusPosition(block->focusPosition);
    StoreStepResult(block, kSuccess);
    return Answer(block);
}

ORVAND_API int ORVAND_CALL vAPSFilmScroll(FilmScrollBlock *block) {
    if (block == nullptr) {
        return 0;
    }
    ModePageBytes &cache = gDriver.command.modePageCache.bytes;
    mode_page::setScrollRequest(cache, true);
    mode_page::setControlByte8(cache, kScrollControlByte8);
    mode_page::setScrollAmount(cache, static_cast<std::uint8_t>(block->scrollAmount & 0xFF));
    StoreStepResult(block, SendModePage(cache));
    mode_page::setScrollRequest(cache, false);
    return Answer(block);
}

ORVAND_API int ORVAND_CALL vPaperReady(void) {
    if (gDriver.setup.scan.scanActive != 0) {
        return kScanInProgress;
    }

    // The sensor read fills bytes 0..8; the rest of the page, sent back when
    // an event byte is acknowledged, is taken from the cached mode page so the
    // acknowledgement carries the focus and scroll bytes the driver last knew.
    const ModePageBytes &cache = gDriver.command.modePageCache.bytes;
    ModePageBytes page{};
    for (std::size_t i = kSensorReadSize; i < kModePageSize; ++i) {
        page[i] = cache[i];
    }
    const std::uint16_t status = ExecuteDescriptor(gDriver.command.descriptors.sensorRead,
                                                   CommandDirection::In, page.data(), kSensorReadSize);
    if (status == kStatusBusy) {
        return 0;
    }
    if (status != kStatusGood) {
        return kSensorTrouble;
    }

    HolderState &holder = gDriver.interface.holder;
    int value = 0;
    if (mode_page::auxSensorBit(page) || mode_page::sensorBit(page)) {
        if (holder.quietPolls >= kQuietPollsForNewSequence) {
            holder.eventSequence = 1;
        } else if (++holder.eventSequence >= kSequenceWrap) {
            holder.eventSequence = 1;
        }
        holder.quietPolls = 1;
        value = holder.eventSequence + (mode_page::sensorBit(page) ? kSensorBit5Offset : 0);
    } else if (holder.quietPolls < kQuietPollsForNewSequence) {
        ++holder.quietPolls;
    }

    const std::uint8_t event = mode_page::eventByte(page);
    if (event != 0) {
        value |= int{event} << kEventByteShift;
        mode_page::setEventByte(page, 0);
        mode_page::clearFilmRequests(page);
        // The acknowledgement is best effort; the answer does not depend on it.
        (void)SendModePage(page);
    }
    return value;
}

ORVAND_API int ORVAND_CALL vScannerAbortScan(ParamBlock *block) {
    if (block == nullptr) {
        return 0;
    }
    StoreStepResult(block, ReadImageData(nullptr, 0));
    // The scan ends and its buffers go whatever the cancel answered.
    ReleaseScanBuffers();
    return Answer(block);
}

} // extern "C"
