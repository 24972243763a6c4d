// Each capability's item type, container, values, current and default, and
// what setting it changes; the containers built for MSG_GET and read for
// MSG_SET.
#include "twain/capability.h"

#include "twain/host.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace orvand::twain {

// Answers TWAIN capability messages and converts lengths between TW_FIX32 and mils.
// NegotiateCapability has Describe turn the scanner's view and the settings into a Desc;
// FullContainer or OneValue packs that into a new handle, while for MSG_SET ReadSetValue takes one
// value from the application's container and Apply checks it against the same Desc. No state is
// kept between calls: settings belong to the caller. This table is what CAP_SUPPORTEDCAPS reports,
// so an entry here needs a case in Describe, and a settable one a case in Apply too.
const TW_UINT16 kSupportedCaps[] = {
    CAP_XFERCOUNT,     ICAP_COMPRESSION,    ICAP_PIXELTYPE,      ICAP_UNITS,       ICAP_XFERMECH,
    CAP_SUPPORTEDCAPS, CAP_INDICATORS,      CAP_UICONTROLLABLE,  CAP_DEVICEONLINE, ICAP_BRIGHTNESS,
    ICAP_CONTRAST,     ICAP_PHYSICALWIDTH,  ICAP_PHYSICALHEIGHT, ICAP_XRESOLUTION, ICAP_YRESOLUTION,
    ICAP_PIXELFLAVOR,  ICAP_SUPPORTEDSIZES, ICAP_THRESHOLD,      ICAP_BITDEPTH};
const uint32_t kSupportedCapCount = sizeof kSupportedCaps / sizeof kSupportedCaps[0];

TW_FIX32 ToFix32(double value) {
    // The upper limit times 65536 rounds to 2147483647, the largest int32_t; a limit of 32768
    // would overflow the cast below.
    const double clamped = std::clamp(value, -32768.0, 32767.99998);
    const auto v = static_cast<int32_t>(std::lround(clamped * 65536.0));
    TW_FIX32 f;
    f.Whole = static_cast<TW_INT16>(v >> 16);
    f.Frac = static_cast<TW_UINT16>(v & 0xFFFF);
    return f;
}

double FromFix32(TW_FIX32 value) {
    return value.Whole + value.Frac / 65536.0;
}

namespace {

// Mils in one unit: 1000 for an inch, about 393.7 for a centimetre, 3.33 for a pixel at 300 dpi.
// Pixels without a resolution give 0, which MilsToFix32 must test before it divides. Other unit
// codes count as inches.
double MilsPerUnit(Units u) {
    switch (u.units) {
    case TWUN_CENTIMETERS:
        return 1000.0 / 2.54;
    case TWUN_PIXELS:
        return u.resolution == 0 ? 0.0 : 1000.0 / u.resolution;
    default:
        return 1000.0;
    }
}

} // namespace

TW_FIX32 MilsToFix32(uint32_t mils, Units units) {
    const double per = MilsPerUnit(units);
    return ToFix32(per == 0 ? 0.0 : mils / per);
}

int64_t Fix32ToMils(TW_FIX32 value, Units units) {
    const double mils = FromFix32(value) * MilsPerUnit(units);
    // Negated so that NaN is caught too. Down to half a mil below zero counts as 0; without the
    // max below, llround would turn exactly -0.5 into -1.
    if (!(mils >= -0.5)) {
        return -1;
    }
    return std::llround(std::max(mils, 0.0));
}

// `area` is written only when the frame is accepted, so the caller's old area survives Refused. In
// pixels with a resolution of 0, each edge becomes 0 mils and the frame is refused.
AreaFit FitArea(const TW_FRAME &frame, Units units, uint32_t bedWidthMils, uint32_t bedLengthMils,
                Area &area) {
    const int64_t left = Fix32ToMils(frame.Left, units), top = Fix32ToMils(frame.Top, units);
    const int64_t right = Fix32ToMils(frame.Right, units), bottom = Fix32ToMils(frame.Bottom, units);
    if (left < 0 || top < 0 || right < 0 || bottom < 0 || right <= left || bottom <= top) {
        return AreaFit::Refused;
    }
    Area a;
    a.left = static_cast<uint32_t>(std::min<int64_t>(left, bedWidthMils));
    a.top = static_cast<uint32_t>(std::min<int64_t>(top, bedLengthMils));
    a.right = static_cast<uint32_t>(std::min<int64_t>(right, bedWidthMils));
    a.bottom = static_cast<uint32_t>(std::min<int64_t>(bottom, bedLengthMils));
    // A frame wholly past the bed passes the first check but collapses here: from 9000 to 9500 on
    // a bed of 8500, both edges become 8500.
    if (a.right <= a.left || a.bottom <= a.top) {
        return AreaFit::Refused;
    }
    area = a;
    const bool moved = a.left != left || a.top != top || a.right != right || a.bottom != bottom;
    // A frame given in the units that is not a whole number of mils is kept
    // as the nearest mils: that is no adjustment the application must hear of.
    return moved ? AreaFit::Adjusted : AreaFit::Exact;
}

