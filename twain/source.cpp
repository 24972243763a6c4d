// The data source's state machine, capabilities, layout and transfers, over
// the front-end core: the scanner is opened and its offer read by the core,
// each scan is checked and started as orvand-scan's are, and the lines the
// session hands out are turned into TWAIN's rows here.
#include "twain/source.h"

#include "frontend/errors.h"
#include "frontend/offer.h"
#include "frontend/request.h"
#include "frontend/scanner.h"
#include "frontend/session.h"
#include "frontend/units.h"
#include "twain/capability.h"
#include "twain/image.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace orvand::twain {
namespace fe = orvand::frontend;
namespace {

// Answers TWAIN triplets for one scanner through a single global Source, whose state runs from 3
// (closed) through 4 (open), 5 (enabled) and 6 (transfer ready) to 7 (transferring). Entry checks
// the caller and passes the triplet to its handler; a refusal goes through Fail, which keeps the
// condition for DAT_STATUS. An enable or the dialog's scan button queues a notice, and its pickup
// by DAT_EVENT or DeliverNotice moves state 5 to 6. The scan starts when BeginFrame is first
// needed; FillRows then gathers rows for the transfers, and ending the last pending transfer
// returns to state 5.
constexpr TW_UINT16 kNoNotice = 0;

// The settings an application negotiates, in the source's own terms: the area
// in mils of the bed, the resolution in dpi, brightness and contrast on
// TWAIN's scale of -1000 to 1000.
struct Settings {
    TW_UINT16 pixelType = TWPT_RGB;
    TW_UINT16 bitDepth = 8;
    TW_UINT16 xferMech = TWSX_NATIVE;
    TW_UINT16 units = TWUN_INCHES;
    // A placeholder like the other values here: OpenSource replaces the whole struct with
    // DefaultsFor, which takes the resolution, pixel type and area from the scanner's offer.
    uint32_t resolution = 300;
    // Negative means no limit: for film, PrepareTransfers then asks the scanner which frames hold
    // a picture. Without film frames the count does not change the single page made ready.
    TW_INT16 xferCount = -1;
    bool indicators = true;
    int32_t brightness = 0, contrast = 0;
    uint32_t left = 0, top = 0, right = 0, bottom = 0; // mils, right and bottom exclusive
    TW_UINT16 supportedSize = TWSS_NONE;
};

// Everything the source remembers between calls. Entry, the notices and the dialog's buttons all
// work on the one instance, gSource, so a handler must leave it consistent before it returns or
// calls out.
struct Source {
    int state = 3;
    // The reason for the last failure. A later success does not clear it; reading it with
    // DAT_STATUS does.
    TW_UINT16 condition = TWCC_SUCCESS;
    TW_IDENTITY self{};
    // The application that opened the source: its Id is what Entry compares callers with, and its
    // SupportedGroups decide how DeliverNotice reaches it.
    TW_IDENTITY app{};
    DSMENTRYPROC dsmEntry = nullptr; // the manager's entry (DAT_ENTRYPOINT)
    DSMENTRYPROC callback = nullptr; // an application callback a manager passed on (DAT_CALLBACK)
    std::string device;
    fe::Scanner scanner;
    fe::Offer offer;
    // The defaults stay as the offer gave them from one open to the next, so that layout and
    // capability resets have something to go back to.
    Settings settings, defaults;
    bool showUI = false;
    // One slot, not a queue: a new notice replaces one that has not been picked up yet.
    TW_UINT16 notice = kNoNotice;

