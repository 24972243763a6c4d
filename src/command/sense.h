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
// other than NO SENSE or RECOVERED ERROR: the command did not run, so it
// cannot count as success (a read would leave the buffer as it was).
inline constexpr ResultCode kUnlistedSenseFailure = rc::TRANSPORT_FAILURE;

// The ResultCode of fixed-format sense bytes: sense key in the low nibble of
// byte 2, ASC at 12, ASCQ at 13 (pure). Pairs the table does not hold are
// success only under sense key 0 or 1, else kUnlistedSenseFailure.
ResultCode InterpretSense(std::span<const std::uint8_t, kSenseLength> sense);

// Runs REQUEST SENSE into the kept sense data and maps it.
ResultCode MapSense();

// Copies the 14 kept sense bytes into `buffer`.
void CopyLastSense(std::span<std::uint8_t, kSenseLength> buffer);
void CopyLastSense(std::uint8_t *buffer);

} // namespace orvand
