// DS_Entry, the data source's one export: every triplet a manager passes on.
#include "twain/source.h"

#if defined(_WIN32)
#define ORVAND_DS_EXPORT
#else
#define ORVAND_DS_EXPORT __attribute__((visibility("default")))
#endif

using namespace orvand::twain;

extern "C" ORVAND_DS_EXPORT TW_UINT16 TW_CALLINGSTYLE DS_Entry(TW_IDENTITY *origin, TW_UINT32 dg,
                                                               TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return Entry(origin, dg, dat, msg, data);
}