    // The scan of the current pending transfers.
    std::unique_ptr<fe::ScanPlan> plan;
    // Null until BeginFrame has started a scan. SkipFrame relies on this to tell a scan still to
    // be started from one that is running.
    std::unique_ptr<fe::Session> session;
    std::vector<int32_t> frames; // film frames, from 1; empty for one page
    // At least 1 throughout states 6 and 7, since PrepareTransfers sets it before MSG_XFERREADY is
    // queued. MSG_ENDXFER can therefore subtract 1 without wrapping round.
    uint32_t pending = 0;        // transfers left, counting the current one
    bool frameBegun = false;
    fe::FrameGeometry geometry;
    RowFormat rows;
    uint32_t rowsDone = 0;      // rows handed to the application in this frame
    // Holds carryRows rows of rows.bytesPerRow bytes each, beginning with row number rowsDone of
    // the frame. The three values have to change together.
    std::vector<uint8_t> carry; // converted rows received and not yet handed out
    uint32_t carryRows = 0;
    bool frameDone = false; // every row of the frame was transferred
};

// At namespace scope because the TWAIN entry is a plain function with no context argument of its
// own.
Source gSource;

// Lets a handler record the condition and leave in one statement. It changes nothing else, so a
// handler that must also change the state does so itself, as TransferFailed does.
TW_UINT16 Fail(TW_UINT16 condition) {
    gSource.condition = condition;
    return TWRC_FAILURE;
}

// The zero fill and the copy of at most size minus 1 bytes together keep the last byte 0, so a
// text that is too long is cut but still terminated.
void CopyText(TW_STR32 &to, const char *text) {
    std::memset(to.text, 0, sizeof to.text);
    std::strncpy(to.text, text, sizeof to.text - 1);
}

void FillIdentity(TW_IDENTITY &id) {
    // The Id survives the wipe because the manager assigns it and uses it to tell sources apart;
    // the source has no value of its own to put there.
    const TW_UINT32 keep = id.Id;
    id = TW_IDENTITY{};
    id.Id = keep;
    id.Version.MajorNum = 0;
    id.Version.MinorNum = 1;
    id.Version.Language = TWLG_USA;
    id.Version.Country = TWCY_USA;
    CopyText(id.Version.Info, "Orvand 0.1");
    id.ProtocolMajor = 2;
    id.ProtocolMinor = 1;
    // DF_DS2 tells the manager that this is a TWAIN 2 source; without it a manager has no reason
    // to send its entry point by DAT_ENTRYPOINT.
    id.SupportedGroups = DG_CONTROL | DG_IMAGE | DF_DS2;
    CopyText(id.Manufacturer, "Orvand");
    CopyText(id.ProductFamily, "Orvand scanners");
    CopyText(id.ProductName, "Orvand");
}

void LogError(const fe::Error &e) {
    std::string line = "error: " + e.message;
    // A driver error also carries a result code, which is put into words here; for the other kinds
    // the message stands alone.
    if (e.kind == fe::ErrorKind::Driver) {
        line += " (" + fe::DriverText(e.result) + ")";
    }
    host::Log(line);
}

// ---------------------------------------------------------------------------
// Opening: which scanner, its offer and the settings it starts with.

// $ORVAND_DEVICE, else the scanner the dialog last chose, else the first
// real scanner found (the front ends' default); empty when there is none.
std::string ChooseDevice() {
    // A variable that is set but empty counts as unset, so the search goes on to the saved device.
    if (const char *env = std::getenv("ORVAND_DEVICE"); env != nullptr && *env != 0) {
        return env;
    }
    if (std::string saved = host::SavedDevice(); !saved.empty()) {
        return saved;
    }
    return fe::DefaultDeviceName();
}

// Picks the richest mode on offer, colour before grey before bi-level, and the whole bed as the
// area. A scanner with grey and line art but no colour thus starts at TWPT_GRAY with 8 bits.
Settings DefaultsFor(const fe::Offer &offer) {
    Settings s;
    s.pixelType = offer.Offers(fe::Mode::Colour) ? TWPT_RGB
                  : offer.Offers(fe::Mode::Grey) ? TWPT_GRAY
                                                 : TWPT_BW;
    s.bitDepth = s.pixelType == TWPT_BW ? 1 : 8;
    s.resolution = offer.resolutions.preferred;
    s.right = offer.bedWidthMils;
    s.bottom = offer.bedLengthMils;
    return s;
}

// Opens into local objects and copies them to gSource after the last check. A failure on the way
// therefore leaves the source in state 3 with its earlier data, and the application can try again.
TW_UINT16 OpenSource(TW_IDENTITY *origin, TW_IDENTITY *self) {
    if (gSource.state != 3) {
        return Fail(gSource.state >= 4 ? TWCC_MAXCONNECTIONS : TWCC_SEQERROR);
    }
    if (origin == nullptr || self == nullptr) {
        return Fail(TWCC_BADVALUE);
    }
    const std::string device = ChooseDevice();
    if (device.empty()) {
        host::Log("error: no scanner found (name one with ORVAND_DEVICE or in the source's dialog)");
        return Fail(TWCC_OPERATIONERROR);
    }
    auto scanner = std::make_unique<fe::Scanner>();
    fe::Offer offer;
    if (fe::Error e = scanner->Open(device)) {
        LogError(e);
        return Fail(TWCC_OPERATIONERROR);
    }
    if (fe::Error e = fe::ReadOffer(*scanner, scanner->Attached(), offer)) {
        LogError(e);
        return Fail(TWCC_OPERATIONERROR);
    }
    // Halftone has no counterpart in ModeOf, so a scanner offering nothing else cannot be used. A
    // bed side of 0 is refused too, as the default area would be empty.
    bool usable = false;
    for (fe::Mode m : offer.modes) {
        usable = usable || m != fe::Mode::Halftone;
    }
    if (!usable || offer.bedWidthMils == 0 || offer.bedLengthMils == 0) {
        host::Log("error: the scanner offers no mode or area the source can scan");
        return Fail(TWCC_OPERATIONERROR);
    }
    gSource.device = device;
    gSource.scanner = *scanner;
    gSource.offer = std::move(offer);
    gSource.defaults = DefaultsFor(gSource.offer);
    gSource.settings = gSource.defaults;
    // The caller's structure is filled before it is copied, so self carries the Id the manager
    // gave. DeliverNotice later passes self as the origin of its notices.
    FillIdentity(*self);
    gSource.self = *self;
    gSource.app = *origin;
    gSource.state = 4;
    host::Log("open: " + device + " (" + gSource.scanner.Model() + ")");
    return TWRC_SUCCESS;
}

// ---------------------------------------------------------------------------
// The scan behind the pending transfers.

// No frame begun: nothing carried, no row handed out.
void ForgetFrame() {
    // Run both when a frame ends and when one begins. It touches neither the session nor the
    // pending count, so the scan can go on with its next frame.
    gSource.frameBegun = false;
    gSource.frameDone = false;
    gSource.rowsDone = 0;
    gSource.carry.clear();
    gSource.carryRows = 0;
}

// Can be called in any state, also with no scan started. The session is ended and released before
// the plan it was started from, and the pending count drops to 0, which lets DialogScan accept
// another press.
void EndScan() {
    if (gSource.session) {
        gSource.session->End();
    }
    gSource.session.reset();
    gSource.plan.reset();
    gSource.pending = 0;
    ForgetFrame();
}

fe::Mode ModeOf(const Settings &s) {
    return s.pixelType == TWPT_RGB    ? fe::Mode::Colour
           : s.pixelType == TWPT_GRAY ? fe::Mode::Grey
                                      : fe::Mode::LineArt;
}

// The request the settings make: the same the front ends build, the area in
// millimetres that are exact mils.
fe::ScanRequest RequestOf(const Settings &s) {
    fe::ScanRequest r;
    r.source = gSource.offer.source;
    r.mode = ModeOf(s);
    r.depth = s.bitDepth;
    r.resolution = s.resolution;
    r.left = fe::MilsToMm(s.left);
    r.top = fe::MilsToMm(s.top);
    // Right and bottom are exclusive, so the plain difference is the size: left 1000 and right
    // 4000 make 3000 mils, or 76.2 mm.
    r.width = fe::MilsToMm(s.right - s.left);
    r.height = fe::MilsToMm(s.bottom - s.top);
    if (s.brightness != 0) {
        // Maps TWAIN's -1000 to 1000 onto -127 to 127, with halves rounded away from zero: 500
        // gives 63.5 and so 64, -500 gives -64. A setting of 0 skips this and leaves the request's
        // own default in place.
        const int32_t b = static_cast<int32_t>(std::lround(s.brightness * 127.0 / 1000.0));
        r.brightness = fe::Triple{b, b, b};
    }
    if (s.contrast != 0) {
        const int32_t c = static_cast<int32_t>(std::lround(s.contrast * 127.0 / 1000.0));
        r.contrast = fe::Triple{c, c, c};
    }
    r.frames = gSource.frames;
    return r;
}

// The transfers an enable makes ready: one page, or the film frames the
// transfer count asks for (from frame 1; -1: every frame holding a picture).
void PrepareTransfers() {
    // A list from an earlier enable must go first, since RequestOf hands whatever is here to the
    // scan.
    gSource.frames.clear();
    const fe::Offer &o = gSource.offer;
    if (o.source == fe::Source::Film && o.framePositions > 0) {
        if (gSource.settings.xferCount < 0) {
            gSource.frames = fe::ProbeFrames(o);
        } else {
            // The count is capped at the holder's positions: 10 asked for with 6 positions gives
            // frames 1 to 6. A count of 0 gives an empty list, which is treated below as one page.
            const uint32_t n =
                std::min<uint32_t>(static_cast<uint32_t>(gSource.settings.xferCount), o.framePositions);
            for (uint32_t f = 1; f <= n; ++f) {
                gSource.frames.push_back(static_cast<int32_t>(f));
            }
        }
    }
    // An empty list still counts as one transfer, also when probing found no picture, so the
    // application gets one image or one error rather than a ready notice with nothing behind it.
    gSource.pending = gSource.frames.empty() ? 1u : static_cast<uint32_t>(gSource.frames.size());
}

// Starts the scan at the first frame's first use and begins the next frame:
// the scanner is opened afresh for each scan, as orvand-scan's one scan per
// run does, so that equal settings give equal pixels.
TW_UINT16 BeginFrame() {
    // Makes the call repeatable: ImageInfo and every strip of a memory transfer come through here,
    // and only the first of them may advance the session.
    if (gSource.frameBegun) {
        return TWRC_SUCCESS;
    }
    if (!gSource.session) {
        auto plan = std::make_unique<fe::ScanPlan>();
        fe::ScanRequest request = RequestOf(gSource.settings);
        // Fit::Refuse asks for an error instead of an altered request, so the application is not
        // given a scan it did not negotiate. An error that is not the driver's is blamed on the
        // settings, hence TWCC_BADVALUE.
        if (fe::Error e = fe::CheckRequest(gSource.offer, request, fe::Fit::Refuse, *plan)) {
            LogError(e);
            return Fail(e.kind == fe::ErrorKind::Driver ? TWCC_OPERATIONERROR : TWCC_BADVALUE);
        }
        if (fe::Error e = gSource.scanner.Open(gSource.device)) {
            LogError(e);
            return Fail(TWCC_OPERATIONERROR);
        }
        auto session = std::make_unique<fe::Session>();
        fe::SessionOptions options;
        options.blockBytes = 256u * 1024u;
        if (fe::Error e = session->Start(*plan, options)) {
            LogError(e);
            return Fail(TWCC_OPERATIONERROR);
        }
        // Stored only after Start has succeeded, so a failed start leaves no session behind and
        // the next call begins again from the settings. Moving the pointers leaves the plan at the
        // address Start was given.
        gSource.plan = std::move(plan);
        gSource.session = std::move(session);
    }
    fe::FrameGeometry g;
    if (!gSource.session->NextFrame(g)) {
        fe::Error e = gSource.session->error();
        // The session can stop without an error of its own. The transfer has failed all the same,
        // so an error is made up here for the log.
        if (!e) {
            e = fe::Error{fe::ErrorKind::Driver, "the scanner ended the scan before its frame", 1};
        }
        LogError(e);
        gSource.session.reset();
        gSource.plan.reset();
        return Fail(TWCC_OPERATIONERROR);
    }
    gSource.geometry = g;
    gSource.rows = RowFormatOf(g);
    // Has to come before frameBegun is set, because it clears that flag along with the row counts
    // of the previous frame.
    ForgetFrame();
    gSource.frameBegun = true;
    return TWRC_SUCCESS;
}

// At least `wanted` rows (or the rest of the frame) in carry. False when the
// session failed, with the error logged.
bool FillRows(uint32_t wanted) {
    const uint32_t left = gSource.geometry.lines - gSource.rowsDone;
    // Without this cap the last strip would wait for lines beyond the frame's end, and the end of
    // the frame would be taken for an error.
    wanted = std::min(wanted, left);
    while (gSource.carryRows < wanted) {
        fe::LineSpan span;
        if (!gSource.session->NextLines(span)) {
            fe::Error e = gSource.session->error();
            if (!e) {
                e = fe::Error{fe::ErrorKind::Driver, "the frame ended before its last line", 1};
            }
            LogError(e);
            return false;
        }
        AppendRows(gSource.geometry, gSource.rows, span.data, span.lines, gSource.carry);
        gSource.carryRows += span.lines;
    }
    return true;
}

// A failed transfer ends the scan: the pending transfers are dropped and the
// source goes back to state 5, as after MSG_RESET.
TW_UINT16 TransferFailed() {
    // EndScan comes first and clears the frame as well as the pending count, so state 5 is reached
    // with nothing left over from the failed scan.
    EndScan();
    gSource.state = 5;
    return Fail(TWCC_OPERATIONERROR);
}

// Hands over the whole frame as one DIB. It works in state 6 alone, where no row has been handed
// out yet, so carry can be filled from row 0 to the last line and passed to MakeDib as a complete
// image.
TW_UINT16 NativeTransfer(TW_MEMREF data) {
    if (gSource.state != 6) {
        return Fail(TWCC_SEQERROR);
    }
    if (data == nullptr) {
        return Fail(TWCC_BADVALUE);
    }
    if (TW_UINT16 rc = BeginFrame(); rc != TWRC_SUCCESS) {
        return rc;
    }
    if (!FillRows(gSource.geometry.lines)) {
        return TransferFailed();
    }
    void *dib = MakeDib(gSource.geometry, gSource.rows, gSource.carry.data());
    // The state stays 6 and the rows stay in carry, so a repeated call builds the bitmap again
    // without scanning.
    if (dib == nullptr) {
        return Fail(TWCC_LOWMEMORY);
    }
    *static_cast<TW_HANDLE *>(data) = dib;
    // The handle now belongs to the application and the rows are no longer needed. Marking the
    // frame done keeps SkipFrame from reading on when MSG_ENDXFER follows.
    gSource.carry.clear();
    gSource.carryRows = 0;
    gSource.rowsDone = gSource.geometry.lines;
    gSource.frameDone = true;
    gSource.state = 7;
    return TWRC_XFERDONE;
}

// Hands out the frame strip by strip: the first call moves state 6 to 7, the later ones stay in 7,
// and the one that reaches the last row returns TWRC_XFERDONE. After that, further calls are
// refused until MSG_ENDXFER.
TW_UINT16 MemoryTransfer(TW_MEMREF data) {
    if (gSource.state != 6 && gSource.state != 7) {
        return Fail(TWCC_SEQERROR);
    }
    if (gSource.state == 7 && gSource.frameDone) {
        return Fail(TWCC_SEQERROR);
    }
    if (data == nullptr) {
        return Fail(TWCC_BADVALUE);
    }
    auto *x = static_cast<TW_IMAGEMEMXFER *>(data);
    const TW_UINT32 flags = x->Memory.Flags;
    const bool byHandle = (flags & TWMF_HANDLE) != 0;
    // Memory is given either as a handle or as a pointer; both flags at once would leave it open
    // how TheMem is to be read.
    if (x->Memory.TheMem == nullptr || (byHandle && (flags & TWMF_POINTER) != 0)) {
        return Fail(TWCC_BADVALUE);
    }
    if (TW_UINT16 rc = BeginFrame(); rc != TWRC_SUCCESS) {
        return rc;
    }
    const uint32_t bpr = gSource.rows.bytesPerRow;
    TW_UINT32 length = x->Memory.Length;
    if (byHandle) {
        // The handle's real size limits the stated length, so a Length larger than the block
        // cannot make the copy run past its end.
        length = static_cast<TW_UINT32>(std::min<std::size_t>(length, host::HandleSize(x->Memory.TheMem)));
    }
    if (bpr == 0 || length < bpr) {
        return Fail(TWCC_BADVALUE);
    }
    // Whole rows only: 65536 bytes at 2550 bytes a row take 25 rows, or 63750 bytes, and the rest
    // of the buffer stays unused. With 10 rows left in the frame the strip is 10.
    const uint32_t strip = std::min(length / bpr, gSource.geometry.lines - gSource.rowsDone);
    if (!FillRows(strip)) {
        return TransferFailed();
    }
    // Locked only once the rows are there, so the block is not held during the scan. If the lock
    // fails, carry and rowsDone are unchanged and the same strip can be asked for again.
    uint8_t *to = static_cast<uint8_t *>(byHandle ? host::LockHandle(x->Memory.TheMem) : x->Memory.TheMem);
    if (to == nullptr) {
        return Fail(TWCC_BADVALUE);
    }
    const std::size_t bytes = static_cast<std::size_t>(strip) * bpr;
    std::memcpy(to, gSource.carry.data(), bytes);
    if (byHandle) {
        host::UnlockHandle(x->Memory.TheMem);
    }
    // Moves the surplus rows to the front, so that the next strip again starts at the first byte
    // of carry.
    gSource.carry.erase(gSource.carry.begin(), gSource.carry.begin() + static_cast<std::ptrdiff_t>(bytes));
    gSource.carryRows -= strip;
    x->Compression = TWCP_NONE;
    x->BytesPerRow = bpr;
    x->Columns = gSource.geometry.pixels;
    x->Rows = strip;
    x->XOffset = 0;
    // The strip's first row, so it must be written before rowsDone is advanced below.
    x->YOffset = gSource.rowsDone;
    x->BytesWritten = static_cast<TW_UINT32>(bytes);
    gSource.rowsDone += strip;
    gSource.state = 7;
    if (gSource.rowsDone == gSource.geometry.lines) {
        gSource.frameDone = true;
        return TWRC_XFERDONE;
    }
    return TWRC_SUCCESS;
}

TW_UINT16 SetupMemory(TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_GET) {
        return Fail(TWCC_BADPROTOCOL);
    }
    if (gSource.state < 4) {
        return Fail(TWCC_SEQERROR);
    }
    if (data == nullptr) {
        return Fail(TWCC_BADVALUE);
    }
    // One row at least; the preferred strip about 64 KiB of whole rows.
    uint32_t bpr = 0;
    // A frame in progress gives its true row size. Before that the size is worked out from the
    // settings, so an application can allocate its buffers without starting the scan.
    if (gSource.frameBegun) {
        bpr = gSource.rows.bytesPerRow;
    } else {
        const Settings &s = gSource.settings;
        fe::FrameGeometry g;
        g.pixels = fe::MilsToPixels(s.right - s.left, s.resolution);
        g.channels = s.pixelType == TWPT_RGB ? 3 : 1;
        g.bits = s.bitDepth;
        bpr = RowFormatOf(g).bytesPerRow;
    }
    // Keeps the division below from dividing by zero when the settings give an empty row.
    bpr = std::max<uint32_t>(bpr, 1);
    auto *m = static_cast<TW_SETUPMEMXFER *>(data);
    // Rounds 64 KiB down to whole rows: at 7650 bytes a row that is 8 rows, or 61200 bytes. A row
    // longer than 64 KiB still gets one full row.
    const uint32_t preferred = std::max<uint32_t>(1, 65536 / bpr) * bpr;
    m->MinBufSize = bpr;
    m->Preferred = preferred;
    m->MaxBufSize = std::max<uint32_t>(preferred, 1u << 22);
    return TWRC_SUCCESS;
}

