// Fallback definitions of the seventeen exports. Each export's own definition
// replaces its fallback at link time; until then the export refuses the call
// with -1003 (stored sign-extended) and vPaperReady answers 0.
#include "interface/result.h"
#include "orvand/orvand.h"

namespace {
template <class Block> int Refuse(Block *block) {
    if (block != nullptr) {
        orvand::StoreOwnResult(block, orvand::rc::NO_SCAN_IN_PROGRESS);
    }
    return 0;
}
} // namespace

// `type` names a block type; it cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ORVAND_PENDING_EXPORT(name, type)                                                                    \
    extern "C" __attribute__((weak)) ORVAND_API int name(type *block) {                                      \
        return Refuse(block);                                                                                \
    }
// NOLINTEND(bugprone-macro-parentheses)

ORVAND_PENDING_EXPORT(vInitializeScanner, InitializeBlock)
ORVAND_PENDING_EXPORT(vScannerCapability, CapabilityBlock)
ORVAND_PENDING_EXPORT(vDefaultAttribute, ScanSettings)
ORVAND_PENDING_EXPORT(vScannerStartScan, ScanSettings)
ORVAND_PENDING_EXPORT(vAPSScannerStartScan, FilmScanSettings)
ORVAND_PENDING_EXPORT(vScannerGetImage, GetImageBlock)
ORVAND_PENDING_EXPORT(vScannerAbortScan, ParamBlock)
ORVAND_PENDING_EXPORT(vScannerMutiLens, LensBlock)
ORVAND_PENDING_EXPORT(vAPSHolderStatus, HolderStatusBlock)
ORVAND_PENDING_EXPORT(vAPSFilmEject, ParamBlock)
ORVAND_PENDING_EXPORT(vAPSFilmFocus, FilmFocusBlock)
ORVAND_PENDING_EXPORT(vAPSFilmScroll, FilmScrollBlock)
ORVAND_PENDING_EXPORT(vGetLampStatus, LampBlock)
ORVAND_PENDING_EXPORT(vSetLampStatus, LampBlock)
ORVAND_PENDING_EXPORT(vGetSampleLines, SampleLinesBlock)
ORVAND_PENDING_EXPORT(vSetSampleLines, SampleLinesBlock)

extern "C" __attribute__((weak)) ORVAND_API int vPaperReady(void) {
    return 0;
}
