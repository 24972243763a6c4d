/*
 * Plays the host side of the device protocol: it builds command blocks, passes them to
 * ExecuteCommand and hands back statuses and bytes. The read, send and window helpers all end in
 * Command, where a zero in the low 16 status bits means success. ReferenceMeans chains them into
 * one scan: window, start, geometry, image. Calibrate runs that scan for an optional dark pass and
 * a white pass, and uploads correction tables worked out from the means. Helpers that fetch data
 * return an empty vector on failure.
 */
#include "sim_client.h"

#include <algorithm>

namespace simtest {

// An absent vector and an empty one both become a zero-length buffer with a null pointer. The
// data-in vector is never resized here, so its size on entry is the room the transport gets.
uint32_t Command(const Bytes &cdb, Bytes *in, const Bytes *out, uint16_t waitLimit) {
    CommandHeader h{waitLimit, static_cast<uint16_t>(cdb.size()), cdb.data()};
    DataBuffer din{0, nullptr};
    DataBuffer dout{0, nullptr};
    if (in != nullptr && !in->empty()) {
        din = {static_cast<uint32_t>(in->size()), in->data()};
    }
    if (out != nullptr && !out->empty()) {
        dout = {static_cast<uint32_t>(out->size()), const_cast<uint8_t *>(out->data())};
    }
    return ExecuteCommand(&h, &din, &dout) & 0xFFFF;
}

uint32_t Be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint16_t Be16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// A failed command returns the default Sense, with key 0xFF and raw empty. A fetched key is masked
// to four bits, so it cannot exceed 0x0F and the two cases stay distinct. Bytes that the transport
// leaves unwritten keep the 0xEE fill.
Sense RequestSense() {
    Bytes in(14, 0xEE);
    Sense s;
    if (Command({0x03, 0, 0, 0, 14, 0}, &in) != 0) {
        return s;
    }
    s.key = in[2] & 0x0F;
    s.asc = in[12];
    s.ascq = in[13];
    s.information = Be32(&in[3]);
    s.transferred = Be32(&in[8]);
    s.raw = in;
    return s;
}

uint32_t Open(uint16_t wordA, uint16_t wordB) {
    // The device words go in the opposite order to the parameters: wordB comes before wordA.
    const uint16_t record[4] = {7, wordB, wordA, 1};
    return OpenDevice(record);
}

// The length takes three bytes, high byte first, so it must stay below 0x1000000; 0x012345 goes
// out as 01 23 45.
static Bytes Cdb10(uint8_t op, uint8_t type, uint32_t length, uint8_t q4, uint8_t q5) {
    return {op,
            0,
            type,
            0,
            q4,
            q5,
            static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length),
            0};
}
Bytes ReadCdb(uint8_t type, uint32_t length, uint8_t q4, uint8_t q5) {
    return Cdb10(0x28, type, length, q4, q5);
}
Bytes SendCdb(uint8_t type, uint32_t length, uint8_t q4, uint8_t q5) {
    return Cdb10(0x2A, type, length, q4, q5);
}

uint32_t Read(uint8_t type, Bytes &in, uint8_t q4, uint8_t q5) {
    return Command(ReadCdb(type, static_cast<uint32_t>(in.size()), q4, q5), &in);
}
uint32_t Send(uint8_t type, const Bytes &out, uint8_t q4, uint8_t q5) {
    return Command(SendCdb(type, static_cast<uint32_t>(out.size()), q4, q5), nullptr, &out);
}

Bytes ModePage() {
    Bytes p(12);
    return Read(0x81, p) == 0 ? p : Bytes{};
}
uint32_t WriteModePage(const Bytes &page) {
    return Send(0x81, page);
}
// The parameters swap places on the way: lens travels in q4 and source in q5.
Bytes DeviceInfo(uint8_t source, uint8_t lens) {
    Bytes p(48);
    return Read(0x82, p, lens, source) == 0 ? p : Bytes{};
}
Bytes Geometry() {
    Bytes p(26);
    return Read(0x80, p) == 0 ? p : Bytes{};
}
uint32_t Start() {
    return Command(ReadCdb(0x83, 0, 0, 0));
}
uint32_t ReadImage(Bytes &in) {
    return Read(0x00, in);
}
// Cancelling is a zero-length read of the image type. ReadImage with an empty vector sends the
// same command, so an image buffer needs a size unless a cancel is meant.
uint32_t Cancel() {
    return Command(ReadCdb(0x00, 0, 0, 0));
}

