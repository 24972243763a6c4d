// Host blocks: the blocks of a host session (capability block, scan settings,
// image blocks, control blocks) with contents taken from the input, against
// the simulated scanner of the transport library. The first byte picks the
// simulated model, the next four its noise seed.
//
// The reference scans are narrow: a whole-bed calibration of thousands of
// pixels would cost a hundred milliseconds an input. A calibration window (SET
// WINDOW with the reference bit, byte 39 bit 5) reaches the simulator 32 to 63
// pixels wide (32 + width mod 32); the shading table the driver computes from
// those lines reaches it padded with zeros to the window's own width (linked
// with --wrap=ExecuteCommand). Image windows and everything else pass as they are.
// ORVAND_FUZZ_FULL_BED=1 keeps the reference windows whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host_session.h"
#include "orvand/pathmux32.h"

extern "C" uint32_t __real_ExecuteCommand(const CommandHeader *header, const DataBuffer *dataIn,
                                          const DataBuffer *dataOut);

namespace {

constexpr std::uint8_t kSetWindow = 0x24;
constexpr std::uint8_t kSend10 = 0x2A;
constexpr std::uint8_t kShadingType = 0x01;
constexpr std::size_t kWindowSize = 69;
constexpr std::size_t kWindowWidthOffset = 22; // big-endian pixels at the base resolution
constexpr std::size_t kWindowSourceOffset = 39;
constexpr std::uint8_t kReferenceWindow = 0x20;
constexpr std::uint32_t kNarrowBed = 32;

struct Narrowing {
    std::uint32_t real = 0;   // width of the last reference window the driver set
    std::uint32_t narrow = 0; // the width the simulator was given
};
Narrowing gBed;

std::uint32_t NarrowWidth(std::uint32_t width) {
    static const bool fullBed = std::getenv("ORVAND_FUZZ_FULL_BED") != nullptr;
    return fullBed || width < 2 * kNarrowBed ? width : kNarrowBed + width % kNarrowBed;
}

// A reference window made narrow; false when the command is something else.
bool NarrowWindow(const CommandHeader &h, const DataBuffer &out, std::uint8_t (&list)[kWindowSize]) {
    if (h.cdb[0] != kSetWindow || out.data == nullptr || out.length != kWindowSize) {
        return false;
    }
    std::memcpy(list, out.data, kWindowSize);
    if ((list[kWindowSourceOffset] & kReferenceWindow) == 0) {
        return false;
    }
    std::uint8_t *w = &list[kWindowWidthOffset];
    gBed.real = std::uint32_t{w[0]} << 24 | std::uint32_t{w[1]} << 16 | std::uint32_t{w[2]} << 8 | w[3];
    gBed.narrow = NarrowWidth(gBed.real);
    w[0] = static_cast<std::uint8_t>(gBed.narrow >> 24);
    w[1] = static_cast<std::uint8_t>(gBed.narrow >> 16);
    w[2] = static_cast<std::uint8_t>(gBed.narrow >> 8);
    w[3] = static_cast<std::uint8_t>(gBed.narrow);
    return true;
}

// A shading table for the narrow bed, planes side by side, padded with zeros
// to the simulator's width; false when the command is something else.
bool PaddedShading(const CommandHeader &h, const DataBuffer &out, std::vector<std::uint8_t> &wide,
                   std::uint8_t (&cdb)[10]) {
    if (h.cdbLength != 10 || h.cdb[0] != kSend10 || h.cdb[2] != kShadingType || out.data == nullptr ||
        gBed.narrow == gBed.real) {
        return false;
    }
    const std::uint32_t planes = (h.cdb[5] & 0x40) != 0 ? 3 : 1;
    if (out.length != gBed.narrow * planes * 2) {
        return false;
    }
    const std::uint32_t length = gBed.real * planes * 2;
    wide.assign(length, 0);
    for (std::uint32_t c = 0; c < planes; ++c) {
        std::memcpy(&wide[std::size_t{c} * gBed.real * 2],
                    static_cast<const std::uint8_t *>(out.data) + std::size_t{c} * gBed.narrow * 2,
                    std::size_t{gBed.narrow} * 2);
    }
    std::memcpy(cdb, h.cdb, sizeof cdb);
    cdb[6] = static_cast<std::uint8_t>(length >> 16);
    cdb[7] = static_cast<std::uint8_t>(length >> 8);
    cdb[8] = static_cast<std::uint8_t>(length);
    return true;
}

} // namespace

extern "C" uint32_t __wrap_ExecuteCommand(const CommandHeader *header, const DataBuffer *dataIn,
                                          const DataBuffer *dataOut) {
    if (header == nullptr || header->cdb == nullptr || dataOut == nullptr) {
        return __real_ExecuteCommand(header, dataIn, dataOut);
    }
    std::uint8_t list[kWindowSize];
    if (NarrowWindow(*header, *dataOut, list)) {
        const DataBuffer out{kWindowSize, list};
        return __real_ExecuteCommand(header, dataIn, &out);
    }
    static std::vector<std::uint8_t> wide; // kept: a fresh one each time costs its pages
    std::uint8_t cdb[10];
    if (PaddedShading(*header, *dataOut, wide, cdb)) {
        const CommandHeader h{header->waitLimit, header->cdbLength, cdb};
        const DataBuffer out{static_cast<std::uint32_t>(wide.size()), wide.data()};
        return __real_ExecuteCommand(&h, dataIn, &out);
    }
    return __real_ExecuteCommand(header, dataIn, dataOut);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    orvand_fuzz::ByteSource in(data, size);
    const int profile = 1 + in.Byte() % (PATHMUX_PROFILE_COUNT - 1);
    if (PathmuxSelectSimulator(profile, in.U32()) != 0) {
        return 0;
    }
    gBed = Narrowing{};
    orvand_fuzz::ResetDriver();
    orvand_fuzz::SessionLimits limits;
    limits.imageCalls = 6;
    limits.freeOperations = 16;
    limits.maxImageBuffer = 16u << 10;
    limits.maxAreaPixels = 1u << 15;
    limits.maxAreaWidth = 2048;
    orvand_fuzz::RunHostSession(in, limits);
    // The simulator stays open: the next input's selection powers it on
    // afresh in place, its rendered rows kept.
    return 0;
}
