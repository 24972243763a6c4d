// Sense interpretation: after a check condition the scanner holds sense data;
// MapSense fetches it with REQUEST SENSE, keeps it, and turns its additional
// sense code and qualifier into a ResultCode.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "command/descriptors.h"

namespace orvand {

// A REQUEST SENSE that itself ends in a check condition starts a further one;
// at this depth the chain is given up with kSenseChainFailure.
inline constexpr std::uint32_t kMaxNestedSense = 4;
inline constexpr ResultCode kSenseChainFailure = rc::TRANSPORT_FAILURE;

// The ResultCode of an ASC/ASCQ pair (pure).
ResultCode SenseCodeFor(std::uint8_t asc, std::uint8_t ascq);

// A check condition whose pair the table does not hold, with a sense key
// other than NO SENSE or RECOVERED ERROR, or sense data without its ASC and
// ASCQ (a REQUEST SENSE cut short): the command did not run as asked, so it
// cannot count as success (a read would leave the buffer as it was).
inline constexpr ResultCode kUnlistedSenseFailure = rc::TRANSPORT_FAILURE;

// A check condition on a command that reads data says the transfer did not
// complete as asked, whatever its key: a pair that counts as success elsewhere
// (00h/00h, NO SENSE with ILI and a residue) leaves part of the buffer as it
// was, so the read fails with this code. End of data keeps its own code.
inline constexpr ResultCode kIncompleteReadFailure = rc::TRANSPORT_FAILURE;

// What a check condition's sense data reports.
enum class SenseCondition {
    Listed,        // the table's code for the pair (success under NO SENSE or RECOVERED ERROR)
    Unlisted,      // a pair the table does not hold under another key: a failure
    Missing,       // not fixed-format sense with ASC and ASCQ: a failure
    UnitAttention, // key 6: the unit was reset or its parameters changed; the command did not run
    BecomingReady, // key 2 with 04h/01h: lamp warm-up or carriage homing, worth waiting for
    NotReady,      // key 2 with any other unlisted pair
};

// The condition of fixed-format sense bytes (pure): response code 70h or 71h
// in byte 0, sense key in the low nibble of byte 2, additional length in byte
// 7 (at least 6 for ASC and ASCQ), ASC at 12, ASCQ at 13. A listed pair other
// than 00h/00h keeps its row whatever the key; 00h/00h and unlisted pairs are
// decided by the key.
SenseCondition ConditionOf(std::span<const std::uint8_t, kSenseLength> sense);

// The ResultCode of fixed-format sense bytes (pure): the table's code for a
// Listed condition, SCANNER_RESET for a unit attention, NOT_READY_TIMEOUT for
// becoming ready (what is left when the wait runs out), NOT_READY, and
// kUnlistedSenseFailure for the rest.
ResultCode InterpretSense(std::span<const std::uint8_t, kSenseLength> sense);

// Runs REQUEST SENSE into the kept sense data and maps it.
ResultCode MapSense();

// Copies the 14 kept sense bytes into `buffer`.
void CopyLastSense(std::span<std::uint8_t, kSenseLength> buffer);
void CopyLastSense(std::uint8_t *buffer);

} // namespace orvand
