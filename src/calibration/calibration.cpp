#include "calibration/calibration.h"

#include "base/result.h"
#include "calibration/shading.h"
#include "command/commands.h"
#include "command/read_split.h"
#include "driver_state.h"
#include "platform/memory.h"
#include "platform/sleep.h"
#include "setup/settings.h"
#include "setup/window.h"

namespace orvand {

namespace {

// Mode page control bytes of the reference passes.
constexpr std::uint8_t kDarkControl = 0x18;      // control bits 3, 4; both lamps off
constexpr std::uint8_t kWhiteAfterDark = 0x0E;   // lamp2, control bits 2, 3
constexpr std::uint8_t kWhiteOnlyControl = 0x0A; // lamp2, control bit 3

// Mode page byte 0 bit 5, read back after the start: the scanner stops the reference scan.
constexpr std::uint8_t kReferenceScanStopped = 0x20;
constexpr std::uint32_t kDarkSettleMilliseconds = 1000;

// Calibration window fields (offsets into the 69-byte list).
constexpr std::size_t kWinFrame = 9;
constexpr std::size_t kWinResolutionX = 10;
constexpr std::size_t kWinResolutionY = 12;
constexpr std::size_t kWinTop = 18;
constexpr std::size_t kWinWidth = 22;
constexpr std::size_t kWinLength = 26;
constexpr std::size_t kWinComposition = 33;
constexpr std::size_t kWinBitsPerPixel = 34;
constexpr std::size_t kWinChannelBalance = 35;
constexpr std::size_t kWinLens = 38;
constexpr std::size_t kWinSource = 39;
constexpr std::size_t kWinGroupBalance[3] = {53, 59, 65};

// Shading table qualifier bits (SEND byte 5).
constexpr std::uint8_t kShadingQualifier = 0x20;
constexpr std::uint8_t kShadingThreeChannel = 0x40;
constexpr std::uint8_t kShadingDark = 0x02;
constexpr std::uint8_t kShadingWordEntries = 0x01;

// The largest transfer a READ/SEND length field can carry (24 bits).
constexpr std::uint64_t kMaxTransferLength = 0xFFFFFF;

// Geometry read back for a calibration window that cannot hold the reference lines
// the routines read (parameter value invalid); a reference scan whose tagged segments
// do not give every colour once for each line read (data phase error).
constexpr ResultCode kBadReferenceGeometry = rc::PARAMETER_VALUE_INVALID;
constexpr ResultCode kBadReferenceLines = rc::DATA_PHASE_ERROR;

CalibrationState &Cal() {
    return gDriver.calibration;
}
const ScanValues &Scan() {
    return gDriver.setup.values;
}

void PutBe16(std::uint8_t *p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void PutBe32(std::uint8_t *p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// A command's code (or success) goes into the block zero-extended.
bool Step(ScanSettings &settings, ResultCode code) {
    SettingsStoreStepResult(settings, code);
    return code == kSuccess;
}

std::uint32_t Channels() {
    return Cal().sequence.colourCalibration ? 3u : 1u;
}

std::uint32_t PassLineCount() {
    const CalibrationParameters &p = Cal().parameters;
    return static_cast<std::uint32_t>(Cal().sequence.darkPass ? p.darkLineCount : p.whiteLineCount);
}

// A reference buffer: line 0 for the table, then `lineCount` raw lines.
std::uint8_t *ObtainReferenceBuffer(std::int32_t lineCount) {
    const std::size_t lines = static_cast<std::size_t>(lineCount) + 1;
    return static_cast<std::uint8_t *>(AllocPages(lines * Cal().reference.refLineBytes));
}

void ReleaseReferenceBuffers() {
    ReferenceLines &r = Cal().reference;
    FreePages(&r.darkBuffer);
    FreePages(&r.whiteBuffer);
    r.darkLines = nullptr;
    r.whiteLines = nullptr;
}

bool ReadModePageScratch(ScanSettings &settings, ModePageBytes &scratch) {
    return Step(settings, TransferModePage(CommandDirection::In, scratch.data(),
                                           static_cast<std::uint8_t>(kModePageSize)));
}

// The device's depth has shading routines (14, 12 or 10 bits).
bool DepthHasRoutines(std::uint32_t entries) {
    return entries == 16384 || entries == 4096 || entries == 1024;
}

} // namespace

int SetCalibrationMode(ScanSettings &settings, std::uint8_t controlByte) {
    ModePageSpan cache = gDriver.command.modePageCache.bytes;
    mode_page::setControlByte(cache, controlByte);
    mode_page::clearFilmRequests(cache);
    return Step(settings, TransferModePage(CommandDirection::Out, cache.data(),
                                           static_cast<std::uint8_t>(kModePageSize)))
               ? 1
               : 0;
}

int SetCalibrationWindow(ScanSettings &settings, ReferencePass pass) {
    const CalibrationState &cal = Cal();
    const ScanValues &scan = Scan();
    const bool dark = pass == ReferencePass::dark;

    const std::uint16_t sourceFlags = SettingsSourceFlags(settings);
    const std::uint8_t source = ScanSourceCode(sourceFlags);
    if (source == 0) {
        SettingsStoreOwnResult(settings, rc::MEDIUM_NOT_PRESENT);
        return 0;
    }
    const std::uint16_t optionFlags = SettingsOptionFlags(settings);
    std::uint8_t sourceByte = static_cast<std::uint8_t>(0x20 | source);
    if (optionFlags & kOptionBit7) {
        sourceByte = static_cast<std::uint8_t>(sourceByte + 0x08);
    } else if (optionFlags & kOptionBit8) {
        sourceByte = static_cast<std::uint8_t>(sourceByte + 0x10);
    }
    if (dark) {
        sourceByte = static_cast<std::uint8_t>(sourceByte + 0x40);
    }

    // Every field set here is written for each pass; the rest keep their template bytes.
    WindowList list = CalibrationWindowTemplate;

    const CalibrationParameters &p = cal.parameters;
    const std::uint32_t base = scan.baseResolution;
    list[kWinFrame] = static_cast<std::uint8_t>(gDriver.setup.scan.currentFrame);
    PutBe16(&list[kWinResolutionX], base);
    if (dark) {
        PutBe16(&list[kWinResolutionY], base);
    } else {
        // Lines of the white pass spread over the window's length: a lower Y resolution.
        const std::int32_t y = p.whiteWindowLength != 0
                                   ? p.whiteLineCount * static_cast<std::int32_t>(base) / p.whiteWindowLength
                                   : 0;
        PutBe16(&list[kWinResolutionY], static_cast<std::uint32_t>(y));
    }
    PutBe32(&list[kWinTop], static_cast<std::uint32_t>(p.calibrationOffsetY));
    PutBe32(&list[kWinWidth], scan.bedWidthPixels);
    PutBe32(&list[kWinLength], static_cast<std::uint32_t>(dark ? p.darkLineCount : p.whiteWindowLength));
    list[kWinComposition] = cal.sequence.colourCalibration ? 5 : 2;
    switch (scan.deviceToneEntries) {
    case 16384:
        list[kWinBitsPerPixel] = 14;
        break;
    case 4096:
        list[kWinBitsPerPixel] = 12;
        break;
    case 1024:
        list[kWinBitsPerPixel] = 10;
        break;
    default:
        list[kWinBitsPerPixel] = 8;
        break;
    }
    // The scanner applies the balance during the dark pass unless the driver does.
    list[kWinChannelBalance] = 0;
    for (std::size_t g : kWinGroupBalance) {
        list[g] = 0;
    }
    if (cal.sequence.darkPass && !p.softwareBalance) {
        if (scan.colourScan) {
            for (int c = 0; c < 3; ++c) {
                list[kWinGroupBalance[c]] = HalvedBalance(SettingsBalance(settings, c));
            }
        } else {
            const std::uint16_t mode = SettingsImageMode(settings);
            const int c = mode == kImageModeGreen ? kGreen : mode == kImageModeBlue ? kBlue : kRed;
            list[kWinChannelBalance] = HalvedBalance(SettingsBalance(settings, c));
        }
    }
    list[kWinLens] = static_cast<std::uint8_t>(gDriver.setup.values.lensIndex);
    list[kWinSource] = sourceByte;
    return Step(settings, SetWindow(list.data())) ? 1 : 0;
}

int ReadCalibrationGeometry(ScanSettings &settings) {
    ScanGeometryShortBytes page{};
    if (!Step(settings, ReadScanGeometry(page.data(), static_cast<std::uint8_t>(kScanGeometryShortSize)))) {
        return 0;
    }
    ReferenceLines &r = Cal().reference;
    r.refPixels = scan_geometry::pixelsPerLine(ScanGeometryShortView(page));
    r.refLineBytes = scan_geometry::bytesPerLine(ScanGeometryShortView(page));
    r.segmentBytes = Cal().sequence.colourCalibration ? r.refLineBytes / 3 : r.refLineBytes;
    // The reference lines are read whole into their buffer and sampled by the routines:
    // a line too short for its pixels, or a pass too long for one transfer, is refused
    // before anything is obtained or read.
    const std::uint64_t passBytes = std::uint64_t{PassLineCount()} * r.refLineBytes;
    if (!ReferenceGeometryFits() || passBytes > kMaxTransferLength) {
        SettingsStoreOwnResult(settings, kBadReferenceGeometry);
        return 0;
    }
    return 1;
}

int ScanReferenceLines(ScanSettings &settings) {
    if (!Step(settings, StartScan())) {
        return 0;
    }
    ModePageBytes scratch{};
    if (!ReadModePageScratch(settings, scratch)) {
        return 0;
    }
    if (scratch[0] & kReferenceScanStopped) {
        ReadImageData(nullptr, 0); // ends the scan; its answer does not matter
        return 0;
    }
    const ReferenceLines &r = Cal().reference;
    const auto lines = static_cast<std::uint32_t>(Cal().parameters.whiteLineCount);
    return Step(settings, ReadWholeLines(r.whiteLines, lines, r.refLineBytes)) ? 1 : 0;
}

int SendShadingTable(ScanSettings &settings, ReferencePass table) {
    const CalibrationState &cal = Cal();
    const bool dark = table == ReferencePass::dark;
    std::uint8_t qualifier = kShadingQualifier;
    if (cal.sequence.colourCalibration) {
        qualifier |= kShadingThreeChannel;
    }
    if (dark) {
        qualifier |= kShadingDark;
    }
    if (Scan().wordToneTables) {
        qualifier |= kShadingWordEntries;
    }
    std::uint8_t *buffer = dark ? cal.reference.darkBuffer : cal.reference.whiteBuffer;
    const std::uint32_t length = cal.reference.refPixels * Channels() * 2;
    return Step(settings, TransferShading(CommandDirection::Out, qualifier, buffer, length)) ? 1 : 0;
}

void CalibrateDarkAndWhite(ScanSettings &settings) {
    CalibrationState &cal = Cal();
    ReferenceLines &r = cal.reference;
    SelectShadingRoutines();

    ModePageBytes scratch{};
    if (!ReadModePageScratch(settings, scratch)) {
        return;
    }
    if (!SetCalibrationMode(settings, kDarkControl)) {
        return;
    }
    cal.sequence.darkPass = true;
    if (!SetCalibrationWindow(settings, ReferencePass::dark) || !ReadCalibrationGeometry(settings)) {
        return;
    }
    if (!Step(settings, StartScan())) {
        return;
    }
    if (!ReadModePageScratch(settings, scratch)) {
        return;
    }
    if (scratch[0] & kReferenceScanStopped) {
        ReadImageData(nullptr, 0); // ends the scan; its answer does not matter
        return;
    }
    // Let the sensor settle with the lamps off before the dark lines are read.
    SleepMilliseconds(kDarkSettleMilliseconds);
    r.darkBuffer = ObtainReferenceBuffer(cal.parameters.darkLineCount);
    if (r.darkBuffer == nullptr) {
        SettingsStoreStepResult(settings, rc::OUT_OF_MEMORY);
        return;
    }
    r.darkLines = r.darkBuffer + r.refLineBytes;

    [&] {
        const auto darkLines = static_cast<std::uint32_t>(cal.parameters.darkLineCount);
        if (!Step(settings, ReadWholeLines(r.darkLines, darkLines, r.refLineBytes))) {
            return;
        }
        if (!SetCalibrationMode(settings, kWhiteAfterDark)) {
            return;
        }
        if (!cal.shading.darkLevelRoutine()) {
            SettingsStoreOwnResult(settings, kBadReferenceLines);
            return;
        }
        if (!SendShadingTable(settings, ReferencePass::dark)) {
            return;
        }
        cal.sequence.darkPass = false;
        if (!SetCalibrationWindow(settings, ReferencePass::white) || !ReadCalibrationGeometry(settings)) {
            return;
        }
        r.whiteBuffer = ObtainReferenceBuffer(cal.parameters.whiteLineCount);
        if (r.whiteBuffer == nullptr) {
            SettingsStoreStepResult(settings, rc::OUT_OF_MEMORY);
            return;
        }
        r.whiteLines = r.whiteBuffer + r.refLineBytes;
        if (!ScanReferenceLines(settings)) {
            return;
        }
        if (!cal.shading.whiteGainRoutine()) {
            SettingsStoreOwnResult(settings, kBadReferenceLines);
            return;
        }
        SendShadingTable(settings, ReferencePass::white);
    }();
    ReleaseReferenceBuffers();
}

void CalibrateWhiteOnly(ScanSettings &settings) {
    CalibrationState &cal = Cal();
    ReferenceLines &r = cal.reference;
    SelectShadingRoutines();
    if (!SetCalibrationMode(settings, kWhiteOnlyControl)) {
        return;
    }
    cal.sequence.darkPass = false;
    if (!SetCalibrationWindow(settings, ReferencePass::white) || !ReadCalibrationGeometry(settings)) {
        return;
    }
    r.whiteBuffer = ObtainReferenceBuffer(cal.parameters.whiteLineCount);
    if (r.whiteBuffer == nullptr) {
        SettingsStoreStepResult(settings, rc::OUT_OF_MEMORY);
        return;
    }
    r.whiteLines = r.whiteBuffer + r.refLineBytes;
    if (ScanReferenceLines(settings)) {
        if (cal.shading.whiteGainRoutine()) {
            SendShadingTable(settings, ReferencePass::white);
        } else {
            SettingsStoreOwnResult(settings, kBadReferenceLines);
        }
    }
    ReleaseReferenceBuffers();
}

int RunCalibration(ScanSettings &settings) {
    CalibrationState &cal = Cal();
    const ScanValues &scan = Scan();
    const ModePageView cache = gDriver.command.modePageCache.bytes;
    const std::int32_t colour = scan.colourScan ? 1 : 0;

    // A calibration made for reuse still holds when the scanner reports it kept it.
    if (scan.reuseCalibration && mode_page::sensorBit(cache) && mode_page::sourceCode(cache) == 1 &&
        cal.sequence.lastCalibratedColour == colour) {
        return 1;
    }

    const std::uint16_t optionFlags = SettingsOptionFlags(settings);
    cal.sequence.trimmedWhite = (optionFlags & kOptionBit7) != 0 && (optionFlags & kOptionBit8) == 0;
    if (scan.reuseCalibration) {
        // A reusable calibration covers colour and one-channel scans alike.
        cal.sequence.colourCalibration = true;
        cal.sequence.lastCalibratedColour = colour;
    } else {
        cal.sequence.colourCalibration = scan.colourScan;
        cal.sequence.lastCalibratedColour = -2;
    }

    // Percentages on the low 16 bits of the balance values, modulo 2^16.
    auto percent = [&](int c) {
        return static_cast<std::uint16_t>(100u + static_cast<std::uint16_t>(SettingsBalance(settings, c)));
    };
    std::uint16_t *bp = cal.sequence.balancePercent;
    if (!cal.parameters.softwareBalance) {
        bp[0] = bp[1] = bp[2] = 100;
    } else if (scan.colourScan) {
        for (int c = 0; c < 3; ++c) {
            bp[c] = percent(c);
        }
    } else {
        const std::uint16_t mode = SettingsImageMode(settings);
        const int c = (mode == kImageModeGrey || mode == kImageModeRed) ? kRed
                      : mode == kImageModeGreen                         ? kGreen
                                                                        : kBlue;
        bp[0] = bp[1] = bp[2] = percent(c);
    }

    bool fixedTargets;
    bool withDark;
    switch (cal.parameters.calibrationType) {
    case 1:
    case 5:
        fixedTargets = true;
        withDark = false;
        break;
    case 17:
    case 21:
        fixedTargets = false;
        withDark = false;
        break;
    case 33:
    case 37:
        fixedTargets = true;
        withDark = true;
        break;
    case 49:
    case 53:
        fixedTargets = false;
        withDark = true;
        break;
    default:
        return 0;
    }
    // Only 14-, 12- and 10-bit reference lines can be reduced; a device of another
    // depth is treated as one without a calibration the driver knows.
    if (!DepthHasRoutines(scan.deviceToneEntries)) {
        return 0;
    }
    if (fixedTargets) {
        cal.parameters.channelTarget[0] = cal.parameters.channelTarget[1] = cal.parameters.channelTarget[2] =
            256;
    }

    if (withDark) {
        CalibrateDarkAndWhite(settings);
    } else {
        CalibrateWhiteOnly(settings);
    }
    return static_cast<int>(settings.result);
}

} // namespace orvand
