// The library's load and unload. Each system's lifecycle source
// (posix/lifecycle.cpp, win32/lifecycle.cpp) calls these once, at process
// attach and at process detach, and does no other work of its own at load;
// the interface layer defines them: attach resets the driver state to its
// load-time values, detach ends a scan still open and releases its buffers.
#pragma once

namespace orvand {

void ProcessAttach();
void ProcessDetach();

} // namespace orvand
