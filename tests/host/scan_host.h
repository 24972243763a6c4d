// A host of the driver that reaches it only through a table of its exports,
// filled by the system's loader (posix/bind.cpp: the linked library; win32/
// bind.cpp: Orvand.dll by ordinal). It runs a fixed set of whole scans and
// device calls against the simulated scanner and prints one line per case:
// the `result` words and the digest of every delivered image. The same
// profile, seed and settings must give the same lines on every system.
#pragma once

#include "orvand/orvand.h"
#include "orvand/pathmux32.h"

#include <cstdio>
#include <string>

namespace host {

// The driver's exports in ordinal order (2 to 18).
struct Exports {
    int(ORVAND_CALL *initializeScanner)(InitializeBlock *);
    int(ORVAND_CALL *scannerCapability)(CapabilityBlock *);
    int(ORVAND_CALL *defaultAttribute)(ScanSettings *);
    int(ORVAND_CALL *scannerStartScan)(ScanSettings *);
    int(ORVAND_CALL *apsScannerStartScan)(FilmScanSettings *);
    int(ORVAND_CALL *scannerGetImage)(GetImageBlock *);
    int(ORVAND_CALL *scannerAbortScan)(ParamBlock *);
    int(ORVAND_CALL *paperReady)(void);
    int(ORVAND_CALL *scannerMutiLens)(LensBlock *);
    int(ORVAND_CALL *apsHolderStatus)(HolderStatusBlock *);
    int(ORVAND_CALL *apsFilmEject)(ParamBlock *);
    int(ORVAND_CALL *apsFilmFocus)(FilmFocusBlock *);
    int(ORVAND_CALL *apsFilmScroll)(FilmScrollBlock *);
    int(ORVAND_CALL *getLampStatus)(LampBlock *);
    int(ORVAND_CALL *setLampStatus)(LampBlock *);
    int(ORVAND_CALL *getSampleLines)(SampleLinesBlock *);
    int(ORVAND_CALL *setSampleLines)(SampleLinesBlock *);
};
constexpr int kFirstOrdinal = 2;
constexpr int kExportCount = 17;

// The transport's extension calls the host uses to set the simulator up.
struct Transport {
    int(PATHMUX_CALL *simAddFault)(const PathmuxFault *);
    void(PATHMUX_CALL *simClearFaults)(void);
    int(PATHMUX_CALL *simSetPaperSensor)(uint32_t, uint8_t);
};

// Fills both tables through the system's loader. On failure returns false
// with the reason in *error. Checks of the binding itself (ordinals, names)
// are reported the same way.
bool Bind(Exports &exports, Transport &transport, std::string *error);

// Runs every case and prints its line to out. Returns the number of cases
// whose own expectations failed (wrong result words where the outcome is
// fixed, images of the wrong size).
int RunCases(const Exports &exports, const Transport &transport, std::FILE *out);

} // namespace host
