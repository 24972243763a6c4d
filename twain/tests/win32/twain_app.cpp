// A TWAIN application of the project's own, run under Wine with Wine's data
// source manager (twain_32.dll): it installs Orvand.ds (with Orvand.dll and
// Pathmux32.dll, from its own folder) into the manager's folder of 64-bit
// sources (and, for Wine's manager, under the one file name it loads besides
// gphoto2.ds), lists the sources, picks Orvand by its identity, runs every case
// of client.cpp (native and memory transfers through the manager) and a scan
// through the source's dialog, and writes each image as PNM into the folder
// given. For each image it prints "IMAGE <file> <frame> <orvand-scan
// options>" (frame: which of orvand-scan's numbered files, 0 for one), for
// the caller to compare with orvand-scan's; any failure ends it with
// "FAILED <why>" and exit code 1.
//
//   twain_app.exe OUTDIR [--pause]   (--pause: waits for a line on standard
//                                     input while the dialog is shown)
#include "twain/tests/client.h"
#include "twain/win32/dialog.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

using namespace orvand::twain;

namespace {

DSMENTRYPROC gDsm = nullptr;
TW_IDENTITY gApp{}, gSource{};
HWND gWindow = nullptr;
TW_UINT16 gCalledBack = 0;
const char *gVia = "none";  // how the last notice came
bool gDispatchOnly = false; // a TWAIN 2 loop: messages dispatched, none passed to DAT_EVENT

[[noreturn]] void Die(const std::string &why) {
    std::printf("FAILED %s\n", why.c_str());
    std::fflush(stdout);
    std::exit(1);
}

TW_UINT16 ToSource(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return gDsm(&gApp, &gSource, dg, dat, msg, data);
}

TW_UINT16 ToManager(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    return gDsm(&gApp, nullptr, dg, dat, msg, data);
}

TW_UINT16 TW_CALLINGSTYLE Notified(TW_IDENTITY *, TW_IDENTITY *, TW_UINT32, TW_UINT16, TW_UINT16 msg,
                                   TW_MEMREF) {
    gCalledBack = msg;
    return TWRC_SUCCESS;
}

// The application's message loop: every message goes to the source first;
// a notice comes back through DAT_EVENT or, where the manager offers it,
// through the callback. Gives up when no message arrives for 20 s (a source
// that never answers), so the test fails rather than hangs.
TW_UINT16 WaitNotice() {
    for (;;) {
        if (gCalledBack != 0) {
            const TW_UINT16 m = gCalledBack;
            gCalledBack = 0;
            gVia = "callback";
            return m;
        }
        MSG msg;
        if (!PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 20000, QS_ALLINPUT) == WAIT_TIMEOUT) {
                return 0;
            }
            continue;
        }
        if (gDispatchOnly) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            continue;
        }
        TW_EVENT event{&msg, MSG_NULL};
        const TW_UINT16 rc = ToSource(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
        if (rc == TWRC_DSEVENT && event.TWMessage != MSG_NULL) {
            gVia = "DAT_EVENT";
            return event.TWMessage;
        }
        if (rc != TWRC_DSEVENT) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

client::Link Link() {
    client::Link l;
    l.send = ToSource;
    l.alloc = [](std::size_t n) -> void * { return GlobalAlloc(GMEM_MOVEABLE, n); };
    l.lock = [](void *h) { return GlobalLock(h); };
    l.unlock = [](void *h) { GlobalUnlock(h); };
    l.free = [](void *h) { GlobalFree(h); };
    l.waitNotice = WaitNotice;
    return l;
}

void Install() {
    wchar_t self[MAX_PATH + 1] = {}, windows[MAX_PATH + 1] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring from(self);
    from.resize(from.find_last_of(L"\\/") + 1);
    GetWindowsDirectoryW(windows, MAX_PATH);
    const std::wstring to = std::wstring(windows) + L"\\twain_64\\Orvand\\";
    CreateDirectoryW((std::wstring(windows) + L"\\twain_64").c_str(), nullptr);
    CreateDirectoryW(to.c_str(), nullptr);
    for (const wchar_t *f : {L"Orvand.ds", L"Orvand.dll", L"Pathmux32.dll"}) {
        if (!CopyFileW((from + f).c_str(), (to + f).c_str(), FALSE)) {
            Die("cannot install the source's files");
        }
    }
    // Wine's manager loads only the two sources Wine ships, by their file
    // names, from the folder itself: there Orvand.ds stands in for sane.ds
    // (which does nothing without the SANE libraries), with the DLLs beside it.
    const std::wstring wine = std::wstring(windows) + L"\\twain_64\\";
    if (!CopyFileW((from + L"Orvand.ds").c_str(), (wine + L"sane.ds").c_str(), FALSE) ||
        !CopyFileW((from + L"Orvand.dll").c_str(), (wine + L"Orvand.dll").c_str(), FALSE) ||
        !CopyFileW((from + L"Pathmux32.dll").c_str(), (wine + L"Pathmux32.dll").c_str(), FALSE)) {
        Die("cannot install the source for Wine's manager");
    }
}

void WritePnm(const std::string &path, const std::vector<uint8_t> &pnm) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(pnm.data(), 1, pnm.size(), f) != pnm.size()) {
        Die("cannot write " + path);
    }
    std::fclose(f);
}

