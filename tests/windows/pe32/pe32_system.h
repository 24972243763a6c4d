/* Between the loader (pe32_loader.c) and its system stand-ins
 * (pe32_system.c): the built-in KERNEL32.dll and msvcrt.dll, and the thread
 * block %fs points at. */
#ifndef ORVAND_PE32_SYSTEM_H
#define ORVAND_PE32_SYSTEM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when `dll` is one the loader supplies itself (KERNEL32.dll, msvcrt.dll). */
int pe32_system_dll(const char *dll);

/* The stand-in for `name` of that DLL, or null. A data import (msvcrt's _iob,
 * __mb_cur_max) gives the address of the data. */
void *pe32_system_function(const char *dll, const char *name);

/* Sets up the calling thread's thread block and points %fs at it (once).
 * Returns 0, or -1 when the system refuses the segment. */
int pe32_thread_block(void);

/* The thread block's array of static TLS blocks (TEB offset 0x2C), one entry
 * per module TLS index. */
void **pe32_tls_array(void);
enum { PE32_TLS_MODULES = 16 };

/* The module whose handle (base address) is `base`, or null. */
struct Pe32Module *pe32_module_at(uintptr_t base);

/* The module's file as the loader found it: the folder of the first DLL
 * loaded and its file name. Returns 0, or -1 for a module it does not hold. */
int pe32_module_path(struct Pe32Module *module, char *out, size_t capacity);

/* The HMODULE the host program answers to GetModuleHandleA(NULL). */
extern char pe32_host_module[];

#ifdef __cplusplus
}
#endif

#endif
