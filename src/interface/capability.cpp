// Capabilities and default attributes of one scan source, both taken from the
// source's device information page.
#include <array>
#include <cstdint>
#include <cstring>

#include "base/result.h"
#include "command/pages.h"
#include "driver_state.h"
#include "interface/export_steps.h"
#include "orvand/orvand.h"
#include "setup/halftone.h"

namespace orvand {
namespace {

// Value tables offered to the host: two signed ranges and one even range.
inline constexpr std::size_t kValueTableEntries = 256;
// The host's list needs room for 150 16-bit entries: the first kResolutionSteps of them climb in
// steps of base/100, the other 50 in steps twice that size.
inline constexpr std::size_t kResolutionEntries = 150;
inline constexpr std::size_t kResolutionSteps = 100;

// Host tables need not be aligned: entries are copied bytewise.
void FillValueTable32(std::int32_t *table, std::int32_t first, std::int32_t step, std::size_t count) {
    auto *out = reinterpret_cast<unsigned char *>(table);
    std::int32_t value = first;
    for (std::size_t i = 0; i < count; ++i, value += step) {
        std::memcpy(out + i * sizeof value, &value, sizeof value);
    }
}

// The sum runs in 32 bits and each entry keeps its low 16 bits. The first entry is `first` itself,
// since the step is added only after a store.
void FillValueTable16(std::uint16_t *table, std::uint32_t first, std::uint32_t step, std::size_t count) {
    auto *out = reinterpret_cast<unsigned char *>(table);
    std::uint32_t value = first;
    for (std::size_t i = 0; i < count; ++i, value += step) {
        const auto entry = static_cast<std::uint16_t>(value);
        std::memcpy(out + i * sizeof entry, &entry, sizeof entry);
    }
}

// Resolutions from base/100 to base in 100 steps, then on to twice base in 50.
void FillResolutionList(std::uint16_t *list, std::uint32_t base) {
    // With base 4000 the step is 40: the first run gives 40, 80 up to 4000, the second 4080, 4160
    // up to 8000. The division truncates, so base 2720 gives step 27; the first run then ends at
    // 2700, while the second still counts from base and starts at 2774.
    const auto step = static_cast<std::uint32_t>(base / kResolutionSteps);
    FillValueTable16(list, step, step, kResolutionSteps);
    FillValueTable16(list + kResolutionSteps, base + 2 * step, 2 * step,
                     kResolutionEntries - kResolutionSteps);
}

// The whole descriptor table is copied, so the host's list must have room for all of it.
void CopyPatternList(std::uint16_t *list) {
    std::memcpy(list, kPatternDescriptors.data(), sizeof kPatternDescriptors);
}

} // namespace
} // namespace orvand

using namespace orvand;

