/* A loader of 32-bit Windows DLLs (PE32, i386) for tests, run in a 32-bit
 * Linux process (natively or under qemu-i386). It maps a DLL's sections,
 * applies its base relocations, binds its imports, gives %fs a Windows thread
 * block, runs its TLS callbacks and its entry point (DllMain) at attach and
 * detach, and finds its exports by ordinal and by name.
 *
 * Imports resolve, in this order, to: functions the caller stands in with
 * (pe32_stand_in), the loader's own KERNEL32.dll and msvcrt.dll (stand-ins over
 * the C library: KERNEL32's are __stdcall, msvcrt's cdecl, as the DLLs call
 * them), a module the loader already holds, or a DLL of that name in the folder
 * of the first DLL loaded. LoadLibraryA, GetModuleHandleA, GetProcAddress and
 * FreeLibrary called by a DLL go through the same loader.
 *
 * One thread only: the thread that loads the first DLL gets the thread block;
 * no thread notifications are sent. Sleep returns at once and records the wait
 * (pe32_sleeps). Files and device controls fail plainly. */
#ifndef ORVAND_PE32_LOADER_H
#define ORVAND_PE32_LOADER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Pe32Module Pe32Module;

/* One function of a DLL the caller stands in for: found by ordinal (0: by
 * name only) or by name (null: by ordinal only). */
typedef struct Pe32Function {
    uint16_t ordinal;
    const char *name;
    void *address;
} Pe32Function;

/* Imports of `dll` (a file name, compared without regard to case) resolve to
 * `functions` from now on, in DLLs loaded later; the table must outlive them.
 * Replaces an earlier table of the same name; count 0 removes it. Returns 0,
 * or -1 when the loader's table of stand-ins (8 DLLs) is full. */
int pe32_stand_in(const char *dll, const Pe32Function *functions, size_t count);

/* Loads the DLL at `path` (or takes another reference to it when a module of
 * that file name is loaded), with every DLL it imports, and runs its TLS
 * callbacks and DllMain(DLL_PROCESS_ATTACH). Returns null on failure, with
 * the reason in pe32_error(). */
Pe32Module *pe32_load(const char *path);

/* Drops a reference; the last one runs the TLS callbacks and
 * DllMain(DLL_PROCESS_DETACH), releases the DLLs it imported and unmaps it.
 * Returns 0, or -1 for a module the loader does not hold. */
int pe32_unload(Pe32Module *module);

/* A loaded module by file name ("Pathmux32.dll"), or null. No reference is taken. */
Pe32Module *pe32_find(const char *name);

/* An export's address by ordinal or by name; null when there is none (or it
 * forwards to another DLL, which the loader does not follow). */
void *pe32_by_ordinal(Pe32Module *module, uint32_t ordinal);
void *pe32_by_name(Pe32Module *module, const char *name);

/* Why the last load failed. */
const char *pe32_error(void);

/* What a test may check about a module. */
typedef struct Pe32ModuleInfo {
    uintptr_t base;          /* where it is mapped */
    uintptr_t preferredBase; /* ImageBase of its optional header */
    uint32_t relocations;    /* base relocations applied */
    uint32_t tlsCallbacks;   /* TLS callbacks run at attach */
    uint32_t references;
} Pe32ModuleInfo;
int pe32_module_info(Pe32Module *module, Pe32ModuleInfo *info);

/* Calls a function as a 32-bit Windows host does: `count` 32-bit arguments
 * pushed right to left, the stack aligned to 4 bytes but not to 8 (Windows
 * promises 4), marker values in EBX, ESI and EDI. A __stdcall callee removes
 * its arguments, so stackDelta is 0; a cdecl callee leaves them (-4 x count).
 * registersKept is 1 when EBX, ESI and EDI came back unchanged (EBP must: the
 * call's own frame depends on it). The stack is restored in any case.
 * Returns EAX. */
typedef struct Pe32CallCheck {
    int32_t stackDelta;
    uint32_t registersKept;
} Pe32CallCheck;
uint32_t pe32_call(void *function, const uint32_t *args, uint32_t count, Pe32CallCheck *check);

/* The waits passed to Sleep since the last pe32_clear_sleeps, in
 * milliseconds: copies at most `capacity` and returns how many there are. */
size_t pe32_sleeps(uint32_t *out, size_t capacity);
void pe32_clear_sleeps(void);

/* Page ranges (VirtualAlloc) and global memory blocks (GlobalAlloc) a DLL
 * holds now. */
uint32_t pe32_live_allocations(void);

#ifdef __cplusplus
}
#endif

#endif
