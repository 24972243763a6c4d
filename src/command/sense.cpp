#include "command/sense.h"

#include <algorithm>

#include "command/commands.h"
#include "driver_state.h"

namespace orvand {
namespace {

struct SenseRow {
    std::uint8_t asc;
    std::uint8_t ascq;
    ResultCode code;
};

// ASC/ASCQ pairs and their codes; both bytes must match. ASC 40h (diagnostic
// failure) is decided by its qualifier bits before this table.
constexpr SenseRow kSenseTable[] = {
    {0x00, 0x00, kSuccess},
    {0x00, 0x05, rc::END_OF_DATA},
    {0x03, 0x00, rc::WRITE_FAULT},
    {0x1A, 0x00, rc::PARAMETER_LIST_LENGTH_ERROR},
    {0x20, 0x00, rc::INVALID_COMMAND},
    {0x24, 0x00, rc::INVALID_COMMAND},
    {0x25, 0x00, rc::LOGICAL_UNIT_NOT_SUPPORTED},
    {0x26, 0x00, rc::INVALID_PARAMETER_FIELD},
    {0x26, 0x02, rc::PARAMETER_VALUE_INVALID},
    {0x2C, 0x00, rc::COMMAND_SEQUENCE_ERROR},
    {0x2C, 0x01, rc::TOO_MANY_WINDOWS},
    {0x2C, 0x02, rc::INVALID_WINDOW_COMBINATION},
    {0x3A, 0x00, rc::MEDIUM_NOT_PRESENT},
    {0x3D, 0x00, rc::INVALID_IDENTIFY_OR_LENS},
    {0x49, 0x00, rc::INVALID_MESSAGE},
    {0x4A, 0x00, rc::COMMAND_PHASE_ERROR},
    {0x4B, 0x00, rc::DATA_PHASE_ERROR},
    {0x53, 0x00, rc::MEDIA_LOAD_EJECT_FAILED},
    {0x54, 0x00, rc::HOST_INTERFACE_FAILURE},
    {0x55, 0x00, rc::SYSTEM_RESOURCE_FAILURE},
    {0x60, 0x00, rc::LAMP_FAILURE},
    {0x80, 0x00, rc::VENDOR_CODE_80},
};

// Diagnostic failure: the lowest set qualifier bit of 0..5 names the component.
constexpr ResultCode kDiagnosticBitCodes[] = {
    rc::DIAGNOSTIC_FAILURE_BIT0, rc::DIAGNOSTIC_FAILURE_BIT1, rc::DIAGNOSTIC_FAILURE_BIT2,
    rc::DIAGNOSTIC_FAILURE_BIT3, rc::DIAGNOSTIC_FAILURE_BIT4, rc::DIAGNOSTIC_FAILURE_BIT5,
};
constexpr std::uint8_t kAscDiagnosticFailure = 0x40;

// The table's row of a pair, or null.
const SenseRow *FindRow(std::uint8_t asc, std::uint8_t ascq) {
    const auto *row = std::find_if(std::begin(kSenseTable), std::end(kSenseTable),
                                   [&](const SenseRow &r) { return r.asc == asc && r.ascq == ascq; });
    return row != std::end(kSenseTable) ? row : nullptr;
}

constexpr std::uint8_t kSenseKeyNoSense = 0x0, kSenseKeyRecoveredError = 0x1, kSenseKeyNotReady = 0x2,
                       kSenseKeyUnitAttention = 0x6;
// Fixed-format sense: response code 70h (current) or 71h (deferred) in byte 0,
// the count of bytes after byte 7 in byte 7; ASC and ASCQ need 6 of them.
constexpr std::uint8_t kResponseCurrent = 0x70, kResponseDeferred = 0x71;
constexpr std::uint8_t kAdditionalForAscq = 6;
// NOT READY, 04h/01h: the unit is becoming ready (lamp warming up, carriage
// going home).
constexpr std::uint8_t kAscNotReady = 0x04, kAscqBecomingReady = 0x01;

bool HoldsAscAndAscq(std::span<const std::uint8_t, kSenseLength> sense) {
    const std::uint8_t response = sense[0] & 0x7F;
    return (response == kResponseCurrent || response == kResponseDeferred) && sense[7] >= kAdditionalForAscq;
}

} // namespace

ResultCode SenseCodeFor(std::uint8_t asc, std::uint8_t ascq) {
    if (asc == kAscDiagnosticFailure) {
        for (unsigned bit = 0; bit < 6; ++bit) {
            if (ascq & (1u << bit)) {
                return kDiagnosticBitCodes[bit];
            }
        }
        return rc::DIAGNOSTIC_FAILURE;
    }
    const SenseRow *row = FindRow(asc, ascq);
    return row != nullptr ? row->code : kSuccess; // pairs the table does not hold count as success
}

SenseCondition ConditionOf(std::span<const std::uint8_t, kSenseLength> sense) {
    if (!HoldsAscAndAscq(sense)) {
        return SenseCondition::Missing;
    }
    const std::uint8_t key = sense[2] & 0x0F;
    const std::uint8_t asc = sense[12];
    const std::uint8_t ascq = sense[13];
    const bool listed = asc == kAscDiagnosticFailure || FindRow(asc, ascq) != nullptr;
    // A listed pair keeps its code whatever the key, except 00h/00h ("no
    // additional information"), which says nothing once the key reports a fault.
    if (listed && (asc != 0 || ascq != 0)) {
        return SenseCondition::Listed;
    }
    switch (key) {
    case kSenseKeyNoSense:
    case kSenseKeyRecoveredError:
        return SenseCondition::Listed; // the command did its work
    case kSenseKeyNotReady:
        return asc == kAscNotReady && ascq == kAscqBecomingReady ? SenseCondition::BecomingReady
                                                                 : SenseCondition::NotReady;
    case kSenseKeyUnitAttention:
        return SenseCondition::UnitAttention;
    default:
        return SenseCondition::Unlisted;
    }
}

ResultCode InterpretSense(std::span<const std::uint8_t, kSenseLength> sense) {
    switch (ConditionOf(sense)) {
    case SenseCondition::Listed:
        return SenseCodeFor(sense[12], sense[13]);
    case SenseCondition::UnitAttention:
        return rc::SCANNER_RESET;
    case SenseCondition::BecomingReady:
        return rc::NOT_READY_TIMEOUT;
    case SenseCondition::NotReady:
        return rc::NOT_READY;
    case SenseCondition::Missing:
    case SenseCondition::Unlisted:
        break;
    }
    return kUnlistedSenseFailure;
}

ResultCode MapSense() {
    SenseState &state = gDriver.command.sense;
    // A REQUEST SENSE that ends in a check condition starts another one; a
    // device that keeps doing so is given up rather than followed for ever.
    if (state.nestedSense >= kMaxNestedSense) {
        return kSenseChainFailure;
    }
    ++state.nestedSense;
    const ResultCode code = RunCommand(gDriver.command.descriptors.requestSense, CommandDirection::In,
                                       state.senseData.data(), kRequestSenseLength);
    --state.nestedSense;
    if (code != kSuccess) {
        return code;
    }
    return InterpretSense(state.senseData);
}

void CopyLastSense(std::span<std::uint8_t, kSenseLength> buffer) {
    std::copy(gDriver.command.sense.senseData.begin(), gDriver.command.sense.senseData.end(), buffer.begin());
}

void CopyLastSense(std::uint8_t *buffer) {
    CopyLastSense(std::span<std::uint8_t, kSenseLength>(buffer, kSenseLength));
}

} // namespace orvand
