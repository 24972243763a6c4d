// The i686 Orvand.dll behind the driver's own export names: this file's
// vInitializeScanner ... vSetSampleLines (and the transport's PathmuxSim
// calls the shared host uses) forward to the DLL's exports, loaded through
// the PE32 loader, so that code written against the Linux library runs
// unchanged against the Windows DLL. Each call is made as a 32-bit Windows
// host makes it; a call that leaves the stack pointer or a callee-saved
// register changed ends the program.
#pragma once

#include <cstddef>
#include <string>

#include "pe32_loader.h"

namespace pe32 {

// Loads Orvand.dll from the folder of the Windows build, with its
// Pathmux32.dll, or with `transport` standing in for it when given. Checks
// what a host relies on: exports at ordinals 2 to 18 only, each name leading
// to its ordinal's function, the transport's ordinals 2 and 3. On failure
// returns false with the reason in *error. Without a call, the first
// forwarded call loads the driver with the i686 transport.
bool LoadDriver(const Pe32Function *transport, std::size_t count, std::string *error);

// Unloads the driver (and the transport it brought).
void UnloadDriver();

Pe32Module *Driver();

// The folder of the Windows build's DLLs, ending in '/'.
const char *DllFolder();

} // namespace pe32
