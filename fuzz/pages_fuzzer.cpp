// Vendor pages and sense data: arbitrary bytes as the mode page, the device
// information page, the scan geometry page (full and short) and fixed-format
// sense data, through every reader, the unit conversions, the calibration
// parameters and the page writers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "calibration/parameters.h"
#include "command/pages.h"
#include "command/sense.h"
#include "driver_state.h"
#include "host_session.h"
#include "orvand/pathmux32.h"

using namespace orvand;

// Nothing here talks to a device: every command fails.
extern "C" uint32_t ExecuteCommand(const CommandHeader *, const DataBuffer *, const DataBuffer *) {
    // Defining the transport's entry points here lets the driver code link without a transport
    // library.
    return 2;
}
extern "C" uint32_t OpenDevice(const uint16_t *) {
    return 2;
}

namespace {

// Keeps a value alive so that the reads are not optimised away.
template <class T> void Use(T value) {
    // The cast brings bools, enums and signed numbers to one register-sized type, so a single
    // constraint serves every caller.
    asm volatile("" : : "r"(static_cast<std::uint64_t>(value)) : "memory");
}

// The readers run first, on the page as the input gave it; the setters then change the same bytes.
// The caller's page is therefore altered on return.
void Mode(ModePageBytes &bytes) {
    const ModePageView p{bytes};
    Use(mode_page::controlByte(p) + mode_page::lamp1(p) + mode_page::lamp2(p) + mode_page::controlBit5(p) +
        mode_page::autoFocus(p) + mode_page::lampTimeSelect(p) + mode_page::auxByte(p) +
        mode_page::auxSettingValue(p) + mode_page::auxSettingEnabled(p) + mode_page::auxSensorBit(p) +
        mode_page::lampTime(p) + mode_page::lampTimerFlag(p) + mode_page::sensorBit(p) +
        mode_page::ejectRequest(p) + mode_page::scrollRequest(p) + mode_page::sourceCode(p) +
        mode_page::eventByte(p) + mode_page::controlByte8(p) + mode_page::focusPosition(p) +
        mode_page::scrollAmount(p) + FlagForSource(mode_page::sourceCode(p)));

    const ModePageSpan w{bytes};
    // Copied before the first setter, so changes to the page cannot alter the later choices. A
    // value of 0x05 passes true for lamp 1 and autofocus and false for the other flags.
    const std::uint8_t b0 = bytes[0];
    mode_page::setLamp1(w, (b0 & 1) != 0);
    mode_page::setLamp2(w, (b0 & 2) != 0);
    mode_page::setAutoFocus(w, (b0 & 4) != 0);
    mode_page::setLampTimeSelect(w, (b0 & 8) != 0);
    mode_page::setLampTime(w, bytes[11]);
    mode_page::setLampTimerFlag(w, (b0 & 16) != 0);
    mode_page::clearAuxSetting(w);
    mode_page::setEjectRequest(w, (b0 & 32) != 0);
    mode_page::setScrollRequest(w, (b0 & 64) != 0);
    mode_page::clearFilmRequests(w);
    // The byte is taken as signed, so 0xFF asks for position -1. Like byte 11 above, it is read as
    // the earlier setters left it.
    mode_page::setFocusPosition(w, static_cast<std::int8_t>(bytes[9]));
    // Reads back through the first view after the writes, which covers pages the setters produced
    // as well as raw ones.
    Use(mode_page::lampTime(p) + mode_page::ejectRequest(p));
}

void DeviceInfo(const DeviceInfoBytes &bytes) {
    const DeviceInfoView p{bytes};
    using namespace device_info;
    Use(colourLineFormat(p) + colourSensor(p) + xFromFarEdge(p) + colourLineGap(p) + bilevelResolutionX(p) +
        bilevelResolutionY(p) + bedWidth(p) + bedLength(p) + baseResolution(p) + featureFlags(p) +
        deviceThresholds(p) + deviceHalftones(p) + threeChannelColour(p) + deviceDepth(p) +
        deviceToneEntries(p) + auxSettingAvailable(p) + lensCount(p) + largeTransfer(p) +
        auxCapabilityBit(p) + calibrationType(p) + frameCount(p) + softwareBalance(p) +
        multiSampleSupport(p) + DepthMask(p) + bedWidthMils(p) + bedLengthMils(p));
    const std::int32_t offsetY = calibrationOffsetY(p);
    // As used, the calibration offset is never positive.
    if (offsetY > 0) {
        __builtin_trap();
    }
    // The raw value may have either sign, so it is read without a check.
    Use(calibrationOffsetYRaw(p));
    // The answer does not stop anything: the target readers and the calibration parameters below
    // also run on pages this check may refuse, and have to cope with them.
    Use(CheckDeviceInfo(p));
    // Indexes 0 to 3 go through the indexed reader; the named readers after the loop cover the
    // first three.
    for (std::size_t c = 0; c < 4; ++c) {
        Use(shadingTarget(p, c));
    }
    Use(shadingTarget0(p) + shadingTarget1(p) + shadingTarget2(p));
    Use(LoadCalibrationParameters(p));
}

void Geometry(const ScanGeometryBytes &bytes) {
    const ScanGeometryView p{bytes};
    using namespace scan_geometry;
    Use(pixelsPerLine(p) + bytesPerLine(p) + totalLines(p) + redLineOffset(p) + greenLineOffset(p) +
        blueLineOffset(p));
    for (std::size_t c = 0; c < 4; ++c) {
        Use(lineOffset(p, c));
    }
    // The short view is taken from the same bytes, and the three size readers run on it too. Line
    // offsets are read from the full page alone.
    const ScanGeometryShortView s = Leading(p);
    Use(pixelsPerLine(s) + bytesPerLine(s) + totalLines(s));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    orvand_fuzz::ByteSource in(data, size);
    // Clears what an earlier input may have left in the driver state, so a crash can be replayed
    // from its one input.
    orvand_fuzz::ResetDriver();

    ModePageBytes mode{};
    DeviceInfoBytes info{};
    ScanGeometryBytes geometry{};
    SenseData sense{};
    // The pages are cut from the input one after another in this order. A short input leaves the
    // later ones zero, and bytes beyond the sense data are ignored.
    in.Fill(mode.data(), mode.size());
    in.Fill(info.data(), info.size());
    in.Fill(geometry.data(), geometry.size());
    in.Fill(sense.data(), sense.size());

    Mode(mode);
    DeviceInfo(info);
    Geometry(geometry);
    const ResultCode code = InterpretSense(sense);
    // Every sense answer maps to success or a negative code of the table.
    if (code != kSuccess && code >= 0) {
        __builtin_trap();
    }
    // In fixed-format sense data bytes 12 and 13 are the additional sense code and its qualifier.
    // Passing them directly tests the lookup whatever the other sense bytes say.
    Use(SenseCodeFor(sense[12], sense[13]));
    // Bytes 0 and 1 serve here as an arbitrary flag word, high byte first: 0x12 and 0x34 give
    // 0x1234.
    Use(SourceForFlagsHighFirst(static_cast<std::uint16_t>(sense[0] << 8 | sense[1])));
    gDriver = DriverState{};
    return 0;
}
