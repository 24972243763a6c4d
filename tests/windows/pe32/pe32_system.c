/* The loader's KERNEL32.dll and msvcrt.dll: the functions the i686 DLLs
 * import, over the C library, and the thread block %fs points at. KERNEL32's
 * functions are __stdcall (the callee removes its arguments), msvcrt's cdecl.
 * Each realigns the stack on entry: Windows code keeps it 4-byte aligned, the
 * C library here may assume 16. */
#include "pe32_system.h"
#include "pe32_loader.h"

#include <asm/ldt.h>
#include <ctype.h>
#include <errno.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* The attribute force_align_arg_pointer has the function realign the stack in its prologue and put
   the caller's pointer back on return. A function that a DLL calls needs one of these two macros,
   and the right one: a __stdcall function of four arguments, such as VirtualAlloc, must remove 16
   bytes itself, or the caller's stack pointer is off by that much afterwards. Helpers called from
   this file alone, such as SetError, need neither. */
#define WINAPI __attribute__((stdcall, force_align_arg_pointer))
#define CRTAPI __attribute__((cdecl, force_align_arg_pointer))

typedef uint32_t DWORD;
typedef int32_t BOOL;

/* Serves here as a unique address: ModuleHandle returns it as the handle of the host program, and
   its bytes are not read in this file. */
char pe32_host_module[16];

/* ---------------------------------------------------------------------------
 * The thread block (TEB): 0x00 exception list (-1: none), 0x04 stack base,
 * 0x08 stack limit, 0x18 itself, 0x20 process id, 0x24 thread id, 0x2C the
 * static TLS array, 0x30 the process block (PEB), 0x34 the last error,
 * 0xE10 the 64 TlsAlloc slots.
 * ------------------------------------------------------------------------- */
enum { TEB_SELF = 0x18, TEB_TLS_ARRAY = 0x2C, TEB_PEB = 0x30, TEB_LAST_ERROR = 0x34, TEB_TLS_SLOTS = 0xE10 };
static uint8_t *gTeb;
/* The thread block holds a pointer to this array at 0x2C, so it must stay at one address for the
   life of the process; static storage ensures that. */
static void *gTlsArray[PE32_TLS_MODULES];

/* Takes an offset in bytes, not in words: TebWord(0x24) is the tenth 32-bit word of the block. */
static uint32_t *TebWord(uint32_t offset) {
    return (uint32_t *)(gTeb + offset);
}

/* Maps the block, fills it, describes it to the processor as a segment and last loads %fs. The
   order matters: loading a selector whose descriptor is not yet in the table faults. Once gTeb is
   set, a further call returns 0 without touching the block or %fs. */
int pe32_thread_block(void) {
    if (gTeb != NULL) {
        return 0;
    }
    /* Two pages, the thread block in the first and the process block in the second. Anonymous
       memory starts zeroed, so fields not set below, the last error and the TLS slots among them,
       read as 0. */
    uint8_t *pages = mmap(NULL, 0x2000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        return -1;
    }
    gTeb = pages;
    /* A local whose address tells roughly where the stack is now; the base and limit are set 4 KiB
       above and 1 MiB below it. */
    uint8_t here;
    *TebWord(0x00) = 0xFFFFFFFFu;
    *TebWord(0x04) = (uint32_t)(uintptr_t)&here + 0x1000; /* near enough: nothing walks the stack */
    *TebWord(0x08) = (uint32_t)(uintptr_t)&here - 0x100000;
    *TebWord(TEB_SELF) = (uint32_t)(uintptr_t)gTeb;
    *TebWord(0x20) = (uint32_t)getpid();
    *TebWord(0x24) = (uint32_t)getpid();
    *TebWord(TEB_TLS_ARRAY) = (uint32_t)(uintptr_t)gTlsArray;
    *TebWord(TEB_PEB) = (uint32_t)(uintptr_t)(pages + 0x1000);
    /* An LDT entry based at the block; selector: index 0, LDT, ring 3. */
    struct user_desc d;
    /* The fields left at zero count too: they make this a writable data segment whose limit is
       counted in bytes. */
    memset(&d, 0, sizeof d);
    d.entry_number = 0;
    d.base_addr = (unsigned)(uintptr_t)gTeb;
    /* The limit is the last valid offset, so the segment covers 4096 bytes, the first page. The
       process block lies beyond it and is reached through its linear address at 0x30, not through
       %fs. */
    d.limit = 0xFFF;
    d.seg_32bit = 1;
    d.useable = 1;
    /* Function 1 writes one table entry. The C library has no wrapper for this call, hence the raw
       syscall. */
    if (syscall(SYS_modify_ldt, 1, &d, sizeof d) != 0) {
        return -1;
    }
    /* The selector is index 0 times 8, plus 4 for the local table, plus 3 for the privilege ring,
       which gives 7. */
    __asm__ volatile("movw %w0, %%fs" : : "q"(0x7) : "memory");
    return 0;
}

/* Hands out the very array the thread block points at, so a pointer stored in it is visible to DLL
   code through %fs:0x2C at once. */
void **pe32_tls_array(void) {
    return gTlsArray;
}

/* Stores into the same word that GetLastError reads, and that DLL code may also read directly at
   %fs:0x34. */
static void SetError(DWORD error) {
    *TebWord(TEB_LAST_ERROR) = error;
}

/* ---------------------------------------------------------------------------
 * KERNEL32: modules (through the loader), errors, memory, locks, TLS, sleep.
 * ------------------------------------------------------------------------- */
static uint32_t gSleeps[4096];
/* Counts the waits, including those past the 4096 that gSleeps can hold, so it must be clamped
   before it is used as an index. */
static size_t gSleepCount;
/* Goes up once per successful VirtualAlloc reservation or GlobalAlloc block and down when that is
   released. Memory from msvcrt's malloc is not counted. */
static uint32_t gLive;

/* The return value may exceed what was copied. After 5000 waits and with a capacity of 10000, 4096
   entries are written and 5000 is returned, so a caller must bound its reading by its own capacity
   and by 4096. */
