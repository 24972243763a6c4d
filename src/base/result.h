// ResultCode and how a code is stored in a parameter block's 32-bit `result`.
//
// Inside the driver every step answers a signed 16-bit ResultCode (1 success,
// negative errors, other positive values transport statuses). The host reads
// only the low 16 bits of `result`; the upper half tells where the code came
// from: a code returned by a command step (and every success) is stored
// zero-extended, a code that an export or step detects itself sign-extended.
#pragma once

#include <cstdint>

#include "orvand/orvand.h"

namespace orvand {

using ResultCode = std::int16_t;

// The result codes by name, generated from the public table.
namespace rc {
#define ORVAND_RESULT_CONSTANT_(name, value, message) inline constexpr ResultCode name = (value);
ORVAND_RESULT_CODES(ORVAND_RESULT_CONSTANT_)
#undef ORVAND_RESULT_CONSTANT_
} // namespace rc

inline constexpr ResultCode kSuccess = rc::SUCCESS;

// The 32-bit encodings.
constexpr std::uint32_t ZeroExtended(ResultCode code) {
    return static_cast<std::uint16_t>(code);
}
constexpr std::uint32_t SignExtended(ResultCode code) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(code));
}

// The ResultCode a `result` value carries (its low 16 bits, signed).
constexpr ResultCode CodeOf(std::uint32_t result) {
    return static_cast<ResultCode>(static_cast<std::uint16_t>(result & 0xFFFFu));
}

// Store a code that came back from a command step, or a success.
template <class Block> void StoreStepResult(Block *block, ResultCode code) {
    block->result = ZeroExtended(code);
}

// Store a code that the caller detected itself.
template <class Block> void StoreOwnResult(Block *block, ResultCode code) {
    block->result = SignExtended(code);
}

// Copy another block's `result` unchanged (all 32 bits).
template <class To, class From> void CopyResult(To *to, const From *from) {
    to->result = from->result;
}

// The code a block's `result` holds.
template <class Block> ResultCode ResultOf(const Block *block) {
    return CodeOf(block->result);
}

} // namespace orvand