TW_UINT16 ImageInfo(TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_GET) {
        return Fail(TWCC_BADPROTOCOL);
    }
    if (gSource.state != 6 && gSource.state != 7) {
        return Fail(TWCC_SEQERROR);
    }
    if (data == nullptr) {
        return Fail(TWCC_BADVALUE);
    }
    // The true size is known once the session has given the frame's geometry, so asking for the
    // image info may itself start the scan. The transfer that follows uses the same frame.
    if (TW_UINT16 rc = BeginFrame(); rc != TWRC_SUCCESS) {
        return rc;
    }
    const fe::FrameGeometry &g = gSource.geometry;
    auto *info = static_cast<TW_IMAGEINFO *>(data);
    *info = TW_IMAGEINFO{};
    info->XResolution = ToFix32(g.resolution);
    info->YResolution = ToFix32(g.resolution);
    info->ImageWidth = static_cast<TW_INT32>(g.pixels);
    info->ImageLength = static_cast<TW_INT32>(g.lines);
    info->SamplesPerPixel = static_cast<TW_INT16>(g.channels);
    for (uint32_t c = 0; c < g.channels; ++c) {
        info->BitsPerSample[c] = static_cast<TW_INT16>(g.bits);
    }
    for (uint32_t c = g.channels; c < 8; ++c) {
        info->BitsPerSample[c] = 0;
    }
    // For 8-bit colour this is 8 times 3, or 24; for bi-level it is 1.
    info->BitsPerPixel = static_cast<TW_INT16>(g.bits * g.channels);
    info->Planar = 0;
    info->PixelType = static_cast<TW_INT16>(g.channels == 3 ? TWPT_RGB : g.bits == 1 ? TWPT_BW : TWPT_GRAY);
    info->Compression = TWCP_NONE;
    return TWRC_SUCCESS;
}