size_t pe32_sleeps(uint32_t *out, size_t capacity) {
    const size_t kept = gSleepCount < 4096 ? gSleepCount : 4096;
    for (size_t i = 0; i < kept && i < capacity; ++i) {
        out[i] = gSleeps[i];
    }
    return gSleepCount;
}
void pe32_clear_sleeps(void) {
    /* The old entries stay in gSleeps but can no longer be read, because pe32_sleeps derives its
       range from this count. */
    gSleepCount = 0;
}
uint32_t pe32_live_allocations(void) {
    return gLive;
}

/* Returns without waiting. Past 4096 entries the duration is dropped while the count goes on,
   which keeps the array in bounds. */
static WINAPI void K32Sleep(DWORD milliseconds) {
    if (gSleepCount < 4096) {
        gSleeps[gSleepCount] = milliseconds;
    }
    ++gSleepCount;
}

static WINAPI DWORD GetLastError(void) {
    return *TebWord(TEB_LAST_ERROR);
}
static WINAPI void SetLastError(DWORD error) {
    SetError(error);
}
static WINAPI DWORD GetCurrentThreadId(void) {
    /* Read back from the thread block, where pe32_thread_block put the process id; on Linux the
       main thread's id equals it. */
    return *TebWord(0x24);
}

/* The system DLLs answer to handles of their own, so that GetProcAddress on
 * them finds the stand-ins. */
static char gKernel32Handle[1], gMsvcrtHandle[1];

/* Turns a name into one of three kinds of handle: the host's marker for null, a marker for a
   system DLL, or the base address of a module the loader holds. It takes no reference and leaves
   the last error alone, so LoadLibraryA can use it as a probe before loading. */
static void *ModuleHandle(const char *name) {
    if (name == NULL) {
        return pe32_host_module;
    }
    char file[80];
    /* A name without a dot gets the extension, as Windows does: "msvcrt" is compared as
       "msvcrt.dll". A name that does not fit is cut at 79 characters. */
    snprintf(file, sizeof file, "%s%s", name, strchr(name, '.') ? "" : ".dll");
    if (strcasecmp(file, "kernel32.dll") == 0) {
        return gKernel32Handle;
    }
    if (strcasecmp(file, "msvcrt.dll") == 0) {
        return gMsvcrtHandle;
    }
    Pe32Module *m = pe32_find(file);
    Pe32ModuleInfo info;
    /* The base address serves as the handle, so ModuleOf can later turn it back into the module. */
    return m && pe32_module_info(m, &info) == 0 ? (void *)info.base : NULL;
}

/* A module's handle is its base address. */
static Pe32Module *ModuleOf(void *handle) {
    return pe32_module_at((uintptr_t)handle);
}

/* Adds the last error to ModuleHandle's answer. Like it, this takes no reference, so a caller must
   not balance it with FreeLibrary. */
static WINAPI void *GetModuleHandleA(const char *name) {
    void *h = ModuleHandle(name);
    if (h == NULL) {
        SetError(126); /* ERROR_MOD_NOT_FOUND */
    }
    return h;
}

/* Copies up to the terminator or until one place is left for it, so the result is terminated even
   when cut; capacity must be at least 1. A character outside ASCII becomes '?'. */
static void Narrow(const uint16_t *wide, char *out, size_t capacity) {
    size_t i = 0;
    for (; wide[i] != 0 && i + 1 < capacity; ++i) {
        out[i] = wide[i] < 0x80 ? (char)wide[i] : '?';
    }
    out[i] = 0;
}

static WINAPI void *GetModuleHandleW(const uint16_t *name) {
    char narrow[260];
    if (name == NULL) {
        /* Null has to be passed on as null, since it asks for the host and there is no string to
           narrow. */
        return GetModuleHandleA(NULL);
    }
    Narrow(name, narrow, sizeof narrow);
    return GetModuleHandleA(narrow);
}

/* Probes with ModuleHandle first, so that the system DLLs and the host are answered without going
   to pe32_load, which would look for a file. For other names the result is the base address, the
   form that FreeLibrary and GetProcAddress expect back. */
static WINAPI void *LoadLibraryA(const char *name) {
    void *h = ModuleHandle(name);
    Pe32Module *m = h ? ModuleOf(h) : NULL;
    if (h != NULL && m == NULL) {
        return h; /* a system DLL or the host */
    }
    if (m == NULL) {
        m = pe32_load(name);
        if (m == NULL) {
            SetError(126);
            return NULL;
        }
    } else {
        /* Going through pe32_load again rather than returning the known handle raises the
           reference count, so that each successful load can be paired with one FreeLibrary. */
        m = pe32_load(name); /* another reference */
    }
    Pe32ModuleInfo info;
    pe32_module_info(m, &info);
    return (void *)info.base;
}

static WINAPI void *LoadLibraryW(const uint16_t *name) {
    char narrow[260];
    Narrow(name, narrow, sizeof narrow);
    return LoadLibraryA(narrow);
}

/* A loaded module loses one reference, and the last one unmaps it, after which the handle is
   stale. The system DLLs and the host hold no count, so freeing them reports success and changes
   nothing. */
static WINAPI BOOL FreeLibrary(void *handle) {
    Pe32Module *m = ModuleOf(handle);
    if (m != NULL) {
        return pe32_unload(m) == 0;
    }
    return handle == gKernel32Handle || handle == gMsvcrtHandle || handle == pe32_host_module;
}

/* Picks the export source by handle: the tables at the end of this file for the system DLLs, the
   module's own exports for a loaded DLL. A handle of neither kind leaves the result null and sets
   the error. */
static WINAPI void *GetProcAddress(void *handle, const char *name) {
    void *f = NULL;
    /* Windows passes an ordinal in place of the name pointer, as a value below 0x10000: a pointer
       value of 5 asks for ordinal 5. This must be decided before the value is used as a string, as
       reading address 5 would crash. */
    const int byOrdinal = (uintptr_t)name < 0x10000;
    if (handle == gKernel32Handle || handle == gMsvcrtHandle) {
        /* The system tables hold names and no ordinals, so a lookup by ordinal there finds
           nothing. */
        f = byOrdinal ? NULL
                      : pe32_system_function(handle == gKernel32Handle ? "KERNEL32.dll" : "msvcrt.dll", name);
    } else if (ModuleOf(handle) != NULL) {
        f = byOrdinal ? pe32_by_ordinal(ModuleOf(handle), (uint32_t)(uintptr_t)name)
                      : pe32_by_name(ModuleOf(handle), name);
    }
    if (f == NULL) {
        SetError(127); /* ERROR_PROC_NOT_FOUND */
    }
    return f;
}

