// The system hooks on Windows: VirtualAlloc for page ranges (committed and
// zero-filled by the system), movable global memory for the scaler's blocks
// and the system's Sleep.
#include "platform/system.h"

#include <windows.h>

namespace orvand::sys {

// Pathmux32.dll is imported by ordinal; the extension is looked up by name in
// the module already loaded, so that a Pathmux32.dll without it still loads
// the driver.
LargestTransferCall FindLargestTransferCall() {
    HMODULE transport = GetModuleHandleA("Pathmux32.dll");
    if (transport == nullptr) {
        return nullptr;
    }
    const FARPROC call = GetProcAddress(transport, "PathmuxLargestTransfer");
    return reinterpret_cast<LargestTransferCall>(reinterpret_cast<void (*)()>(call));
}

std::size_t PageSize() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize != 0 ? static_cast<std::size_t>(info.dwPageSize) : 4096u;
}

void *MapPages(std::size_t size) {
    if (size == 0) {
        return nullptr;
    }
    // VirtualAlloc rounds up to whole pages; committed pages read as zero.
    return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void UnmapPages(void *address) {
    // MEM_RELEASE with length 0 gives back the whole reservation.
    VirtualFree(address, 0, MEM_RELEASE);
}

void *AllocMovable(std::size_t size) {
    return GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
}

void *LockMovable(void *block) {
    return GlobalLock(static_cast<HGLOBAL>(block));
}

void UnlockMovable(void *block) {
    GlobalUnlock(static_cast<HGLOBAL>(block));
}

void FreeMovable(void *block) {
    // GlobalFree releases a block whatever its lock count.
    GlobalFree(static_cast<HGLOBAL>(block));
}

void Sleep(std::uint32_t milliseconds) {
    ::Sleep(static_cast<DWORD>(milliseconds));
}

} // namespace orvand::sys