void OpenSource(const char *device) {
    const std::string env = std::string("ORVAND_DEVICE=") + device;
    _putenv(env.c_str());
    if (ToManager(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &gSource) != TWRC_SUCCESS) {
        Die(std::string("MSG_OPENDS of ") + device);
    }
}

void CloseSource() {
    if (ToManager(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &gSource) != TWRC_SUCCESS) {
        Die("MSG_CLOSEDS");
    }
}

// The dialog: shown by MSG_ENABLEDS with ShowUI; its fields are filled and
// Scan pressed as a user would, and the scan arrives as MSG_XFERREADY.
void DialogScan(const std::string &out, bool pause) {
    OpenSource("sim");
    gDispatchOnly = false;
    TW_USERINTERFACE ui{1, 0, gWindow};
    if (ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui) != TWRC_SUCCESS) {
        Die("MSG_ENABLEDS with the dialog");
    }
    HWND dialog = FindWindowW(nullptr, L"Orvand scanner");
    if (dialog == nullptr) {
        Die("the source's dialog is not shown");
    }
    SetDlgItemTextA(dialog, IDC_RESOLUTION, "50");
    SetDlgItemTextA(dialog, IDC_LEFT, "1.00");
    SetDlgItemTextA(dialog, IDC_TOP, "1.00");
    SetDlgItemTextA(dialog, IDC_WIDTH, "2.00");
    SetDlgItemTextA(dialog, IDC_HEIGHT, "1.00");
    SendDlgItemMessageA(dialog, IDC_MODE, CB_SETCURSEL, 1, 0); // Grey
    UpdateWindow(dialog);
    // A key for the dialog's field is the source's to handle (DSEVENT); a
    // message for the application's own window is not.
    const HWND field = GetDlgItem(dialog, IDC_RESOLUTION);
    PostMessageW(field, WM_KEYDOWN, VK_END, 1);
    PostMessageW(gWindow, WM_USER + 7, 0, 0);
    for (const auto &[window, code, rc] :
         {std::tuple{field, UINT{WM_KEYDOWN}, TW_UINT16{TWRC_DSEVENT}},
          std::tuple{gWindow, UINT{WM_USER + 7}, TW_UINT16{TWRC_NOTDSEVENT}}}) {
        MSG msg;
        if (!PeekMessageW(&msg, window, code, code, PM_REMOVE)) {
            Die("a posted message is not in the queue");
        }
        TW_EVENT event{&msg, MSG_NULL};
        if (ToSource(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event) != rc || event.TWMessage != MSG_NULL) {
            Die(rc == TWRC_DSEVENT ? "a key for the dialog is not the source's"
                                   : "the application's own message is taken by the source");
        }
    }
    if (pause) {
        // Let the dialog paint, then wait for the caller's screenshot.
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TW_EVENT event{&msg, MSG_NULL};
            if (ToSource(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event) != TWRC_DSEVENT) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        std::printf("DIALOG shown\n");
        std::fflush(stdout);
        char line[16];
        if (std::fgets(line, sizeof line, stdin) == nullptr) {
            Die("no answer while the dialog was shown");
        }
    }
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    if (WaitNotice() != MSG_XFERREADY) {
        Die("no MSG_XFERREADY after Scan");
    }
    TW_IMAGEINFO info{};
    TW_HANDLE dib = nullptr;
    if (ToSource(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) != TWRC_SUCCESS ||
        ToSource(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib) != TWRC_XFERDONE) {
        Die("the dialog's transfer");
    }
    const std::vector<uint8_t> pnm =
        client::PnmFromDib(static_cast<const uint8_t *>(GlobalLock(dib)), GlobalSize(dib));
    GlobalUnlock(dib);
    GlobalFree(dib);
    const std::string path = out + "\\dialog.pnm";
    WritePnm(path, pnm);
    std::printf("IMAGE %s 0 -d sim --mode gray --resolution 50 -l 25.4 -t 25.4 -x 50.8 -y 25.4\n",
                path.c_str());
    TW_PENDINGXFERS p{};
    if (ToSource(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p) != TWRC_SUCCESS || p.Count != 0) {
        Die("MSG_ENDXFER after the dialog's scan");
    }
    if (WaitNotice() != MSG_CLOSEDSREQ) {
        Die("no MSG_CLOSEDSREQ after the dialog's scan");
    }
    if (ToSource(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui) != TWRC_SUCCESS) {
        Die("MSG_DISABLEDS");
    }
    if (FindWindowW(nullptr, L"Orvand scanner") != nullptr) {
        Die("the dialog outlives MSG_DISABLEDS");
    }
    CloseSource();
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        Die("usage: twain_app.exe OUTDIR [--pause]");
    }
    const std::string out = argv[1];
    const bool pause = argc > 2 && std::strcmp(argv[2], "--pause") == 0;
    if (pause) {
        // The display has no window manager: Wine then draws the windows'
        // captions itself when told so before its first window.
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\X11 Driver", 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &key, nullptr) == ERROR_SUCCESS) {
            RegSetValueExA(key, "Managed", 0, REG_SZ, reinterpret_cast<const BYTE *>("N"), 2);
            RegCloseKey(key);
        }
    }
    Install();
    HMODULE dsm = LoadLibraryA("twain_32.dll");
    gDsm = dsm ? reinterpret_cast<DSMENTRYPROC>(reinterpret_cast<void *>(GetProcAddress(dsm, "DSM_Entry")))
               : nullptr;
    if (gDsm == nullptr) {
        Die("no DSM_Entry in twain_32.dll");
    }
    gWindow = CreateWindowExW(0, L"STATIC", L"orvand twain test", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100,
                              nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    gApp.Version.MajorNum = 1;
    gApp.Version.Language = TWLG_USA;
    gApp.Version.Country = TWCY_USA;
    std::strcpy(gApp.Version.Info.text, "test");
    gApp.ProtocolMajor = 2;
    gApp.ProtocolMinor = 1;
    gApp.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_APP2;
    std::strcpy(gApp.Manufacturer.text, "Orvand");
    std::strcpy(gApp.ProductFamily.text, "Tests");
    std::strcpy(gApp.ProductName.text, "orvand twain test");
    if (ToManager(DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &gWindow) != TWRC_SUCCESS) {
        Die("MSG_OPENDSM");
    }
    // The sources the manager lists; Orvand by its identity.
    bool found = false;
    TW_IDENTITY id{};
    for (TW_UINT16 rc = ToManager(DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id); rc == TWRC_SUCCESS;
         rc = ToManager(DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id)) {
        std::printf("SOURCE %s / %s / %s\n", id.Manufacturer.text, id.ProductFamily.text,
                    id.ProductName.text);
        if (std::strcmp(id.Manufacturer.text, "Orvand") == 0 &&
            std::strcmp(id.ProductName.text, "Orvand") == 0) {
            gSource = id;
            found = true;
        }
        id = TW_IDENTITY{};
    }
    if (!found) {
        Die("the manager does not list Orvand");
    }
    for (std::size_t i = 0; i < client::kCaseCount; ++i) {
        const client::Case &c = client::kCases[i];
        OpenSource(c.device);
        // The callback, which Wine's manager passes on to the source; the
        // memory cases wait for their notices through it alone.
        TW_CALLBACK cb{};
        cb.CallBackProc = reinterpret_cast<void *>(&Notified);
        if (ToSource(DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK, &cb) != TWRC_SUCCESS) {
            Die("DAT_CALLBACK");
        }
        gDispatchOnly = c.mech == TWSX_MEMORY;
        std::vector<client::Image> images;
        std::string error;
        if (i == 0 && !client::CheckCapabilities(Link(), &error)) {
            Die("capabilities: " + error);
        }
        if (!client::RunCase(Link(), c, images, &error)) {
            Die(std::string(c.name) + ": " + error);
        }
        std::printf("NOTICE %s %s\n", c.name, gVia);
        if (std::strcmp(gVia, gDispatchOnly ? "callback" : "DAT_EVENT") != 0) {
            Die(std::string(c.name) + ": the notice came the wrong way");
        }
        for (std::size_t k = 0; k < images.size(); ++k) {
            const std::string path = out + "\\" + c.name +
                                     (images.size() > 1 ? "-" + std::to_string(k + 1) : std::string()) +
                                     ".pnm";
            WritePnm(path, images[k].pnm);
            std::printf("IMAGE %s %u %s\n", path.c_str(),
                        images.size() > 1 ? static_cast<unsigned>(k + 1) : 0u, c.scanArgs);
        }
        CloseSource();
    }
    DialogScan(out, pause);
    // With no ORVAND_DEVICE the source opens the device the dialog saved
    // (the grey flatbed here, whose pixel type is grey from the start).
    const char *saved = "sim:grey8";
    if (RegSetKeyValueA(HKEY_CURRENT_USER, "Software\\Orvand\\TWAIN", "Device", REG_SZ, saved,
                        static_cast<DWORD>(std::strlen(saved) + 1)) != ERROR_SUCCESS) {
        Die("cannot save a device for the source");
    }
    _putenv("ORVAND_DEVICE=");
    if (ToManager(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &gSource) != TWRC_SUCCESS) {
        Die("MSG_OPENDS of the device the dialog saved");
    }
    TW_CAPABILITY pixelType{ICAP_PIXELTYPE, TWON_DONTCARE16, nullptr};
    if (ToSource(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &pixelType) != TWRC_SUCCESS ||
        pixelType.hContainer == nullptr) {
        Die("ICAP_PIXELTYPE of the saved device");
    }
    const TW_UINT32 current = static_cast<const TW_ONEVALUE *>(GlobalLock(pixelType.hContainer))->Item;
    GlobalUnlock(pixelType.hContainer);
    GlobalFree(pixelType.hContainer);
    RegDeleteKeyValueA(HKEY_CURRENT_USER, "Software\\Orvand\\TWAIN", "Device");
    if (current != TWPT_GRAY) {
        Die("the source did not open the saved grey flatbed");
    }
    CloseSource();
    ToManager(DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &gWindow);
    std::printf("DONE\n");
    return 0;
}