namespace {

// Chooses the container FullContainer builds and the fields of Desc that count: `values` for Enum
// and Array, `min`, `max` and `step` for Range, only `current` and `defaultValue` for One.
enum class Kind { One, Enum, Range, Array };

// One capability as the source offers it now: values as 32-bit items (a
// TW_FIX32 as its bytes, 16-bit types in the low half).
struct Desc {
    Kind kind = Kind::One;
    TW_UINT16 type = TWTY_UINT16;
    bool readOnly = false;
    std::vector<uint32_t> values; // Enum, Array
    uint32_t min = 0, max = 0, step = 0;
    uint32_t current = 0, defaultValue = 0;
};

// The bits serve for storing and for testing equality. Their numeric order is not that of the
// numbers, as Whole lands in the low half on a little-endian machine, so Apply goes back through
// BitsFix before it compares sizes.
uint32_t FixBits(TW_FIX32 f) {
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

TW_FIX32 BitsFix(uint32_t bits) {
    TW_FIX32 f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

uint32_t FixOf(double v) {
    return FixBits(ToFix32(v));
}

// Bytes an item takes in a container. Types not named count as four, which is right for TWTY_FIX32
// and TWTY_INT32; a string or frame type would need its own case.
uint32_t ItemSize(TW_UINT16 type) {
    switch (type) {
    case TWTY_INT8:
    case TWTY_UINT8:
        return 1;
    case TWTY_INT16:
    case TWTY_UINT16:
    case TWTY_BOOL:
        return 2;
    default:
        return 4;
    }
}

// A4 and US Letter in mils, where they fit the bed.
struct Size {
    TW_UINT16 code;
    uint32_t width, length;
};
constexpr Size kSizes[] = {{TWSS_A4, 8268, 11693}, {TWSS_USLETTER, 8500, 11000}};

std::vector<uint32_t> PixelTypes(const CapabilityView &v) {
    std::vector<uint32_t> t;
    if (v.lineArt) {
        t.push_back(TWPT_BW);
    }
    if (v.grey) {
        t.push_back(TWPT_GRAY);
    }
    if (v.colour) {
        t.push_back(TWPT_RGB);
    }
    return t;
}

uint32_t DepthOf(TW_UINT16 pixelType) {
    return pixelType == TWPT_BW ? 1 : 8;
}

// Fills a Desc for one capability, or returns false for an unknown one. Fields a case leaves alone
// keep their initial values, so `o` must be newly made: ICAP_COMPRESSION relies on `current` being
// 0, the value of TWCP_NONE.
bool Describe(TW_UINT16 cap, const CapabilityView &v, const CapSettings &d, const CapSettings &s, Desc &o) {
    const Units units{s.units, s.resolution};
    const Units defaultUnits{d.units, d.resolution};
    switch (cap) {
    case CAP_XFERCOUNT:
        o.type = TWTY_INT16;
        // Cast through uint16_t so that -1 becomes 0xFFFF and not 0xFFFFFFFF: the upper half of a
        // 16-bit item stays clear, just as GetItem returns it.
        o.current = static_cast<uint16_t>(s.xferCount);
        o.defaultValue = static_cast<uint16_t>(d.xferCount);
        return true;
    case ICAP_COMPRESSION:
        o.kind = Kind::Enum;
        o.values = {TWCP_NONE};
        return true;
    case ICAP_PIXELTYPE:
        o.kind = Kind::Enum;
        o.values = PixelTypes(v);
        o.current = s.pixelType;
        o.defaultValue = d.pixelType;
        return true;
    case ICAP_UNITS:
        o.kind = Kind::Enum;
        o.values = {TWUN_INCHES, TWUN_CENTIMETERS, TWUN_PIXELS};
        o.current = s.units;
        o.defaultValue = d.units;
        return true;
    case ICAP_XFERMECH:
        o.kind = Kind::Enum;
        o.values = {TWSX_NATIVE, TWSX_MEMORY};
        o.current = s.xferMech;
        o.defaultValue = d.xferMech;
        return true;
    case CAP_SUPPORTEDCAPS:
        o.kind = Kind::Array;
        o.readOnly = true;
        o.values.assign(kSupportedCaps, kSupportedCaps + kSupportedCapCount);
        return true;
    case CAP_INDICATORS:
        o.type = TWTY_BOOL;
        o.current = s.indicators ? 1 : 0;
        o.defaultValue = d.indicators ? 1 : 0;
        return true;
    case CAP_UICONTROLLABLE:
    case CAP_DEVICEONLINE:
        o.type = TWTY_BOOL;
        o.readOnly = true;
        o.current = o.defaultValue = 1;
        return true;
    case ICAP_BRIGHTNESS:
    case ICAP_CONTRAST:
        o.kind = Kind::Range;
        o.type = TWTY_FIX32;
        o.min = FixOf(-1000);
        o.max = FixOf(1000);
        o.step = FixOf(1);
        o.current = FixOf(cap == ICAP_BRIGHTNESS ? s.brightness : s.contrast);
        o.defaultValue = FixOf(cap == ICAP_BRIGHTNESS ? d.brightness : d.contrast);
        return true;
    case ICAP_PHYSICALWIDTH:
    case ICAP_PHYSICALHEIGHT: {
        const uint32_t mils = cap == ICAP_PHYSICALWIDTH ? v.bedWidthMils : v.bedLengthMils;
        o.type = TWTY_FIX32;
        o.readOnly = true;
        // The bed is fixed but its number follows the units: 8500 mils are 8.5 in inches and 2550
        // in pixels at 300 dpi. The default is given in the default units, not the current ones.
        o.current = FixBits(MilsToFix32(mils, units));
        o.defaultValue = FixBits(MilsToFix32(mils, defaultUnits));
        return true;
    }
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION:
        o.kind = Kind::Range;
        o.type = TWTY_FIX32;
        o.min = FixOf(v.minResolution);
        o.max = FixOf(v.maxResolution);
        o.step = FixOf(1);
        o.current = FixOf(s.resolution);
        o.defaultValue = FixOf(d.resolution);
        return true;
    case ICAP_PIXELFLAVOR:
        o.kind = Kind::Enum;
        o.values = {TWPF_CHOCOLATE};
        return true;
    case ICAP_SUPPORTEDSIZES:
        o.kind = Kind::Enum;
        o.values = {TWSS_NONE};
        for (const Size &z : kSizes) {
            // Both sides must fit: a bed of 8500 by 11690 mils lists US Letter but not A4, whose
            // length is 11693.
            if (z.width <= v.bedWidthMils && z.length <= v.bedLengthMils) {
                o.values.push_back(z.code);
            }
        }
        o.current = s.supportedSize;
        o.defaultValue = d.supportedSize;
        return true;
    case ICAP_THRESHOLD:
        // Line art is made by the scanner at a fixed threshold.
        o.kind = Kind::Enum;
        o.type = TWTY_FIX32;
        o.values = {FixOf(128)};
        o.current = o.defaultValue = FixOf(128);
        return true;
    case ICAP_BITDEPTH:
        o.kind = Kind::Enum;
        o.values = {DepthOf(s.pixelType)};
        o.current = s.bitDepth;
        o.defaultValue = DepthOf(d.pixelType);
        return true;
    default:
        return false;
    }
}

// Sets one value; the result says whether it was taken as given, adjusted
// (TWRC_CHECKSTATUS) or refused.
CapResult Apply(TW_UINT16 cap, uint32_t value, const CapabilityView &v, const Desc &desc, CapSettings &s) {
    const CapResult ok{TWRC_SUCCESS, TWCC_SUCCESS}, bad{TWRC_FAILURE, TWCC_BADVALUE};
    auto listed = [&](uint32_t x) {
        return std::find(desc.values.begin(), desc.values.end(), x) != desc.values.end();
    };
    switch (cap) {
    case CAP_XFERCOUNT: {
        // Undoes the widening in Describe: 0xFFFF is read back as -1, TWAIN's count for all
        // images. Zero and the other negatives are refused.
        const auto n = static_cast<int16_t>(static_cast<uint16_t>(value));
        if (n != -1 && n <= 0) {
            return bad;
        }
        s.xferCount = n;
        return ok;
    }
    case ICAP_PIXELTYPE:
        if (!listed(value)) {
            return bad;
        }
        s.pixelType = static_cast<TW_UINT16>(value);
        // The depth moves with the pixel type, so the current ICAP_BITDEPTH stays the one value
        // Describe lists.
        s.bitDepth = static_cast<TW_UINT16>(DepthOf(s.pixelType));
        return ok;
    case ICAP_UNITS:
        if (!listed(value)) {
            return bad;
        }
        s.units = static_cast<TW_UINT16>(value);
        return ok;
    case ICAP_XFERMECH:
        if (!listed(value)) {
            return bad;
        }
        s.xferMech = static_cast<TW_UINT16>(value);
        return ok;
    case CAP_INDICATORS:
        if (value > 1) {
            return bad;
        }
        s.indicators = value != 0;
        return ok;
    case ICAP_BRIGHTNESS:
    case ICAP_CONTRAST:
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION: {
        const double x = FromFix32(BitsFix(value));
        const double lo = FromFix32(BitsFix(desc.min)), hi = FromFix32(BitsFix(desc.max));
        if (x < lo || x > hi) {
            return bad;
        }
        // Settings hold whole numbers, in line with the range's step of 1. A request for 300.4 dpi
        // is stored as 300 and returns TWRC_CHECKSTATUS, which tells the application to read the
        // value back.
        const auto whole = static_cast<int32_t>(std::lround(x));
        if (cap == ICAP_BRIGHTNESS) {
            s.brightness = whole;
        } else if (cap == ICAP_CONTRAST) {
            s.contrast = whole;
        } else {
            // One resolution across and down: the driver scans square pixels.
            s.resolution = static_cast<uint32_t>(whole);
        }
        return whole == x ? ok : CapResult{TWRC_CHECKSTATUS, TWCC_SUCCESS};
    }
    case ICAP_SUPPORTEDSIZES:
        if (!listed(value)) {
            return bad;
        }
        s.supportedSize = static_cast<TW_UINT16>(value);
        // A named size also puts the scan area at the bed's origin; TWSS_NONE matches no entry and
        // leaves the area as it was.
        for (const Size &z : kSizes) {
            if (z.code == value) {
                s.left = s.top = 0;
                s.right = z.width;
                s.bottom = z.length;
            }
        }
        return ok;
    case ICAP_BITDEPTH:
    case ICAP_COMPRESSION:
    case ICAP_PIXELFLAVOR:
    case ICAP_THRESHOLD:
        // Each of these lists a single value, so setting it succeeds with nothing to store.
        return listed(value) ? ok : bad;
    default:
        (void)v;
        return bad;
    }
}

// A new handle holding `bytes`, filled by `fill`; null when there is no memory.
template <typename F> void *Container(std::size_t bytes, F fill) {
    void *h = host::AllocHandle(bytes);
    if (h == nullptr) {
        return nullptr;
    }
    auto *p = static_cast<uint8_t *>(host::LockHandle(h));
    if (p == nullptr) {
        host::FreeHandle(h);
        return nullptr;
    }
    // Zeroed first, so bytes that `fill` skips, such as the upper half of a TW_ONEVALUE item of a
    // 16-bit type, are 0 and not leftover memory.
    std::memset(p, 0, bytes);
    fill(p);
    host::UnlockHandle(h);
    return h;
}

// Narrowing before the copy puts the value in the item's first bytes whatever the byte order, and
// memcpy allows for items that are not aligned in the list.
void PutItem(uint8_t *at, TW_UINT16 type, uint32_t value) {
    const uint32_t n = ItemSize(type);
    if (n == 1) {
        *at = static_cast<uint8_t>(value);
    } else if (n == 2) {
        const auto v = static_cast<uint16_t>(value);
        std::memcpy(at, &v, 2);
    } else {
        std::memcpy(at, &value, 4);
    }
}

// Short items are widened with zeros, not with the sign, so a value read here compares equal to
// the one Describe lists.
uint32_t GetItem(const uint8_t *at, TW_UINT16 type) {
    const uint32_t n = ItemSize(type);
    if (n == 1) {
        return *at;
    }
    if (n == 2) {
        uint16_t v = 0;
        std::memcpy(&v, at, 2);
        return v;
    }
    uint32_t v = 0;
    std::memcpy(&v, at, 4);
    return v;
}

void *OneValue(TW_UINT16 type, uint32_t value) {
    return Container(sizeof(TW_ONEVALUE), [&](uint8_t *p) {
        auto *one = reinterpret_cast<TW_ONEVALUE *>(p);
        one->ItemType = type;
        PutItem(p + offsetof(TW_ONEVALUE, Item), type, value);
    });
}

void *FullContainer(const Desc &d, TW_UINT16 &conType) {
    const uint32_t size = ItemSize(d.type);
    switch (d.kind) {
    case Kind::Enum: {
        conType = TWON_ENUMERATION;
        const auto count = static_cast<uint32_t>(d.values.size());
        auto index = [&](uint32_t x) {
            const auto it = std::find(d.values.begin(), d.values.end(), x);
            // A value missing from the list gives index 0, as an index past the end would lead the
            // application out of the list. With the units at centimetres the index is 1.
            return static_cast<uint32_t>(it == d.values.end() ? 0 : it - d.values.begin());
        };
        // Sized from the offset of ItemList, since the list's real length is known only here:
        // three 16-bit units need that offset plus 6 bytes.
        return Container(offsetof(TW_ENUMERATION, ItemList) + std::size_t{count} * size, [&](uint8_t *p) {
            auto *e = reinterpret_cast<TW_ENUMERATION *>(p);
            e->ItemType = d.type;
            e->NumItems = count;
            e->CurrentIndex = index(d.current);
            e->DefaultIndex = index(d.defaultValue);
            for (uint32_t i = 0; i < count; ++i) {
                PutItem(p + offsetof(TW_ENUMERATION, ItemList) + i * size, d.type, d.values[i]);
            }
        });
    }
    case Kind::Array: {
        conType = TWON_ARRAY;
        const auto count = static_cast<uint32_t>(d.values.size());
        return Container(offsetof(TW_ARRAY, ItemList) + std::size_t{count} * size, [&](uint8_t *p) {
            auto *a = reinterpret_cast<TW_ARRAY *>(p);
            a->ItemType = d.type;
            a->NumItems = count;
            for (uint32_t i = 0; i < count; ++i) {
                PutItem(p + offsetof(TW_ARRAY, ItemList) + i * size, d.type, d.values[i]);
            }
        });
    }
    case Kind::Range:
        conType = TWON_RANGE;
        // A range's fields are 32 bits wide for any item type, so the items go in whole, without
        // PutItem.
        return Container(sizeof(TW_RANGE), [&](uint8_t *p) {
            auto *r = reinterpret_cast<TW_RANGE *>(p);
            r->ItemType = d.type;
            r->MinValue = d.min;
            r->MaxValue = d.max;
            r->StepSize = d.step;
            r->DefaultValue = d.defaultValue;
            r->CurrentValue = d.current;
        });
    default:
        conType = TWON_ONEVALUE;
        return OneValue(d.type, d.current);
    }
}

// The value a MSG_SET container carries, read within the handle's size.
bool ReadSetValue(const TW_CAPABILITY &cap, const Desc &d, uint32_t &value) {
    const std::size_t size = host::HandleSize(cap.hContainer);
    const auto *p = static_cast<const uint8_t *>(host::LockHandle(cap.hContainer));
    if (p == nullptr) {
        return false;
    }
    bool ok = false;
    const uint32_t item = ItemSize(d.type);
    // Stays 0 when the block is too short to hold a type. No Desc here uses that type, so the
    // comparison fails and nothing more is read.
    TW_UINT16 type = 0;
    if (size >= 2) {
        std::memcpy(&type, p, 2);
    }
    if (type == d.type) {
        if (cap.ConType == TWON_ONEVALUE && size >= sizeof(TW_ONEVALUE)) {
            value = GetItem(p + offsetof(TW_ONEVALUE, Item), d.type);
            ok = true;
        } else if (cap.ConType == TWON_ENUMERATION && d.kind == Kind::Enum &&
                   size >= offsetof(TW_ENUMERATION, ItemList)) {
            TW_ENUMERATION e;
            std::memcpy(&e, p, offsetof(TW_ENUMERATION, ItemList));
            // Dividing the space left avoids a product that a large NumItems could overflow. With
            // 6 bytes after the header and 2-byte items there is room for 3, so a NumItems of 4 is
            // refused.
            const std::size_t room = (size - offsetof(TW_ENUMERATION, ItemList)) / item;
            if (e.NumItems > 0 && e.NumItems <= room && e.CurrentIndex < e.NumItems) {
                // Only the item at CurrentIndex is taken; the rest of the application's list does
                // not narrow what the source offers.
                value = GetItem(p + offsetof(TW_ENUMERATION, ItemList) + std::size_t{e.CurrentIndex} * item,
                                d.type);
                ok = true;
            }
        } else if (cap.ConType == TWON_RANGE && d.kind == Kind::Range && size >= sizeof(TW_RANGE)) {
            TW_RANGE r;
            std::memcpy(&r, p, sizeof r);
            value = r.CurrentValue;
            ok = true;
        }
    }
    host::UnlockHandle(cap.hContainer);
    return ok;
}

} // namespace

// The order of the checks decides the condition code: a read-only capability gives
// TWCC_CAPBADOPERATION even when `settable` is false. The container fields of `cap` are written
// only once an answer exists; MSG_SET leaves them alone and does not free the application's
// handle.
CapResult NegotiateCapability(TW_UINT16 msg, TW_CAPABILITY &cap, const CapabilityView &view,
                              const CapSettings &defaults, CapSettings &now, bool settable) {
    Desc d;
    if (!Describe(cap.Cap, view, defaults, now, d)) {
        return {TWRC_FAILURE, TWCC_CAPUNSUPPORTED};
    }
    void *answer = nullptr;
    TW_UINT16 conType = TWON_ONEVALUE;
    CapResult result{TWRC_SUCCESS, TWCC_SUCCESS};
    switch (msg) {
    case MSG_GET:
        answer = FullContainer(d, conType);
        break;
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT:
        // An array has no single current or default item, so the whole list is the answer here
        // too.
        if (d.kind == Kind::Array) {
            answer = FullContainer(d, conType);
        } else {
            answer = OneValue(d.type, msg == MSG_GETCURRENT ? d.current : d.defaultValue);
        }
        break;
    case MSG_QUERYSUPPORT: {
        uint32_t flags = TWQC_GET | TWQC_GETCURRENT | TWQC_GETDEFAULT;
        if (!d.readOnly) {
            flags |= TWQC_SET | TWQC_RESET;
        }
        answer = OneValue(TWTY_INT32, flags);
        break;
    }
    case MSG_SET:
    case MSG_RESET: {
        if (d.readOnly) {
            return {TWRC_FAILURE, TWCC_CAPBADOPERATION};
        }
        if (!settable) {
            return {TWRC_FAILURE, TWCC_SEQERROR};
        }
        // MSG_RESET sends the default through the same Apply as MSG_SET, so side effects such as
        // the depth following the pixel type happen as well.
        uint32_t value = d.defaultValue;
        if (msg == MSG_SET) {
            if (cap.hContainer == nullptr || !ReadSetValue(cap, d, value)) {
                return {TWRC_FAILURE, TWCC_BADVALUE};
            }
        }
        // Changes go to a copy because MSG_RESET can still run out of memory after Apply has
        // succeeded; `now` is replaced when nothing is left to fail.
        CapSettings next = now;
        result = Apply(cap.Cap, value, view, d, next);
        if (result.rc == TWRC_FAILURE) {
            return result;
        }
        if (msg == MSG_RESET) {
            // `d` holds the value from before the reset, so the capability is described again from
            // `next`.
            Desc after;
            Describe(cap.Cap, view, defaults, next, after);
            answer = OneValue(after.type, after.current);
            if (answer == nullptr) {
                return {TWRC_FAILURE, TWCC_LOWMEMORY};
            }
            cap.ConType = TWON_ONEVALUE;
            cap.hContainer = answer;
        }
        now = next;
        return result;
    }
    default:
        return {TWRC_FAILURE, TWCC_BADPROTOCOL};
    }
    if (answer == nullptr) {
        return {TWRC_FAILURE, TWCC_LOWMEMORY};
    }
    cap.ConType = conType;
    cap.hContainer = answer;
    return result;
}

} // namespace orvand::twain
