// The scan start sequence: prepare, calibrate, mode, tone tables, halftone, window,
// pipeline, start. The plain start works on a private copy of the host's block and
// writes it back on every exit; the film start works on the host's block in place and
// keeps it for the following frames.
#include "setup/start.h"

#include <cstring>

#include "base/result.h"
#include "calibration/calibration.h"
#include "calibration/parameters.h"
#include "command/commands.h"
#include "driver_state.h"
#include "pipeline/line_store.h"
#include "setup/halftone.h"
#include "setup/pipeline_config.h"
#include "setup/settings.h"
#include "setup/tone.h"
#include "setup/window.h"

namespace orvand {
namespace {

// Mode page byte 0 as a scan starts it: lamp2 on, lamp1 off.
constexpr std::uint8_t kScanControlBase = mode_page::kLamp2;
// Mode page byte 8 during a scan.
constexpr std::uint8_t kScanControlByte8 = 3;

// Bi-level decisions and the resolutions the window asks for. Resolutions compare
// as signed 32-bit values.
void DecideBiLevelAndResolutions(const ScanSettings &settings, DeviceInfoView page) {
    ScanValues &v = gDriver.setup.values;
    const std::int32_t requested = static_cast<std::int32_t>(v.requestedResolution);
    const bool withinDevice = requested <= static_cast<std::int32_t>(v.maxResolutionX);
    if (v.bitsPerSample == 1) {
        v.biLevel = true;
        v.lineArt = settings.binarisation == kBinariseThreshold;
        const bool deviceCan =
            v.lineArt ? device_info::deviceThresholds(page) : device_info::deviceHalftones(page);
        v.driverBinarises = !(deviceCan && withinDevice);
    } else {
        v.biLevel = false;
        v.lineArt = false;
        v.driverBinarises = false;
        v.maxResolutionX = v.baseResolution;
        v.maxResolutionY = v.baseResolution;
    }

    if (requested > static_cast<std::int32_t>(v.maxResolutionY)) {
        v.scaleBeyondDevice = true;
        v.scanResolutionX = v.maxResolutionX;
        v.scanResolutionY = v.maxResolutionY;
    } else if (requested > static_cast<std::int32_t>(v.maxResolutionX)) {
        v.scaleBeyondDevice = true;
        v.scanResolutionX = v.maxResolutionX;
        v.scanResolutionY = v.requestedResolution;
    } else {
        v.scaleBeyondDevice = false;
        v.scanResolutionX = v.requestedResolution;
        v.scanResolutionY = v.requestedResolution;
    }
}

// The sequence both exports run. `frameList` is null for a plain start. Returns the
// export's return value: 0 when a set-up step fails, calibration's result when it
// ends the start, else the start command's code as an unsigned 16-bit value.
int RunStartSequence(ScanSettings &settings, const std::int32_t *frameList) {
    // A start that reaches the scanner ends the scan that was open, on both
    // sides: the scanner is told with the cancelling read (its answer does not
    // matter), and the stores, averaging table and scaler, which belong to the
    // old scan alone, are released before the per-scan values are replaced. The
    // new scan's first frame is then set up from nothing.
    if (ScanSourceCode(settings.sourceFlags) != kSourceNone) {
        if (gDriver.setup.scan.scanActive != 0) {
            ReadImageData(nullptr, 0);
        }
        ReleaseScanBuffers();
    }
    if (!PrepareScan(settings)) {
        return 0;
    }
    // From here on the start sends settings: a unit attention in the middle of
    // it means the scanner lost what was sent before, so it is not resent.
    NoteScanSettingsSending();

    // Frame state before calibration: the calibration window carries the frame number.
    ScanState &scan = gDriver.setup.scan;
    scan.frameCursor = frameList;
    scan.currentFrame = frameList ? frameList[0] : 0;
    const std::uint32_t frameLimit = gDriver.setup.values.frameLimit;
    scan.frameEntriesLeft = frameList && frameLimit > 0 ? frameLimit - 1u : 0u;

    const int calibration = RunCalibration(settings);
    switch (static_cast<ResultCode>(calibration)) {
    case 0:
        gDriver.setup.values.calibrationInEffect = false;
        break;
    case 1:
        gDriver.setup.values.calibrationInEffect = true;
        break;
    default:
        ForgetScanSettings();
        return calibration;
    }

    scan.frameStarted = 1;
    if (!SetScanMode(settings) || !LoadToneTables(settings) || !LoadHalftone(settings) ||
        !SendWindow(settings, static_cast<std::uint8_t>(scan.currentFrame)) || !ConfigurePipeline(settings)) {
        ForgetScanSettings();
        return 0;
    }

    scan.scanActive = 1;
    scan.endOfData = 0;
    scan.readFailure = kSuccess;
    if (frameList) {
        scan.savedSettings = &settings;
    }

    const ResultCode code = StartScan();
    StoreStepResult(&settings, code);
    return static_cast<std::uint16_t>(code);
}

} // namespace

bool PrepareScan(ScanSettings &settings) {
    ScanValues &v = gDriver.setup.values;
    const std::uint16_t sourceFlags = settings.sourceFlags;
    // Refused before anything changes: an open scan goes on.
    const std::uint8_t source = ScanSourceCode(sourceFlags);
    if (source == kSourceNone) {
        StoreOwnResult(&settings, rc::MEDIUM_NOT_PRESENT);
        return false;
    }
    v.colourScan = settings.imageMode == kImageModeColour;
    v.reuseCalibration = (sourceFlags & kReuseCalibrationFlag) != 0;
    // The scan keeps the host's sample-line count of its start; a later change
    // applies from the next start.
    v.sampleLines = gDriver.interface.controls.sampleLines;
    // So does the lens: every frame of a film batch is scanned through the same one.
    v.lensIndex = gDriver.interface.controls.lensIndex;

    DeviceInfoBytes &pageBytes = gDriver.setup.start.deviceInfoPage;
    const ResultCode read = ReadDeviceInfo(source, pageBytes.data());
    StoreStepResult(&settings, read);
    if (read != kSuccess) {
        return false;
    }
    const DeviceInfoView page{pageBytes};
    // The count belongs to the device it was set for: a device that does not
    // multi-sample scans every line once, whatever an earlier one was set to.
    if (!device_info::multiSampleSupport(page)) {
        v.sampleLines = 1;
    }

    if (v.colourScan && !device_info::threeChannelColour(page)) {
        StoreOwnResult(&settings, rc::COLOUR_NOT_OFFERED);
        return false;
    }
    // Every conversion between pixels and thousandths of an inch divides by the base
    // resolution: a page without one cannot describe a scan.
    const ResultCode usable = CheckDeviceInfo(page);
    if (usable != kSuccess) {
        StoreOwnResult(&settings, usable);
        return false;
    }

    v.lineSpacing = device_info::colourLineGap(page);
    v.frameLimit = device_info::frameCount(page);
    v.deviceFlag29 = device_info::largeTransfer(page);
    v.baseResolution = device_info::baseResolution(page);
    v.maxResolutionX = device_info::bilevelResolutionX(page);
    v.maxResolutionY = device_info::bilevelResolutionY(page);
    v.bedWidthPixels = device_info::bedWidth(page);
    v.bedLengthPixels = device_info::bedLength(page);
    v.bedWidthMils = static_cast<std::uint16_t>(v.bedWidthPixels * 1000u / v.baseResolution);
    v.bedLengthMils = static_cast<std::uint16_t>(v.bedLengthPixels * 1000u / v.baseResolution);

    v.requestedResolution = settings.resolution;
    v.bitsPerSample = settings.bitsPerSample;
    v.deviceToneEntries = device_info::deviceToneEntries(page);
    v.wordToneTables = true;
    v.mirroredX = device_info::xFromFarEdge(page);

    v.calibrationInEffect = LoadCalibrationParameters(page) != 0;

    DecideBiLevelAndResolutions(settings, page);

    // Multi-sampling averages whole interleaved lines; refuse what it cannot serve
    // before the scanner is programmed.
    const ResultCode combination = CheckSampleCombination(
        v.sampleLines, v.colourScan, device_info::colourLineFormat(page), v.biLevel, v.driverBinarises);
    if (combination != kSuccess) {
        StoreOwnResult(&settings, combination);
        return false;
    }

    ModePageBytes &mode = gDriver.command.modePageCache.bytes;
    const ResultCode modeRead = TransferModePage(CommandDirection::In, mode.data(), kModePageSize);
    StoreStepResult(&settings, modeRead);
    if (modeRead != kSuccess) {
        return false;
    }

    // The host's lamp-off time rides along with the scan's mode page.
    const DeviceControlState &controls = gDriver.interface.controls;
    mode_page::setLampTimeSelect(mode, false);
    mode_page::setLampTimeByte(
        mode, static_cast<std::uint8_t>((controls.lampOffMinutes & mode_page::kLampTimeMask) |
                                        (controls.lampTimerFlag ? mode_page::kLampTimerFlag : 0)));
    return true;
}

bool SetScanMode(ScanSettings &settings) {
    const ScanValues &v = gDriver.setup.values;
    const ScanState &scan = gDriver.setup.scan;
    const FocusState &focus = gDriver.interface.focus;
    ModePageBytes &mode = gDriver.command.modePageCache.bytes;

    std::uint8_t control = kScanControlBase;
    // Another frame follows when the entry after the current one is a frame the
    // holder has. The list ends at its first entry that is negative or not below
    // frameLimit, or after frameLimit entries; nothing beyond that is read.
    if (scan.frameCursor && scan.frameEntriesLeft > 0 && !IsFrameListEnd(scan.frameCursor[0], v.frameLimit)) {
        const std::int32_t next = scan.frameCursor[1];
        if (next >= 1 && next <= static_cast<std::int32_t>(v.frameLimit)) {
            control |= mode_page::kControlBit4;
        }
    }
    if (v.calibrationInEffect) {
        control |= mode_page::kControlBit2;
    }
    mode_page::setControlByte8(mode, kScanControlByte8);
    if (focus.autoFocusFlag != 0) {
        control |= mode_page::kAutoFocus;
    } else {
        mode_page::setFocusPosition(mode, static_cast<std::int8_t>(focus.focusPosition));
    }
    const std::uint16_t options = settings.optionFlags;
    if (v.deviceFlag29 && (options & kOptionBit7) && !v.biLevel) {
        control |= mode_page::kControlBit3;
    }
    if (!(options & kOptionNoModeBit3)) {
        control |= mode_page::kControlBit3;
    }
    mode_page::setControlByte(mode, control);
    mode_page::clearFilmRequests(mode);

    const ResultCode code = TransferModePage(CommandDirection::Out, mode.data(), kModePageSize);
    StoreStepResult(&settings, code);
    return code == kSuccess;
}

} // namespace orvand

extern "C" {

int ORVAND_CALL vScannerStartScan(::ScanSettings *block) {
    if (block == nullptr) {
        return 0;
    }
    // Work on a private copy; the host sees result, lineWidth and lineCount through
    // the write-back, whatever the exit.
    orvand::ScanSettings copy;
    std::memcpy(static_cast<::ScanSettings *>(&copy), block, sizeof(::ScanSettings));
    const int answer = orvand::RunStartSequence(copy, nullptr);
    std::memcpy(block, static_cast<const ::ScanSettings *>(&copy), sizeof(::ScanSettings));
    return answer;
}

int ORVAND_CALL vAPSScannerStartScan(::FilmScanSettings *block) {
    if (block == nullptr) {
        return 0;
    }
    orvand::ScanSettings &settings = orvand::DriverView(*block);
    const std::int32_t *frameList = block->frameList;
    if (!frameList) {
        orvand::StoreOwnResult(&settings, orvand::rc::NO_FRAME_LIST);
        return 0;
    }
    return orvand::RunStartSequence(settings, frameList);
}

} // extern "C"