Bytes WindowList(const WindowFields &w) {
    Bytes l(69, 0);
    // Counts the bytes that follow the first eight: 69 - 8 = 61.
    l[7] = 61;
    l[9] = w.frame;
    l[10] = static_cast<uint8_t>(w.xRes >> 8);
    l[11] = static_cast<uint8_t>(w.xRes);
    l[12] = static_cast<uint8_t>(w.yRes >> 8);
    l[13] = static_cast<uint8_t>(w.yRes);
    auto put32 = [&](size_t at, uint32_t v) {
        l[at] = static_cast<uint8_t>(v >> 24);
        l[at + 1] = static_cast<uint8_t>(v >> 16);
        l[at + 2] = static_cast<uint8_t>(v >> 8);
        l[at + 3] = static_cast<uint8_t>(v);
    };
    put32(14, w.left);
    // A negative top goes out in two's complement, so -1 becomes FF FF FF FF.
    put32(18, static_cast<uint32_t>(w.top));
    put32(22, w.width);
    put32(26, w.length);
    l[30] = 0x80;
    l[31] = w.threshold;
    l[32] = 0x80;
    l[33] = w.composition;
    l[34] = w.bits;
    l[36] = 0x80;
    l[38] = w.lens;
    // The source shares its byte with both flags: source 4 with reference and darkPass set gives
    // 0x64.
    l[39] = static_cast<uint8_t>(w.source | (w.reference ? 0x20 : 0) | (w.darkPass ? 0x40 : 0));
    l[44] = w.sampleLines;
    l[49] = 0x80;
    l[50] = 0xFF;
    // The groups start at 51, 57 and 63, so the last write lands on byte 68, the end of the list.
    for (size_t g = 51; g < 69; g += 6) {
        l[g] = 0x80;
        l[g + 1] = 0x80;
        l[g + 4] = 0x80;
        l[g + 5] = 0xFF;
    }
    return l;
}

uint32_t SetWindowList(const Bytes &list) {
    // A single byte carries the length, so a list can hold at most 255 bytes.
    const Bytes cdb{0x24, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(list.size()), 0};
    return Command(cdb, nullptr, &list);
}
uint32_t SetWindow(const WindowFields &w) {
    return SetWindowList(WindowList(w));
}

Bytes Reference(uint32_t document, uint32_t base, const WindowFields &w, uint32_t pixels, uint32_t lines,
                uint16_t channels, uint16_t bits) {
    PathmuxReferenceRequest r{};
    r.document = document;
    // The product needs 64 bits: a left of 5100 gives 5,100,000,000 before the division and
    // 8,500,000 after it at base 600.
    r.originX = static_cast<uint32_t>(static_cast<uint64_t>(w.left) * 1000000 / base);
    r.originY = static_cast<uint32_t>(static_cast<uint64_t>(w.top) * 1000000 / base);
    r.xResolution = w.xRes;
    r.yResolution = w.yRes;
    r.pixels = pixels;
    r.lines = lines;
    r.channels = channels;
    r.bits = bits;
    Bytes out(static_cast<size_t>(pixels) * lines * channels * (bits / 8));
    if (PathmuxRenderReference(&r, out.data(), static_cast<uint32_t>(out.size())) != 0) {
        return {};
    }
    return out;
}

// Averages each sample column over the given number of lines, rounding down. Both layouts end up
// interleaved by colour, so Calibrate can index the result the same way for either. The caller's
// lines must match what the window yields, since it sizes the read and divides the sums.
static std::vector<uint32_t> ReferenceMeans(const WindowFields &w, uint32_t lines, uint32_t samples,
                                            bool tagged) {
    if (SetWindow(w) != 0 || Start() != 0) {
        return {};
    }
    Bytes g = Geometry();
    const uint32_t bpl = Be32(&g[4]);
    Bytes data(static_cast<size_t>(bpl) * lines);
    if (ReadImage(data) != 0) {
        return {};
    }
    std::vector<uint32_t> sum(samples, 0);
    if (tagged) {
        // Segments of one colour each, sorted by their tags.
        const uint32_t seg = bpl / 3;
        const uint32_t pixels = samples / 3;
        for (uint32_t s = 0; s < 3 * lines; ++s) {
            // Each segment opens with two bytes before its samples, the first being the colour
            // tag; the samples are 16-bit, low byte first.
            const uint8_t *p = &data[static_cast<size_t>(s) * seg];
            const uint32_t c = p[0] == 'R' ? 0 : p[0] == 'G' ? 1 : 2;
            for (uint32_t i = 0; i < pixels; ++i) {
                sum[3 * i + c] += static_cast<uint32_t>(p[2 + 2 * i] | p[3 + 2 * i] << 8);
            }
        }
        for (uint32_t &v : sum) {
            v /= lines;
        }
        return sum;
    }
    for (uint32_t k = 0; k < lines; ++k) {
        for (uint32_t j = 0; j < samples; ++j) {
            const size_t at = static_cast<size_t>(k) * bpl + 2 * j;
            sum[j] += static_cast<uint32_t>(data[at] | data[at + 1] << 8);
        }
    }
    for (uint32_t &s : sum) {
        s /= lines;
    }
    return sum;
}

