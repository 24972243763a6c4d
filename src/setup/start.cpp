#include "setup/start.h"

namespace orvand {

bool PrepareScan(ScanSettings &) {
    return false;
}
bool SetScanMode(ScanSettings &) {
    return false;
}

} // namespace orvand