static WINAPI BOOL DisableThreadLibraryCalls(void *module) {
    (void)module;
    return 1; /* no thread notifications are ever sent */
}

/* SYSTEM_INFO: architecture 0 (x86), page size 4096, the application's
 * address range, one processor, allocation granularity 64 KiB. */
static WINAPI void GetSystemInfo(uint8_t *info) {
    /* Nine 32-bit words make 36 bytes, the size of the 32-bit SYSTEM_INFO, so the copy fills the
       caller's structure exactly. The order of the words is the order of its fields. */
    const uint32_t words[9] = {0, 4096, 0x10000, 0x7FFEFFFF, 1, 1, 586, 0x10000, 6};
    memcpy(info, words, sizeof words);
}

/* Page ranges: each reservation is one mapping, given back whole. */
struct Range {
    uint8_t *base;
    size_t size;
};
/* Bounds the number of reservations held at once at 256; with the table full, VirtualAlloc fails
   as if memory had run out. */
static struct Range gRanges[256];

/* Finds the reservation that contains an address, not just one that starts there. The end is
   exclusive: a base of 0x100000 with size 0x2000 covers 0x100000 to 0x101FFF. */
static struct Range *RangeOf(const void *address) {
    for (int i = 0; i < 256; ++i) {
        if (gRanges[i].base != NULL && (const uint8_t *)address >= gRanges[i].base &&
            (const uint8_t *)address < gRanges[i].base + gRanges[i].size) {
            return &gRanges[i];
        }
    }
    return NULL;
}

static int Protection(DWORD protect) {
    /* PAGE_NOACCESS 1, READONLY 2, READWRITE 4, EXECUTE_READ 0x20, EXECUTE_READWRITE 0x40. */
    switch (protect & 0xFF) {
    case 0x01:
        return PROT_NONE;
    case 0x02:
        return PROT_READ;
    case 0x20:
        return PROT_READ | PROT_EXEC;
    case 0x40:
        return PROT_READ | PROT_WRITE | PROT_EXEC;
    default:
        return PROT_READ | PROT_WRITE;
    }
}

/* Works in two modes. With an address it commits pages inside an existing reservation by changing
   their protection; with null it makes a new mapping and records it. An address outside the known
   reservations is refused, so a DLL cannot choose where a reservation goes. */
static WINAPI void *VirtualAlloc(void *address, size_t size, DWORD type, DWORD protect) {
    /* MEM_COMMIT 0x1000, MEM_RESERVE 0x2000: committing within a reservation
     * finds the pages already there. */
    if (address != NULL) {
        struct Range *r = RangeOf(address);
        /* Committing inside a reservation makes no new mapping and so leaves gLive as it is; the
           reservation was counted when it was made. */
        if (r != NULL && (type & 0x1000)) {
            return mprotect((void *)((uintptr_t)address & ~0xFFFu), size, Protection(protect)) == 0 ? address
                                                                                                    : NULL;
        }
        SetError(487); /* ERROR_INVALID_ADDRESS */
        return NULL;
    }
    /* The slot is found before mapping, so that a full table fails without leaving a mapping that
       nothing could release. */
    struct Range *r = NULL;
    for (int i = 0; i < 256 && r == NULL; ++i) {
        if (gRanges[i].base == NULL) {
            r = &gRanges[i];
        }
    }
    if (size == 0 || r == NULL || size > 0x7FFF0000u) {
        SetError(8); /* ERROR_NOT_ENOUGH_MEMORY */
        return NULL;
    }
    /* A reservation without commit gets no access at all, so touching it before the commit faults,
       as on Windows. MAP_NORESERVE lets a DLL reserve a large range without swap space being set
       aside for it. */
    void *p = mmap(NULL, size, (type & 0x1000) ? Protection(protect) : PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        SetError(8);
        return NULL;
    }
    r->base = p;
    r->size = size;
    ++gLive;
    return p;
}

/* Releasing undoes the whole reservation, while decommitting takes access away from the given
   pages and keeps the range recorded, so that they can be committed again. */
static WINAPI BOOL VirtualFree(void *address, size_t size, DWORD type) {
    struct Range *r = RangeOf(address);
    /* MEM_RELEASE 0x8000 takes the reservation's base and size 0. */
    if (r == NULL || ((type & 0x8000) && (r->base != address || size != 0))) {
        SetError(487);
        return 0;
    }
    if (type & 0x8000) {
        munmap(r->base, r->size);
        r->base = NULL;
        --gLive;
        return 1;
    }
    return mprotect(address, size, PROT_NONE) == 0; /* MEM_DECOMMIT */
}

/* MEMORY_BASIC_INFORMATION: base, allocation base, allocation protection,
 * region size, state (MEM_COMMIT), protection, type (MEM_IMAGE). The
 * runtime's relocator asks about its own sections only. */
static WINAPI size_t VirtualQuery(const void *address, uint32_t *info, size_t length) {
    /* The structure is seven 32-bit words, 28 bytes. A shorter buffer is left untouched and 0 is
       returned, which callers take as failure. */
    if (length < 28) {
        return 0;
    }
    const uint32_t page = (uint32_t)(uintptr_t)address & ~0xFFFu;
    /* The answer is made up from the address alone: it describes one page, so a caller walking a
       larger area advances 4096 bytes at a time. */
    const uint32_t words[7] = {page, page, 0x40, 0x1000, 0x1000, 0x40, 0x1000000};
    memcpy(info, words, sizeof words);
    return 28;
}

/* The start is rounded down to a page, as mprotect demands, and the length grows by the same
   amount. For address 0x1FF0 and size 0x20 the start is 0x1000 and the length 0x1010, which
   reaches into the page at 0x2000, so both pages change. */
static WINAPI BOOL VirtualProtect(void *address, size_t size, DWORD protect, DWORD *old) {
    const uintptr_t start = (uintptr_t)address & ~(uintptr_t)0xFFF;
    if (old != NULL) {
        *old = 0x40; /* answered as PAGE_EXECUTE_READWRITE; restoring it leaves pages writable */
    }
    return mprotect((void *)start, (uintptr_t)address + size - start, Protection(protect)) == 0;
}

