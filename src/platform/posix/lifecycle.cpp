// Load and unload of the shared object: the constructor and destructor run
// when the dynamic loader maps and unmaps the library.
#include "platform/lifecycle.h"

namespace orvand {
namespace {

__attribute__((constructor)) void OnLibraryLoad() {
    ProcessAttach();
}

__attribute__((destructor)) void OnLibraryUnload() {
    ProcessDetach();
}

} // namespace
} // namespace orvand
