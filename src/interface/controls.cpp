// Lamp, multi-sample and lens controls between scans. The lamp calls work on
// the driver's cached mode page; the sample-line calls ask the device once
// whether it supports multi-sampling.
#include <cstdint>

#include "base/result.h"
#include "command/pages.h"
#include "driver_state.h"
#include "interface/export_steps.h"
#include "orvand/orvand.h"

namespace orvand {
namespace {

inline constexpr std::uint16_t kLampWordLamp1 = 0x0001;
inline constexpr std::uint16_t kLampWordLamp2 = 0x0002;
// Set only by vGetLampStatus, to say that secondLampTime was filled; vSetLampStatus does not look
// at it.
inline constexpr std::uint16_t kLampWordSecondTime = 0x4000;
inline constexpr std::uint16_t kLampWordTimer = 0x8000;
inline constexpr std::uint32_t kMaxLampMinutes = 127;

// The page counts minutes and the host seconds, so 127 minutes become 7620.
std::int32_t LampSeconds(ModePageView page) {
    return std::int32_t{mode_page::lampTime(page)} * 60;
}

// Seconds to the nearest whole minute, unsigned 32-bit, at most 127.
std::uint8_t LampMinutes(std::int32_t seconds) {
    // Adding 30 before dividing rounds to the nearest minute: 89 seconds give 1, 90 give 2.
    // Negative input wraps: -1 to -30 come out as 0, and -31 or lower becomes huge and is cut to
    // 127.
    const std::uint32_t minutes = (static_cast<std::uint32_t>(seconds) + 30u) / 60u;
    return static_cast<std::uint8_t>(minutes > kMaxLampMinutes ? kMaxLampMinutes : minutes);
}

// Asks the device once whether it multi-samples. Stores the outcome in the
// block's result when it ends the call; returns whether the call goes on.
bool MultiSampleSupported(SampleLinesBlock *block) {
    DeviceControlState &controls = gDriver.interface.controls;
    // -1 means not asked yet, 0 no and 1 yes. A failed read leaves -1 in place, so the next
    // sample-line call asks again.
    if (controls.multiSampleSupport == -1) {
        DeviceInfoBytes info{};
        const ResultCode code = ReadDeviceInfoPage(kSourceNone, info);
        StoreStepResult(block, code);
        if (code != kSuccess) {
            return false;
        }
        controls.multiSampleSupport = device_info::multiSampleSupport(info) ? 1 : 0;
    }
    if (controls.multiSampleSupport == 0) {
        StoreOwnResult(block, rc::MULTI_SAMPLE_UNSUPPORTED);
        return false;
    }
    return true;
}

} // namespace
} // namespace orvand

using namespace orvand;

