/*
 * Runs the 32-bit Orvand.dll behind ordinary C functions, so a caller of vInitializeScanner and
 * its siblings reaches the code inside the DLL. LoadDriver loads the module, checks its exports
 * and fills the address tables; the wrappers load it on first use and go through Call, which also
 * checks how the function left the stack and registers. One driver is held at a time in shared
 * globals, and UnloadDriver resets them. A failed load on first use, a missing function or a
 * broken call aborts the process.
 */
#include "driver_dll.h"

#include <cstdio>
#include <cstdlib>

#include "orvand/orvand.h"
#include "orvand/pathmux32.h"

namespace pe32 {
namespace {

// Position decides everything here: entry i must be the export at ordinal i + 2, and the wrappers
// below pass the same index as a literal. vPaperReady, for instance, is index 7 and ordinal 9. The
// spellings are looked up in the DLL, so they must match it exactly.
constexpr const char *kExportNames[] = {"vInitializeScanner", "vScannerCapability",   "vDefaultAttribute",
                                        "vScannerStartScan",  "vAPSScannerStartScan", "vScannerGetImage",
                                        "vScannerAbortScan",  "vPaperReady",          "vScannerMutiLens",
                                        "vAPSHolderStatus",   "vAPSFilmEject",        "vAPSFilmFocus",
                                        "vAPSFilmScroll",     "vGetLampStatus",       "vSetLampStatus",
                                        "vGetSampleLines",    "vSetSampleLines"};
constexpr int kFirstOrdinal = 2;
constexpr int kExports = 17;

Pe32Module *gDriver = nullptr;
// The addresses hold only while gDriver is loaded and are null otherwise.
void *gExports[kExports];

// The shared host's transport calls, by name from the transport the driver imported.
enum Sim { kAddFault, kClearFaults, kSetPaperSensor, kSimCalls };
// Entries follow the order of enum Sim, which indexes both this table and gSim.
constexpr const char *kSimNames[kSimCalls] = {"PathmuxSimAddFault", "PathmuxSimClearFaults",
                                              "PathmuxSimSetPaperSensor"};
void *gSim[kSimCalls];

// Keeps the first message and ignores later ones, and returns ok so that checks can be chained
// with &&.
bool Check(bool ok, const std::string &what, std::string *error) {
    if (!ok && error->empty()) {
        *error = what;
    }
    return ok;
}

void EnsureLoaded() {
    std::string error;
    if (gDriver == nullptr && !LoadDriver(nullptr, 0, &error)) {
        std::fprintf(stderr, "pe32: %s\n", error.c_str());
        std::abort();
    }
}

uint32_t Call(void *function, const char *name, std::initializer_list<uint32_t> args) {
    if (function == nullptr) {
        std::fprintf(stderr, "pe32: %s is not there (a stand-in transport has no simulator)\n", name);
        std::abort();
    }
    Pe32CallCheck check{};
    const uint32_t answer = pe32_call(function, args.begin(), static_cast<uint32_t>(args.size()), &check);
    // A function that pops a different number of argument bytes than it was given shows up here,
    // at the call that caused it, rather than as a later crash.
    if (check.stackDelta != 0 || check.registersKept != 1) {
        std::fprintf(stderr, "pe32: %s left the stack pointer %+d bytes off (registers kept: %u)\n", name,
                     check.stackDelta, check.registersKept);
        std::abort();
    }
    return answer;
}

// The block's address travels as one 32-bit word, so it must fit in 32 bits. Loading comes first
// because the slot in gExports is null until then.
template <class Block> int Forward(int index, Block *block) {
    EnsureLoaded();
    return static_cast<int>(Call(gExports[index], kExportNames[index],
                                 {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block))}));
}

} // namespace

const char *DllFolder() {
    return ORVAND_WIN32_DLL_DIR "/";
}

Pe32Module *Driver() {
    return gDriver;
}