extern "C" {

// Fields are filled stage by stage, so a call that ends early leaves the earlier ones written and
// the later ones as the host passed them. sourceFlags works both ways: it selects the source to
// ask about and comes back naming the source the mode page reports.
ORVAND_API int ORVAND_CALL vScannerCapability(CapabilityBlock *block) {
    if (block == nullptr) {
        return 0;
    }
    const SourceCode source = SourceForFlagsHighFirst(block->sourceFlags);
    // Without a source flag the answer is a fixed set of four values and success, with no command
    // sent to the device.
    if (source == kSourceNone) {
        block->depthMask = 0x8081;
        block->lengthMils = 1496;
        block->widthMils = 1181;
        block->baseResolution = 4000;
        StoreStepResult(block, kSuccess);
        return Answer(block);
    }

    DeviceInfoBytes info{};
    ResultCode code = ReadDeviceInfoPage(source, info);
    // The code is stored before it is tested, so the host finds the reason in the block when the
    // call ends here.
    StoreStepResult(block, code);
    if (code != kSuccess) {
        return Answer(block);
    }
    // This refreshes the answer that MultiSampleSupported keeps, sparing the sample-line calls
    // their own query. It is stored ahead of the page check, so it is updated even when the sizes
    // are refused.
    gDriver.interface.controls.multiSampleSupport = device_info::multiSampleSupport(info) ? 1 : 0;
    // Every size below is converted by dividing by the base resolution.
    code = CheckDeviceInfo(info);
    if (code != kSuccess) {
        StoreOwnResult(block, code);
        return Answer(block);
    }
    const std::uint32_t base = device_info::baseResolution(info);

    block->fixed38 = 7;
    block->bilevelResolutionX = device_info::bilevelResolutionX(info);
    block->imageModeMask = device_info::colourSensor(info) ? 15 : 1;
    block->fixed62 = 129;
    block->depthMask = device_info::DepthMask(info);
    block->lengthMils = device_info::bedLengthMils(info);
    block->widthMils = device_info::bedWidthMils(info);

    // The host's request bit must be read before capabilityFlags is overwritten below. Without it,
    // baseResolution, bilevelResolutionY and the aux request are left alone.
    const bool extended = (block->capabilityFlags & 0x8000) != 0;
    std::uint16_t flags = 0;
    if (extended) {
        block->baseResolution = static_cast<std::uint16_t>(base);
        block->bilevelResolutionY = device_info::bilevelResolutionY(info);
        flags = 0x8000;
    }
    block->capabilityFlags = flags;
    const std::uint8_t lenses = device_info::lensCount(info);
    // A count of 0 or 1 is reported as one lens, without the 0x0400 flag.
    if (lenses > 1) {
        flags |= 0x0400;
        block->capabilityFlags = flags;
        block->lensCount = lenses;
    } else {
        block->lensCount = 1;
    }
    const std::uint8_t frames = device_info::frameCount(info);
    block->frameCount = frames == 0 ? 1 : frames;

    // The mode page goes into a buffer of this call, never the cache.
    ModePageBytes page{};
    // vSetLampStatus sends the cached page as it stands, so reading into the cache here would
    // change what a later lamp call sends.
    code = ReadModePage(page);
    StoreStepResult(block, code);
    if (code != kSuccess) {
        return Answer(block);
    }

    const bool auxAvailable = device_info::auxSettingAvailable(info);
    if (extended && auxAvailable) {
        // 0xFFFF asks for the current setting. The reading replaces it in the block before the
        // zero test below, so what is sent derives from that reading and never from 0xFFFF.
        if (block->auxRequest == 0xFFFF) {
            block->auxRequest =
                static_cast<std::uint16_t>(mode_page::auxSettingValue(page) | mode_page::kAuxEnable);
        }
        if (block->auxRequest == 0) {
            mode_page::clearAuxSetting(page);
        } else {
            // The control byte is given kLamp1 alone, not combined with the bits just read. In the
            // aux byte only the bits under kAuxValueMask come from the request and the enable bit
            // is forced on, while the block keeps the host's full value.
            mode_page::setControlByte(page, mode_page::kLamp1);
            mode_page::setAuxByte(page,
                                  static_cast<std::uint8_t>((block->auxRequest & mode_page::kAuxValueMask) |
                                                            mode_page::kAuxEnable));
        }
        mode_page::clearFilmRequests(page);
        // The setting is best effort: a failed send leaves no trace in the answer.
        (void)SendModePage(page);
    }

    // The two constants differ only in 0x0200, which auxCapabilityBit can set even when the
    // setting itself is unavailable. An extended request to a device with several lenses and the
    // aux setting gives 0x8000 | 0x0400 | 0x0B85 = 0x8F85, and 0x8F8D once a source is found.
    flags |=
        (auxAvailable || device_info::auxCapabilityBit(info)) ? std::uint16_t{0x0B85} : std::uint16_t{0x0985};
    block->capabilityFlags = flags;

    // Cleared first, so that a call ending with no attached source returns no source flags instead
    // of echoing the request.
    block->sourceFlags = 0;
    // The source comes from the page read above, even if that page was edited and sent since; it
    // need not be the one the host asked about.
    const std::uint16_t attached = FlagForSource(mode_page::sourceCode(page));
    if (attached == 0) {
        StoreOwnResult(block, rc::MEDIUM_NOT_PRESENT);
        return Answer(block);
    }
    block->sourceFlags = attached;
    flags |= 0x0008;
    block->capabilityFlags = flags;

    // A null table is skipped like a null list: there is nothing to fill.
    if (block->valueTable1 != nullptr) {
        // Tables 1 and 2 both run from -128 to 127, table 3 from 0 to 510 in even numbers. Each
        // needs room for 256 32-bit entries.
        FillValueTable32(block->valueTable1, -128, 1, kValueTableEntries);
    }
    if (block->valueTable2 != nullptr) {
        FillValueTable32(block->valueTable2, -128, 1, kValueTableEntries);
    }
    if (block->valueTable3 != nullptr) {
        FillValueTable32(block->valueTable3, 0, 2, kValueTableEntries);
    }
    if (block->resolutionList != nullptr) {
        FillResolutionList(block->resolutionList, base);
    }
    if (block->patternList != nullptr) {
        CopyPatternList(block->patternList);
    }

    // Reached only when a source is attached. The result is still the success stored after the
    // mode page read, because the outcome of the aux send was dropped.
    block->fixed10 = 1;
    block->fixed44 = 8;
    block->fixed12 = 1;
    block->fixed46 = 0;
    block->fixed48 = 1000;
    block->fixed54 = 8;
    block->fixed56 = 31;
    block->fixed58 = 2;
    return Answer(block);
}

// Only sourceFlags is read from the block. Here a request without a source flag is an error,
// unlike in vScannerCapability, and the mode page is not consulted, so success does not show that
// the source is attached.
ORVAND_API int ORVAND_CALL vDefaultAttribute(::ScanSettings *block) {
    if (block == nullptr) {
        return 0;
    }
    const SourceCode source = SourceForFlagsHighFirst(block->sourceFlags);
    if (source == kSourceNone) {
        StoreOwnResult(block, rc::MEDIUM_NOT_PRESENT);
        return Answer(block);
    }

    DeviceInfoBytes info{};
    ResultCode code = ReadDeviceInfoPage(source, info);
    StoreStepResult(block, code);
    if (code != kSuccess) {
        return Answer(block);
    }
    code = CheckDeviceInfo(info);
    if (code != kSuccess) {
        StoreOwnResult(block, code);
        return Answer(block);
    }

    const std::uint16_t width = device_info::bedWidthMils(info);
    const std::uint16_t length = device_info::bedLengthMils(info);
    block->lineWidth = width;
    block->lineCount = length;
    for (int channel = 0; channel < 3; ++channel) {
        block->contrast[channel] = 0;
        block->brightness[channel] = 0;
        block->balance[channel] = 0;
    }
    block->imageMode = device_info::colourSensor(info) ? 14 : 1;
    block->bitsPerSample = 8;
    block->binarisation = 1;
    block->patternIndex = 5;
    block->userPatternSize = 0;
    // The host's pointers are overwritten, not released: a host that owns a pattern, level points
    // or tone table must keep its own copy of the pointer.
    block->userPattern = nullptr;
    block->resolution = device_info::baseResolution(info);
    block->areaLeft = 0;
    block->areaTop = 0;
    // The edges are inclusive and count from 0, so a bed 1181 mils wide gets areaRight 1180.
    block->areaRight = static_cast<std::uint16_t>(width - 1);
    block->areaBottom = static_cast<std::uint16_t>(length - 1);
    block->defaultField76 = 0;
    block->defaultField78 = 0;
    block->defaultField82 = 8;
    block->defaultField84 = 1;
    block->defaultField86 = 2;
    block->optionFlags = 0;
    block->levelPoints = nullptr;
    block->toneTableSize = 0;
    block->toneTable = nullptr;
    StoreStepResult(block, kSuccess);
    return Answer(block);
}

} // extern "C"
