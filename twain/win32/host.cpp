// The Windows side of the data source: handles are GlobalAlloc blocks (what
// applications free with GlobalFree), notices are woken by a message posted
// to a message-only window of the application's thread, the dialog is
// modeless and takes its messages through DAT_EVENT, the log goes to
// %TEMP%\Orvand-twain.log (or the file ORVAND_TWAIN_LOG names) and the
// dialog's scanner is kept in HKEY_CURRENT_USER\Software\Orvand\TWAIN.
#include "twain/host.h"
#include "twain/source.h"
#include "twain/win32/dialog.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>

// Defined outside the namespace because driver_bind.cpp declares it at global scope, where it uses
// it to find the data source's folder.
HINSTANCE gOrvandDsModule = nullptr;

// Only records the module. Loading other DLLs here would run under the loader lock, so that waits
// for the first driver or transport call.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        gOrvandDsModule = instance;
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

namespace orvand::twain::host {
namespace {

constexpr UINT kDeliver = WM_APP + 0x4F;
HWND gNoticeWindow = nullptr;
HWND gDialog = nullptr;
// Must be set before the dialog is created, since DialogProc dereferences it on every message and
// messages arrive before CreateDialogParamW returns.
std::unique_ptr<DialogModel> gModel;

LRESULT CALLBACK NoticeProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == kDeliver) {
        DeliverNotice();
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

void SetNumber(HWND dialog, int id, double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    SetDlgItemTextA(dialog, id, text);
}

// strtod leaves end at text when it reads no number, so an empty field or "abc" gives the
// fallback, while "8.5 in" gives 8.5.
double GetNumber(HWND dialog, int id, double fallback) {
    char text[32] = {};
    GetDlgItemTextA(dialog, id, text, sizeof text);
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    return end == text ? fallback : v;
}

// Fills the controls from gModel and, on OK, turns them back into a DialogChoice. It does not
// destroy the window itself; that is left to CloseDialog, as EndDialog is not for modeless
// dialogs.
INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM w, LPARAM) {
    const DialogModel &m = *gModel;
    switch (message) {
    case WM_INITDIALOG: {
        for (const std::string &d : m.devices) {
            SendDlgItemMessageA(dialog, IDC_DEVICE, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(d.c_str()));
        }
        SendDlgItemMessageA(dialog, IDC_DEVICE, CB_SETCURSEL, 0, 0);
        for (const std::string &mode : m.modes) {
            SendDlgItemMessageA(dialog, IDC_MODE, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(mode.c_str()));
        }
        SendDlgItemMessageA(dialog, IDC_MODE, CB_SETCURSEL, static_cast<WPARAM>(m.choice.mode), 0);
        SetDlgItemInt(dialog, IDC_RESOLUTION, m.choice.resolution, FALSE);
        char text[96];
        std::snprintf(text, sizeof text, "%u to %u dpi", m.minResolution, m.maxResolution);
        SetDlgItemTextA(dialog, IDC_RANGE, text);
        std::snprintf(text, sizeof text, "the bed is %.2f x %.2f", m.bedWidth, m.bedHeight);
        SetDlgItemTextA(dialog, IDC_BED, text);
        SetNumber(dialog, IDC_LEFT, m.choice.left);
        SetNumber(dialog, IDC_TOP, m.choice.top);
        SetNumber(dialog, IDC_WIDTH, m.choice.width);
        SetNumber(dialog, IDC_HEIGHT, m.choice.height);
        return TRUE;
    }
    case WM_COMMAND:
        if (LOWORD(w) == IDOK) {
            // Starting from the model's choice means a size or resolution field that cannot be
            // read keeps its earlier value.
            DialogChoice c = m.choice;
            c.mode = static_cast<int>(SendDlgItemMessageA(dialog, IDC_MODE, CB_GETCURSEL, 0, 0));
            BOOL ok = FALSE;
            const UINT dpi = GetDlgItemInt(dialog, IDC_RESOLUTION, &ok, FALSE);
            c.resolution = ok ? dpi : c.resolution;
            c.left = GetNumber(dialog, IDC_LEFT, c.left);
            c.top = GetNumber(dialog, IDC_TOP, c.top);
            c.width = GetNumber(dialog, IDC_WIDTH, c.width);
            c.height = GetNumber(dialog, IDC_HEIGHT, c.height);
            const auto device = SendDlgItemMessageA(dialog, IDC_DEVICE, CB_GETCURSEL, 0, 0);
            // CB_GETCURSEL gives -1 when nothing is selected, hence the lower bound. The index is
            // used directly in m.devices, so the combo box must keep the order of insertion.
            if (device >= 0 && static_cast<std::size_t>(device) < m.devices.size() &&
                m.devices[static_cast<std::size_t>(device)] != m.device) {
                SaveDevice(m.devices[static_cast<std::size_t>(device)]); // used from the next open
            }
            DialogScan(c);
            return TRUE;
        }
        if (LOWORD(w) == IDCANCEL) {
            DialogCancel();
            return TRUE;
        }
        return FALSE;
    case WM_CLOSE:
        DialogCancel();
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

// The block is movable, so its handle is not an address and needs LockHandle. A zero-byte movable
// request would yield a discarded block with no memory, so at least one byte is asked for.
void *AllocHandle(std::size_t bytes) {
    return GlobalAlloc(GMEM_MOVEABLE, bytes == 0 ? 1 : bytes);
}

// GlobalSize may report more than was requested, so the result is an upper limit for reads, not
// the exact length of the contents.
std::size_t HandleSize(void *handle) {
    return handle == nullptr ? 0 : GlobalSize(handle);
}

void *LockHandle(void *handle) {
    return handle == nullptr ? nullptr : GlobalLock(handle);
}

// Locks are counted on movable blocks, so each successful LockHandle needs one matching call here.
void UnlockHandle(void *handle) {
    if (handle != nullptr) {
        GlobalUnlock(handle);
    }
}

void FreeHandle(void *handle) {
    if (handle != nullptr) {
        GlobalFree(handle);
    }
}

// Posting makes DeliverNotice run later from the message loop, not inside the caller's stack. The
// window belongs to the thread that makes the first call, and that thread must pump messages. If
// creation fails nothing is posted, and the next call tries again.
void RequestDelivery() {
    if (gNoticeWindow == nullptr) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = NoticeProc;
        wc.hInstance = gOrvandDsModule;
        wc.lpszClassName = L"OrvandTwainNotice";
        RegisterClassW(&wc);
        gNoticeWindow = CreateWindowExW(0, L"OrvandTwainNotice", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                        gOrvandDsModule, nullptr);
    }
    if (gNoticeWindow != nullptr) {
        PostMessageW(gNoticeWindow, kDeliver, 0, 0);
    }
}

// Replaces any open dialog and keeps its own copy of the model, so the caller's may go away after
// the call.
bool ShowDialog(const DialogModel &model, void *parent) {
    CloseDialog();
    gModel = std::make_unique<DialogModel>(model);
    gDialog = CreateDialogParamW(gOrvandDsModule, MAKEINTRESOURCEW(IDD_ORVAND_SOURCE),
                                 static_cast<HWND>(parent), DialogProc, 0);
    if (gDialog == nullptr) {
        gModel.reset();
        return false;
    }
    ShowWindow(gDialog, SW_SHOW);
    return true;
}

// Leaves gModel alone: DestroyWindow still sends messages to DialogProc, and a close from within
// DialogScan returns into code holding a reference to the model.
void CloseDialog() {
    if (gDialog != nullptr) {
        DestroyWindow(gDialog);
    }
    gDialog = nullptr;
}

// True means IsDialogMessageW has already processed the message, Tab and Enter included, so it
// must not be dispatched again.
bool DialogMessage(void *event) {
    return gDialog != nullptr && IsDialogMessageW(gDialog, static_cast<MSG *>(event)) != 0;
}

// The file is opened and closed for each line, so earlier lines survive a crash of the host
// application. A line that cannot be written is dropped silently.
void Log(const std::string &line) {
    std::string path;
    if (const char *env = std::getenv("ORVAND_TWAIN_LOG"); env != nullptr && *env != 0) {
        path = env;
    } else {
        char folder[MAX_PATH + 1] = {};
        const DWORD n = GetTempPathA(MAX_PATH, folder);
        path = std::string(folder, n) + "Orvand-twain.log";
    }
    if (FILE *f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

std::string SavedDevice() {
    char value[256] = {};
    // Holding back one byte of the zeroed buffer keeps the text terminated. A missing, non-string
    // or too long value gives an empty string.
    DWORD size = sizeof value - 1;
    if (RegGetValueA(HKEY_CURRENT_USER, "Software\\Orvand\\TWAIN", "Device", RRF_RT_REG_SZ, nullptr, value,
                     &size) != ERROR_SUCCESS) {
        return {};
    }
    return value;
}

void SaveDevice(const std::string &device) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Orvand\\TWAIN", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        &key, nullptr) == ERROR_SUCCESS) {
        // The size passed for a REG_SZ value must include the terminating zero, hence the + 1.
        RegSetValueExA(key, "Device", 0, REG_SZ, reinterpret_cast<const BYTE *>(device.c_str()),
                       static_cast<DWORD>(device.size() + 1));
        RegCloseKey(key);
    }
}

} // namespace orvand::twain::host
