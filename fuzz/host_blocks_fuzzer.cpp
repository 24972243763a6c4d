// Host blocks: the blocks of a host session (capability block, scan settings,
// image blocks, control blocks) with contents taken from the input, against
// the simulated scanner of the transport library. The first byte picks the
// simulated model, the next four its noise seed.
#include <cstddef>
#include <cstdint>

#include "host_session.h"
#include "orvand/pathmux32.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    orvand_fuzz::ByteSource in(data, size);
    const int profile = 1 + in.Byte() % (PATHMUX_PROFILE_COUNT - 1);
    if (PathmuxSelectSimulator(profile, in.U32()) != 0) {
        return 0;
    }
    orvand_fuzz::ResetDriver();
    orvand_fuzz::SessionLimits limits;
    limits.imageCalls = 8;
    limits.freeOperations = 16;
    limits.maxImageBuffer = 1u << 20;
    limits.maxAreaPixels = 1u << 20;
    orvand_fuzz::RunHostSession(in, limits);
    PathmuxClose();
    return 0;
}
