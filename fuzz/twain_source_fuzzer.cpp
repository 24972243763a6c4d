// The TWAIN data source through DS_Entry: a sequence of triplets an
// application might send (right or wrong state, null or short data, any
// capability with any container, item type and size), with the source's own
// notice delivery and dialog buttons between them, against the simulated
// scanners. Checked besides the sanitizers: a failed triplet leaves the state
// as it was (a failed transfer, which ends the scan, excepted), and every
// handle the source made is freed by the end (the harness frees what it
// receives, as an application must).
//
// Input: byte 0 picks the scanner (bit 7: a TWAIN 2 application); then
// operations of 8 bytes each: an opcode and seven bytes of arguments
// (fuzz/seeds/make_twain_seeds.py writes the seed corpus in this form).
#include "orvand/pathmux32.h"
#include "platform/sleep.h"
#include "twain/posix/host_record.h"
#include "twain/source.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" orvand::twain::TW_UINT16 DS_Entry(orvand::twain::TW_IDENTITY *, orvand::twain::TW_UINT32,
                                             orvand::twain::TW_UINT16, orvand::twain::TW_UINT16,
                                             orvand::twain::TW_MEMREF);

using namespace orvand::twain;

namespace {

void NoSleep(uint32_t) {}

struct Triplet {
    TW_UINT32 dg;
    TW_UINT16 dat, msg;
};
constexpr Triplet kTriplets[] = {
    {DG_CONTROL, DAT_IDENTITY, MSG_GET},
    {DG_CONTROL, DAT_IDENTITY, MSG_OPENDS},
    {DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS},
    {DG_CONTROL, DAT_STATUS, MSG_GET},
    {DG_CONTROL, DAT_ENTRYPOINT, MSG_SET},
    {DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS},
    {DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS},
    {DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_GET},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET},
    {DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET},
    {DG_CONTROL, DAT_CALLBACK, MSG_REGISTER_CALLBACK},
    {DG_IMAGE, DAT_IMAGEINFO, MSG_GET},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_GETDEFAULT},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_RESET},
    {DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET},
    {DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET},
};
constexpr TW_UINT16 kCaps[] = {CAP_XFERCOUNT,       ICAP_COMPRESSION,  ICAP_PIXELTYPE,   ICAP_UNITS,
                               ICAP_XFERMECH,       CAP_SUPPORTEDCAPS, CAP_INDICATORS,   CAP_UICONTROLLABLE,
                               CAP_DEVICEONLINE,    ICAP_BRIGHTNESS,   ICAP_CONTRAST,    ICAP_PHYSICALWIDTH,
                               ICAP_PHYSICALHEIGHT, ICAP_XRESOLUTION,  ICAP_YRESOLUTION, ICAP_PIXELFLAVOR,
                               ICAP_SUPPORTEDSIZES, ICAP_THRESHOLD,    ICAP_BITDEPTH,    0x1234};
constexpr const char *kDevices[] = {"sim", "sim:film", "sim:lineart", "sim:grey8", "sim:tagged300"};

TW_IDENTITY gApp, gSelf;

TW_UINT16 TW_CALLINGSTYLE Manager(TW_IDENTITY *, TW_IDENTITY *, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF) {
    return TWRC_SUCCESS;
}

[[noreturn]] void Fault(const char *what, const uint8_t *op) {
    std::fprintf(stderr, "twain fuzzer: %s (op %02x %02x %02x %02x %02x %02x %02x %02x)\n", what, op[0],
                 op[1], op[2], op[3], op[4], op[5], op[6], op[7]);
    std::abort();
}

// Whether the transfer the source would make now is small enough for a
// fuzzing run (the harness's limit, not the source's).
bool SmallFrame() {
    TW_IMAGEINFO info{};
    if (DS_Entry(&gApp, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info) != TWRC_SUCCESS) {
        return true; // the transfer fails the same way
    }
    return static_cast<int64_t>(info.ImageWidth) * info.ImageLength * info.SamplesPerPixel <= (1 << 21);
}

