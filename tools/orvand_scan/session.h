// What orvand-scan does with the driver: open a device, describe it, control
// it, and scan into image files.
#pragma once

#include "orvand/orvand.h"
#include "orvand_scan/options.h"

#include <string>

namespace orvand::cli {

// Opens the device named by options.device and initialises the driver. Returns
// an exit code; kExitOk on success.
int OpenScanner(const Options &options, InitializeBlock &init);

// -L: prints the usable devices.
int ListDevices();

// --info: prints capabilities and defaults (readable or JSON).
int PrintInfo(const Options &options, const InitializeBlock &init);

// -A: every option the device offers, with its range and default, in the
// manner of scanimage.
int PrintAllOptions(const Options &options, const InitializeBlock &init);

// -V: the version.
void PrintVersion();

// Lamps, eject, scroll, holder status, paper sensor.
int RunDeviceControls(const Options &options);

// Scans into the output file(s).
int RunScan(const Options &options, const InitializeBlock &init);

// Prints the exit codes.
void PrintExitCodes();

// Set from a signal handler: the scan in progress is cancelled.
void RequestCancel();

} // namespace orvand::cli