// A pending transfer ended without (all of) its image. Before the scan has
// started, a film frame is dropped from the list the scan will take; once it
// has, the frame is read to its end so that the next transfer is the next
// frame.
void SkipFrame() {
    if (!gSource.session) {
        if (!gSource.frames.empty()) {
            gSource.frames.erase(gSource.frames.begin());
        }
        return;
    }
    if (!gSource.frameBegun) {
        // BeginFrame may record a condition when it fails. The earlier one is put back, since
        // MSG_ENDXFER reports success and DAT_STATUS should not show an error from the skip.
        const TW_UINT16 condition = gSource.condition;
        const bool begun = BeginFrame() == TWRC_SUCCESS;
        gSource.condition = condition; // the skip succeeds whatever the frame
        if (!begun) {
            return;
        }
    }
    if (!gSource.frameDone && gSource.session) {
        fe::LineSpan span;
        // The lines are thrown away; reading them moves the session to the frame's end.
        while (gSource.session->NextLines(span)) {
        }
    }
}

TW_UINT16 PendingTransfers(TW_UINT16 msg, TW_MEMREF data) {
    if (data == nullptr) {
        return Fail(TWCC_BADVALUE);
    }
    auto *p = static_cast<TW_PENDINGXFERS *>(data);
    switch (msg) {
    case MSG_GET:
        if (gSource.state < 4) {
            return Fail(TWCC_SEQERROR);
        }
        p->Count = static_cast<TW_UINT16>(gSource.pending);
        p->EOJ = 0;
        return TWRC_SUCCESS;
    case MSG_ENDXFER:
        if (gSource.state != 6 && gSource.state != 7) {
            return Fail(TWCC_SEQERROR);
        }
        // Must run before ForgetFrame, because it looks at frameBegun and frameDone to decide
        // whether lines are still to be read.
        SkipFrame();
        ForgetFrame();
        // With three film frames the count goes from 3 to 2 and the state back to 6 for the next
        // frame. When it reaches 0 the scan is ended and the state is 5.
        gSource.pending -= 1;
        if (gSource.pending == 0) {
            EndScan();
            gSource.state = 5;
            if (gSource.showUI) {
                // The dialog's scan is done: the application may close the source.
                gSource.notice = MSG_CLOSEDSREQ;
                host::RequestDelivery();
            }
        } else {
            gSource.state = 6;
        }
        p->Count = static_cast<TW_UINT16>(gSource.pending);
        p->EOJ = 0;
        return TWRC_SUCCESS;
    case MSG_RESET:
        if (gSource.state != 6) {
            return Fail(TWCC_SEQERROR);
        }
        EndScan();
        gSource.state = 5;
        p->Count = 0;
        p->EOJ = 0;
        return TWRC_SUCCESS;
    default:
        return Fail(TWCC_BADPROTOCOL);
    }
}