// A capability triplet with a container of the fuzzer's making.
TW_UINT16 CapabilityOp(const uint8_t *a) {
    static constexpr TW_UINT16 kMsgs[] = {MSG_GET,   MSG_GETCURRENT,   MSG_GETDEFAULT, MSG_SET,
                                          MSG_RESET, MSG_QUERYSUPPORT, MSG_GETFIRST,   MSG_SET};
    TW_CAPABILITY cap{};
    cap.Cap = kCaps[a[0] % (sizeof kCaps / sizeof kCaps[0])];
    const TW_UINT16 msg = kMsgs[a[1] % 8];
    cap.ConType = static_cast<TW_UINT16>(3 + a[2] % 5); // array .. range, and one unknown
    // a[3]: the item type (top 3 bits) and the handle's size; a[4..6] the bytes after the type.
    const std::size_t size = a[3] & 31u;
    void *made = nullptr;
    if (msg == MSG_SET && (a[1] & 0x80) == 0) {
        made = host::AllocHandle(size);
        auto *p = static_cast<uint8_t *>(host::LockHandle(made));
        for (std::size_t i = 0; i < size; ++i) {
            p[i] = i < 2 ? static_cast<uint8_t>(i == 0 ? a[3] >> 5 : 0)
                         : static_cast<uint8_t>(a[4 + (i - 2) % 3] ^ (i >= 5 ? 0x3C : 0));
        }
        // Resolutions small enough to scan quickly (a whole number of dpi below 120).
        if ((cap.Cap == ICAP_XRESOLUTION || cap.Cap == ICAP_YRESOLUTION) && size >= 4) {
            p[2] = static_cast<uint8_t>(p[2] % 120);
            p[3] = 0;
        }
        cap.hContainer = made;
    }
    const TW_UINT16 rc = DS_Entry(&gApp, DG_CONTROL, DAT_CAPABILITY, msg, &cap);
    if (made != nullptr) {
        host::FreeHandle(made);
    } else if (cap.hContainer != nullptr) {
        host::FreeHandle(cap.hContainer); // what the source answered with
    }
    return rc;
}