/* Global memory: GMEM_MOVEABLE (2) blocks are handles to a record, locked to
 * get the address; fixed blocks are their address. GMEM_ZEROINIT is 0x40. */
struct Movable {
    uint32_t magic;
    uint32_t locks;
    void *data;
    size_t size;
};
enum { kMovableMagic = 0x4D4F5645 };

/* Returns either the block itself or a record that points to it. A size of 0 still allocates one
   byte, so null is left to mean failure. A movable block takes two allocations but counts once in
   gLive. */
static WINAPI void *GlobalAlloc(DWORD flags, size_t size) {
    void *data = (flags & 0x40) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
    if (data == NULL) {
        return NULL;
    }
    ++gLive;
    if (!(flags & 2)) {
        return data;
    }
    struct Movable *m = malloc(sizeof *m);
    m->magic = kMovableMagic;
    m->locks = 0;
    m->data = data;
    m->size = size;
    return m;
}

static struct Movable *MovableOf(void *handle) {
    /* Fixed blocks come from malloc too; only records carry the magic. */
    struct Movable *m = handle;
    return m != NULL && m->magic == kMovableMagic ? m : NULL;
}

/* A fixed block is its own address, so it is returned unchanged and no lock is counted. For a
   movable one the data does not move; the count exists for GlobalUnlock to check. */
static WINAPI void *GlobalLock(void *handle) {
    struct Movable *m = MovableOf(handle);
    if (m == NULL) {
        return handle;
    }
    ++m->locks;
    return m->data;
}

static WINAPI BOOL GlobalUnlock(void *handle) {
    struct Movable *m = MovableOf(handle);
    if (m == NULL || m->locks == 0) {
        SetError(158); /* ERROR_NOT_LOCKED */
        return 0;
    }
    /* The result is nonzero while locks remain: after two calls of GlobalLock, the first unlock
       returns 1 and the second 0. A 0 here thus means unlocked, not failed. */
    return --m->locks != 0;
}

static WINAPI void *GlobalFree(void *handle) {
    struct Movable *m = MovableOf(handle);
    if (m != NULL) {
        /* Cleared before the memory goes back to the heap, so that a later fixed block placed
           there does not pass for a record by its leftover contents. */
        m->magic = 0;
        free(m->data);
        free(m);
    } else {
        free(handle);
    }
    /* Freeing null is allowed and was never counted, so it must not lower the count. */
    if (handle != NULL) {
        --gLive;
    }
    return NULL;
}

/* Critical sections: one thread, so a recursion count is all there is. */
static WINAPI void InitializeCriticalSection(uint32_t *section) {
    /* The 32-bit CRITICAL_SECTION is six words, 24 bytes. Word 1 is -1 when nobody holds the
       section; the functions below work on word 2 alone. */
    memset(section, 0, 24);
    section[1] = (uint32_t)-1; /* LockCount */
}
static WINAPI void EnterCriticalSection(uint32_t *section) {
    ++section[2]; /* RecursionCount */
}
static WINAPI void LeaveCriticalSection(uint32_t *section) {
    /* Leaving a section that was not entered is a bug in the DLL. Ending the program here shows it
       at once, where a decrement would wrap the count to 0xFFFFFFFF. */
    if (section[2] == 0) {
        abort();
    }
    --section[2];
}
static WINAPI void DeleteCriticalSection(uint32_t *section) {
    (void)section;
}

/* TlsAlloc slots live in the thread block, as on Windows. */
static uint64_t gTlsUsed;
/* Takes the lowest free index and zeroes its slot, so that a reused index does not show the
   previous owner's value. Index 63 is at 0xE10 + 252 = 0xF0C, still inside the block's 4096-byte
   segment. With no index left it returns 0xFFFFFFFF, the value Windows defines for that. */
static WINAPI DWORD TlsAlloc(void) {
    for (DWORD i = 0; i < 64; ++i) {
        if (!(gTlsUsed & (1ull << i))) {
            gTlsUsed |= 1ull << i;
            *TebWord(TEB_TLS_SLOTS + 4 * i) = 0;
            return i;
        }
    }
    return 0xFFFFFFFFu;
}
static WINAPI BOOL TlsFree(DWORD index) {
    if (index >= 64 || !(gTlsUsed & (1ull << index))) {
        return 0;
    }
    gTlsUsed &= ~(1ull << index);
    return 1;
}
static WINAPI void *TlsGetValue(DWORD index) {
    if (index >= 64) {
        SetError(87); /* ERROR_INVALID_PARAMETER */
        return NULL;
    }
    /* A stored null and a failure both return null. Clearing the error on success is what lets a
       caller tell them apart through GetLastError. */
    SetError(0);
    return (void *)(uintptr_t)*TebWord(TEB_TLS_SLOTS + 4 * index);
}
static WINAPI BOOL TlsSetValue(DWORD index, void *value) {
    if (index >= 64) {
        return 0;
    }
    *TebWord(TEB_TLS_SLOTS + 4 * index) = (uint32_t)(uintptr_t)value;
    return 1;
}

/* Semaphores (the threads runtime's): a count, never waited on in vain. */
struct Semaphore {
    uint32_t magic;
    int32_t count, maximum;
};
enum { kSemaphoreMagic = 0x53454D41 };
static WINAPI void *CreateSemaphoreW(void *attributes, int32_t initial, int32_t maximum,
                                     const uint16_t *name) {
    (void)attributes;
    (void)name;
    struct Semaphore *s = malloc(sizeof *s);
    s->magic = kSemaphoreMagic;
    s->count = initial;
    s->maximum = maximum;
    return s;
}
/* Refuses a release that would lift the count above the maximum and then changes nothing, not even
   the previous count. With count 1 and maximum 2, releasing 2 fails and releasing 1 succeeds. */
static WINAPI BOOL ReleaseSemaphore(struct Semaphore *s, int32_t count, int32_t *previous) {
    if (s == NULL || s->magic != kSemaphoreMagic || s->count + count > s->maximum) {
        return 0;
    }
    if (previous) {
        *previous = s->count;
    }
    s->count += count;
    return 1;
}
static WINAPI DWORD WaitForSingleObject(struct Semaphore *s, DWORD milliseconds) {
    (void)milliseconds;
    if (s == NULL || s->magic != kSemaphoreMagic) {
        return 0xFFFFFFFFu; /* WAIT_FAILED */
    }
    /* With a single thread an empty semaphore would block for good, so the test program stops with
       a message here and does not hang. */
    if (s->count == 0) {
        /* Another thread would have to release it; there is none. */
        fprintf(stderr, "pe32: a wait that no thread can end\n");
        abort();
    }
    --s->count;
    return 0; /* WAIT_OBJECT_0 */
}