// ---------------------------------------------------------------------------
// Enabling and the notices.

void Notify(TW_UINT16 notice) {
    gSource.notice = notice;
    host::RequestDelivery();
}

host::DialogModel DialogModelOf() {
    host::DialogModel m;
    const fe::Offer &o = gSource.offer;
    const Settings &s = gSource.settings;
    m.device = gSource.device;
    // The scanner in use, then every real one found (the simulators only by name).
    m.devices.push_back(gSource.device);
    for (const PathmuxScannerEntry &e : fe::ScsiGenericScanners()) {
        // The scanner in use may be found again by the search; it is listed once, at the top.
        if (std::find(m.devices.begin(), m.devices.end(), e.path) == m.devices.end()) {
            m.devices.emplace_back(e.path);
        }
    }
    for (fe::Mode mode : o.modes) {
        if (mode == fe::Mode::Colour) {
            m.modes.emplace_back("Colour");
        } else if (mode == fe::Mode::Grey) {
            m.modes.emplace_back("Grey");
        } else if (mode == fe::Mode::LineArt) {
            m.modes.emplace_back("Line art");
        }
    }
    // These words are also what DialogScan compares with to get back from the chosen entry to a
    // pixel type, so the spellings have to agree in all three places.
    const char *current = s.pixelType == TWPT_RGB ? "Colour" : s.pixelType == TWPT_GRAY ? "Grey" : "Line art";
    for (std::size_t i = 0; i < m.modes.size(); ++i) {
        if (m.modes[i] == current) {
            m.choice.mode = static_cast<int>(i);
        }
    }
    m.minResolution = o.resolutions.min;
    m.maxResolution = o.resolutions.max;
    // The dialog works in inches, the settings in mils: 8500 mils become 8.5.
    m.bedWidth = o.bedWidthMils / 1000.0;
    m.bedHeight = o.bedLengthMils / 1000.0;
    m.choice.resolution = s.resolution;
    m.choice.left = s.left / 1000.0;
    m.choice.top = s.top / 1000.0;
    m.choice.width = (s.right - s.left) / 1000.0;
    m.choice.height = (s.bottom - s.top) / 1000.0;
    return m;
}

