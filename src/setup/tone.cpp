#include "setup/tone.h"

namespace orvand {

bool LoadToneTables(ScanSettings &) {
    return false;
}
void ReleaseSampleToneTable() {}

} // namespace orvand
