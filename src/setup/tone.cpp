#include "setup/tone.h"

namespace orvand {

bool LoadToneTables(ScanSettings &) {
    return false;
}
void ReleaseSampleToneTable() {}
std::uint32_t HostToneEntries(std::uint16_t) {
    return 256;
}
void FillIdentity(const ToneTable &) {}
void ExpandTable(const ToneTable &, const HostToneTable &) {}
void InterpolateToWords(const ToneTable &, const HostToneTable &) {}
void InterpolateBytes(const ToneTable &, const HostToneTable &) {}
void DecimateTable(const ToneTable &, const HostToneTable &) {}
void FillIdentity(const ToneTableSet &) {}
void ExpandTable(const ToneTableSet &, const HostToneTableSet &) {}
void DecimateTable(const ToneTableSet &, const HostToneTableSet &) {}

} // namespace orvand
