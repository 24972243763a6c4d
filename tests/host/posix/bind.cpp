// Binding on POSIX: the host is linked with the driver and the transport, so
// the tables hold the linked functions.
#include "scan_host.h"

namespace host {

bool Bind(Exports &e, Transport &t, std::string * /*error*/) {
    e = Exports{vInitializeScanner,   vScannerCapability, vDefaultAttribute, vScannerStartScan,
                vAPSScannerStartScan, vScannerGetImage,   vScannerAbortScan, vPaperReady,
                vScannerMutiLens,     vAPSHolderStatus,   vAPSFilmEject,     vAPSFilmFocus,
                vAPSFilmScroll,       vGetLampStatus,     vSetLampStatus,    vGetSampleLines,
                vSetSampleLines};
    t = Transport{PathmuxSimAddFault, PathmuxSimClearFaults, PathmuxSimSetPaperSensor};
    return true;
}

} // namespace host