/* Files and device controls fail plainly: the simulator needs neither. */
static WINAPI void *CreateFileA(const char *name, DWORD access, DWORD share, void *security, DWORD creation,
                                DWORD flags, void *templ) {
    (void)name, (void)access, (void)share, (void)security, (void)creation, (void)flags, (void)templ;
    SetError(2); /* ERROR_FILE_NOT_FOUND */
    /* Windows reports a failed open as -1, not as null, so this is the value callers compare with. */
    return (void *)-1;
}
static WINAPI BOOL DeviceIoControl(void *device, DWORD code, void *in, DWORD inSize, void *out, DWORD outSize,
                                   DWORD *returned, void *overlapped) {
    (void)device, (void)code, (void)in, (void)inSize, (void)out, (void)outSize, (void)overlapped;
    if (returned) {
        *returned = 0;
    }
    SetError(6); /* ERROR_INVALID_HANDLE */
    return 0;
}
static WINAPI BOOL CloseHandle(void *handle) {
    struct Semaphore *s = handle;
    /* The two values that are not pointers are ruled out before the magic is read; -1 is what
       CreateFileA returns here. Clearing the magic before the free keeps the stale block from
       being taken for a semaphore. */
    if (s != NULL && s != (void *)-1 && s->magic == kSemaphoreMagic) {
        s->magic = 0;
        free(s);
        return 1;
    }
    SetError(6);
    return 0;
}

/* Code pages: ASCII both ways; no lead bytes. */
static WINAPI BOOL IsDBCSLeadByteEx(DWORD codePage, uint8_t c) {
    (void)codePage, (void)c;
    return 0;
}
static WINAPI int MultiByteToWideChar(DWORD codePage, DWORD flags, const char *in, int inLength,
                                      uint16_t *out, int outLength) {
    (void)codePage, (void)flags;
    /* A negative length means a terminated string, and the terminator is then converted and
       counted: "abc" gives 4. An explicit length adds no terminator. */
    const int n = inLength < 0 ? (int)strlen(in) + 1 : inLength;
    /* An output length of 0 asks for the size needed and writes nothing, so callers can call once
       to measure and again to convert. */
    if (outLength == 0) {
        return n;
    }
    if (outLength < n) {
        return SetError(122), 0; /* ERROR_INSUFFICIENT_BUFFER */
    }
    for (int i = 0; i < n; ++i) {
        /* The cast stops sign extension: a byte of 0xE9 becomes 0x00E9, where a signed char would
           give 0xFFE9. */
        out[i] = (uint8_t)in[i];
    }
    return n;
}
static WINAPI int WideCharToMultiByte(DWORD codePage, DWORD flags, const uint16_t *in, int inLength,
                                      char *out, int outLength, const char *defaultChar, BOOL *usedDefault) {
    (void)codePage, (void)flags, (void)defaultChar;
    int n = inLength;
    if (n < 0) { /* the string with its terminator */
        /* Starts at 1 so that the terminator is counted: for "ab" it stops with n at 3, when in[2]
           is 0. */
        for (n = 1; in[n - 1] != 0;) {
            ++n;
        }
    }
    if (usedDefault) {
        *usedDefault = 0;
    }
    if (outLength == 0) {
        return n;
    }
    if (outLength < n) {
        return SetError(122), 0;
    }
    for (int i = 0; i < n; ++i) {
        out[i] = in[i] < 0x80 ? (char)in[i] : '?';
    }
    return n;
}

/* ---------------------------------------------------------------------------
 * msvcrt: cdecl. FILE pointers are entries of msvcrt's own _iob array (32
 * bytes each: stdin, stdout, stderr first); wchar_t is 16 bits.
 * ------------------------------------------------------------------------- */
static uint8_t gIob[20][32];
static int gMbCurMax = 1;
static int gErrno;

static FILE *gOpenFiles[20]; /* files fopen opened, by their _iob entry from 3 on */

/* Maps an address inside gIob to the host's stream. Opened files are looked up first, then the
   three standard ones. The pointer must not reach the C library unmapped, since the bytes behind
   it are not a host FILE; an unknown or closed one ends the program. */
static FILE *HostFile(void *file) {
    const uint8_t *p = file;
    for (int i = 3; i < 20; ++i) {
        if (p == gIob[i] && gOpenFiles[i] != NULL) {
            return gOpenFiles[i];
        }
    }
    if (p == gIob[0]) {
        return stdin;
    }
    if (p == gIob[1]) {
        return stdout;
    }
    if (p == gIob[2]) {
        return stderr;
    }
    fprintf(stderr, "pe32: a FILE the loader did not hand out\n");
    abort();
}

static CRTAPI void Amsg_exit(int code) {
    fprintf(stderr, "pe32: runtime error %d\n", code);
    abort();
}
static CRTAPI int *Errno(void) {
    return &gErrno;
}
/* Calls the functions from begin up to but not including end, in table order. Null entries are
   skipped because such tables may have them as padding or markers. */
static CRTAPI void Initterm(void (**begin)(void), void (**end)(void)) {
    for (; begin < end; ++begin) {
        if (*begin) {
            (*begin)();
        }
    }
}
/* Stands for both _lock and _unlock in the table. They share one signature, and with one thread
   there is nothing to exclude. */
static CRTAPI void Lock(int which) {
    (void)which;
}
static CRTAPI void Abort(void) {
    fprintf(stderr, "pe32: a DLL called abort\n");
    abort();
}
static CRTAPI int Atoi(const char *s) {
    return atoi(s);
}
static CRTAPI void *Calloc(size_t n, size_t size) {
    return calloc(n, size);
}
static CRTAPI void *Malloc(size_t size) {
    return malloc(size);
}
static CRTAPI void *Realloc(void *p, size_t size) {
    return realloc(p, size);
}
static CRTAPI void Free(void *p) {
    free(p);
}
static CRTAPI int Fputc(int c, void *f) {
    return fputc(c, HostFile(f));
}
static CRTAPI int Fputs(const char *s, void *f) {
    return fputs(s, HostFile(f));
}
static CRTAPI size_t Fwrite(const void *p, size_t size, size_t n, void *f) {
    return fwrite(p, size, n, HostFile(f));
}
static CRTAPI int Getc(void *f) {
    return getc(HostFile(f));
}
static CRTAPI int Ungetc(int c, void *f) {
    return ungetc(c, HostFile(f));
}
/* On i386 a va_list is a plain pointer to the arguments on the stack, for the DLL's compiler and
   for this one, so it can be handed on as it is. */
