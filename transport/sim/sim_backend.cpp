// The simulated scanner as a transport backend, and the Pathmux extension
// calls that select, configure and observe it.
#include "transport_backend.h"

#include <new>

namespace pathmux {
namespace {

struct Simulator {
    uint32_t profile = 0;
};

bool SimOpen(void *self, uint32_t profile, uint32_t) {
    static_cast<Simulator *>(self)->profile = profile;
    return true;
}
uint32_t SimExecute(void *, const CommandHeader &, const DataBuffer &, const DataBuffer &) {
    return PATHMUX_STATUS_FAILURE;
}
void SimClose(void *) {}

const TransportBackend kSimulator{SimOpen, SimExecute, SimClose};

} // namespace

const TransportBackend &SimulatorBackend() { return kSimulator; }
void *NewSimulator() { return new (std::nothrow) Simulator; }
void DeleteSimulator(void *self) { delete static_cast<Simulator *>(self); }

} // namespace pathmux

extern "C" PATHMUX_API const char *PathmuxProfileName(int) { return nullptr; }
extern "C" PATHMUX_API int PathmuxProfileByName(const char *) { return -1; }
extern "C" PATHMUX_API int PathmuxSimAddFault(const PathmuxFault *) { return -1; }
extern "C" PATHMUX_API void PathmuxSimClearFaults(void) {}
extern "C" PATHMUX_API int PathmuxSimSetPaperSensor(uint32_t, uint8_t) { return -1; }
extern "C" PATHMUX_API int PathmuxSimSetAttachedSource(uint32_t) { return -1; }
extern "C" PATHMUX_API int PathmuxSimGetStatus(PathmuxSimStatus *) { return -1; }
extern "C" PATHMUX_API int PathmuxRenderReference(const PathmuxReferenceRequest *, void *, uint32_t) { return -1; }
