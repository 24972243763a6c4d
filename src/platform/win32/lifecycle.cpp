// Load and unload of the DLL: the loader calls DllMain at process attach and
// detach. Thread notifications are switched off; they carry nothing here.
#include "platform/lifecycle.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        DisableThreadLibraryCalls(instance);
        orvand::ProcessAttach();
        break;
    case DLL_PROCESS_DETACH:
        orvand::ProcessDetach();
        break;
    default:
        break;
    }
    return TRUE;
}
