// Sense interpretation: after a check condition the scanner holds sense data;
// MapSense fetches it with REQUEST SENSE, keeps it, and turns its additional
// sense code and qualifier into a ResultCode.
#pragma once

#include <cstdint>
#include <span>

#include "command/descriptors.h"
#include "base/result.h"

namespace orvand {

// A REQUEST SENSE that itself ends in a check condition starts a further one;
// at this depth the chain is given up with kSenseChainFailure.
inline constexpr std::uint32_t kMaxNestedSense = 4;
inline constexpr ResultCode kSenseChainFailure = rc::TRANSPORT_FAILURE;

// The ResultCode of an ASC/ASCQ pair (pure).
ResultCode SenseCodeFor(std::uint8_t asc, std::uint8_t ascq);

// The ResultCode of fixed-format sense bytes: ASC at 12, ASCQ at 13 (pure).
ResultCode InterpretSense(std::span<const std::uint8_t, kSenseLength> sense);

// Runs REQUEST SENSE into the kept sense data and maps it.
ResultCode MapSense();

// Copies the 14 kept sense bytes into `buffer`.
void CopyLastSense(std::span<std::uint8_t, kSenseLength> buffer);
void CopyLastSense(std::uint8_t *buffer);

} // namespace orvand