TW_UINT16 UserInterface(TW_UINT16 msg, TW_MEMREF data) {
    if (data == nullptr) {
        return Fail(TWCC_BADVALUE);
    }
    auto *ui = static_cast<TW_USERINTERFACE *>(data);
    switch (msg) {
    case MSG_ENABLEDS:
        if (gSource.state != 4) {
            return Fail(TWCC_SEQERROR);
        }
        if (ui->ShowUI != 0) {
            if (!host::ShowDialog(DialogModelOf(), ui->hParent)) {
                host::Log("error: the source's dialog could not be shown");
                return Fail(TWCC_OPERATIONERROR);
            }
            // No transfers are prepared yet. The pending count stays 0 until DialogScan, which
            // requires this flag and state 5.
            gSource.showUI = true;
            gSource.state = 5;
            return TWRC_SUCCESS;
        }
        gSource.showUI = false;
        PrepareTransfers();
        // Set before the notice is queued, because DeliverNotice ignores notices below state 5.
        gSource.state = 5;
        Notify(MSG_XFERREADY);
        return TWRC_SUCCESS;
    case MSG_DISABLEDS:
        if (gSource.state != 5) {
            return Fail(TWCC_SEQERROR);
        }
        host::CloseDialog();
        EndScan();
        gSource.showUI = false;
        // A notice not yet picked up would otherwise survive and be delivered after the next
        // enable.
        gSource.notice = kNoNotice;
        gSource.state = 4;
        return TWRC_SUCCESS;
    default:
        return Fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 ProcessEvent(TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_PROCESSEVENT) {
        return Fail(TWCC_BADPROTOCOL);
    }
    if (gSource.state < 5) {
        return Fail(TWCC_SEQERROR);
    }
    if (data == nullptr) {
        return Fail(TWCC_BADVALUE);
    }
    auto *event = static_cast<TW_EVENT *>(data);
    // The dialog sees the event first, even when a notice is waiting, so its input is not lost to
    // the notice.
    const bool mine = event->pEvent != nullptr && host::DialogMessage(event->pEvent);
    event->TWMessage = MSG_NULL;
    if (gSource.notice != kNoNotice) {
        event->TWMessage = gSource.notice;
        // Telling the application that a transfer is ready is what makes the source ready: from
        // here on the image triplets that need state 6 are accepted.
        if (gSource.notice == MSG_XFERREADY && gSource.state == 5) {
            gSource.state = 6;
        }
        gSource.notice = kNoNotice;
        return TWRC_DSEVENT;
    }
    return mine ? TWRC_DSEVENT : TWRC_NOTDSEVENT;
}

// ---------------------------------------------------------------------------
// The image layout.

TW_UINT16 ImageLayout(TW_UINT16 msg, TW_MEMREF data) {
    if (gSource.state < 4) {
        return Fail(TWCC_SEQERROR);
    }
    if (data == nullptr) {
        return Fail(TWCC_BADVALUE);
    }
    auto *layout = static_cast<TW_IMAGELAYOUT *>(data);
    Settings &s = gSource.settings;
    // Values are converted in the units and at the resolution negotiated now, also when the
    // defaults are reported.
    const Units u{s.units, s.resolution};
    auto fill = [&](const Settings &from) {
        layout->Frame.Left = MilsToFix32(from.left, u);
        layout->Frame.Top = MilsToFix32(from.top, u);
        layout->Frame.Right = MilsToFix32(from.right, u);
        layout->Frame.Bottom = MilsToFix32(from.bottom, u);
        layout->DocumentNumber = 1;
        layout->PageNumber = 1;
        layout->FrameNumber = gSource.frames.empty() ? 1 : static_cast<TW_UINT32>(gSource.frames.front());
    };
    switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
        fill(s);
        return TWRC_SUCCESS;
    case MSG_GETDEFAULT:
        fill(gSource.defaults);
        return TWRC_SUCCESS;
    case MSG_RESET:
        if (gSource.state != 4) {
            return Fail(TWCC_SEQERROR);
        }
        s.left = gSource.defaults.left;
        s.top = gSource.defaults.top;
        s.right = gSource.defaults.right;
        s.bottom = gSource.defaults.bottom;
        s.supportedSize = TWSS_NONE;
        fill(s);
        return TWRC_SUCCESS;
    case MSG_SET: {
        if (gSource.state != 4) {
            return Fail(TWCC_SEQERROR);
        }
        Area area;
        // The frame is fitted to the bed before anything is stored, so a refused one leaves the
        // settings as they were.
        const AreaFit fit =
            FitArea(layout->Frame, u, gSource.offer.bedWidthMils, gSource.offer.bedLengthMils, area);
        if (fit == AreaFit::Refused) {
            return Fail(TWCC_BADVALUE);
        }
        s.left = area.left;
        s.top = area.top;
        s.right = area.right;
        s.bottom = area.bottom;
        // A freely set area no longer stands for a named paper size.
        s.supportedSize = TWSS_NONE;
        // The area in force goes back into the caller's structure, and TWRC_CHECKSTATUS tells it
        // to look. A frame taken as it was is left untouched.
        if (fit == AreaFit::Adjusted) {
            fill(s);
            return TWRC_CHECKSTATUS;
        }
        return TWRC_SUCCESS;
    }
    default:
        return Fail(TWCC_BADPROTOCOL);
    }
}

// ---------------------------------------------------------------------------
// Capabilities: each one's values, current and default, and what sets it.

