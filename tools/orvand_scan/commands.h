// What orvand-scan does, one function per command; each returns an exit code.
#pragma once

#include "frontend/scanner.h"
#include "frontend/session.h"
#include "orvand_scan/options.h"

namespace orvand::cli {

// The session of the scan in progress: the signal handlers cancel it.
frontend::Session &CurrentSession();

// Opens the device named by options.device.
int OpenScanner(const Options &options, frontend::Scanner &scanner);
// -L: prints the usable devices.
int PrintDevices();
// --info: capabilities and defaults (readable or JSON).
int PrintInfo(const Options &options, const frontend::Scanner &scanner);
// -A: every option the device offers, with its range and default, in the manner of scanimage.
int PrintAllOptions(const Options &options, const frontend::Scanner &scanner);
// Lamps, eject, scroll, holder status, paper sensor.
int RunDeviceControls(const Options &options);
// Scans into the output file(s).
int RunScan(const Options &options, const frontend::Scanner &scanner);

// The source the options name, else the one attached.
frontend::Source ChosenSource(const Options &options, const frontend::Scanner &scanner);

} // namespace orvand::cli
