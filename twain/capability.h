// Capability negotiation and the numbers it speaks: TW_FIX32 values, lengths
// in the application's units (inches, centimetres, pixels at the current
// resolution) against the source's mils, and the containers of MSG_GET,
// MSG_SET and the rest, read only within the handle the application gave.
#pragma once

#include "twain/twain_defs.h"

#include <cstdint>

namespace orvand::twain {

TW_FIX32 ToFix32(double value);
double FromFix32(TW_FIX32 value);

struct Units {
    TW_UINT16 units;     // TWUN_INCHES, TWUN_CENTIMETERS or TWUN_PIXELS
    uint32_t resolution; // dpi, for pixels
};
TW_FIX32 MilsToFix32(uint32_t mils, Units units);
// A length in the units as mils, rounded to the nearest; negative or not a
// number is -1.
int64_t Fix32ToMils(TW_FIX32 value, Units units);

// An area in mils of the bed, right and bottom exclusive.
struct Area {
    uint32_t left = 0, top = 0, right = 0, bottom = 0;
};
enum class AreaFit { Exact, Adjusted, Refused };
// The frame as an area of the bed: edges beyond the bed are moved to it
// (Adjusted); an inverted frame, or one with no width or height left, is
// Refused.
AreaFit FitArea(const TW_FRAME &frame, Units units, uint32_t bedWidthMils, uint32_t bedLengthMils,
                Area &area);

// What the scanner offers, as the capabilities list it.
struct CapabilityView {
    bool colour = false, grey = false, lineArt = false;
    uint32_t minResolution = 0, maxResolution = 0;
    uint32_t bedWidthMils = 0, bedLengthMils = 0;
};

// The negotiated values.
struct CapSettings {
    TW_UINT16 pixelType, bitDepth, xferMech, units;
    uint32_t resolution;
    TW_INT16 xferCount;
    bool indicators;
    int32_t brightness, contrast;
    uint32_t left, top, right, bottom;
    TW_UINT16 supportedSize;
};

struct CapResult {
    TW_UINT16 rc;
    TW_UINT16 condition; // with TWRC_FAILURE
};

// Answers one DAT_CAPABILITY triplet: fills cap.hContainer with a new handle
// for the messages that answer with one, or reads it for MSG_SET. `now`
// changes only when the triplet succeeds; `settable` is false outside state 4
// (MSG_SET and MSG_RESET then fail with TWCC_SEQERROR).
CapResult NegotiateCapability(TW_UINT16 msg, TW_CAPABILITY &cap, const CapabilityView &view,
                              const CapSettings &defaults, CapSettings &now, bool settable);

// The capabilities the source supports, as CAP_SUPPORTEDCAPS lists them.
extern const TW_UINT16 kSupportedCaps[];
extern const uint32_t kSupportedCapCount;

} // namespace orvand::twain