CapabilityView ViewOf() {
    CapabilityView v;
    const fe::Offer &o = gSource.offer;
    v.colour = o.Offers(fe::Mode::Colour);
    v.grey = o.Offers(fe::Mode::Grey);
    v.lineArt = o.Offers(fe::Mode::LineArt);
    v.minResolution = o.resolutions.min;
    v.maxResolution = o.resolutions.max;
    v.bedWidthMils = o.bedWidthMils;
    v.bedLengthMils = o.bedLengthMils;
    return v;
}

TW_UINT16 Capability(TW_UINT16 msg, TW_MEMREF data) {
    if (gSource.state < 4) {
        return Fail(TWCC_SEQERROR);
    }
    if (data == nullptr) {
        return Fail(TWCC_BADVALUE);
    }
    auto *cap = static_cast<TW_CAPABILITY *>(data);
    // Negotiation works on this copy, which is written back only if it did not fail. The values
    // are matched by position, so the order here and in the defaults below must follow the members
    // of CapSettings.
    CapSettings now{gSource.settings.pixelType,  gSource.settings.bitDepth,     gSource.settings.xferMech,
                    gSource.settings.units,      gSource.settings.resolution,   gSource.settings.xferCount,
                    gSource.settings.indicators, gSource.settings.brightness,   gSource.settings.contrast,
                    gSource.settings.left,       gSource.settings.top,          gSource.settings.right,
                    gSource.settings.bottom,     gSource.settings.supportedSize};
    const Settings &d = gSource.defaults;
    const CapSettings defaults{d.pixelType, d.bitDepth,   d.xferMech,   d.units,        d.resolution,
                               d.xferCount, d.indicators, d.brightness, d.contrast,     d.left,
                               d.top,       d.right,      d.bottom,     d.supportedSize};
    const bool settable = gSource.state == 4;
    const CapResult r = NegotiateCapability(msg, *cap, ViewOf(), defaults, now, settable);
    // Results other than failure, TWRC_CHECKSTATUS among them, go on to the write-back below.
    if (r.rc == TWRC_FAILURE) {
        return Fail(r.condition);
    }
    Settings &s = gSource.settings;
    s.pixelType = now.pixelType;
    s.bitDepth = now.bitDepth;
    s.xferMech = now.xferMech;
    s.units = now.units;
    s.resolution = now.resolution;
    s.xferCount = now.xferCount;
    s.indicators = now.indicators;
    s.brightness = now.brightness;
    s.contrast = now.contrast;
    s.left = now.left;
    s.top = now.top;
    s.right = now.right;
    s.bottom = now.bottom;
    s.supportedSize = now.supportedSize;
    return r.rc;
}

// ---------------------------------------------------------------------------
// DG_CONTROL's other triplets.

TW_UINT16 Identity(TW_IDENTITY *origin, TW_UINT16 msg, TW_MEMREF data) {
    auto *id = static_cast<TW_IDENTITY *>(data);
    switch (msg) {
    case MSG_GET:
        if (id == nullptr) {
            return Fail(TWCC_BADVALUE);
        }
        FillIdentity(*id);
        return TWRC_SUCCESS;
    case MSG_OPENDS:
        return OpenSource(origin, id);
    case MSG_CLOSEDS:
        // An enabled source has to be disabled first, which brings it back to state 4 with the
        // dialog closed.
        if (gSource.state != 4) {
            return Fail(TWCC_SEQERROR);
        }
        EndScan();
        gSource.state = 3;
        // The callback belonged to the application that is leaving. The manager's entry point is
        // kept, as it does not depend on who opens the source.
        gSource.callback = nullptr;
        host::Log("close");
        return TWRC_SUCCESS;
    default:
        return Fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 Status(TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_GET) {
        return Fail(TWCC_BADPROTOCOL);
    }
    if (data == nullptr) {
        return Fail(TWCC_BADVALUE);
    }
    auto *status = static_cast<TW_STATUS *>(data);
    status->ConditionCode = gSource.condition;
    status->Data = 0;
    // Reading uses the condition up, so a second request reports success.
    gSource.condition = TWCC_SUCCESS;
    return TWRC_SUCCESS;
}

TW_UINT16 EntryPoint(TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_SET) {
        return Fail(TWCC_BADPROTOCOL);
    }
    // Accepted before opening only, so the route DeliverNotice takes does not change while an
    // application is connected.
    if (gSource.state != 3) {
        return Fail(TWCC_SEQERROR);
    }
    auto *e = static_cast<TW_ENTRYPOINT *>(data);
    // The tests run left to right: the size is checked before DSM_Entry is read, so a shorter
    // structure is refused without reading past its end. A larger one is accepted.
    if (e == nullptr || e->Size < sizeof(TW_ENTRYPOINT) || e->DSM_Entry == nullptr) {
        return Fail(TWCC_BADVALUE);
    }
    gSource.dsmEntry = e->DSM_Entry;
    host::Log("manager entry point received");
    return TWRC_SUCCESS;
}

TW_UINT16 Callback(TW_UINT16 msg, TW_MEMREF data) {
    if (msg != MSG_REGISTER_CALLBACK) {
        return Fail(TWCC_BADPROTOCOL);
    }
    if (gSource.state != 4) {
        return Fail(TWCC_SEQERROR);
    }
    auto *c = static_cast<TW_CALLBACK *>(data);
    if (c == nullptr || c->CallBackProc == nullptr) {
        return Fail(TWCC_BADVALUE);
    }
    gSource.callback = reinterpret_cast<DSMENTRYPROC>(c->CallBackProc);
    host::Log("callback registered");
    return TWRC_SUCCESS;
}

