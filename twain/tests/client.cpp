// The application's side of a scan, shared by the hosts.
#include "twain/tests/client.h"

#include <cmath>
#include <cstddef>
#include <cstring>

namespace orvand::twain::client {

// Plays the application in a scan, sending every triplet through the caller's Link so that hosts
// can share the same sequence. A row of this table gives RunCase its settings: SetOne negotiates
// them, the frame goes in by DAT_IMAGELAYOUT, and the enabled source then yields images until its
// pending count is 0. Each image becomes PNM by PnmFromDib or PnmFromRows, ready to compare with
// the output of the row's command line. The frame and the command line must name the same area:
// 0.5 to 2.5 inches is -l 12.7 -x 50.8, as are 1.27 to 6.35 cm and pixels 100 to 500 at 200 dpi.
const Case kCases[] = {
    {"colour-native", "sim", TWPT_RGB, TWSX_NATIVE, TWUN_INCHES, 100, 0.5, 0.5, 2.5, 2.0, -1,
     "-d sim --mode color --resolution 100 -l 12.7 -t 12.7 -x 50.8 -y 38.1"},
    {"colour-memory", "sim", TWPT_RGB, TWSX_MEMORY, TWUN_INCHES, 100, 0.5, 0.5, 2.5, 2.0, -1,
     "-d sim --mode color --resolution 100 -l 12.7 -t 12.7 -x 50.8 -y 38.1"},
    {"grey-native", "sim", TWPT_GRAY, TWSX_NATIVE, TWUN_CENTIMETERS, 150, 1.27, 1.27, 6.35, 5.08, -1,
     "-d sim --mode gray --resolution 150 -l 12.7 -t 12.7 -x 50.8 -y 38.1"},
    {"grey-memory", "sim", TWPT_GRAY, TWSX_MEMORY, TWUN_CENTIMETERS, 150, 1.27, 1.27, 6.35, 5.08, -1,
     "-d sim --mode gray --resolution 150 -l 12.7 -t 12.7 -x 50.8 -y 38.1"},
    {"lineart-native", "sim", TWPT_BW, TWSX_NATIVE, TWUN_PIXELS, 200, 100, 100, 500, 400, -1,
     "-d sim --mode lineart --resolution 200 -l 12.7 -t 12.7 -x 50.8 -y 38.1"},
    {"lineart-memory", "sim", TWPT_BW, TWSX_MEMORY, TWUN_PIXELS, 200, 100, 100, 500, 400, -1,
     "-d sim --mode lineart --resolution 200 -l 12.7 -t 12.7 -x 50.8 -y 38.1"},
    {"film-native", "sim:film", TWPT_RGB, TWSX_NATIVE, TWUN_INCHES, 300, 0, 0, 0, 0, 2,
     "-d sim:film --mode color --resolution 300 --frames 1-2"},
    {"film-memory", "sim:film", TWPT_GRAY, TWSX_MEMORY, TWUN_INCHES, 300, 0, 0, 0, 0, 2,
     "-d sim:film --mode gray --resolution 300 --frames 1-2"},
};
// Counted here because the header declares the array without a bound, so sizeof cannot be taken in
// other sources.
const std::size_t kCaseCount = sizeof kCases / sizeof kCases[0];

// Rounds to the nearest 1/65536 and splits the result into TWAIN's whole and fraction. 1.27 gives
// 83231, so Whole is 1 and Frac 17695. The fraction adds to the whole even below zero: -1000.5 is
// Whole -1001 with Frac 0x8000. The value must fit a signed 16-bit whole part.
uint32_t Fix32Bits(double value) {
    const auto v = static_cast<int32_t>(std::lround(value * 65536.0));
    TW_FIX32 f;
    f.Whole = static_cast<TW_INT16>(v >> 16);
    f.Frac = static_cast<TW_UINT16>(v & 0xFFFF);
    // The struct's memory order is kept, as a container's Item holds it: on a little-endian
    // machine Whole lands in the low half, so 100.0 becomes 0x00000064 and not 0x00640000.
    uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

namespace {

// Undoes the packing of Fix32Bits by copying the same four bytes back, so a frame edge and a
// capability value of the same number are bit for bit equal.
TW_FIX32 Fix(double v) {
    const uint32_t bits = Fix32Bits(v);
    TW_FIX32 f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Reads little-endian byte by byte, so p needs no alignment. The top byte is widened to unsigned
// before its shift, as 0x80 or more shifted by 24 would not fit an int.
uint32_t U32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// PBM (P4) has no maximum value line, hence the flag. A 200 x 150 colour image gets "P6\n200
// 150\n255\n"; the spacing counts, as the images are compared byte for byte.
std::vector<uint8_t> Header(const char *magic, uint32_t width, uint32_t height, bool maxval) {
    std::string h = std::string(magic) + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
    if (maxval) {
        h += "255\n";
    }
    return std::vector<uint8_t>(h.begin(), h.end());
}

// Demands one exact return code, so TWRC_CHECKSTATUS fails a step that wants TWRC_SUCCESS. *error
// is written only on a mismatch.
bool Step(TW_UINT16 rc, TW_UINT16 want, const char *what, std::string *error) {
    if (rc != want) {
        *error = std::string(what) + ": return code " + std::to_string(rc);
        return false;
    }
    return true;
}

} // namespace

// The application owns the container: it is made and filled here, lent to the source for MSG_SET
// and freed after the call whatever the return code. The code goes back unjudged, so callers can
// also use it to provoke a refusal.
TW_UINT16 SetOne(const Link &link, TW_UINT16 cap, TW_UINT16 type, uint32_t value) {
    TW_CAPABILITY c{};
    c.Cap = cap;
    c.ConType = TWON_ONEVALUE;
    c.hContainer = link.alloc(sizeof(TW_ONEVALUE));
    auto *one = static_cast<TW_ONEVALUE *>(link.lock(c.hContainer));
    one->ItemType = type;
    // Types other than the three 32-bit ones listed keep their low 16 bits, with the upper half of
    // Item zero. An INT16 of -1 therefore travels as 0x0000FFFF.
    one->Item = type == TWTY_FIX32 || type == TWTY_INT32 || type == TWTY_UINT32 ? value : (value & 0xFFFFu);
    link.unlock(c.hContainer);
    const TW_UINT16 rc = link.send(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &c);
    link.free(c.hContainer);
    return rc;
}

// Takes the source's own list first, then asks each listed capability for its value and its
// supported operations, and last tries one that is not listed. It stops at the first wrong answer
// and names the capability by its decimal number.
bool CheckCapabilities(const Link &link, std::string *error) {
    TW_CAPABILITY all{CAP_SUPPORTEDCAPS, TWON_DONTCARE16, nullptr};
    if (!Step(link.send(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &all), TWRC_SUCCESS, "CAP_SUPPORTEDCAPS",
              error)) {
        return false;
    }
    std::vector<TW_UINT16> caps;
    {
        const auto *a = static_cast<const uint8_t *>(link.lock(all.hContainer));
        TW_ARRAY head;
        // Only the fixed head before ItemList is copied; the items are then read from the handle
        // by offset.
        std::memcpy(&head, a, offsetof(TW_ARRAY, ItemList));
        if (all.ConType != TWON_ARRAY || head.ItemType != TWTY_UINT16 || head.NumItems < 19 ||
            head.NumItems > 64) {
            *error = "CAP_SUPPORTEDCAPS is no array of UINT16";
            return false;
        }
        for (uint32_t i = 0; i < head.NumItems; ++i) {
            TW_UINT16 c = 0;
            // Items are packed two bytes apart behind the head, so memcpy avoids relying on their
            // alignment.
            std::memcpy(&c, a + offsetof(TW_ARRAY, ItemList) + 2 * i, 2);
            caps.push_back(c);
        }
        link.unlock(all.hContainer);
        link.free(all.hContainer);
    }
    for (TW_UINT16 c : caps) {
        TW_CAPABILITY cap{c, TWON_DONTCARE16, nullptr};
        // The four container codes are consecutive, from TWON_ARRAY to TWON_RANGE, so two
        // comparisons accept any of them.
        if (link.send(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &cap) != TWRC_SUCCESS ||
            cap.hContainer == nullptr || cap.ConType < TWON_ARRAY || cap.ConType > TWON_RANGE) {
            *error = "MSG_GET of capability " + std::to_string(c);
            return false;
        }
        link.free(cap.hContainer);
        TW_CAPABILITY q{c, TWON_DONTCARE16, nullptr};
        if (link.send(DG_CONTROL, DAT_CAPABILITY, MSG_QUERYSUPPORT, &q) != TWRC_SUCCESS ||
            q.ConType != TWON_ONEVALUE) {
            *error = "MSG_QUERYSUPPORT of capability " + std::to_string(c);
            return false;
        }
        TW_ONEVALUE one;
        // Copied out so the handle can be released before the answer is judged.
        std::memcpy(&one, link.lock(q.hContainer), sizeof one);
        link.unlock(q.hContainer);
        link.free(q.hContainer);
        if (one.ItemType != TWTY_INT32 || (one.Item & TWQC_GET) == 0) {
            *error = "MSG_QUERYSUPPORT of capability " + std::to_string(c) + " lacks TWQC_GET";
            return false;
        }
    }
    TW_CAPABILITY unknown{0x1234, TWON_DONTCARE16, nullptr};
    TW_STATUS status{};
    // The order of the operands matters: DAT_STATUS has to follow the failed MSG_GET directly,
    // since it reports the condition of the last failure.
    if (link.send(DG_CONTROL, DAT_CAPABILITY, MSG_GET, &unknown) != TWRC_FAILURE ||
        link.send(DG_CONTROL, DAT_STATUS, MSG_GET, &status) != TWRC_SUCCESS ||
        status.ConditionCode != TWCC_CAPUNSUPPORTED) {
        *error = "an unknown capability is not TWCC_CAPUNSUPPORTED";
        return false;
    }
    return true;
}

std::vector<uint8_t> PnmFromDib(const uint8_t *dib, std::size_t size) {
    // The size is tested first, so the header fields below are read only when 40 bytes are there.
    if (size < 40 || U32(dib) != 40) {
        return {};
    }
    const uint32_t width = U32(dib + 4), height = U32(dib + 8);
    const uint32_t bits = dib[14] | dib[15] << 8;
    const uint32_t palette = U32(dib + 32);
    // DIB rows are padded to a multiple of 4 bytes: 25 pixels of 8 bits are 200 bits, (200 + 31) /
    // 32 * 4 = 28 bytes. The 64-bit product keeps a huge width from wrapping before the size
    // check.
    const uint64_t stride = (static_cast<uint64_t>(width) * bits + 31) / 32 * 4;
    if ((bits != 1 && bits != 8 && bits != 24) || 40 + palette * 4ull + stride * height > size) {
        return {};
    }
    const uint8_t *pal = dib + 40;
    const uint8_t *data = pal + palette * 4;
    std::vector<uint8_t> out = Header(bits == 24 ? "P6" : bits == 8 ? "P5" : "P4", width, height, bits != 1);
    for (uint32_t y = 0; y < height; ++y) {
        // A DIB stores its bottom row first, so output row 0 comes from stored row height - 1.
        const uint8_t *row = data + (height - 1 - y) * stride;
        if (bits == 24) {
            // DIB pixels are blue, green, red and PNM wants red first. Stopping at width leaves
            // the row's padding out.
            for (uint32_t x = 0; x < width; ++x) {
                out.push_back(row[3 * x + 2]);
                out.push_back(row[3 * x + 1]);
                out.push_back(row[3 * x]);
            }
        } else if (bits == 8) {
            for (uint32_t x = 0; x < width; ++x) {
                out.push_back(pal[4 * row[x]]); // the grey the palette gives the index
            }
        } else {
            // PBM's 1 is black: the pixels whose palette entry is dark.
            for (uint32_t b = 0; b < (width + 7) / 8; ++b) {
                uint8_t v = 0;
                // The second bound stops at the last pixel, so the unused low bits of the final
                // byte stay 0.
                for (uint32_t i = 0; i < 8 && b * 8 + i < width; ++i) {
                    const uint32_t index = (row[b] >> (7 - i)) & 1u;
                    if (pal[4 * index] < 128) {
                        v |= static_cast<uint8_t>(0x80u >> i);
                    }
                }
                out.push_back(v);
            }
        }
    }
    return out;
}

// Needs rows to hold height times bytesPerRow bytes. Strips are already top-down and in PNM's
// channel order, so rows are only trimmed to their used bytes and, for line art, inverted.
std::vector<uint8_t> PnmFromRows(const TW_IMAGEINFO &info, const std::vector<uint8_t> &rows,
                                 uint32_t bytesPerRow) {
    const auto width = static_cast<uint32_t>(info.ImageWidth),
               height = static_cast<uint32_t>(info.ImageLength);
    const bool bw = info.PixelType == TWPT_BW;
    std::vector<uint8_t> out = Header(info.PixelType == TWPT_RGB ? "P6"
                                      : bw                       ? "P4"
                                                                 : "P5",
                                      width, height, !bw);
    const uint32_t used = bw ? (width + 7) / 8 : width * static_cast<uint32_t>(info.SamplesPerPixel);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t *row = rows.data() + static_cast<std::size_t>(y) * bytesPerRow;
        for (uint32_t b = 0; b < used; ++b) {
            uint8_t v = row[b];
            if (bw) {
                // Chocolate (0 black) to PBM, the bits past the last pixel 0.
                const uint32_t tail = width - b * 8;
                // With 50 pixels, byte 6 has a tail of 2: 0xFF << 6 cut to a byte is 0xC0, which
                // keeps the two real pixels. The inversion would otherwise turn the unused bits
                // into 1.
                v = static_cast<uint8_t>(~v & (tail >= 8 ? 0xFF : 0xFF << (8 - tail)));
            }
            out.push_back(v);
        }
    }
    return out;
}

bool RunCase(const Link &link, const Case &c, std::vector<Image> &images, std::string *error) {
    images.clear();
    // The units and the resolution must be set before the layout, because the frame's numbers are
    // read in the current units and pixels depend on the resolution: 100 pixels at 200 dpi is half
    // an inch.
    if (!Step(SetOne(link, ICAP_XFERMECH, TWTY_UINT16, c.mech), TWRC_SUCCESS, "ICAP_XFERMECH", error) ||
        !Step(SetOne(link, ICAP_PIXELTYPE, TWTY_UINT16, c.pixelType), TWRC_SUCCESS, "ICAP_PIXELTYPE",
              error) ||
        !Step(SetOne(link, ICAP_XRESOLUTION, TWTY_FIX32, Fix32Bits(c.resolution)), TWRC_SUCCESS,
              "ICAP_XRESOLUTION", error) ||
        !Step(SetOne(link, ICAP_YRESOLUTION, TWTY_FIX32, Fix32Bits(c.resolution)), TWRC_SUCCESS,
              "ICAP_YRESOLUTION", error) ||
        !Step(SetOne(link, CAP_XFERCOUNT, TWTY_INT16, static_cast<uint16_t>(c.xferCount)), TWRC_SUCCESS,
              "CAP_XFERCOUNT", error) ||
        !Step(SetOne(link, ICAP_UNITS, TWTY_UINT16, c.units), TWRC_SUCCESS, "ICAP_UNITS", error)) {
        return false;
    }
    if (c.right > 0) {
        TW_IMAGELAYOUT layout{};
        layout.Frame.Left = Fix(c.left);
        layout.Frame.Top = Fix(c.top);
        layout.Frame.Right = Fix(c.right);
        layout.Frame.Bottom = Fix(c.bottom);
        if (!Step(link.send(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout), TWRC_SUCCESS, "DAT_IMAGELAYOUT",
                  error)) {
            return false;
        }
    }
    TW_USERINTERFACE ui{};
    // Without the dialog no user has to press Scan; the source gives its notice by itself.
    ui.ShowUI = 0;
    if (!Step(link.send(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS, "MSG_ENABLEDS",
              error)) {
        return false;
    }
    const TW_UINT16 notice = link.waitNotice();
    if (notice != MSG_XFERREADY) {
        *error = "no MSG_XFERREADY (" + std::to_string(notice) + ")";
        return false;
    }
    TW_PENDINGXFERS pending{};
    // MSG_XFERREADY promises at least one image, so the count is tested after the transfer. Two
    // film frames leave 1 after the first MSG_ENDXFER and 0 after the second.
    do {
        TW_IMAGEINFO info{};
        if (!Step(link.send(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS, "DAT_IMAGEINFO", error)) {
            return false;
        }
        Image image;
        if (c.mech == TWSX_NATIVE) {
            TW_HANDLE dib = nullptr;
            if (!Step(link.send(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE,
                      "native transfer", error)) {
                return false;
            }
            // A Link cannot tell a handle's size, so it is rebuilt from the DIB's header. A 300 x
            // 225 grey image is 40 + 256 * 4 + 300 * 225 = 68564 bytes.
            const auto *p = static_cast<const uint8_t *>(link.lock(dib));
            const std::size_t header = 40;
            const uint32_t bits = p[14] | p[15] << 8;
            const uint32_t palette = U32(p + 32);
            const uint64_t stride = (static_cast<uint64_t>(U32(p + 4)) * bits + 31) / 32 * 4;
            image.pnm = PnmFromDib(p, static_cast<std::size_t>(header + palette * 4 + stride * U32(p + 8)));
            link.unlock(dib);
            // The source made the DIB, but the application owns it once the transfer is done.
            link.free(dib);
        } else {
            TW_SETUPMEMXFER setup{};
            if (!Step(link.send(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS,
                      "DAT_SETUPMEMXFER", error)) {
                return false;
            }
            // A buffer of about three rows, so a page takes many strips.
            const uint32_t size = setup.MinBufSize * 3;
            std::vector<uint8_t> buffer(size), rows;
            uint32_t bytesPerRow = 0;
            TW_UINT16 rc = TWRC_SUCCESS;
            uint32_t nextRow = 0;
            // TWRC_SUCCESS means more strips follow. TWRC_XFERDONE comes with the last strip,
            // which is still checked and stored below before the loop ends.
            while (rc == TWRC_SUCCESS) {
                TW_IMAGEMEMXFER x{};
                x.Memory.Flags = TWMF_APPOWNS | TWMF_POINTER;
                x.Memory.Length = size;
                x.Memory.TheMem = buffer.data();
                rc = link.send(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x);
                if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE) {
                    *error = "memory transfer: return code " + std::to_string(rc);
                    return false;
                }
                // A strip must start at the row after the previous one and hold whole rows, or the
                // joined rows would not form the image.
                if (x.YOffset != nextRow || x.BytesWritten != x.Rows * x.BytesPerRow) {
                    *error = "memory transfer: strip out of order";
                    return false;
                }
                nextRow += x.Rows;
                bytesPerRow = x.BytesPerRow;
                // Only the bytes written count; the last strip may leave older rows at the
                // buffer's end.
                rows.insert(rows.end(), buffer.begin(), buffer.begin() + x.BytesWritten);
            }
            image.pnm = PnmFromRows(info, rows, bytesPerRow);
        }
        if (image.pnm.empty()) {
            *error = "malformed image";
            return false;
        }
        images.push_back(std::move(image));
        if (!Step(link.send(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS, "MSG_ENDXFER",
                  error)) {
            return false;
        }
    } while (pending.Count != 0);
    // The last MSG_ENDXFER has put the source back in its enabled state, the one where it accepts
    // MSG_DISABLEDS.
    return Step(link.send(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS, "MSG_DISABLEDS",
                error);
}

} // namespace orvand::twain::client