static CRTAPI int Vfprintf(void *f, const char *format, va_list args) {
    return vfprintf(HostFile(f), format, args);
}
static CRTAPI int Islower(int c) {
    return islower(c);
}
static CRTAPI int Isspace(int c) {
    return isspace(c);
}
static CRTAPI int Isupper(int c) {
    return isupper(c);
}
static CRTAPI int Isxdigit(int c) {
    return isxdigit(c);
}
static CRTAPI int Tolower(int c) {
    return tolower(c);
}
/* struct lconv of the C locale, in msvcrt's layout: ten strings, then chars. */
static CRTAPI void *Localeconv(void) {
    static char *strings[10] = {".", "", "", "", "", "", "", "", "", ""};
    static struct {
        char *s[10];
        char c[8];
    } conv;
    memcpy(conv.s, strings, sizeof strings);
    memset(conv.c, 127, sizeof conv.c);
    return &conv;
}
/* Accepts the C locale, or a query for the current one, and refuses others with null, so a DLL's
   text and number handling stays the same whatever the host's settings. */
static CRTAPI const char *Setlocale(int category, const char *locale) {
    (void)category;
    return locale == NULL || locale[0] == 0 || strcmp(locale, "C") == 0 ? "C" : NULL;
}
static CRTAPI void *Memchr(const void *p, int c, size_t n) {
    return memchr(p, c, n);
}
static CRTAPI int Memcmp(const void *a, const void *b, size_t n) {
    return memcmp(a, b, n);
}
static CRTAPI void *Memcpy(void *d, const void *s, size_t n) {
    return memcpy(d, s, n);
}
static CRTAPI void *Memmove(void *d, const void *s, size_t n) {
    return memmove(d, s, n);
}
static CRTAPI void *Memset(void *d, int c, size_t n) {
    return memset(d, c, n);
}
/* The host's environment: the transport reads its simulator's power-on setting there. */
static CRTAPI char *Getenv(const char *name) {
    return getenv(name);
}
static CRTAPI char *Strchr(const char *s, int c) {
    return strchr(s, c);
}
static CRTAPI char *Strrchr(const char *s, int c) {
    return strrchr(s, c);
}
static CRTAPI int Strcmp(const char *a, const char *b) {
    return strcmp(a, b);
}
static CRTAPI char *Strcpy(char *d, const char *s) {
    return strcpy(d, s);
}
static CRTAPI char *Strerror(int e) {
    return strerror(e);
}
static CRTAPI size_t Strlen(const char *s) {
    return strlen(s);
}
static CRTAPI int Strncmp(const char *a, const char *b, size_t n) {
    return strncmp(a, b, n);
}
static CRTAPI long Strtol(const char *s, char **end, int base) {
    return strtol(s, end, base);
}
static CRTAPI unsigned long Strtoul(const char *s, char **end, int base) {
    return strtoul(s, end, base);
}
/* Counted by hand because the host's wchar_t is 32 bits wide, so its wcslen would read two of
   these characters as one. */
static CRTAPI size_t Wcslen(const uint16_t *s) {
    size_t n = 0;
    while (s[n] != 0) {
        ++n;
    }
    return n;
}
static CRTAPI int Read(int fd, void *p, unsigned n) {
    return (int)read(fd, p, n);
}
static CRTAPI int Close(int fd) {
    return close(fd);
}

/* ---------------------------------------------------------------------------
 * What a DLL built with winpthreads and a user interface imports besides:
 * the calls the TWAIN source makes, and stubs for the rest, which end the
 * program naming the call (none of them is reached by the cases run).
 * ------------------------------------------------------------------------- */
static WINAPI size_t GlobalSize(void *handle) {
    struct Movable *m = MovableOf(handle);
    return m == NULL ? 0 : m->size;
}

/* Copies at most capacity - 1 characters, so the terminator fits, and returns the length without
   it. The capacity of 0 is refused up front because there would be no room even for that. */
static WINAPI DWORD GetModuleFileNameW(void *module, uint16_t *out, DWORD capacity) {
    char path[600];
    Pe32Module *m = ModuleOf(module);
    if (m == NULL || pe32_module_path(m, path, sizeof path) != 0 || capacity == 0) {
        SetError(126);
        return 0;
    }
    DWORD n = 0;
    for (; path[n] != 0 && n + 1 < capacity; ++n) {
        out[n] = (uint8_t)path[n];
    }
    out[n] = 0;
    return n;
}

/* The path is 5 characters and needs 6 with its terminator. Following the Windows convention, a
   buffer too small gets the size needed, 6, and a successful call the length, 5. */
static WINAPI DWORD GetTempPathA(DWORD capacity, char *out) {
    const char *tmp = "/tmp/";
    if (capacity < 6) {
        return 6;
    }
    strcpy(out, tmp);
    return 5;
}

/* No thread time is counted: the waits are not real. */
static WINAPI BOOL GetThreadTimes(void *thread, uint64_t *creation, uint64_t *exit, uint64_t *kernel,
                                  uint64_t *user) {
    (void)thread;
    *creation = *exit = *kernel = *user = 0;
    return 1;
}
static WINAPI void *GetCurrentThread(void) {
    /* A fixed marker rather than a real handle, as on Windows, where -2 means the current thread
       and -1 the current process. */
    return (void *)(uintptr_t)-2;
}
static WINAPI void *GetCurrentProcess(void) {
    return (void *)(uintptr_t)-1;
}
static WINAPI DWORD GetCurrentProcessId(void) {
    return (DWORD)getpid();
}
static WINAPI BOOL QueryPerformanceFrequency(int64_t *f) {
    *f = 1000000000;
    return 1;
}
/* Counts nanoseconds, so QueryPerformanceFrequency has to answer 1000000000; change one and the
   other must follow. The cast to 64 bits comes before the multiplication because a 32-bit product
   would overflow after about two seconds. */
