/* The PE32 loader: reads a DLL file whole, maps it as its optional header
 * lays it out, and walks its data directories (relocations, imports, TLS,
 * exports) as a Windows loader does, for one thread. */
#include "pe32_loader.h"
#include "pe32_system.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>

/* Offsets within the PE structures (little-endian, packed). */
enum {
    DOS_LFANEW = 0x3C, /* IMAGE_DOS_HEADER.e_lfanew */
    FILE_MACHINE = 4,  /* IMAGE_FILE_HEADER, after the "PE\0\0" signature */
    FILE_SECTIONS = 6,
    FILE_OPTIONAL_SIZE = 20,
    FILE_CHARACTERISTICS = 22,
    OPT = 24, /* IMAGE_OPTIONAL_HEADER32 */
    OPT_MAGIC = 0,
    OPT_ENTRY = 16,
    OPT_IMAGE_BASE = 28,
    OPT_SIZE_OF_IMAGE = 56,
    OPT_SIZE_OF_HEADERS = 60,
    OPT_DIRECTORY_COUNT = 92,
    OPT_DIRECTORIES = 96,
    SECTION_SIZE = 40, /* IMAGE_SECTION_HEADER */
    DIR_EXPORT = 0,
    DIR_IMPORT = 1,
    DIR_RELOC = 5,
    DIR_TLS = 9,
};

#define PE32_MAX_MODULES 16
#define PE32_MAX_DEPENDENCIES 8

struct Pe32Module {
    char name[64]; /* file name, as loaded */
    uint8_t *base;
    uint32_t size;
    const uint8_t *nt; /* "PE\0\0" */
    Pe32ModuleInfo info;
    int tlsIndex; /* -1: no TLS directory */
    Pe32Module *dependencies[PE32_MAX_DEPENDENCIES];
    int dependencyCount;
};

static Pe32Module gModules[PE32_MAX_MODULES];
static char gFolder[512]; /* the folder of the first DLL loaded: where imports are looked for */
static char gError[512];

static struct {
    char dll[64];
    const Pe32Function *functions;
    size_t count;
} gStandIns[8];

static void Fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(gError, sizeof gError, format, args);
    va_end(args);
}

const char *pe32_error(void) {
    return gError;
}

