// The driver's and the transport's calls the front-end core makes, bound at
// run time to the Orvand.dll and Pathmux32.dll beside the data source: a
// manager loads Orvand.ds from its own folder, where Windows would not look
// for the DLLs the source imports. Pathmux32.dll is loaded first by its full
// path, so that Orvand.dll's import of it finds that module. The driver's calls
// are taken by ordinal (2 to 18), the transport's by name.
#include "orvand/orvand.h"
#include "orvand/pathmux32.h"

#include <windows.h>

#include <cstring>
#include <string>

extern HINSTANCE gOrvandDsModule; // set by DllMain (win32/host.cpp)

namespace {

FARPROC gDriver[17];
bool gBound = false, gTried = false;

// In the order of gMux; the array's size is the count of names given.
constexpr const char *kMuxNames[] = {
    "PathmuxInterrupt",   "PathmuxListScanners",      "PathmuxProfileByName",
    "PathmuxProfileName", "PathmuxSelectScsiGeneric", "PathmuxSelectSimulator",
    "PathmuxOpenFailure", "PathmuxListUnopenedNodes", "PathmuxClose"};
constexpr int kMuxCount = sizeof kMuxNames / sizeof kMuxNames[0];
FARPROC gMux[kMuxCount];

std::wstring Folder() {
    wchar_t path[MAX_PATH + 1] = {};
    const DWORD n = GetModuleFileNameW(gOrvandDsModule, path, MAX_PATH);
    std::wstring p(path, n);
    const std::size_t slash = p.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : p.substr(0, slash + 1);
}

bool Bind() {
    if (gTried) {
        return gBound;
    }
    gTried = true;
    const std::wstring folder = Folder();
    HMODULE mux = LoadLibraryW((folder + L"Pathmux32.dll").c_str());
    HMODULE driver = mux ? LoadLibraryW((folder + L"Orvand.dll").c_str()) : nullptr;
    if (driver == nullptr) {
        return false;
    }
    for (int i = 0; i < 17; ++i) {
        gDriver[i] = GetProcAddress(driver, MAKEINTRESOURCEA(i + 2));
        if (gDriver[i] == nullptr) {
            return false;
        }
    }
    for (int i = 0; i < kMuxCount; ++i) {
        gMux[i] = GetProcAddress(mux, kMuxNames[i]);
        if (gMux[i] == nullptr) {
            return false;
        }
    }
    gBound = true;
    return true;
}

template <typename F> F Take(FARPROC p) {
    F f;
    static_assert(sizeof f == sizeof p);
    std::memcpy(&f, &p, sizeof f);
    return f;
}

// A driver call without its DLL answers as a driver whose transport is gone:
// the block's result says the device did not answer.
template <typename B> int Driver(int index, B *block) {
    if (!Bind()) {
        if (block != nullptr) {
            ParamBlock *head = reinterpret_cast<ParamBlock *>(block);
            head->result = 0xFFFFu; // -1 in the low half: a failure of its own kind
        }
        return 0;
    }
    using Call = int(ORVAND_CALL *)(B *);
    return Take<Call>(gDriver[index])(block);
}

} // namespace

int vInitializeScanner(InitializeBlock *b) {
    return Driver(0, b);
}
int vScannerCapability(CapabilityBlock *b) {
    return Driver(1, b);
}
int vDefaultAttribute(ScanSettings *b) {
    return Driver(2, b);
}
int vScannerStartScan(ScanSettings *b) {
    return Driver(3, b);
}
int vAPSScannerStartScan(FilmScanSettings *b) {
    return Driver(4, b);
}
int vScannerGetImage(GetImageBlock *b) {
    return Driver(5, b);
}
int vScannerAbortScan(ParamBlock *b) {
    return Driver(6, b);
}
int vPaperReady(void) {
    if (!Bind()) {
        return 0;
    }
    return Take<int(ORVAND_CALL *)()>(gDriver[7])();
}
int vScannerMutiLens(LensBlock *b) {
    return Driver(8, b);
}
int vAPSHolderStatus(HolderStatusBlock *b) {
    return Driver(9, b);
}
int vAPSFilmEject(ParamBlock *b) {
    return Driver(10, b);
}
int vAPSFilmFocus(FilmFocusBlock *b) {
    return Driver(11, b);
}
int vAPSFilmScroll(FilmScrollBlock *b) {
    return Driver(12, b);
}
int vGetLampStatus(LampBlock *b) {
    return Driver(13, b);
}
int vSetLampStatus(LampBlock *b) {
    return Driver(14, b);
}
int vGetSampleLines(SampleLinesBlock *b) {
    return Driver(15, b);
}
int vSetSampleLines(SampleLinesBlock *b) {
    return Driver(16, b);
}

void PATHMUX_CALL PathmuxInterrupt(void) {
    if (Bind()) {
        Take<void(PATHMUX_CALL *)()>(gMux[0])();
    }
}
int PATHMUX_CALL PathmuxListScanners(PathmuxScannerEntry *entries, uint32_t capacity) {
    return Bind() ? Take<int(PATHMUX_CALL *)(PathmuxScannerEntry *, uint32_t)>(gMux[1])(entries, capacity)
                  : 0;
}
int PATHMUX_CALL PathmuxProfileByName(const char *name) {
    return Bind() ? Take<int(PATHMUX_CALL *)(const char *)>(gMux[2])(name) : -1;
}
const char *PATHMUX_CALL PathmuxProfileName(int profile) {
    return Bind() ? Take<const char *(PATHMUX_CALL *)(int)>(gMux[3])(profile) : nullptr;
}
int PATHMUX_CALL PathmuxSelectScsiGeneric(const char *path) {
    return Bind() ? Take<int(PATHMUX_CALL *)(const char *)>(gMux[4])(path) : -1;
}
int PATHMUX_CALL PathmuxSelectSimulator(int profile, uint32_t seed) {
    return Bind() ? Take<int(PATHMUX_CALL *)(int, uint32_t)>(gMux[5])(profile, seed) : -1;
}
uint32_t PATHMUX_CALL PathmuxOpenFailure(void) {
    return Bind() ? Take<uint32_t(PATHMUX_CALL *)()>(gMux[6])() : uint32_t{PATHMUX_STATUS_FAILURE};
}
void PATHMUX_CALL PathmuxClose(void) {
    if (Bind()) {
        Take<void(PATHMUX_CALL *)()>(gMux[8])();
    }
}
int PATHMUX_CALL PathmuxListUnopenedNodes(PathmuxNodeFailure *entries, uint32_t capacity) {
    return Bind() ? Take<int(PATHMUX_CALL *)(PathmuxNodeFailure *, uint32_t)>(gMux[7])(entries, capacity) : 0;
}