static WINAPI BOOL QueryPerformanceCounter(int64_t *c) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    *c = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
    return 1;
}
static WINAPI void GetSystemTimeAsFileTime(uint64_t *t) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *t = ((uint64_t)ts.tv_sec + 11644473600ull) * 10000000ull + (uint64_t)ts.tv_nsec / 100;
}
static WINAPI uint64_t GetTickCount64(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    /* Uses the same clock as QueryPerformanceCounter, in milliseconds: 12 s and 345678901 ns give
       12345, the fraction being cut off. */
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}
static WINAPI BOOL IsDebuggerPresent(void) {
    return 0;
}
static WINAPI void OutputDebugStringA(const char *text) {
    (void)text;
}
static WINAPI BOOL TryEnterCriticalSection(void *section) {
    /* Goes through the normal entry so that the recursion count rises and the matching
       LeaveCriticalSection does not abort. */
    EnterCriticalSection(section);
    return 1;
}

/* winpthreads installs a handler at start (for thread names a debugger
 * reads); no exception is raised here, so it is only kept. */
static char gVectoredHandler[1];
static WINAPI void *AddVectoredExceptionHandler(DWORD first, void *handler) {
    (void)first;
    (void)handler;
    return gVectoredHandler;
}
static WINAPI DWORD RemoveVectoredExceptionHandler(void *handle) {
    return handle == gVectoredHandler;
}

static CRTAPI void SetUserMathErr(void *handler) {
    (void)handler;
}
/* A file opened is an _iob entry of its own, as msvcrt hands them out. */
static CRTAPI void *Fopen(const char *path, const char *mode) {
    for (int i = 3; i < 20; ++i) {
        if (gOpenFiles[i] == NULL) {
            gOpenFiles[i] = fopen(path, mode);
            return gOpenFiles[i] ? gIob[i] : NULL;
        }
    }
    return NULL;
}
static CRTAPI int Fclose(void *f) {
    for (int i = 3; i < 20; ++i) {
        if (f == gIob[i] && gOpenFiles[i] != NULL) {
            const int rc = fclose(gOpenFiles[i]);
            /* Frees the entry for the next Fopen and makes HostFile reject a pointer the DLL kept.
               The standard streams are not in this range, so closing them returns -1 and leaves
               the host's own streams open. */
            gOpenFiles[i] = NULL;
            return rc;
        }
    }
    return -1;
}
static CRTAPI int Fprintf(void *f, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vfprintf(HostFile(f), format, args);
    va_end(args);
    return n;
}
/* The copy comes from the same heap that Free returns memory to, so the DLL can release it with
   msvcrt's free. */
static CRTAPI char *Strdup(const char *s) {
    return strdup(s);
}

/* Defines a stub named after the call. It takes no parameters although the real functions do,
   which would unbalance the stack of a __stdcall caller on return; since abort does not return,
   that cannot happen. The same holds for the cdecl names in the list. */
#define UNREACHED(name)                                                                                      \
    static WINAPI void Unreached_##name(void) {                                                              \
        fprintf(stderr, "pe32: unexpected call of %s\n", #name);                                             \
        abort();                                                                                             \
    }
UNREACHED(CancelIoEx)
UNREACHED(CreateEventA)
UNREACHED(CreateSemaphoreA)
UNREACHED(DuplicateHandle)
UNREACHED(FileTimeToSystemTime)
UNREACHED(GetHandleInformation)
UNREACHED(GetOverlappedResult)
UNREACHED(GetProcessAffinityMask)
UNREACHED(GetProcessTimes)
UNREACHED(GetSystemTimeAdjustment)
UNREACHED(GetThreadContext)
UNREACHED(GetThreadPriority)
UNREACHED(OpenProcess)
UNREACHED(RaiseException)
UNREACHED(ResetEvent)
UNREACHED(ResumeThread)
UNREACHED(SetEvent)
UNREACHED(SetProcessAffinityMask)
UNREACHED(SetSystemTime)
UNREACHED(SetThreadContext)
UNREACHED(SetThreadPriority)
UNREACHED(SuspendThread)
UNREACHED(WaitForMultipleObjects)
UNREACHED(_beginthreadex)
UNREACHED(_endthreadex)
UNREACHED(_setjmp3)
UNREACHED(_ultoa)
UNREACHED(exit)
UNREACHED(printf)
UNREACHED(longjmp)

/* ---------------------------------------------------------------------------
 * The two tables, by name.
 * ------------------------------------------------------------------------- */
struct Named {
    const char *name;
    void *address;
};
/* The conversion from function pointer to void * is outside ISO C, and __extension__ keeps the
   compiler from warning about it in pedantic mode. */
#define F(name, function)                                                                                    \
    { name, __extension__(void *)(function) }