TW_UINT16 TripletOp(const uint8_t *a, TW_UINT16 &dat) {
    const Triplet &t = kTriplets[a[0] % (sizeof kTriplets / sizeof kTriplets[0])];
    dat = t.dat;
    alignas(8) uint8_t data[256];
    for (std::size_t i = 0; i < sizeof data; ++i) {
        data[i] = static_cast<uint8_t>(a[1 + i % 6] ^ (i * 37));
    }
    const bool null = (a[1] & 0x0F) == 0;
    std::vector<uint8_t> strip;
    TW_HANDLE native = nullptr;
    void *memoryHandle = nullptr;
    switch (t.dat) {
    case DAT_IDENTITY:
        std::memcpy(data, &gSelf, sizeof gSelf);
        break;
    case DAT_ENTRYPOINT: {
        TW_ENTRYPOINT ep{};
        ep.Size = a[2] & 1 ? sizeof ep : a[3];
        ep.DSM_Entry = a[2] & 2 ? Manager : nullptr;
        std::memcpy(data, &ep, sizeof ep);
        break;
    }
    case DAT_CALLBACK: {
        TW_CALLBACK cb{};
        cb.CallBackProc = a[2] & 1 ? reinterpret_cast<void *>(&Manager) : nullptr;
        std::memcpy(data, &cb, sizeof cb);
        break;
    }
    case DAT_USERINTERFACE: {
        TW_USERINTERFACE ui{static_cast<TW_BOOL>(a[2] & 1), 0, nullptr};
        std::memcpy(data, &ui, sizeof ui);
        break;
    }
    case DAT_EVENT: {
        TW_EVENT e{nullptr, 0};
        std::memcpy(data, &e, sizeof e);
        break;
    }
    case DAT_IMAGELAYOUT: {
        // Frames of up to 2 x 2 inches in the current units, often malformed.
        TW_IMAGELAYOUT l{};
        l.Frame.Left = TW_FIX32{static_cast<TW_INT16>(a[2] % 3 - 1), static_cast<TW_UINT16>(a[3] << 8)};
        l.Frame.Top = TW_FIX32{static_cast<TW_INT16>(a[4] % 3 - 1), static_cast<TW_UINT16>(a[5] << 8)};
        l.Frame.Right = TW_FIX32{static_cast<TW_INT16>(a[3] % 3), static_cast<TW_UINT16>(a[6] << 8)};
        l.Frame.Bottom = TW_FIX32{static_cast<TW_INT16>(a[5] % 3), static_cast<TW_UINT16>(a[2] << 8)};
        std::memcpy(data, &l, sizeof l);
        break;
    }
    case DAT_IMAGENATIVEXFER:
        if (!SmallFrame()) {
            return TWRC_SUCCESS;
        }
        std::memcpy(data, &native, sizeof native);
        break;
    case DAT_IMAGEMEMXFER: {
        if (!SmallFrame()) {
            return TWRC_SUCCESS;
        }
        TW_IMAGEMEMXFER x{};
        const TW_UINT32 length = static_cast<TW_UINT32>(a[2]) * 64 + a[3];
        if (a[4] & 1) {
            memoryHandle = host::AllocHandle(length);
            x.Memory = TW_MEMORY{TWMF_APPOWNS | TWMF_HANDLE | (a[4] & 2 ? TWMF_POINTER : 0u),
                                 static_cast<TW_UINT32>(length + (a[5] & 3) * 100), memoryHandle};
        } else {
            strip.resize(length);
            x.Memory = TW_MEMORY{TWMF_APPOWNS | TWMF_POINTER, length, strip.data()};
        }
        std::memcpy(data, &x, sizeof x);
        break;
    }
    default:
        break;
    }
    const TW_UINT16 rc = DS_Entry(&gApp, t.dg, t.dat, t.msg, null ? nullptr : data);
    if (t.dat == DAT_IMAGENATIVEXFER && !null) {
        std::memcpy(&native, data, sizeof native);
        if (rc == TWRC_XFERDONE) {
            host::FreeHandle(native);
        }
    }
    if (memoryHandle != nullptr) {
        host::FreeHandle(memoryHandle);
    }
    return rc;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    orvand::SetSleepFunction(&NoSleep);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    if (size < 1) {
        return 0;
    }
    Unload();
    host::ResetRecords();
    setenv("ORVAND_DEVICE", kDevices[input[0] % (sizeof kDevices / sizeof kDevices[0])], 1);
    gApp = TW_IDENTITY{};
    gApp.Id = 1;
    gApp.SupportedGroups = DG_CONTROL | DG_IMAGE | (input[0] & 0x80 ? DF_APP2 : 0);
    gSelf = TW_IDENTITY{};
    gSelf.Id = 2;
    for (size_t at = 1; at + 8 <= size && at < 1 + 8 * 48; at += 8) {
        const uint8_t *op = input + at;
        const int before = State();
        TW_UINT16 rc = TWRC_SUCCESS, dat = 0;
        switch (op[0] % 8) {
        case 0:
        case 1:
        case 2:
            rc = TripletOp(op + 1, dat);
            break;
        case 3:
        case 4:
            rc = CapabilityOp(op + 1);
            break;
        case 5:
            DeliverNotice();
            break;
        case 6: {
            host::DialogChoice c;
            c.mode = op[1] % 4 - 1;
            c.resolution = op[2] % 120;
            c.left = op[3] / 100.0;
            c.top = op[4] / 100.0;
            c.width = op[5] / 100.0 - 0.1;
            c.height = op[6] / 100.0;
            DialogScan(c);
            break;
        }
        default:
            if (op[1] & 1) {
                DialogCancel();
            } else {
                // Another application's triplet: answered for nobody.
                TW_IDENTITY other = gApp;
                other.Id = 99;
                TW_PENDINGXFERS p{};
                rc = DS_Entry(&other, DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &p);
            }
            break;
        }
        const bool transfer = dat == DAT_IMAGENATIVEXFER || dat == DAT_IMAGEMEMXFER;
        if (rc == TWRC_FAILURE && State() != before &&
            !(transfer && LastCondition() == TWCC_OPERATIONERROR)) {
            Fault("a failed triplet changed the state", op);
        }
    }
    Unload();
    if (host::LiveHandles() != 0) {
        std::fprintf(stderr, "twain fuzzer: %d handles the source made were never freed\n",
                     host::LiveHandles());
        std::abort();
    }
    return 0;
}