// Stops at the first failing step and leaves the device in the mode last written. The target must
// be set by the caller, because the default of 0 makes every gain 0.
bool Calibrate(const Calibration &c) {
    const uint32_t ch = c.three ? 3 : 1;
    const uint32_t samples = c.bedWidth * ch;
    WindowFields w;
    w.xRes = static_cast<uint16_t>(c.base);
    w.width = c.bedWidth;
    w.top = c.offsetY;
    w.composition = c.three ? 5 : 2;
    w.bits = static_cast<uint8_t>(c.nativeBits);
    w.reference = true;
    w.source = c.source;
    Bytes mode = ModePage();
    if (c.dark) {
        mode[0] = 0x18;
        if (WriteModePage(mode) != 0) {
            return false;
        }
        w.darkPass = true;
        w.yRes = static_cast<uint16_t>(c.base);
        w.length = 64;
        const std::vector<uint32_t> dark = ReferenceMeans(w, 64, samples, c.tagged);
        if (dark.empty()) {
            return false;
        }
        Bytes table(static_cast<size_t>(samples) * 2, 0);
        for (uint32_t c0 = 0; c0 < ch; ++c0) {
            for (uint32_t e = 0; e < c.bedWidth; ++e) {
                const uint32_t v = dark[e * ch + c0];
                // The means are interleaved but the table is stored plane by plane. With three
                // colours and a bedWidth of 5100, pixel 2 of colour 1 is read from index 7 and
                // written to entry 5102.
                const size_t k = static_cast<size_t>(c0) * c.bedWidth + e;
                if (c.nativeBits == 14) {
                    table[2 * k] = static_cast<uint8_t>(v);
                    table[2 * k + 1] = static_cast<uint8_t>(v >> 8);
                } else {
                    table[k] = static_cast<uint8_t>(v);
                }
            }
        }
        if (Send(0x01, table, 0, static_cast<uint8_t>(c.three ? 0x63 : 0x23)) != 0) {
            return false;
        }
        mode[0] = 0x0E;
    } else {
        mode[0] = 0x0A;
    }
    if (WriteModePage(mode) != 0) {
        return false;
    }
    // The window is reused from the dark pass, so the flag has to be dropped or the white scan
    // would still carry 0x40.
    w.darkPass = false;
    // A quarter of the base resolution turns 264 base lines into the 66 that are averaged: at base
    // 600 this is 150, and 264 * 150 / 600 = 66.
    w.yRes = static_cast<uint16_t>(66 * c.base / 264);
    w.length = 264;
    const std::vector<uint32_t> white = ReferenceMeans(w, 66, samples, c.tagged);
    if (white.empty()) {
        return false;
    }
    // This is the factor for a gain of one. With 65536, a target of 8000 and a mean of 16000 give
    // 32768, stored as 00 80.
    const uint32_t scale = c.nativeBits == 10 ? 4096 : 65536;
    Bytes table(static_cast<size_t>(samples) * 2, 0);
    for (uint32_t c0 = 0; c0 < ch; ++c0) {
        for (uint32_t e = 0; e < c.bedWidth; ++e) {
            // The floor of 1 keeps a black column from dividing by zero; the cap at 65535 keeps
            // the gain within its two table bytes.
            const uint32_t a = std::max<uint32_t>(white[e * ch + c0], 1);
            const uint32_t g =
                std::min<uint32_t>(static_cast<uint32_t>(uint64_t{c.target} * scale / a), 65535);
            const size_t k = static_cast<size_t>(c0) * c.bedWidth + e;
            table[2 * k] = static_cast<uint8_t>(g);
            table[2 * k + 1] = static_cast<uint8_t>(g >> 8);
        }
    }
    if (Send(0x01, table, 0, static_cast<uint8_t>(c.three ? 0x61 : 0x21)) != 0) {
        return false;
    }
    mode[0] = 0x06; // lamp and shading on
    return WriteModePage(mode) == 0;
}

} // namespace simtest
