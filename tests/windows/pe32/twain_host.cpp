// The i686 Orvand.ds through the PE32 loader, DS_Entry called directly by
// this host in a manager's place: every case of the TWAIN client (colour,
// grey, line art, film frames; native and memory), UI-less, each call made as
// a 32-bit Windows manager makes it (a call that leaves the stack pointer or
// a callee-saved register changed fails the host). The memory cases take
// their notices through the TWAIN 2 route (DAT_ENTRYPOINT, the message the
// source posts to its window, dispatched here to its window procedure, which
// calls this host's DSM_Entry), the native ones through DAT_EVENT. A few
// triplets out of sequence, and the dialog the host cannot show, fail with
// their condition codes. Writes each image as PNM into the folder given and
// prints "IMAGE <file> <frame> <orvand-scan options>" for the comparison with
// orvand-scan's; ends with "DONE", or "FAILED <why>" and exit code 1.
#include "driver_dll.h"
#include "pe32_loader.h"
#include "pe32_system.h"
#include "twain/tests/client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define STDCALL __attribute__((stdcall))

using namespace orvand::twain;

namespace {

void *gEntry = nullptr;
TW_IDENTITY gApp{}, gSource{};

[[noreturn]] void Die(const std::string &why) {
    std::printf("FAILED %s\n", why.c_str());
    std::fflush(stdout);
    std::exit(1);
}

uint32_t Word(const void *p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

TW_UINT16 Entry(TW_IDENTITY *origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    const uint32_t args[5] = {Word(origin), dg, dat, msg, Word(data)};
    Pe32CallCheck check{};
    const uint32_t rc = pe32_call(gEntry, args, 5, &check);
    if (check.stackDelta != 0 || check.registersKept != 1) {
        Die("DS_Entry is not a __stdcall function that keeps EBX, ESI and EDI");
    }
    return static_cast<TW_UINT16>(rc);
}

TW_UINT16 Send(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return Entry(&gApp, dg, dat, msg, data);
}

// The loader's own global memory calls, as the application's.
using Alloc = void *(STDCALL *)(uint32_t, uint32_t);
using Handle = void *(STDCALL *)(void *);
using Unlock = int(STDCALL *)(void *);
template <typename F> F Kernel(const char *name) {
    return reinterpret_cast<F>(pe32_system_function("KERNEL32.dll", name));
}

// USER32 and ADVAPI32 as the source meets them here: a window that only
// queues what is posted to it, no dialog, no saved setting.
void *gWindowProc = nullptr;
std::vector<uint32_t> gPosted;
uint32_t STDCALL RegisterClassW(const uint32_t *wc) {
    gWindowProc = reinterpret_cast<void *>(static_cast<uintptr_t>(wc[1]));
    return 1;
}
uint32_t STDCALL CreateWindowExW(uint32_t, const void *, const void *, uint32_t, int, int, int, int, void *,
                                 void *, void *, void *) {
    return 0x1000;
}
uint32_t STDCALL PostMessageW(uint32_t window, uint32_t message, uint32_t, uint32_t) {
    if (window != 0x1000) {
        Die("a message posted to a window the source did not make");
    }
    gPosted.push_back(message);
    return 1;
}
uint32_t STDCALL DefWindowProcW(uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}
void *STDCALL CreateDialogParamW(void *, const void *, void *, void *, uint32_t) {
    return nullptr;
}
uint32_t STDCALL Zero1(uint32_t) {
    return 0;
}
uint32_t STDCALL Zero2(uint32_t, uint32_t) {
    return 0;
}
uint32_t STDCALL Zero3(uint32_t, uint32_t, uint32_t) {
    return 0;
}
uint32_t STDCALL Zero4(uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}
uint32_t STDCALL Zero5(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}
uint32_t STDCALL NotFound7(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 2; // ERROR_FILE_NOT_FOUND
}
uint32_t STDCALL Denied9(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                         uint32_t) {
    return 5; // ERROR_ACCESS_DENIED
}
uint32_t STDCALL Zero6(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}

#define FN(name, f)                                                                                          \
    { 0, name, reinterpret_cast<void *>(f) }
const Pe32Function kUser32[] = {
    FN("RegisterClassW", RegisterClassW),
    FN("CreateWindowExW", CreateWindowExW),
    FN("PostMessageW", PostMessageW),
    FN("DefWindowProcW", DefWindowProcW),
    FN("CreateDialogParamW", CreateDialogParamW),
    FN("DestroyWindow", Zero1),
    FN("ShowWindow", Zero2),
    FN("IsDialogMessageW", Zero2),
    FN("GetDlgItemInt", Zero4),
    FN("GetDlgItemTextA", Zero4),
    FN("SetDlgItemInt", Zero4),
    FN("SetDlgItemTextA", Zero3),
    FN("SendDlgItemMessageA", Zero5),
};
const Pe32Function kAdvapi32[] = {
    FN("RegGetValueA", NotFound7),
    FN("RegCreateKeyExA", Denied9),
    FN("RegSetValueExA", Zero6),
    FN("RegCloseKey", Zero1),
};

// This host as the manager of protocol 2: the source's notices arrive here.
TW_UINT16 gNotice = 0;
TW_UINT16 STDCALL ManagerEntry(TW_IDENTITY *origin, TW_IDENTITY *dest, TW_UINT32 dg, TW_UINT16 dat,
                               TW_UINT16 msg, TW_MEMREF data) {
    if (origin == nullptr || dest == nullptr || origin->Id != gSource.Id || dest->Id != gApp.Id ||
        dg != DG_CONTROL || dat != DAT_NULL || data != nullptr) {
        Die("the source's notice is not DG_CONTROL / DAT_NULL from the source to the application");
    }
    gNotice = msg;
    return TWRC_SUCCESS;
}

bool gTwain2 = false;

// DAT_EVENT (TWAIN 1) or the posted message dispatched to the window
// procedure, which calls back (TWAIN 2).
TW_UINT16 WaitNotice() {
    if (!gTwain2) {
        TW_EVENT event{nullptr, MSG_NULL};
        return Send(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event) == TWRC_DSEVENT ? event.TWMessage : 0;
    }
    gNotice = 0;
    while (!gPosted.empty() && gNotice == 0) {
        const uint32_t message = gPosted.front();
        gPosted.erase(gPosted.begin());
        const uint32_t args[4] = {0x1000, message, 0, 0};
        Pe32CallCheck check{};
        pe32_call(gWindowProc, args, 4, &check);
        if (check.stackDelta != 0 || check.registersKept != 1) {
            Die("the source's window procedure is not a __stdcall function that keeps EBX, ESI and EDI");
        }
    }
    return gNotice;
}

void Expect(bool ok, const std::string &what) {
    if (!ok) {
        Die(what);
    }
}

TW_UINT16 Condition() {
    TW_STATUS status{};
    Expect(Send(DG_CONTROL, DAT_STATUS, MSG_GET, &status) == TWRC_SUCCESS, "DAT_STATUS");
    return status.ConditionCode;
}

void WritePnm(const std::string &path, const std::vector<uint8_t> &pnm) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(pnm.data(), 1, pnm.size(), f) != pnm.size()) {
        Die("cannot write " + path);
    }
    std::fclose(f);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        Die("usage: orvand-pe32-twain OUTDIR");
    }
    const std::string out = argv[1];
    pe32_stand_in("USER32.dll", kUser32, sizeof kUser32 / sizeof kUser32[0]);
    pe32_stand_in("ADVAPI32.dll", kAdvapi32, sizeof kAdvapi32 / sizeof kAdvapi32[0]);
    const std::string path = std::string(pe32::DllFolder()) + "Orvand.ds";
    Pe32Module *ds = pe32_load(path.c_str());
    if (ds == nullptr) {
        Die(std::string("cannot load Orvand.ds: ") + pe32_error());
    }
    gEntry = pe32_by_name(ds, "DS_Entry");
    Expect(gEntry != nullptr, "Orvand.ds has no DS_Entry");

    client::Link link;
    link.send = Send;
    link.alloc = [](std::size_t n) { return Kernel<Alloc>("GlobalAlloc")(2, static_cast<uint32_t>(n)); };
    link.lock = [](void *h) { return Kernel<Handle>("GlobalLock")(h); };
    link.unlock = [](void *h) { Kernel<Unlock>("GlobalUnlock")(h); };
    link.free = [](void *h) { Kernel<Handle>("GlobalFree")(h); };
    link.waitNotice = WaitNotice;

    gApp.Id = 11;
    gApp.ProtocolMajor = 2;
    gApp.SupportedGroups = DG_CONTROL | DG_IMAGE;
    std::strcpy(gApp.ProductName.text, "orvand pe32 host");
    gSource.Id = 12;

    // Out of sequence before the source is open, then its identity.
    TW_USERINTERFACE ui{0, 0, nullptr};
    Expect(Send(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui) == TWRC_FAILURE &&
               Condition() == TWCC_SEQERROR,
           "MSG_ENABLEDS before MSG_OPENDS");
    TW_IDENTITY id{};
    id.Id = 12;
    Expect(Send(DG_CONTROL, DAT_IDENTITY, MSG_GET, &id) == TWRC_SUCCESS &&
               std::strcmp(id.ProductName.text, "Orvand") == 0 &&
               std::strcmp(id.Manufacturer.text, "Orvand") == 0 && id.Id == 12,
           "the source's identity");

    for (std::size_t i = 0; i < client::kCaseCount; ++i) {
        const client::Case &c = client::kCases[i];
        gTwain2 = c.mech == TWSX_MEMORY;
        gApp.SupportedGroups = DG_CONTROL | DG_IMAGE | (gTwain2 ? DF_APP2 : 0);
        if (gTwain2) {
            TW_ENTRYPOINT ep{};
            ep.Size = sizeof ep;
            ep.DSM_Entry = reinterpret_cast<DSMENTRYPROC>(&ManagerEntry);
            Expect(Send(DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &ep) == TWRC_SUCCESS, "DAT_ENTRYPOINT");
        }
        setenv("ORVAND_DEVICE", c.device, 1);
        Expect(Entry(&gApp, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &gSource) == TWRC_SUCCESS,
               std::string("MSG_OPENDS of ") + c.device);
        std::vector<client::Image> images;
        std::string error;
        if (i == 0 && !client::CheckCapabilities(link, &error)) {
            Die("capabilities: " + error);
        }
        if (!client::RunCase(link, c, images, &error)) {
            Die(std::string(c.name) + ": " + error);
        }
        for (std::size_t k = 0; k < images.size(); ++k) {
            const std::string file = out + "/" + c.name +
                                     (images.size() > 1 ? "-" + std::to_string(k + 1) : std::string()) +
                                     ".pnm";
            WritePnm(file, images[k].pnm);
            std::printf("IMAGE %s %u %s\n", file.c_str(),
                        images.size() > 1 ? static_cast<unsigned>(k + 1) : 0u, c.scanArgs);
        }
        if (i == 0) {
            // The dialog this host cannot show fails the enable, and changes nothing.
            TW_USERINTERFACE show{1, 0, nullptr};
            Expect(Send(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &show) == TWRC_FAILURE &&
                       Condition() == TWCC_OPERATIONERROR,
                   "MSG_ENABLEDS without a dialog");
            TW_HANDLE dib = nullptr;
            Expect(Send(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib) == TWRC_FAILURE &&
                       Condition() == TWCC_SEQERROR,
                   "a native transfer while the source is only open");
        }
        Expect(Entry(&gApp, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &gSource) == TWRC_SUCCESS, "MSG_CLOSEDS");
    }
    pe32_unload(ds);
    std::printf("DONE\n");
    return 0;
}
