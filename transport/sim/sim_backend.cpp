// The simulated scanner as a transport backend, and the Pathmux extension
// calls that select, configure and observe it.
#include "sim/document.h"
#include "sim/profile.h"
#include "sim/scanner.h"
#include "transport_backend.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace pathmux {
namespace {

// How scanners start after an open (PathmuxSimSetPowerOn); until a call sets
// it, from PATHMUX_SIM_POWER_ON.
struct PowerOnSetting {
    // False until PathmuxSimSetPowerOn or the first successful SimOpen fills the setting; once
    // true, the environment variable is not read again.
    bool set = false;
    int32_t unitAttention = -1; // -1: the profile's habit
    uint32_t notReadyAnswers = 0;
};
PowerOnSetting gPowerOn;

// "attention", "noattention" and "warmup=N", separated by commas; anything
// else is passed over.
PowerOnSetting PowerOnFromEnvironment() {
    PowerOnSetting setting;
    // Set even when the variable is missing, so the defaults are kept as the answer and the text
    // is parsed only once.
    setting.set = true;
    const char *text = std::getenv("PATHMUX_SIM_POWER_ON");
    // A missing or empty variable skips the loop and leaves the defaults. "noattention,warmup=3"
    // takes two passes and yields unitAttention 0 and notReadyAnswers 3; when words contradict
    // each other, the last one wins.
    for (const char *p = text; p != nullptr && *p != '\0';) {
        const char *end = std::strchr(p, ',');
        const size_t length = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        // The word is ended by a comma or the end of the text, so its length is tested too:
        // strncmp alone would also accept "attentionX".
        if (length == 9 && std::strncmp(p, "attention", 9) == 0) {
            setting.unitAttention = 1;
        } else if (length == 11 && std::strncmp(p, "noattention", 11) == 0) {
            setting.unitAttention = 0;
        } else if (length > 7 && std::strncmp(p, "warmup=", 7) == 0) {
            // strtoul stops at the comma by itself. A value that does not start with a number
            // gives 0, and a bare "warmup=" fails the length test above and changes nothing.
            setting.notReadyAnswers = static_cast<uint32_t>(std::strtoul(p + 7, nullptr, 10));
        }
        // After a trailing comma p stands on the terminating zero, which ends the loop.
        p = end != nullptr ? end + 1 : nullptr;
    }
    return setting;
}

// The host adapter's largest transfer the simulated scanners sit behind
// (PathmuxSimSetLargestTransfer); until a call sets it, from
// PATHMUX_SIM_LARGEST_TRANSFER. 0: none.
struct LargestTransferSetting {
    bool set = false;
    uint32_t bytes = 0;
};
LargestTransferSetting gLargestTransfer;

// Reads the environment at the first call unless a setter came first, then answers from the stored
// value. Text that is not a number gives 0, which means no limit.
uint32_t LargestTransfer() {
    if (!gLargestTransfer.set) {
        const char *text = std::getenv("PATHMUX_SIM_LARGEST_TRANSFER");
        gLargestTransfer = {true,
                            text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 0};
    }
    return gLargestTransfer.bytes;
}

// The power-on state is applied after Open has succeeded, and on every successful open; a failed
// open leaves the environment unread.
uint32_t SimOpen(void *self, uint32_t profile, uint32_t seed) {
    auto *scanner = static_cast<sim::Scanner *>(self);
    if (!scanner->Open(profile, seed)) {
        return PATHMUX_STATUS_FAILURE;
    }
    if (!gPowerOn.set) {
        gPowerOn = PowerOnFromEnvironment();
    }
    scanner->PowerOn(gPowerOn.unitAttention, gPowerOn.notReadyAnswers);
    return PATHMUX_STATUS_GOOD;
}

// A data-in phase that ended short is settled by the rule every backend shares.
// A command whose data exceeds the adapter's largest transfer never reaches
// the scanner, as a kernel refuses it.
uint32_t SimExecute(void *self, const CommandHeader &header, const DataBuffer &dataIn,
                    const DataBuffer &dataOut) {
    const uint32_t limit = LargestTransfer();
    // A transfer of exactly the limit passes: with 65536, a length of 65536 runs and 65537 is
    // refused. A refused command leaves the scanner's state as it was, including a sense that
    // waits for REQUEST SENSE.
    if (limit != 0 && (dataIn.length > limit || dataOut.length > limit)) {
        return PATHMUX_STATUS_TRANSFER_TOO_LARGE;
    }
    uint32_t received = 0;
    const uint32_t status = static_cast<sim::Scanner *>(self)->Execute(header, dataIn, dataOut, received);
    return StatusOfShortDataIn(header, dataIn, received, status);
}

// Nothing to release: the Scanner object outlives the close, so it can be opened again, and
// DeleteSimulator frees it.
void SimClose(void *) {}

uint32_t SimLargestTransfer(void *) {
    return LargestTransfer();
}

// The address of this table also identifies the backend: CurrentScanner compares against it.
const TransportBackend kSimulator{SimOpen, SimExecute, SimClose, SimLargestTransfer};

// The simulated scanner behind the current slot, or null.
sim::Scanner *CurrentScanner() {
    BackendSlot &slot = CurrentSlot();
    // The hooks are compared before the cast because self of another backend points to a different
    // type.
    return slot.hooks == &kSimulator ? static_cast<sim::Scanner *>(slot.self) : nullptr;
}

} // namespace

