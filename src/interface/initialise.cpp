// Initialisation: opening the device, identifying it as a SCSI-2 scanner and
// reporting its firmware revision, fixed table sizes, attached source and
// focus settings. Also the process attach and detach notifications.
#include "platform/lifecycle.h"

#include <array>
#include <cstdint>

#include "base/result.h"
#include "command/pages.h"
#include "driver_state.h"
#include "interface/export_steps.h"
#include "interface/focus.h"
#include "orvand/orvand.h"
#include "orvand/pathmux32.h"
#include "pipeline/line_store.h"
#include "platform/transport_limit.h"

namespace orvand {
namespace {

inline constexpr std::size_t kInquirySize = 37;
inline constexpr std::uint8_t kScannerDeviceType = 6; // qualifier 0, type "scanner"
inline constexpr std::uint8_t kScsi2 = 2;
inline constexpr std::size_t kProductRevisionOffset = 32;

// Firmware revision from the four ASCII characters of the product revision,
// "M.mp": M x 256 + m x 10 + p (p only when it is a digit), modulo 65536.
std::uint16_t FirmwareRevision(const std::array<std::uint8_t, kInquirySize> &inquiry) {
    const std::uint8_t *rev = &inquiry[kProductRevisionOffset];
    const int last = (rev[3] >= '0' && rev[3] <= '9') ? rev[3] - '0' : 0;
    return static_cast<std::uint16_t>((rev[0] - '0') * 256 + (rev[2] - '0') * 10 + last);
}

std::uint16_t AttachedSourceWord(SourceCode code) {
    switch (code) {
    case kSource4:
        return 1024;
    case kSource5:
        return 512;
    case kSource6:
        return 256;
    default:
        return 0;
    }
}

} // namespace

void ProcessAttach() {
    gDriver = DriverState{};
    LookUpLargestTransfer();
}

void ProcessDetach() {
    ReleaseScanBuffers();
}

} // namespace orvand

using namespace orvand;

extern "C" ORVAND_API int ORVAND_CALL vInitializeScanner(InitializeBlock *block) {
    if (block == nullptr) {
        return 0;
    }
    // Initialising ends the scan that was open: every later command reaches
    // the device opened now, which holds no scan of ours, and the host no
    // longer sizes its buffers for that scan.
    ReleaseScanBuffers();
    // The sample-line count and whether the device multi-samples are the
    // device's: the device opened now starts from the values of a fresh load
    // and is asked again.
    DeviceControlState &controls = gDriver.interface.controls;
    const DeviceControlState fresh{};
    controls.sampleLines = fresh.sampleLines;
    controls.multiSampleSupport = fresh.multiSampleSupport;
    const std::uint16_t record[4] = {7, block->deviceWordB, block->deviceWordA, 1};
    OpenDevice(record);

    ResultCode code = TestUnitReady(1);
    StoreStepResult(block, code);
    if (code != kSuccess) {
        return Answer(block);
    }

    std::array<std::uint8_t, kInquirySize> inquiry{};
    code = Inquiry(inquiry.data());
    StoreStepResult(block, code);
    if (code != kSuccess) {
        return Answer(block);
    }

    if (inquiry[0] != kScannerDeviceType || inquiry[2] != kScsi2 || inquiry[3] != kScsi2) {
        StoreOwnResult(block, rc::NOT_A_SCANNER);
        return Answer(block);
    }

    block->firmwareRevision = FirmwareRevision(inquiry);
    block->blockKind = 18;
    block->patternListEntries = 13;
    block->secondRampEntries = 256;
    block->thirdRampEntries = 256;
    block->firstRampEntries = 256;
    block->resolutionListEntries = 150;

    // The page goes into a buffer of this call: the cache keeps what the lamp
    // and film calls last read or set.
    ModePageBytes page{};
    code = ReadModePage(page);
    StoreStepResult(block, code);
    if (code != kSuccess) {
        return Answer(block);
    }

    block->attachedSource = AttachedSourceWord(mode_page::sourceCode(page));
    FocusState &focus = gDriver.interface.focus;
    focus.autoFocusFlag = mode_page::controlByte(page) & mode_page::kAutoFocus;
    focus.focusPosition = ClampFocusPosition(mode_page::focusPosition(page));
    return Answer(block);
}