extern "C" {

// The page carries one lamp time at a time, and its select flag tells which. A successful call
// fills either lampOffTime or secondLampTime, not both, and bit 0x4000 in lampWord tells the host
// which one. The reads go into the shared cache, which vSetLampStatus later edits and sends.
ORVAND_API int ORVAND_CALL vGetLampStatus(LampBlock *block) {
    if (block == nullptr) {
        return 0;
    }
    ModePageBytes &cache = gDriver.command.modePageCache.bytes;
    ResultCode code = ReadModePage(cache);
    StoreStepResult(block, code);
    if (code != kSuccess) {
        return Answer(block);
    }

    std::uint16_t word = 0;
    if (mode_page::lamp1(cache)) {
        word |= kLampWordLamp1;
    }
    if (mode_page::lamp2(cache)) {
        word |= kLampWordLamp2;
    }
    if (mode_page::lampTimerFlag(cache)) {
        word |= kLampWordTimer;
    }
    // Stored before the second exchange, so the lamp and timer bits reach the host even if that
    // exchange fails.
    block->lampWord = word;

    if (!mode_page::lampTimeSelect(cache)) {
        // Ask the device to report the second lamp time, then read again.
        mode_page::setLampTimeSelect(cache, true);
        code = SendModePage(cache);
        StoreStepResult(block, code);
        if (code != kSuccess) {
            return Answer(block);
        }
        code = ReadModePage(cache);
        StoreStepResult(block, code);
        if (code != kSuccess) {
            return Answer(block);
        }
        // A select flag that reads back clear means the device did not switch to the second time,
        // so the value is the lamp-off time.
        if (!mode_page::lampTimeSelect(cache)) {
            block->lampOffTime = LampSeconds(cache);
            return Answer(block);
        }
    }
    block->lampWord = static_cast<std::uint16_t>(word | kLampWordSecondTime);
    block->secondLampTime = LampSeconds(cache);
    return Answer(block);
}

// The cached page is edited without being read first, so every field not set here goes out as the
// cache last held it.
ORVAND_API int ORVAND_CALL vSetLampStatus(LampBlock *block) {
    if (block == nullptr) {
        return 0;
    }
    ModePageBytes &cache = gDriver.command.modePageCache.bytes;
    DeviceControlState &controls = gDriver.interface.controls;
    const std::uint16_t word = block->lampWord;
    mode_page::setLamp1(cache, (word & kLampWordLamp1) != 0);
    mode_page::setLamp2(cache, (word & kLampWordLamp2) != 0);

    const std::uint8_t minutes = LampMinutes(block->lampOffTime);
    mode_page::setLampTimeByte(cache, minutes);
    // The minutes and the timer flag are kept in the driver state before the send, and they stay
    // there if the send fails.
    controls.lampOffMinutes = minutes;

    controls.lampTimerFlag = (word & kLampWordTimer) != 0;
    if (controls.lampTimerFlag) {
        mode_page::setLampTimerFlag(cache, true);
    }
    // vGetLampStatus can leave the select flag set in the cache. It is cleared so that the time
    // byte goes out as the lamp-off time, not the second one.
    mode_page::setLampTimeSelect(cache, false);

    const ResultCode code = SendModePage(cache);
    StoreStepResult(block, code);
    return Answer(block);
}

// Once support is established, both numbers come from the driver's own state, not from the device.
ORVAND_API int ORVAND_CALL vGetSampleLines(SampleLinesBlock *block) {
    if (block == nullptr) {
        return 0;
    }
    if (!MultiSampleSupported(block)) {
        return Answer(block);
    }
    const DeviceControlState &controls = gDriver.interface.controls;
    block->sampleLines = controls.sampleLines;
    block->sampleLinesMaximum = controls.sampleLinesMax;
    StoreStepResult(block, kSuccess);
    return Answer(block);
}

// Out-of-range requests are adjusted, not refused: 0 becomes 1, and anything above sampleLinesMax
// is cut to it. The block is not updated, so the host learns the count in force from
// vGetSampleLines. Nothing is sent to the device here.
ORVAND_API int ORVAND_CALL vSetSampleLines(SampleLinesBlock *block) {
    if (block == nullptr) {
        return 0;
    }
    if (!MultiSampleSupported(block)) {
        return Answer(block);
    }
    DeviceControlState &controls = gDriver.interface.controls;
    std::uint16_t lines = block->sampleLines;
    if (lines <= 1) {
        lines = 1;
    }
    if (lines > controls.sampleLinesMax) {
        lines = controls.sampleLinesMax;
    }
    controls.sampleLines = lines;
    StoreStepResult(block, kSuccess);
    return Answer(block);
}

ORVAND_API int ORVAND_CALL vScannerMutiLens(LensBlock *block) {
    if (block == nullptr) {
        return 0;
    }
    DeviceControlState &controls = gDriver.interface.controls;
    const std::int32_t index = block->lensIndex;
    // With a count of 1 every index is refused, even 0. With a count of 2, index 1 is accepted and
    // 2 refused. A refusal keeps the lens chosen earlier.
    if (controls.driverLensCount != 1 && index < controls.driverLensCount) {
        controls.lensIndex = index;
        StoreStepResult(block, kSuccess);
    } else {
        // Refused: stored zero-extended like a command step's code.
        StoreStepResult(block, rc::INVALID_IDENTIFY_OR_LENS);
    }
    return Answer(block);
}

} // extern "C"