const TransportBackend &SimulatorBackend() {
    return kSimulator;
}
void *NewSimulator() {
    return new (std::nothrow) sim::Scanner;
}
void DeleteSimulator(void *self) {
    delete static_cast<sim::Scanner *>(self);
}

} // namespace pathmux

using pathmux::CurrentScanner;

extern "C" PATHMUX_API const char *PATHMUX_CALL PathmuxProfileName(int profile) {
    // Negative numbers are sorted out before the cast, which would turn -1 into 4294967295.
    const pathmux::sim::Profile *p =
        profile >= 0 ? pathmux::sim::FindProfile(static_cast<uint32_t>(profile)) : nullptr;
    return p != nullptr ? p->name : nullptr;
}

extern "C" PATHMUX_API int PATHMUX_CALL PathmuxProfileByName(const char *name) {
    if (name == nullptr) {
        return -1;
    }
    // Profile 0 is not a name to find, so the search starts at 1. Every number below
    // PATHMUX_PROFILE_COUNT must have a profile with a name, since strcmp cannot take null. The
    // match is case-sensitive.
    for (int p = 1; p < PATHMUX_PROFILE_COUNT; ++p) {
        if (std::strcmp(PathmuxProfileName(p), name) == 0) {
            return p;
        }
    }
    return -1;
}

extern "C" PATHMUX_API int PATHMUX_CALL PathmuxSimAddFault(const PathmuxFault *fault) {
    pathmux::sim::Scanner *s = CurrentScanner();
    return s != nullptr && fault != nullptr ? s->AddFault(*fault) : -1;
}

extern "C" PATHMUX_API void PATHMUX_CALL PathmuxSimClearFaults(void) {
    if (pathmux::sim::Scanner *s = CurrentScanner()) {
        s->ClearFaults();
    }
}

extern "C" PATHMUX_API void PATHMUX_CALL PathmuxSimSetPowerOn(int32_t unitAttention,
                                                              uint32_t notReadyAnswers) {
    // Needs no current scanner. The values are only stored, and reach a scanner at its next
    // SimOpen; one already open is not changed.
    pathmux::gPowerOn = {true, unitAttention, notReadyAnswers};
}

extern "C" PATHMUX_API void PATHMUX_CALL PathmuxSimSetLargestTransfer(uint32_t bytes) {
    // SimExecute asks for the limit at each command, so this applies from the next command on,
    // even to a scanner already open.
    pathmux::gLargestTransfer = {true, bytes};
}

extern "C" PATHMUX_API int PATHMUX_CALL PathmuxSimSetPaperSensor(uint32_t sensorBits, uint8_t eventByte) {
    pathmux::sim::Scanner *s = CurrentScanner();
    if (s == nullptr) {
        return -1;
    }
    s->SetPaperSensor(sensorBits, eventByte);
    return 0;
}

extern "C" PATHMUX_API int PATHMUX_CALL PathmuxSimSetAttachedSource(uint32_t sourceCode) {
    pathmux::sim::Scanner *s = CurrentScanner();
    return s != nullptr ? s->SetAttachedSource(sourceCode) : -1;
}

extern "C" PATHMUX_API int PATHMUX_CALL PathmuxSimGetStatus(PathmuxSimStatus *status) {
    pathmux::sim::Scanner *s = CurrentScanner();
    if (s == nullptr || status == nullptr) {
        return -1;
    }
    s->GetStatus(*status);
    return 0;
}