static const struct Named kKernel32[] = {
    F("CloseHandle", CloseHandle),
    F("CreateFileA", CreateFileA),
    F("CreateSemaphoreW", CreateSemaphoreW),
    F("DeleteCriticalSection", DeleteCriticalSection),
    F("DeviceIoControl", DeviceIoControl),
    F("DisableThreadLibraryCalls", DisableThreadLibraryCalls),
    F("EnterCriticalSection", EnterCriticalSection),
    F("FreeLibrary", FreeLibrary),
    F("GetCurrentThreadId", GetCurrentThreadId),
    F("GetLastError", GetLastError),
    F("GetModuleHandleA", GetModuleHandleA),
    F("GetModuleHandleW", GetModuleHandleW),
    F("GetProcAddress", GetProcAddress),
    F("GetSystemInfo", GetSystemInfo),
    F("GlobalAlloc", GlobalAlloc),
    F("GlobalFree", GlobalFree),
    F("GlobalLock", GlobalLock),
    F("GlobalUnlock", GlobalUnlock),
    F("InitializeCriticalSection", InitializeCriticalSection),
    F("IsDBCSLeadByteEx", IsDBCSLeadByteEx),
    F("LeaveCriticalSection", LeaveCriticalSection),
    F("LoadLibraryA", LoadLibraryA),
    F("LoadLibraryW", LoadLibraryW),
    F("MultiByteToWideChar", MultiByteToWideChar),
    F("ReleaseSemaphore", ReleaseSemaphore),
    F("SetLastError", SetLastError),
    F("Sleep", K32Sleep),
    F("TlsAlloc", TlsAlloc),
    F("TlsFree", TlsFree),
    F("TlsGetValue", TlsGetValue),
    F("TlsSetValue", TlsSetValue),
    F("VirtualAlloc", VirtualAlloc),
    F("VirtualFree", VirtualFree),
    F("VirtualProtect", VirtualProtect),
    F("VirtualQuery", VirtualQuery),
    F("WaitForSingleObject", WaitForSingleObject),
    F("WideCharToMultiByte", WideCharToMultiByte),
    F("GlobalSize", GlobalSize),
    F("GetModuleFileNameW", GetModuleFileNameW),
    F("GetTempPathA", GetTempPathA),
    F("GetThreadTimes", GetThreadTimes),
    F("GetCurrentThread", GetCurrentThread),
    F("GetCurrentProcess", GetCurrentProcess),
    F("GetCurrentProcessId", GetCurrentProcessId),
    F("QueryPerformanceFrequency", QueryPerformanceFrequency),
    F("QueryPerformanceCounter", QueryPerformanceCounter),
    F("GetSystemTimeAsFileTime", GetSystemTimeAsFileTime),
    F("GetTickCount64", GetTickCount64),
    F("IsDebuggerPresent", IsDebuggerPresent),
    F("OutputDebugStringA", OutputDebugStringA),
    F("TryEnterCriticalSection", TryEnterCriticalSection),
    F("AddVectoredExceptionHandler", AddVectoredExceptionHandler),
    F("CancelIoEx", Unreached_CancelIoEx),
    F("CreateEventA", Unreached_CreateEventA),
    F("CreateSemaphoreA", Unreached_CreateSemaphoreA),
    F("DuplicateHandle", Unreached_DuplicateHandle),
    F("FileTimeToSystemTime", Unreached_FileTimeToSystemTime),
    F("GetHandleInformation", Unreached_GetHandleInformation),
    F("GetOverlappedResult", Unreached_GetOverlappedResult),
    F("GetProcessAffinityMask", Unreached_GetProcessAffinityMask),
    F("GetProcessTimes", Unreached_GetProcessTimes),
    F("GetSystemTimeAdjustment", Unreached_GetSystemTimeAdjustment),
    F("GetThreadContext", Unreached_GetThreadContext),
    F("GetThreadPriority", Unreached_GetThreadPriority),
    F("OpenProcess", Unreached_OpenProcess),
    F("RaiseException", Unreached_RaiseException),
    F("RemoveVectoredExceptionHandler", RemoveVectoredExceptionHandler),
    F("ResetEvent", Unreached_ResetEvent),
    F("ResumeThread", Unreached_ResumeThread),
    F("SetEvent", Unreached_SetEvent),
    F("SetProcessAffinityMask", Unreached_SetProcessAffinityMask),
    F("SetSystemTime", Unreached_SetSystemTime),
    F("SetThreadContext", Unreached_SetThreadContext),
    F("SetThreadPriority", Unreached_SetThreadPriority),
    F("SuspendThread", Unreached_SuspendThread),
    F("WaitForMultipleObjects", Unreached_WaitForMultipleObjects),
};

/* Functions here must be CRTAPI, apart from the Unreached_ stubs. Two entries are data,
   __mb_cur_max and _iob: for them the address is that of the variable, which the DLL reads
   directly. */
static const struct Named kMsvcrt[] = {
    F("__mb_cur_max", &gMbCurMax),
    F("_amsg_exit", Amsg_exit),
    F("_close", Close),
    F("_errno", Errno),
    F("_initterm", Initterm),
    F("_iob", gIob),
    F("_lock", Lock),
    F("_read", Read),
    F("_unlock", Lock),
    F("abort", Abort),
    F("atoi", Atoi),
    F("calloc", Calloc),
    F("fputc", Fputc),
    F("fputs", Fputs),
    F("free", Free),
    F("fwrite", Fwrite),
    F("getc", Getc),
    F("getenv", Getenv),
    F("islower", Islower),
    F("isspace", Isspace),
    F("isupper", Isupper),
    F("isxdigit", Isxdigit),
    F("localeconv", Localeconv),
    F("malloc", Malloc),
    F("memchr", Memchr),
    F("memcmp", Memcmp),
    F("memcpy", Memcpy),
    F("memmove", Memmove),
    F("memset", Memset),
    F("realloc", Realloc),
    F("setlocale", Setlocale),
    F("strchr", Strchr),
    F("strrchr", Strrchr),
    F("strcmp", Strcmp),
    F("strcpy", Strcpy),
    F("strerror", Strerror),
    F("strlen", Strlen),
    F("strncmp", Strncmp),
    F("strtol", Strtol),
    F("strtoul", Strtoul),
    F("tolower", Tolower),
    F("ungetc", Ungetc),
    F("vfprintf", Vfprintf),
    F("wcslen", Wcslen),
    F("__setusermatherr", SetUserMathErr),
    F("fopen", Fopen),
    F("fclose", Fclose),
    F("fprintf", Fprintf),
    F("_strdup", Strdup),
    F("_beginthreadex", Unreached__beginthreadex),
    F("_endthreadex", Unreached__endthreadex),
    F("_setjmp3", Unreached__setjmp3),
    F("_ultoa", Unreached__ultoa),
    F("exit", Unreached_exit),
    F("printf", Unreached_printf),
    F("longjmp", Unreached_longjmp),
};

/* Compares the whole file name, extension included, without regard to case: "MSVCRT.DLL" matches
   and "msvcrt" does not. */
int pe32_system_dll(const char *dll) {
    return strcasecmp(dll, "KERNEL32.dll") == 0 || strcasecmp(dll, "msvcrt.dll") == 0;
}

void *pe32_system_function(const char *dll, const char *name) {
    const int kernel = strcasecmp(dll, "KERNEL32.dll") == 0;
    const struct Named *table = kernel ? kKernel32 : kMsvcrt;
    const size_t count = kernel ? sizeof kKernel32 / sizeof *kKernel32 : sizeof kMsvcrt / sizeof *kMsvcrt;
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(table[i].name, name) == 0) {
            return table[i].address;
        }
    }
    return NULL;
}
