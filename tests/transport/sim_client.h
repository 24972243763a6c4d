// A host's view of the transport for the protocol-level tests: commands in,
// statuses and bytes out.
#pragma once

#include "orvand/pathmux32.h"

#include <cstdint>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

struct Sense {
    uint8_t key = 0xFF, asc = 0xFF, ascq = 0xFF;
    uint32_t information = 0, transferred = 0;
    Bytes raw;
};

// Runs a CDB; data-in of inLength bytes, or data-out out.
uint32_t Command(const Bytes &cdb, Bytes *in = nullptr, const Bytes *out = nullptr, uint16_t waitLimit = 30);

Sense RequestSense();

// Opens profile p (1..6) through OpenDevice's device words.
uint32_t Open(uint16_t wordA, uint16_t wordB = 0);

// READ(10) / SEND(10) of a data type.
Bytes ReadCdb(uint8_t type, uint32_t length, uint8_t q4 = 0, uint8_t q5 = 0);
Bytes SendCdb(uint8_t type, uint32_t length, uint8_t q4 = 0, uint8_t q5 = 0);
uint32_t Read(uint8_t type, Bytes &in, uint8_t q4 = 0, uint8_t q5 = 0);
uint32_t Send(uint8_t type, const Bytes &out, uint8_t q4 = 0, uint8_t q5 = 0);

Bytes ModePage();
uint32_t WriteModePage(const Bytes &page);
Bytes DeviceInfo(uint8_t source, uint8_t lens = 0);
Bytes Geometry();
uint32_t Start();
uint32_t ReadImage(Bytes &in);
uint32_t Cancel();

// A SET WINDOW list with the fields of a scan window.
struct WindowFields {
    uint8_t frame = 0;
    uint16_t xRes = 300, yRes = 300;
    uint32_t left = 0;
    int32_t top = 0;
    uint32_t width = 600, length = 600; // base pixels
    uint8_t composition = 5, bits = 8;
    uint8_t threshold = 0x80;
    uint8_t source = 4;
    uint8_t lens = 0;
    bool reference = false, darkPass = false;
    uint8_t sampleLines = 0;
};
Bytes WindowList(const WindowFields &w);
uint32_t SetWindow(const WindowFields &w);
uint32_t SetWindowList(const Bytes &list);

uint32_t Be32(const uint8_t *p);
uint16_t Be16(const uint8_t *p);

// Reference rendering of a window's area: base pixels to micro-inches.
Bytes Reference(uint32_t document, uint32_t base, const WindowFields &w, uint32_t pixels, uint32_t lines,
                uint16_t channels, uint16_t bits);

// Host-side calibration the way the driver does it, with plain means: the
// dark pass (when dark is true), the white pass with gains against targets
// on the device's scale, and the scan mode with shading on.
struct Calibration {
    uint32_t base = 600, bedWidth = 5100;
    uint32_t nativeBits = 14;
    uint32_t target = 0; // on the device's native scale
    bool dark = true;
    bool three = true;
    int32_t offsetY = 0;
    uint8_t source = 4;
    bool tagged = false; // reference lines come as tagged segments
};
bool Calibrate(const Calibration &c);

} // namespace simtest