extern "C" PATHMUX_API int PATHMUX_CALL PathmuxSimGetCommand(uint32_t index, uint8_t *cdb) {
    pathmux::sim::Scanner *s = CurrentScanner();
    return s != nullptr && cdb != nullptr ? s->LoggedCommand(index, cdb) : -1;
}

// Renders line by line, each line in blocks of up to 256 pixels: the cell centres of a block go to
// RenderArea, and its 16-bit RGB result is then packed into out. Returns 0, or -1 before anything
// is written. For 16 bits out must be aligned for uint16_t, and samples are stored in the
// machine's byte order.
extern "C" PATHMUX_API int PATHMUX_CALL PathmuxRenderReference(const PathmuxReferenceRequest *r, void *out,
                                                               uint32_t outLength) {
    using namespace pathmux::sim;
    if (r == nullptr || out == nullptr || r->xResolution == 0 || r->yResolution == 0 ||
        (r->channels != 1 && r->channels != 3) || (r->bits != 8 && r->bits != 16)) {
        return -1;
    }
    // pixels x lines fits 64 bits; the bytes of a sample times that need not,
    // so the comparison divides instead of multiplying.
    const uint64_t samples = static_cast<uint64_t>(r->pixels) * r->lines;
    const uint32_t sampleBytes = static_cast<uint32_t>(r->channels) * (r->bits / 8u);
    // The checks above keep sampleBytes between 1 and 6. With outLength 100 and 6 bytes per
    // sample, 100 / 6 allows 16 pixels; 17 would need 102 bytes.
    if (samples > outLength / sampleBytes) {
        return -1;
    }
    // No pixel to render (whatever the number of empty lines).
    if (samples == 0) {
        return 0;
    }
    // Pixels go in blocks so that the cells of a very low resolution stay
    // within a bounded buffer.
    constexpr uint32_t kBlock = 256;
    // Each pixel is covered by n cells across and m down, so the cell grid has n and m times the
    // requested resolutions.
    const uint32_t n = CellsPerPixel(r->document, r->xResolution);
    const uint32_t m = CellsPerPixel(r->document, r->yResolution);
    const int64_t cellWidth = CellSize(r->xResolution * n);
    const int64_t cellHeight = CellSize(r->yResolution * m);
    const uint32_t block = std::min(kBlock, r->pixels);
    std::vector<int64_t> xs(static_cast<size_t>(block) * n);
    std::vector<int64_t> ys(m);
    std::vector<uint16_t> rgb(3 * static_cast<size_t>(block));
    AreaScratch scratch;
    auto *bytes = static_cast<uint8_t *>(out);
    auto *words = static_cast<uint16_t *>(out);
    // Counted in samples, not bytes, as the same index serves both bytes and words.
    const size_t stride = static_cast<size_t>(r->pixels) * r->channels;
    for (uint32_t j = 0; j < r->lines; ++j) {
        for (uint32_t k = 0; k < m; ++k) {
            ys[k] = CellCentre(r->originY, static_cast<int64_t>(j) * m + k, r->yResolution * m);
        }
        for (uint32_t first = 0, count = 0; first < r->pixels; first += count) {
            // The last block takes what is left: 600 pixels go as 256, 256 and 88.
            count = std::min(kBlock, r->pixels - first);
            for (size_t k = 0; k < static_cast<size_t>(count) * n; ++k) {
                // Cells count from the start of the line, not of the block, so neighbouring blocks
                // join without a gap: with n = 2, the block at pixel 256 starts at cell 512.
                xs[k] = CellCentre(r->originX, static_cast<int64_t>(first) * n + static_cast<int64_t>(k),
                                   r->xResolution * n);
            }
            RenderArea(r->document, ys.data(), m, cellHeight, xs.data(), n, cellWidth, count, rgb.data(),
                       scratch);
            size_t at = j * stride + static_cast<size_t>(first) * r->channels;
            for (uint32_t i = 0; i < count; ++i) {
                for (uint32_t c = 0; c < r->channels; ++c) {
                    // RenderArea's result is read as three values per pixel; one-channel output
                    // takes the middle one.
                    const uint16_t v = rgb[3 * i + (r->channels == 3 ? c : 1)];
                    if (r->bits == 16) {
                        words[at++] = v;
                    } else {
                        // Keeps the high byte without rounding: 0x12FF becomes 0x12.
                        bytes[at++] = static_cast<uint8_t>(v >> 8);
                    }
                }
            }
        }
    }
    return 0;
}