TW_UINT16 Control(TW_IDENTITY *origin, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    switch (dat) {
    case DAT_IDENTITY:
        return Identity(origin, msg, data);
    case DAT_STATUS:
        return Status(msg, data);
    case DAT_ENTRYPOINT:
        return EntryPoint(msg, data);
    case DAT_CAPABILITY:
        return Capability(msg, data);
    case DAT_USERINTERFACE:
        return UserInterface(msg, data);
    case DAT_EVENT:
        return ProcessEvent(msg, data);
    case DAT_PENDINGXFERS:
        return PendingTransfers(msg, data);
    case DAT_SETUPMEMXFER:
        return SetupMemory(msg, data);
    case DAT_CALLBACK:
        return Callback(msg, data);
    default:
        return Fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 Image(TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    switch (dat) {
    case DAT_IMAGEINFO:
        return ImageInfo(msg, data);
    case DAT_IMAGELAYOUT:
        return ImageLayout(msg, data);
    case DAT_IMAGENATIVEXFER:
        if (msg != MSG_GET) {
            return Fail(TWCC_BADPROTOCOL);
        }
        // An application that negotiated another mechanism is refused in state 6. In the other
        // states NativeTransfer gives the same refusal itself.
        if (gSource.settings.xferMech != TWSX_NATIVE && gSource.state == 6) {
            return Fail(TWCC_SEQERROR);
        }
        return NativeTransfer(data);
    case DAT_IMAGEMEMXFER:
        if (msg != MSG_GET) {
            return Fail(TWCC_BADPROTOCOL);
        }
        if (gSource.settings.xferMech != TWSX_MEMORY && (gSource.state == 6 || gSource.state == 7)) {
            return Fail(TWCC_SEQERROR);
        }
        return MemoryTransfer(data);
    default:
        return Fail(TWCC_BADPROTOCOL);
    }
}

} // namespace

TW_UINT16 Entry(TW_IDENTITY *origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
    // Once open, the source answers the application that opened it only
    // (DAT_STATUS and its identity excepted: a manager may ask for those on
    // anyone's behalf, as when it lists the sources again).
    const bool anyone = dat == DAT_STATUS || (dat == DAT_IDENTITY && msg == MSG_GET);
    // Before the source is open there is no application to compare with, so any origin gets
    // through to the handlers, which check the state.
    if (gSource.state >= 4 && !anyone && (origin == nullptr || origin->Id != gSource.app.Id)) {
        return Fail(TWCC_BADDEST);
    }
    switch (dg) {
    case DG_CONTROL:
        return Control(origin, dat, msg, data);
    case DG_IMAGE:
        if (gSource.state < 4) {
            return Fail(TWCC_SEQERROR);
        }
        return Image(dat, msg, data);
    default:
        return Fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 PendingNotice() {
    return gSource.notice;
}

// Pushes the waiting notice to the application: through the manager for a TWAIN 2 application when
// its entry point is known, else through the registered callback. With neither, the notice stays
// in place and ProcessEvent hands it out.
void DeliverNotice() {
    if (gSource.notice == kNoNotice || gSource.state < 5) {
        return;
    }
    const bool twain2 = (gSource.app.SupportedGroups & DF_APP2) != 0;
    DSMENTRYPROC through = twain2 && gSource.dsmEntry != nullptr ? gSource.dsmEntry : gSource.callback;
    if (through == nullptr) {
        return; // waits for DAT_EVENT
    }
    const TW_UINT16 notice = gSource.notice;
    // The slot is emptied and the state advanced before the call, because the application may call
    // back into Entry from inside it and start its transfer at once.
    gSource.notice = kNoNotice;
    if (notice == MSG_XFERREADY && gSource.state == 5) {
        gSource.state = 6;
    }
    // A copy is passed, so the receiver cannot alter the identity that Entry checks callers
    // against.
    TW_IDENTITY app = gSource.app;
    through(&gSource.self, &app, DG_CONTROL, DAT_NULL, notice, nullptr);
}

void DialogScan(const host::DialogChoice &choice) {
    // Transfers still pending mean that an earlier press is being served; a second press must not
    // change the settings under it.
    if (gSource.state != 5 || !gSource.showUI || gSource.pending != 0) {
        return;
    }
    // All changes go into a copy and are stored in one step below, after the area has been fitted.
    Settings s = gSource.settings;
    host::DialogModel m = DialogModelOf();
    // The index refers to the list built from the same offer when the dialog was shown. One
    // outside the list keeps the current mode.
    if (choice.mode >= 0 && static_cast<std::size_t>(choice.mode) < m.modes.size()) {
        const std::string &word = m.modes[static_cast<std::size_t>(choice.mode)];
        s.pixelType = word == "Colour" ? TWPT_RGB : word == "Grey" ? TWPT_GRAY : TWPT_BW;
        s.bitDepth = s.pixelType == TWPT_BW ? 1 : 8;
    }
    s.resolution = std::clamp(choice.resolution, m.minResolution, m.maxResolution);
    TW_FRAME frame{};
    const Units inches{TWUN_INCHES, s.resolution};
    frame.Left = ToFix32(choice.left);
    frame.Top = ToFix32(choice.top);
    // The dialog gives a size, the frame wants edges: left 1 and width 3 give a right edge of 4
    // inches.
    frame.Right = ToFix32(choice.left + choice.width);
    frame.Bottom = ToFix32(choice.top + choice.height);
    Area area;
    // A refused area keeps the previous one, and the scan goes ahead with it.
    if (FitArea(frame, inches, gSource.offer.bedWidthMils, gSource.offer.bedLengthMils, area) !=
        AreaFit::Refused) {
        s.left = area.left;
        s.top = area.top;
        s.right = area.right;
        s.bottom = area.bottom;
    }
    gSource.settings = s;
    PrepareTransfers();
    Notify(MSG_XFERREADY);
}

void DialogCancel() {
    if (gSource.state == 5 && gSource.showUI) {
        // Only asks the application to close. The dialog and the enabled state remain until it
        // answers with MSG_DISABLEDS.
        Notify(MSG_CLOSEDSREQ);
    }
}

int State() {
    return gSource.state;
}

// Unlike DAT_STATUS, this leaves the condition in place.
TW_UINT16 LastCondition() {
    return gSource.condition;
}

void Unload() {
    EndScan();
    host::CloseDialog();
    // Rebuilding the object in place brings back every initial value, state 3 included, and drops
    // the manager's entry point and the callback. The scan and the dialog are closed first, while
    // the old data still exists.
    gSource.~Source();
    new (&gSource) Source();
}

} // namespace orvand::twain
