// Device answers: a scanner whose every answer comes from the input drives a
// whole host session. The input begins with the device's standing pages
// (inquiry data, device information, mode page, scan geometry of a scan and of
// a calibration pass, sense data); then one byte n and 2n bytes of host
// choices; the rest is the device's stream: command by command its status and
// any replacement of the answer's bytes. Once the stream is spent the device
// answers "good" with its standing pages and a flat image, so short inputs
// still reach deep into a scan.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host_session.h"
#include "orvand/pathmux32.h"

namespace {

using orvand_fuzz::ByteSource;

// Whole-run bounds: a device that stays busy, or a scan of a huge image,
// still ends quickly.
constexpr std::uint32_t kMaxCommands = 1000;
constexpr std::uint64_t kMaxDataBytes = 256u << 10;

// Geometry answers are folded onto short lines so that one input costs about
// a millisecond: a line of more than 2F pixels gets F plus the count modulo F
// (so the lane remainders of the shading routines and the scaler stay), F
// being kReferenceFold for a reference line (the calibration's short answer)
// and kImageFold for an image line; a line of k bytes per pixel and r more
// keeps at most kMaxBytesPerPixel per pixel and a remainder below the (new)
// width. Whether a line holds its pixels (and its tagged segments) is kept.
// Reference lines so long that the driver must refuse the pass's transfer are
// left alone: the refusal costs nothing.
constexpr std::uint32_t kReferenceFold = 32;
constexpr std::uint32_t kImageFold = 1024;
constexpr std::uint32_t kMaxBytesPerPixel = 8;
constexpr std::uint64_t kRefusedLineBytes = 0xFFFFFF / 64;

struct FuzzDevice {
    ByteSource *in = nullptr;
    std::uint8_t inquiry[37]{};
    std::uint8_t deviceInfo[48]{};
    std::uint8_t modePage[12]{};
    std::uint8_t geometry[26]{};
    std::uint8_t calibrationGeometry[16]{};
    std::uint8_t sense[14]{};
    std::uint32_t commands = 0;
    std::uint32_t lineBytes = 0; // bytes per line of the last geometry answer
    std::uint64_t dataBytes = 0;
};

FuzzDevice gDevice;

void CopyPage(void *out, std::size_t length, const std::uint8_t *page, std::size_t pageSize) {
    const std::size_t n = length < pageSize ? length : pageSize;
    std::memcpy(out, page, n);
    if (n < length) {
        std::memset(static_cast<std::uint8_t *>(out) + n, 0, length - n);
    }
}

// Image data of a device that tags its colour: each line of the length the
// last geometry answer gave holds three segments, red, green and blue, each a
// tag byte ('R', 'G', 'B') and one header byte before its samples.
void TaggedLines(std::uint8_t *out, std::uint32_t length) {
    const std::uint32_t segment = gDevice.lineBytes / 3;
    static constexpr std::uint8_t kTags[3] = {0x52, 0x47, 0x42};
    std::memset(out, 0x80, length);
    if (segment < 2) {
        return;
    }
    for (std::uint32_t at = 0, k = 0; at + 1 < length; at += segment, ++k) {
        out[at] = kTags[k % 3];
        out[at + 1] = 0;
    }
}

std::uint32_t LoadBe32(const std::uint8_t *p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void StoreBe32(std::uint8_t *p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Pixels per line (bytes 0..3) and bytes per line (4..7) of a geometry answer.
void FoldGeometry(std::uint8_t *g, bool reference) {
    const std::uint32_t pixels = LoadBe32(g);
    const std::uint32_t bytes = LoadBe32(g + 4);
    if (reference && bytes > kRefusedLineBytes) {
        return;
    }
    if (pixels == 0) {
        // No pixel to hold: only the length is bounded (a reference line of no
        // pixels is refused before anything is read).
        const std::uint32_t most = 2 * kImageFold * kMaxBytesPerPixel;
        if (!reference && bytes > most) {
            StoreBe32(g + 4, most / 2 + bytes % (most / 2));
        }
        return;
    }
    const std::uint32_t fold = reference ? kReferenceFold : kImageFold;
    const std::uint32_t folded = pixels < 2 * fold ? pixels : fold + pixels % fold;
    std::uint32_t perPixel = bytes / pixels;
    std::uint32_t rest = bytes % pixels;
    perPixel = perPixel < kMaxBytesPerPixel ? perPixel : kMaxBytesPerPixel;
    rest = rest < folded ? rest : folded - 1;
    StoreBe32(g, folded);
    StoreBe32(g + 4, perPixel * folded + rest);
}

} // namespace

extern "C" uint32_t OpenDevice(const uint16_t *record) {
    return record != nullptr ? 0u : 2u;
}

// Per command one selector byte: bits 0..2 the status (0..4 good, 5 check
// condition, 6 busy, 7 a raw 16-bit status follows), bit 3 "the data-in bytes
// follow in the stream", bits 4..7 the fill byte of image and shading data.
extern "C" uint32_t ExecuteCommand(const CommandHeader *header, const DataBuffer *dataIn,
                                   const DataBuffer *dataOut) {
    FuzzDevice &d = gDevice;
    if (header == nullptr || header->cdb == nullptr || d.in == nullptr || ++d.commands > kMaxCommands) {
        return 2;
    }
    const std::uint8_t *cdb = header->cdb;
    const std::uint8_t opcode = cdb[0];
    const std::uint8_t dataType = header->cdbLength >= 10 ? cdb[2] : 0;
    ByteSource &in = *d.in;

    const std::uint8_t selector = in.Byte();
    static const bool trace = std::getenv("ORVAND_FUZZ_TRACE") != nullptr;
    if (trace) {
        std::fprintf(stderr, "  command %u: %02x type %02x in %u out %u selector %02x\n", d.commands, opcode,
                     dataType, dataIn != nullptr ? dataIn->length : 0u,
                     dataOut != nullptr ? dataOut->length : 0u, selector);
    }
    std::uint32_t status = 0;
    switch (selector & 7u) {
    case 5:
        status = 1;
        break;
    case 6:
        status = 3;
        break;
    case 7:
        status = in.U16();
        break;
    default:
        break;
    }

    if (dataOut != nullptr && dataOut->length != 0) {
        if (dataOut->data == nullptr) {
            __builtin_trap(); // a data phase without its buffer
        }
        // Read every byte sent, as a device would; the mode page is kept. One
        // copy per chunk: the sanitizer checks each copied range whole, where a
        // loop over the bytes would trace a comparison per byte.
        const auto *sent = static_cast<const std::uint8_t *>(dataOut->data);
        static std::uint8_t received[16u << 10];
        for (std::uint32_t at = 0; at < dataOut->length; at += sizeof received) {
            const std::uint32_t left = dataOut->length - at;
            std::memcpy(received, sent + at, left < sizeof received ? left : sizeof received);
            asm volatile("" : : "r"(received) : "memory"); // the copy counts as read
        }
        if (status == 0 && opcode == 0x2A && dataType == 0x81 && dataOut->length >= sizeof d.modePage) {
            std::memcpy(d.modePage, sent, sizeof d.modePage);
        }
    }

    if (dataIn != nullptr && dataIn->length != 0) {
        if (dataIn->data == nullptr) {
            __builtin_trap();
        }
        d.dataBytes += dataIn->length;
        if (d.dataBytes > kMaxDataBytes) {
            return 2;
        }
        // Data is transferred only with a good status.
        if (status != 0) {
            return status;
        }
        void *out = dataIn->data;
        const std::uint32_t length = dataIn->length;
        if (opcode == 0x03) {
            CopyPage(out, length, d.sense, sizeof d.sense);
        } else if (opcode == 0x12) {
            CopyPage(out, length, d.inquiry, sizeof d.inquiry);
        } else if (opcode == 0x28 && dataType == 0x81) {
            CopyPage(out, length, d.modePage, sizeof d.modePage);
        } else if (opcode == 0x28 && dataType == 0x82) {
            CopyPage(out, length, d.deviceInfo, sizeof d.deviceInfo);
        } else if (opcode == 0x28 && dataType == 0x80 && length <= sizeof d.calibrationGeometry) {
            CopyPage(out, length, d.calibrationGeometry, sizeof d.calibrationGeometry);
        } else if (opcode == 0x28 && dataType == 0x80) {
            CopyPage(out, length, d.geometry, sizeof d.geometry);
        } else if (opcode == 0x28 && dataType == 0x00 && selector < 0x10 && (d.deviceInfo[0] & 7u) == 3) {
            TaggedLines(static_cast<std::uint8_t *>(out), length);
        } else {
            std::memset(out, (selector & 0xF0u) | (selector >> 4), length);
        }
        if (selector & 8u) {
            in.Take(out, length);
        }
        if (opcode == 0x28 && dataType == 0x80 && length >= 8) {
            auto *g = static_cast<std::uint8_t *>(out);
            FoldGeometry(g, length <= sizeof d.calibrationGeometry);
            d.lineBytes = LoadBe32(g + 4);
        }
    }
    return status;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    ByteSource header(data, size);
    FuzzDevice &d = gDevice;
    d = FuzzDevice{};
    header.Fill(d.inquiry, sizeof d.inquiry);
    header.Fill(d.deviceInfo, sizeof d.deviceInfo);
    header.Fill(d.modePage, sizeof d.modePage);
    header.Fill(d.geometry, sizeof d.geometry);
    header.Fill(d.calibrationGeometry, sizeof d.calibrationGeometry);
    header.Fill(d.sense, sizeof d.sense);
    const std::size_t hostLength = std::size_t{header.Byte()} * 2;
    const std::size_t start = size - header.Remaining();
    const std::size_t hostBytes = hostLength < header.Remaining() ? hostLength : header.Remaining();
    ByteSource host(data + start, hostBytes);
    ByteSource device(data + start + hostBytes, size - start - hostBytes);
    d.in = &device;

    orvand_fuzz::ResetDriver();
    orvand_fuzz::SessionLimits limits;
    limits.imageCalls = 8;
    limits.maxImageBuffer = 32u << 10;
    limits.maxAreaPixels = 1u << 16;
    limits.maxAreaWidth = 2 * kImageFold;
    orvand_fuzz::RunHostSession(host, limits);
    d.in = nullptr;
    return 0;
}
