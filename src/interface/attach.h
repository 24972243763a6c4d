// The library's load and unload notifications. The platform layer calls
// ProcessAttach after resetting DriverState at load and ProcessDetach at
// unload; detach releases the buffers of a scan that is still open.
#pragma once

namespace orvand {

void ProcessAttach();
void ProcessDetach();

} // namespace orvand
