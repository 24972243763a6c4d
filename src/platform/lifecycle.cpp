// Load and unload of the shared library. At load every piece of DriverState
// takes its load-time value (its default member initialisers); at unload the
// driver ends a scan that is still open and releases its buffers.
#include "driver_state.h"
#include "interface/attach.h"

namespace orvand {

namespace {

__attribute__((constructor)) void OnLibraryLoad() {
    gDriver = DriverState{};
    ProcessAttach();
}

__attribute__((destructor)) void OnLibraryUnload() {
    ProcessDetach();
}

} // namespace
} // namespace orvand