static uint16_t U16(const uint8_t *p) {
    return (uint16_t)(p[0] | p[1] << 8);
}
static uint32_t U32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static const char *FileName(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

/* A data directory's RVA and size; 0, 0 when absent. */
static void Directory(const Pe32Module *m, int index, uint32_t *rva, uint32_t *size) {
    const uint8_t *opt = m->nt + OPT;
    *rva = *size = 0;
    if ((uint32_t)index < U32(opt + OPT_DIRECTORY_COUNT)) {
        *rva = U32(opt + OPT_DIRECTORIES + 8 * index);
        *size = U32(opt + OPT_DIRECTORIES + 8 * index + 4);
    }
}

/* An RVA as an address, when `length` bytes from it lie within the image. */
static uint8_t *At(const Pe32Module *m, uint32_t rva, uint32_t length) {
    if (rva > m->size || length > m->size - rva) {
        return NULL;
    }
    return m->base + rva;
}

/* A zero-terminated string at an RVA, within the image. */
static const char *StringAt(const Pe32Module *m, uint32_t rva) {
    const char *s = (const char *)At(m, rva, 1);
    return s && memchr(s, 0, m->size - rva) ? s : NULL;
}

int pe32_stand_in(const char *dll, const Pe32Function *functions, size_t count) {
    int slot = -1;
    for (int i = 0; i < 8; ++i) {
        if (gStandIns[i].count != 0 && strcasecmp(gStandIns[i].dll, dll) == 0) {
            slot = i;
            break;
        }
        if (gStandIns[i].count == 0 && slot < 0) {
            slot = i;
        }
    }
    if (slot < 0) {
        return -1;
    }
    snprintf(gStandIns[slot].dll, sizeof gStandIns[slot].dll, "%s", dll);
    gStandIns[slot].functions = functions;
    gStandIns[slot].count = count;
    return 0;
}

static void *StandInFunction(int table, uint16_t ordinal, const char *name) {
    for (size_t i = 0; i < gStandIns[table].count; ++i) {
        const Pe32Function *f = &gStandIns[table].functions[i];
        if ((name == NULL && f->ordinal == ordinal && ordinal != 0) ||
            (name != NULL && f->name != NULL && strcmp(f->name, name) == 0)) {
            return f->address;
        }
    }
    return NULL;
}

static int StandInTable(const char *dll) {
    for (int i = 0; i < 8; ++i) {
        if (gStandIns[i].count != 0 && strcasecmp(gStandIns[i].dll, dll) == 0) {
            return i;
        }
    }
    return -1;
}

Pe32Module *pe32_find(const char *name) {
    for (int i = 0; i < PE32_MAX_MODULES; ++i) {
        if (gModules[i].base != NULL && strcasecmp(gModules[i].name, name) == 0) {
            return &gModules[i];
        }
    }
    return NULL;
}

int pe32_module_path(Pe32Module *m, char *out, size_t capacity) {
    if (!(m >= gModules && m < gModules + PE32_MAX_MODULES && m->base != NULL)) {
        return -1;
    }
    snprintf(out, capacity, "%s%s", gFolder, m->name);
    return 0;
}

Pe32Module *pe32_module_at(uintptr_t base) {
    for (int i = 0; i < PE32_MAX_MODULES; ++i) {
        if (gModules[i].info.base == base && base != 0) {
            return &gModules[i];
        }
    }
    return NULL;
}

static int Held(const Pe32Module *m) {
    return m >= gModules && m < gModules + PE32_MAX_MODULES && m->base != NULL;
}

int pe32_module_info(Pe32Module *m, Pe32ModuleInfo *info) {
    if (!Held(m)) {
        return -1;
    }
    *info = m->info;
    return 0;
}

/* Export directory (IMAGE_EXPORT_DIRECTORY): Base at 16, NumberOfFunctions
 * at 20, NumberOfNames at 24, then the RVAs of the address table, the name
 * pointer table and the name ordinal table (u16 indices into the address table). */
static void *ExportAt(Pe32Module *m, uint32_t index) {
    uint32_t rva, size;
    Directory(m, DIR_EXPORT, &rva, &size);
    const uint8_t *dir = At(m, rva, 40);
    if (dir == NULL || index >= U32(dir + 20)) {
        return NULL;
    }
    const uint8_t *slot = At(m, U32(dir + 28) + 4 * index, 4);
    const uint32_t target = slot ? U32(slot) : 0;
    /* An address inside the export directory names a forwarder ("DLL.Name"). */
    if (target == 0 || (target >= rva && target < rva + size)) {
        return NULL;
    }
    return At(m, target, 1);
}

void *pe32_by_ordinal(Pe32Module *m, uint32_t ordinal) {
    uint32_t rva, size;
    if (!Held(m)) {
        return NULL;
    }
    Directory(m, DIR_EXPORT, &rva, &size);
    const uint8_t *dir = At(m, rva, 40);
    if (dir == NULL || ordinal < U32(dir + 16)) {
        return NULL;
    }
    return ExportAt(m, ordinal - U32(dir + 16));
}

void *pe32_by_name(Pe32Module *m, const char *name) {
    uint32_t rva, size;
    if (!Held(m)) {
        return NULL;
    }
    Directory(m, DIR_EXPORT, &rva, &size);
    const uint8_t *dir = At(m, rva, 40);
    if (dir == NULL) {
        return NULL;
    }
    const uint32_t names = U32(dir + 24);
    const uint8_t *namePointers = At(m, U32(dir + 32), 4 * names);
    const uint8_t *nameOrdinals = At(m, U32(dir + 36), 2 * names);
    if (namePointers == NULL || nameOrdinals == NULL) {
        return NULL;
    }
    for (uint32_t i = 0; i < names; ++i) {
        const char *s = StringAt(m, U32(namePointers + 4 * i));
        if (s != NULL && strcmp(s, name) == 0) {
            return ExportAt(m, U16(nameOrdinals + 2 * i));
        }
    }
    return NULL;
}

static Pe32Module *Load(const char *path);
static void Release(Pe32Module *m);

/* What one imported function binds to. `name` null: by ordinal. */
static void *Resolve(Pe32Module *importer, const char *dll, uint16_t ordinal, const char *name,
                     Pe32Module **provider) {
    const int table = StandInTable(dll);
    if (table >= 0) {
        return StandInFunction(table, ordinal, name);
    }
    if (pe32_system_dll(dll)) {
        return name ? pe32_system_function(dll, name) : NULL;
    }
    if (*provider == NULL) {
        *provider = Load(dll);
        if (*provider == NULL) {
            return NULL;
        }
        if (importer->dependencyCount == PE32_MAX_DEPENDENCIES) {
            Fail("%s imports more than %d DLLs", importer->name, PE32_MAX_DEPENDENCIES);
            return NULL;
        }
        importer->dependencies[importer->dependencyCount++] = *provider;
    }
    return name ? pe32_by_name(*provider, name) : pe32_by_ordinal(*provider, ordinal);
}

/* Import directory: IMAGE_IMPORT_DESCRIPTORs of 20 bytes (OriginalFirstThunk,
 * TimeDateStamp, ForwarderChain, Name, FirstThunk) up to an all-zero one. Each
 * thunk is an ordinal (bit 31 set) or the RVA of a hint and a name; the
 * addresses go into the FirstThunk array (the import address table). */
static int BindImports(Pe32Module *m) {
    uint32_t rva, size;
    Directory(m, DIR_IMPORT, &rva, &size);
    for (uint32_t at = rva; rva != 0; at += 20) {
        const uint8_t *d = At(m, at, 20);
        if (d == NULL) {
            return Fail("%s: import descriptor outside the image", m->name), -1;
        }
        if (U32(d + 12) == 0) {
            break;
        }
        const char *dll = StringAt(m, U32(d + 12));
        const uint32_t lookup = U32(d) != 0 ? U32(d) : U32(d + 16);
        if (dll == NULL) {
            return Fail("%s: import name outside the image", m->name), -1;
        }
        Pe32Module *provider = NULL;
        for (uint32_t k = 0;; ++k) {
            const uint8_t *thunk = At(m, lookup + 4 * k, 4);
            uint8_t *slot = At(m, U32(d + 16) + 4 * k, 4);
            if (thunk == NULL || slot == NULL) {
                return Fail("%s: import table of %s outside the image", m->name, dll), -1;
            }
            const uint32_t entry = U32(thunk);
            if (entry == 0) {
                break;
            }
            const char *name = NULL;
            if (!(entry & 0x80000000u) && (name = StringAt(m, entry + 2)) == NULL) {
                return Fail("%s: import name outside the image", m->name), -1;
            }
            void *address = Resolve(m, dll, (uint16_t)entry, name, &provider);
            if (address == NULL) {
                if (gError[0] == 0) {
                    if (name) {
                        Fail("%s imports %s!%s, which the loader does not supply", m->name, dll, name);
                    } else {
                        Fail("%s imports %s ordinal %u, which is not there", m->name, dll, entry & 0xFFFFu);
                    }
                }
                return -1;
            }
            memcpy(slot, &address, 4);
        }
    }
    return 0;
}

/* Base relocation directory: blocks of (page RVA, block size) followed by
 * 16-bit entries, type in the high 4 bits and the page offset in the low 12.
 * Type 3 (HIGHLOW) adds the load delta to a 32-bit address; type 0 pads. */
static int Relocate(Pe32Module *m, uint32_t delta) {
    uint32_t rva, size;
    Directory(m, DIR_RELOC, &rva, &size);
    for (uint32_t at = rva; at + 8 <= rva + size;) {
        const uint8_t *block = At(m, at, 8);
        const uint32_t page = block ? U32(block) : 0, blockSize = block ? U32(block + 4) : 0;
        if (block == NULL || blockSize < 8 || At(m, at, blockSize) == NULL) {
            return Fail("%s: bad relocation block at %#x", m->name, at), -1;
        }
        for (uint32_t e = 8; e + 2 <= blockSize; e += 2) {
            const uint16_t entry = U16(block + e);
            if (entry >> 12 == 0) {
                continue;
            }
            uint8_t *target = At(m, page + (entry & 0xFFFu), 4);
            if (entry >> 12 != 3 || target == NULL) {
                return Fail("%s: relocation type %u at %#x", m->name, entry >> 12, page), -1;
            }
            const uint32_t value = U32(target) + delta;
            memcpy(target, &value, 4);
            ++m->info.relocations;
        }
        at += blockSize;
    }
    return 0;
}

/* TLS directory (IMAGE_TLS_DIRECTORY32, addresses already relocated):
 * the template's start and end, the address of the module's TLS index, the
 * address of a null-terminated array of callbacks, the zero-fill size. */
static int SetUpTls(Pe32Module *m) {
    uint32_t rva, size;
    Directory(m, DIR_TLS, &rva, &size);
    m->tlsIndex = -1;
    if (rva == 0) {
        return 0;
    }
    const uint8_t *dir = At(m, rva, 24);
    if (dir == NULL) {
        return Fail("%s: TLS directory outside the image", m->name), -1;
    }
    const uintptr_t base = (uintptr_t)m->base;
    const uint32_t start = U32(dir) - (uint32_t)base, end = U32(dir + 4) - (uint32_t)base;
    uint8_t *index = At(m, U32(dir + 8) - (uint32_t)base, 4);
    const uint8_t *templ = At(m, start, end - start);
    void **array = pe32_tls_array();
    int slot = 0;
    while (slot < PE32_TLS_MODULES && array[slot] != NULL) {
        ++slot;
    }
    if (end < start || templ == NULL || index == NULL || slot == PE32_TLS_MODULES) {
        return Fail("%s: unusable TLS directory", m->name), -1;
    }
    uint8_t *block = calloc(1, end - start + U32(dir + 16) + 1);
    memcpy(block, templ, end - start);
    array[slot] = block;
    m->tlsIndex = slot;
    const uint32_t value = (uint32_t)slot;
    memcpy(index, &value, 4);
    return 0;
}

/* Runs the TLS callbacks, then the entry point, with `reason`. */
static int Notify(Pe32Module *m, uint32_t reason) {
    const uint32_t args[3] = {(uint32_t)(uintptr_t)m->base, reason, 0};
    Pe32CallCheck check;
    uint32_t rva, size;
    Directory(m, DIR_TLS, &rva, &size);
    const uint8_t *dir = rva ? At(m, rva, 24) : NULL;
    const uint32_t callbacks = dir && U32(dir + 12) ? U32(dir + 12) - (uint32_t)(uintptr_t)m->base : 0;
    for (uint32_t k = 0; callbacks != 0; ++k) {
        const uint8_t *slot = At(m, callbacks + 4 * k, 4);
        if (slot == NULL || U32(slot) == 0) {
            break;
        }
        pe32_call((void *)(uintptr_t)U32(slot), args, 3, &check);
        if (check.stackDelta != 0 || !check.registersKept) {
            return Fail("%s: TLS callback %u broke the calling convention", m->name, k), -1;
        }
        if (reason == 1) {
            ++m->info.tlsCallbacks;
        }
    }
    const uint32_t entry = U32(m->nt + OPT + OPT_ENTRY);
    if (entry == 0) {
        return 0;
    }
    const uint32_t ok = pe32_call(At(m, entry, 1), args, 3, &check);
    if (check.stackDelta != 0 || !check.registersKept) {
        return Fail("%s: DllMain broke the calling convention", m->name), -1;
    }
    if (reason == 1 && ok == 0) {
        return Fail("%s: DllMain refused to attach", m->name), -1;
    }
    return 0;
}

/* Section table: IMAGE_SECTION_HEADERs of 40 bytes after the optional
 * header: VirtualSize at 8, VirtualAddress at 12, SizeOfRawData at 16,
 * PointerToRawData at 20, Characteristics at 36. */
static int MapSections(Pe32Module *m, const uint8_t *file, size_t fileSize, int protect) {
    const uint8_t *fh = m->nt;
    const uint8_t *section = fh + OPT + U16(fh + FILE_OPTIONAL_SIZE);
    for (unsigned i = 0; i < U16(fh + FILE_SECTIONS); ++i, section += SECTION_SIZE) {
        const uint32_t va = U32(section + 12), vsize = U32(section + 8);
        const uint32_t raw = U32(section + 16), rawAt = U32(section + 20);
        const uint32_t flags = U32(section + 36);
        const uint32_t span = vsize ? vsize : raw;
        if (At(m, va, span) == NULL || (raw && (rawAt > fileSize || raw > fileSize - rawAt))) {
            return Fail("%s: section %u outside the image or file", m->name, i), -1;
        }
        if (!protect) {
            memcpy(m->base + va, file + rawAt, raw < span ? raw : span);
            continue;
        }
        /* MEM_EXECUTE 0x20000000, MEM_READ 0x40000000, MEM_WRITE 0x80000000. */
        const int prot = (flags & 0x20000000u ? PROT_EXEC : 0) | (flags & 0x40000000u ? PROT_READ : 0) |
                         (flags & 0x80000000u ? PROT_WRITE : 0);
        const uint32_t pages = (span + 0xFFFu) & ~0xFFFu;
        if (mprotect(m->base + va, pages, prot) != 0) {
            return Fail("%s: cannot protect section %u", m->name, i), -1;
        }
    }
    return 0;
}

static void Unmap(Pe32Module *m) {
    if (m->tlsIndex >= 0) {
        free(pe32_tls_array()[m->tlsIndex]);
        pe32_tls_array()[m->tlsIndex] = NULL;
    }
    for (int i = m->dependencyCount - 1; i >= 0; --i) {
        Release(m->dependencies[i]);
    }
    munmap(m->base, m->size);
    memset(m, 0, sizeof *m);
}

static Pe32Module *MapFile(Pe32Module *m, const uint8_t *file, size_t fileSize) {
    /* DOS header ("MZ", e_lfanew), then "PE\0\0", the file header and the
     * PE32 optional header (magic 0x10B) of a DLL for i386 (0x14C). */
    const uint32_t lfanew = fileSize >= 64 ? U32(file + DOS_LFANEW) : 0;
    if (fileSize < 64 || file[0] != 'M' || file[1] != 'Z' || lfanew > fileSize - OPT - OPT_DIRECTORIES ||
        memcmp(file + lfanew, "PE\0\0", 4) != 0) {
        return Fail("%s: not a PE file", m->name), NULL;
    }
    const uint8_t *nt = file + lfanew;
    if (U16(nt + FILE_MACHINE) != 0x14C || U16(nt + OPT + OPT_MAGIC) != 0x10B ||
        !(U16(nt + FILE_CHARACTERISTICS) & 0x2000)) {
        return Fail("%s: not a 32-bit i386 DLL", m->name), NULL;
    }
    const uint32_t sizeOfImage = U32(nt + OPT + OPT_SIZE_OF_IMAGE);
    const uint32_t headers = U32(nt + OPT + OPT_SIZE_OF_HEADERS);
    const uint32_t tableEnd =
        lfanew + OPT + U16(nt + FILE_OPTIONAL_SIZE) + SECTION_SIZE * U16(nt + FILE_SECTIONS);
    if (headers > sizeOfImage || headers > fileSize || tableEnd > headers) {
        return Fail("%s: headers do not fit", m->name), NULL;
    }
    /* Anywhere the system puts it: the preferred base is almost never free,
     * so the relocations are applied on every load. */
    void *base = mmap(NULL, sizeOfImage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        return Fail("%s: cannot map %u bytes", m->name, sizeOfImage), NULL;
    }
    m->base = base;
    m->size = sizeOfImage;
    memcpy(m->base, file, headers);
    m->nt = m->base + lfanew;
    m->info.base = (uintptr_t)base;
    m->info.preferredBase = U32(nt + OPT + OPT_IMAGE_BASE);
    m->info.references = 1;
    m->tlsIndex = -1;
    if (MapSections(m, file, fileSize, 0) != 0 ||
        Relocate(m, (uint32_t)(uintptr_t)base - U32(nt + OPT + OPT_IMAGE_BASE)) != 0 || BindImports(m) != 0 ||
        MapSections(m, file, fileSize, 1) != 0 || SetUpTls(m) != 0) {
        Unmap(m);
        return NULL;
    }
    return m;
}

static Pe32Module *Load(const char *path) {
    char inFolder[600];
    if (strchr(path, '/') == NULL) { /* a bare name: the DLL folder, as a Windows search finds it first */
        snprintf(inFolder, sizeof inFolder, "%s%s", gFolder, path);
        path = inFolder;
    }
    Pe32Module *m = pe32_find(FileName(path));
    if (m != NULL) {
        ++m->info.references;
        return m;
    }
    for (m = gModules; m < gModules + PE32_MAX_MODULES && m->base != NULL; ++m) {
        ;
    }
    if (m == gModules + PE32_MAX_MODULES) {
        return Fail("more than %d modules", PE32_MAX_MODULES), NULL;
    }
    snprintf(m->name, sizeof m->name, "%.63s", FileName(path));
    FILE *f = fopen(path, "rb");
    if (f == NULL) {
        return Fail("cannot open %s", path), NULL;
    }
    fseek(f, 0, SEEK_END);
    const long length = ftell(f);
    fseek(f, 0, SEEK_SET);
    uint8_t *file = malloc(length > 0 ? (size_t)length : 1);
    const int read = length > 0 && fread(file, 1, (size_t)length, f) == (size_t)length;
    fclose(f);
    /* Marks the slot taken while its imports load. */
    m->base = (uint8_t *)1;
    Pe32Module *loaded = read ? MapFile(m, file, (size_t)length) : (Fail("cannot read %s", path), NULL);
    free(file);
    if (loaded == NULL) {
        memset(m, 0, sizeof *m);
        return NULL;
    }
    if (Notify(m, 1) != 0) {
        Unmap(m);
        return NULL;
    }
    return m;
}

Pe32Module *pe32_load(const char *path) {
    gError[0] = 0;
    if (pe32_thread_block() != 0) {
        return Fail("no thread block: the system refused the segment"), NULL;
    }
    if (gFolder[0] == 0) {
        const char *name = FileName(path);
        snprintf(gFolder, sizeof gFolder, "%.*s", (int)(name - path), path);
    }
    return Load(path);
}

static void Release(Pe32Module *m) {
    if (--m->info.references != 0) {
        return;
    }
    Notify(m, 0);
    Unmap(m);
}

int pe32_unload(Pe32Module *m) {
    if (!Held(m) || m->info.references == 0) {
        return -1;
    }
    Release(m);
    return 0;
}

/* pe32_call(function, args, count, check), cdecl itself. The expected stack
 * pointer (before the arguments) is kept at -16(%ebp); EBP is callee-saved in
 * both conventions, so the frame survives any callee that keeps it. */
__asm__(".text\n"
        ".globl pe32_call\n"
        ".type pe32_call, @function\n"
        "pe32_call:\n"
        "    push %ebp\n"
        "    mov %esp, %ebp\n"
        "    push %ebx\n"
        "    push %esi\n"
        "    push %edi\n"
        "    sub $20, %esp\n"
        "    mov 16(%ebp), %ecx\n" /* count */
        "    mov 12(%ebp), %edx\n" /* args */
        "    lea (,%ecx,4), %eax\n"
        "    mov %esp, %ebx\n"
        "    sub %eax, %ebx\n"
        "    and $-16, %ebx\n"
        "    sub $4, %ebx\n" /* 4 bytes off 16: Windows promises 4-byte alignment only */
        "    add %eax, %ebx\n"
        "    mov %ebx, %esp\n"
        "    mov %ebx, -16(%ebp)\n"
        "1:  test %ecx, %ecx\n"
        "    jz 2f\n"
        "    push -4(%edx,%ecx,4)\n"
        "    dec %ecx\n"
        "    jmp 1b\n"
        "2:  mov $0x5EB0B0B5, %ebx\n"
        "    mov $0x51515151, %esi\n"
        "    mov $0xD1D1D1D1, %edi\n"
        "    call *8(%ebp)\n"
        "    mov %esp, %ecx\n"
        "    sub -16(%ebp), %ecx\n"
        "    xor %edx, %edx\n"
        "    cmp $0x5EB0B0B5, %ebx\n"
        "    jne 3f\n"
        "    cmp $0x51515151, %esi\n"
        "    jne 3f\n"
        "    cmp $0xD1D1D1D1, %edi\n"
        "    jne 3f\n"
        "    inc %edx\n"
        "3:  mov 20(%ebp), %ebx\n" /* check */
        "    test %ebx, %ebx\n"
        "    jz 4f\n"
        "    mov %ecx, (%ebx)\n"
        "    mov %edx, 4(%ebx)\n"
        "4:  lea -12(%ebp), %esp\n"
        "    pop %edi\n"
        "    pop %esi\n"
        "    pop %ebx\n"
        "    pop %ebp\n"
        "    ret\n"
        ".size pe32_call, .-pe32_call\n");
