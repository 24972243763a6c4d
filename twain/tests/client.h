// A TWAIN application's side of a scan, for the hosts that prove the source:
// the Windows program under Wine (through the manager's DSM_Entry), the host
// of the i686 DLL (DS_Entry through the PE32 loader) and the Linux tests
// (DS_Entry itself). Each gives the calls that differ as a Link.
#pragma once

#include "twain/twain_defs.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvand::twain::client {

struct Link {
    // One triplet to the source (through the manager where there is one).
    std::function<TW_UINT16(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data)> send;
    // Handles the application makes and frees, in the system's kind.
    std::function<void *(std::size_t)> alloc;
    std::function<void *(void *)> lock;
    std::function<void(void *)> unlock;
    std::function<void(void *)> free;
    // Waits for the source's notice (MSG_XFERREADY, MSG_CLOSEDSREQ); 0 when
    // none comes.
    std::function<TW_UINT16()> waitNotice;
};

// One scan as an application asks for it, and the orvand-scan command line
// that makes the same image.
struct Case {
    const char *name;
    const char *device;              // ORVAND_DEVICE of the source
    TW_UINT16 pixelType;             // TWPT_*
    TW_UINT16 mech;                  // TWSX_NATIVE or TWSX_MEMORY
    TW_UINT16 units;                 // of the frame
    uint32_t resolution;             // dpi
    double left, top, right, bottom; // in the units; right 0: the whole bed
    TW_INT16 xferCount;
    const char *scanArgs; // orvand-scan's options for the same image
};

// The cases every host runs: colour, grey and line art, natively and by
// memory, and two film frames both ways.
extern const Case kCases[];
extern const std::size_t kCaseCount;

// One transferred image as PNM (P6 colour, P5 grey, P4 line art, 1 black),
// rows top-down: what orvand-scan writes for the same settings.
struct Image {
    std::vector<uint8_t> pnm;
};

// Negotiates the case's settings with the open source, enables it without
// its dialog, waits for MSG_XFERREADY, transfers every pending image and
// disables the source. False with the step in *error on any failure.
bool RunCase(const Link &link, const Case &c, std::vector<Image> &images, std::string *error);

// Every capability CAP_SUPPORTEDCAPS lists answers MSG_GET with a container
// of its kind and MSG_QUERYSUPPORT with at least TWQC_GET; one it does not
// list fails with TWCC_CAPUNSUPPORTED. The source must be open (state 4).
bool CheckCapabilities(const Link &link, std::string *error);

// Sets a capability to one value (TW_ONEVALUE of the type).
TW_UINT16 SetOne(const Link &link, TW_UINT16 cap, TW_UINT16 type, uint32_t value);

// A PNM from a native transfer's DIB (bottom-up, padded, palette) or from
// memory strips (top-down, BytesPerRow each); empty when the DIB is malformed.
std::vector<uint8_t> PnmFromDib(const uint8_t *dib, std::size_t size);
std::vector<uint8_t> PnmFromRows(const TW_IMAGEINFO &info, const std::vector<uint8_t> &rows,
                                 uint32_t bytesPerRow);

uint32_t Fix32Bits(double value);

} // namespace orvand::twain::client
