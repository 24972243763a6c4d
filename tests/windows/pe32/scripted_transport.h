// The scripted transport of tests/support as the DLL's Pathmux32.dll:
// ordinals 2 (ExecuteCommand) and 3 (OpenDevice), __stdcall as Orvand.dll
// calls them (realigning the stack, which Windows keeps 4-byte aligned only),
// for pe32::LoadDriver.
#pragma once

#include <cstddef>

#include "pe32_loader.h"

namespace pe32 {

inline constexpr std::size_t kScriptedTransportCalls = 2;
extern const Pe32Function kScriptedTransport[kScriptedTransportCalls];

} // namespace pe32