bool LoadDriver(const Pe32Function *transport, std::size_t count, std::string *error) {
    error->clear();
    UnloadDriver();
    pe32_stand_in("Pathmux32.dll", transport, transport ? count : 0);
    const std::string path = std::string(DllFolder()) + "Orvand.dll";
    Pe32Module *driver = pe32_load(path.c_str());
    if (driver == nullptr) {
        *error = pe32_error();
        return false;
    }
    // The ordinals on either side of the expected range, 1 and 2 + 17 = 19, must be empty, so an
    // export added at either end is noticed.
    bool ok = Check(pe32_by_ordinal(driver, 1) == nullptr, "Orvand.dll has an ordinal 1", error) &&
              Check(pe32_by_ordinal(driver, kFirstOrdinal + kExports) == nullptr,
                    "Orvand.dll has an ordinal beyond 18", error);
    for (int i = 0; i < kExports && ok; ++i) {
        gExports[i] = pe32_by_ordinal(driver, static_cast<uint32_t>(kFirstOrdinal + i));
        ok = Check(gExports[i] != nullptr, "no export at ordinal " + std::to_string(kFirstOrdinal + i),
                   error) &&
             Check(pe32_by_name(driver, kExportNames[i]) == gExports[i],
                   std::string("name ") + kExportNames[i] + " does not lead to its ordinal", error);
    }
    Pe32Module *pathmux = pe32_find("Pathmux32.dll");
    if (ok && transport == nullptr) {
        // Equal addresses alone would prove nothing if both lookups failed, hence the extra tests
        // for null.
        ok = Check(pathmux != nullptr, "Pathmux32.dll was not loaded with Orvand.dll", error) &&
             Check(pe32_by_ordinal(pathmux, 2) == pe32_by_name(pathmux, "ExecuteCommand") &&
                       pe32_by_ordinal(pathmux, 3) == pe32_by_name(pathmux, "OpenDevice") &&
                       pe32_by_ordinal(pathmux, 2) != nullptr && pe32_by_ordinal(pathmux, 3) != nullptr,
                   "Pathmux32.dll lacks its ordinals 2 and 3", error);
        for (int i = 0; i < kSimCalls && ok; ++i) {
            gSim[i] = pe32_by_name(pathmux, kSimNames[i]);
            ok = Check(gSim[i] != nullptr, std::string("Pathmux32.dll lacks ") + kSimNames[i], error);
        }
    } else if (ok) {
        ok = Check(pathmux == nullptr, "Pathmux32.dll was loaded in spite of its stand-in", error);
    }
    // Set before the result is examined, because UnloadDriver releases whatever gDriver points to;
    // a rejected module would otherwise stay loaded.
    gDriver = driver;
    if (!ok) {
        UnloadDriver();
    }
    return ok;
}

// With no driver loaded this only clears the tables, which is why LoadDriver can call it
// unconditionally.
void UnloadDriver() {
    if (gDriver != nullptr) {
        pe32_unload(gDriver);
    }
    gDriver = nullptr;
    for (void *&f : gExports) {
        f = nullptr;
    }
    for (void *&f : gSim) {
        f = nullptr;
    }
}

} // namespace pe32

// The driver's exports, as orvand.h declares them on Linux.
using pe32::Forward;
int vInitializeScanner(InitializeBlock *block) {
    return Forward(0, block);
}
int vScannerCapability(CapabilityBlock *block) {
    return Forward(1, block);
}
int vDefaultAttribute(ScanSettings *block) {
    return Forward(2, block);
}
int vScannerStartScan(ScanSettings *block) {
    return Forward(3, block);
}
int vAPSScannerStartScan(FilmScanSettings *block) {
    return Forward(4, block);
}
int vScannerGetImage(GetImageBlock *block) {
    return Forward(5, block);
}
int vScannerAbortScan(ParamBlock *block) {
    return Forward(6, block);
}
// Has no block to pass, so it repeats the steps of Forward with an empty argument list.
int vPaperReady(void) {
    pe32::EnsureLoaded();
    return static_cast<int>(pe32::Call(pe32::gExports[7], "vPaperReady", {}));
}
int vScannerMutiLens(LensBlock *block) {
    return Forward(8, block);
}
int vAPSHolderStatus(HolderStatusBlock *block) {
    return Forward(9, block);
}
int vAPSFilmEject(ParamBlock *block) {
    return Forward(10, block);
}
int vAPSFilmFocus(FilmFocusBlock *block) {
    return Forward(11, block);
}
int vAPSFilmScroll(FilmScrollBlock *block) {
    return Forward(12, block);
}
int vGetLampStatus(LampBlock *block) {
    return Forward(13, block);
}
int vSetLampStatus(LampBlock *block) {
    return Forward(14, block);
}
int vGetSampleLines(SampleLinesBlock *block) {
    return Forward(15, block);
}
int vSetSampleLines(SampleLinesBlock *block) {
    return Forward(16, block);
}

// The transport's simulator calls the shared host sets faults with.
int PathmuxSimAddFault(const PathmuxFault *fault) {
    pe32::EnsureLoaded();
    return static_cast<int>(pe32::Call(pe32::gSim[pe32::kAddFault], "PathmuxSimAddFault",
                                       {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fault))}));
}
void PathmuxSimClearFaults(void) {
    pe32::EnsureLoaded();
    pe32::Call(pe32::gSim[pe32::kClearFaults], "PathmuxSimClearFaults", {});
}
// The event byte is widened to a full 32-bit word, as each argument takes one word in the call.
int PathmuxSimSetPaperSensor(uint32_t sensorBits, uint8_t eventByte) {
    pe32::EnsureLoaded();
    return static_cast<int>(
        pe32::Call(pe32::gSim[pe32::kSetPaperSensor], "PathmuxSimSetPaperSensor", {sensorBits, eventByte}));
}
