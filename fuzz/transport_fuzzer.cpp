// The transport's own inputs: a stream of Pathmux calls with arguments from
// the input (device selection, profiles, faults, paper sensor, attached
// source, status, reference renderings with hostile sizes, OpenDevice records)
// and commands with arbitrary CDBs, lengths and data sent straight to the
// simulated scanner. Every buffer handed over holds exactly the size the call
// is told (a heap allocation, or for data phases and renderings the start of
// one kept buffer whose bytes beyond are poisoned), so the address sanitizer
// sees any access beyond.
// A device word or path that would open a real SCSI device is never given:
// the SCSI generic backend meets a stand-in sg driver whose every answer comes
// from the input (an open's errno, the ioctls' figures, a request's statuses,
// residual count, sense length and data), including answers no kernel gives: a
// residue beyond the request or negative, a sense length beyond the buffer.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <sanitizer/asan_interface.h>

#include "host_session.h"
#include "orvand/pathmux32.h"
#include "sg/sg_system.h"

#include <linux/fs.h>

namespace {

using orvand_fuzz::ByteSource;

// Bounds on one input's work: data phases, reference renderings (cells
// integrated: pixels x lines x cells per pixel) and calls.
constexpr std::uint32_t kMaxDataLength = 1u << 18;
constexpr std::uint64_t kMaxRenderCells = 1u << 20;
constexpr std::uint64_t kMaxRenderBytes = 1u << 18;
constexpr unsigned kMaxCalls = 64;

std::unique_ptr<std::uint8_t[]> Bytes(std::size_t size) {
    // One byte at least, so that a zero length still has an address.
    return std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
}

// The buffer of a data phase or a rendering, `size` bytes zeroed (one at least,
// as Bytes gives). Kept from call to call: a fresh allocation of up to 256 KiB
// each time cost more in page faults than the command. The rest is poisoned.
std::uint8_t *PhaseBuffer(std::size_t size) {
    constexpr std::size_t kCapacity =
        std::size_t{kMaxDataLength > kMaxRenderBytes ? kMaxDataLength : kMaxRenderBytes} + 1;
    static const std::unique_ptr<std::uint8_t[]> kept = std::make_unique<std::uint8_t[]>(kCapacity);
    const std::size_t open = size == 0 ? 1 : size;
    ASAN_UNPOISON_MEMORY_REGION(kept.get(), open);
    std::memset(kept.get(), 0, open);
    ASAN_POISON_MEMORY_REGION(kept.get() + open, kCapacity - open);
    return kept.get();
}

std::uint32_t CellsPerPixel(std::uint32_t document, std::uint32_t resolution) {
    const std::uint32_t grid = document == 0 ? 600 : 2400;
    const std::uint64_t r = resolution == 0 ? 1 : resolution;
    const std::uint64_t n = (grid + r - 1) / r;
    return n < 256 ? static_cast<std::uint32_t>(n) : 256u;
}

void SelectSimulator(ByteSource &in) {
    const int profile = static_cast<std::int8_t>(in.Byte()) % 12;
    PathmuxSelectSimulator(profile, in.Bit() ? in.U32() : 0u);
}

void Profiles(ByteSource &in) {
    const int profile = static_cast<std::int8_t>(in.Byte());
    const char *name = PathmuxProfileName(profile);
    // Profile 0 is the 600 dpi flatbed under its own name.
    if (name != nullptr &&
        PathmuxProfileByName(name) != (profile == 0 ? PATHMUX_PROFILE_FLATBED600 : profile)) {
        __builtin_trap(); // a profile's name names another profile
    }
    // A name of up to 15 characters from the input, terminated.
    const std::size_t length = in.Byte() % 16u;
    auto text = Bytes(length + 1);
    in.Fill(text.get(), length);
    text[length] = 0;
    PathmuxProfileByName(reinterpret_cast<const char *>(text.get()));
    PathmuxProfileByName(nullptr);
}

void AddFault(ByteSource &in) {
    auto fault = std::make_unique<PathmuxFault>();
    in.Fill(fault.get(), sizeof(PathmuxFault));
    if (in.Bit()) {
        // Mostly known kinds, on the commands a scan sends.
        fault->kind = 1 + fault->kind % 6u;
        fault->skip %= 64u;
        fault->count %= 8u;
    }
    PathmuxSimAddFault(fault.get());
    if (in.Byte() == 0xA5) {
        PathmuxSimAddFault(nullptr);
    }
}

void Status() {
    auto status = std::make_unique<PathmuxSimStatus>();
    PathmuxSimGetStatus(status.get());
    PathmuxSimGetStatus(nullptr);
}

void Render(ByteSource &in) {
    auto request = std::make_unique<PathmuxReferenceRequest>();
    if (in.Bit()) {
        in.Fill(request.get(), sizeof(PathmuxReferenceRequest));
    } else {
        request->document = in.Byte() % 8u;
        request->originX = in.U16() * 100u;
        request->originY = in.U16() * 100u;
        request->xResolution = in.U16();
        request->yResolution = in.Bit() ? request->xResolution : in.U16();
        request->pixels = in.Byte();
        request->lines = in.Byte() % 16u;
        request->channels = in.Bit() ? 3 : 1;
        request->bits = in.Bit() ? 16 : 8;
    }
    const PathmuxReferenceRequest &r = *request;
    // In 128 bits: the bytes of a hostile request need not fit 64.
    using Wide = unsigned __int128;
    const Wide need = Wide{r.pixels} * r.lines * r.channels * (r.bits / 8u);
    const Wide cells = Wide{r.pixels} * r.lines * CellsPerPixel(r.document, r.xResolution) *
                       CellsPerPixel(r.document, r.yResolution);
    // A request that fits the bounds gets its whole buffer (or one byte less:
    // refused); a larger one a small buffer, which must be refused untouched.
    std::uint32_t length;
    if (need <= kMaxRenderBytes && cells <= kMaxRenderCells) {
        length = static_cast<std::uint32_t>(need);
        if (need != 0 && in.Byte() == 0x5A) {
            --length;
        }
    } else {
        length = in.U16() % (need != 0 && need < 0x10000 ? static_cast<std::uint32_t>(need) : 0x10000u);
        if (in.Byte() == 0xC3) {
            length = 12; // where 2147549185 x 4294836226 pixels of 6 bytes wrap to in 64 bits
        }
    }
    std::uint8_t *out = PhaseBuffer(length);
    PathmuxRenderReference(request.get(), in.Byte() == 0x3C ? nullptr : out, length);
}

void Open(ByteSource &in) {
    auto record = std::make_unique<std::uint16_t[]>(4);
    if (in.Bit()) {
        for (int i = 0; i < 4; ++i) {
            record[i] = in.U16();
        }
    } else {
        record[0] = 7;
        record[1] = in.Bit() ? in.U16() : std::uint16_t{0};
        record[2] = static_cast<std::uint16_t>(in.Byte() % 10u);
        record[3] = 1;
    }
    // Never a SCSI generic node.
    if (record[2] >= 0x100 && record[2] <= 0x1FF) {
        record[2] = static_cast<std::uint16_t>(record[2] + 0x100);
    }
    OpenDevice(in.Byte() == 0x77 ? nullptr : record.get());
}

// One command: the CDB (6 or 10 bytes, or a raw length), then one data phase.
void Command(ByteSource &in) {
    static constexpr std::uint8_t kOpcodes[] = {0x00, 0x03, 0x12, 0x1B, 0x24, 0x28, 0x2A, 0x1D, 0x16, 0x17};
    const std::uint8_t form = in.Byte();
    std::uint16_t cdbLength = (form & 1u) ? 10 : 6;
    if ((form & 0x0Eu) == 0x0Eu) {
        cdbLength = in.Byte() % 17u;
    }
    auto cdb = Bytes(cdbLength);
    in.Fill(cdb.get(), cdbLength);
    if (cdbLength != 0 && (form & 0x10u) != 0) {
        cdb[0] = kOpcodes[cdb[0] % sizeof kOpcodes];
    }
    CommandHeader header{in.U16(), cdbLength, cdb.get()};

    // Mostly the length the CDB names; the header's own choice otherwise.
    std::uint32_t length = 0;
    if (cdbLength >= 10 && (form & 0x20u) == 0) {
        length = std::uint32_t{cdb[6]} << 16 | std::uint32_t{cdb[7]} << 8 | cdb[8];
    } else if (cdbLength >= 5 && (form & 0x20u) == 0) {
        length = cdb[4];
    } else {
        length = in.U32();
    }
    length %= kMaxDataLength + 1;
    std::uint8_t *data = PhaseBuffer(length);
    DataBuffer buffer{length, data};
    const DataBuffer none{0, nullptr};
    const bool send = (form & 0x40u) != 0;
    if (send) {
        in.Fill(data, length);
    }
    const DataBuffer *dataIn = send ? (form & 0x80u ? nullptr : &none) : &buffer;
    const DataBuffer *dataOut = send ? &buffer : (form & 0x80u ? nullptr : &none);
    ExecuteCommand(&header, dataIn, dataOut);
}

// The stand-in sg driver. Each hook takes its answer from gSg.
ByteSource *gSg = nullptr;
constexpr int kFd = 1000;

int FuzzOpen(const char *, int *error) {
    static constexpr int kErrors[] = {EACCES, EPERM, EBUSY, ENOENT, ENODEV, ENXIO, EISDIR, EIO};
    const std::uint8_t how = gSg->Byte();
    if (how < 0x30) {
        *error = kErrors[how % (sizeof kErrors / sizeof kErrors[0])];
        return -1;
    }
    *error = 0;
    return kFd;
}

int FuzzIoctl(int, unsigned long request, void *argument) {
    const std::uint8_t how = gSg->Byte();
    if (how < 0x20) {
        return how < 0x10 ? ENOTTY : ENODEV;
    }
    int &value = *static_cast<int *>(argument);
    if (request == SG_GET_VERSION_NUM) {
        value = how < 0xE0 ? 30536 : static_cast<int>(gSg->U32());
    } else if (request == BLKSECTGET || request == SG_GET_RESERVED_SIZE) {
        // Mostly an adapter's figures; any 32-bit value otherwise.
        value = how < 0xC0 ? static_cast<int>(std::uint32_t{gSg->U16()} << (how & 7u))
                           : static_cast<int>(gSg->U32());
    }
    return 0;
}

int FuzzExecute(int, sg_io_hdr_t *io) {
    static constexpr int kErrors[] = {EINTR, ENODEV, ENXIO, EIO, ETIMEDOUT, EINVAL, ENOMEM, EFAULT, EBUSY};
    const std::uint8_t how = gSg->Byte();
    if (how < 0x20) {
        return kErrors[how % (sizeof kErrors / sizeof kErrors[0])];
    }
    // What the kernel writes stays within the buffers it was given; what it
    // claims need not.
    if (io->dxfer_direction == SG_DXFER_FROM_DEV && io->dxferp != nullptr) {
        const std::uint32_t n = std::uint32_t{gSg->U16()} << (how & 3u);
        gSg->Fill(io->dxferp, n < io->dxfer_len ? n : io->dxfer_len);
    }
    const std::size_t sense = gSg->Byte() % (std::size_t{io->mx_sb_len} + 1);
    if (io->sbp != nullptr) {
        gSg->Fill(io->sbp, sense);
    }
    io->sb_len_wr = (how & 0x10u) != 0 ? gSg->Byte() : static_cast<unsigned char>(sense);
    io->status = gSg->Byte();
    io->masked_status = static_cast<unsigned char>((io->status >> 1) & 0x7F);
    io->host_status = (how & 0x20u) != 0 ? gSg->U16() : std::uint16_t{0};
    io->driver_status = (how & 0x40u) != 0 ? gSg->U16() : std::uint16_t{0};
    io->resid = (how & 0x80u) != 0 ? static_cast<int>(gSg->U32()) : 0;
    return 0;
}

void FuzzInterrupt() {}
void FuzzClose(int) {}
void FuzzListNodes(void (*node)(void *context, const char *name), void *context) {
    node(context, "sg7");
    node(context, "sg300");
}
int FuzzDeviceType(const char *) {
    return gSg->Bit() ? 6 : -1;
}

// A session with a SCSI generic node behind the stand-in driver: selected by
// path or by open record, or probed and listed; then commands.
void ScsiGeneric(ByteSource &in) {
    pathmux::sg::SystemHooks &hooks = pathmux::sg::Hooks();
    const pathmux::sg::SystemHooks saved = hooks;
    gSg = &in;
    hooks = pathmux::sg::SystemHooks{FuzzOpen,  FuzzIoctl,     FuzzExecute,   FuzzInterrupt,
                                     FuzzClose, FuzzListNodes, FuzzDeviceType};
    switch (in.Byte() % 5u) {
    case 0:
        PathmuxSelectScsiGeneric("/dev/sg7");
        break;
    case 1: {
        const std::uint16_t record[4] = {7, 0, 0x107, 1};
        OpenDevice(record);
        break;
    }
    case 2: {
        auto entry = std::make_unique<PathmuxScannerEntry>();
        PathmuxProbeScanner("/dev/sg7", entry.get());
        break;
    }
    case 3: {
        auto entries = std::make_unique<PathmuxScannerEntry[]>(1);
        PathmuxListScanners(entries.get(), 1);
        break;
    }
    default: {
        auto entries = std::make_unique<PathmuxNodeFailure[]>(1);
        PathmuxListUnopenedNodes(entries.get(), 1);
        break;
    }
    }
    PathmuxOpenFailure();
    PathmuxLargestTransfer();
    for (unsigned n = in.Byte() % 8u; n != 0 && !in.Empty(); --n) {
        Command(in);
    }
    PathmuxClose();
    hooks = saved;
    gSg = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    ByteSource in(data, size);
    PathmuxClose();
    for (unsigned calls = 0; calls < kMaxCalls && !in.Empty(); ++calls) {
        const std::uint8_t call = in.Byte();
        if (call >= 0xF8) {
            ScsiGeneric(in);
            continue;
        }
        switch (call % 12u) {
        case 0:
            SelectSimulator(in);
            break;
        case 1:
            PathmuxClose();
            break;
        case 2:
            Profiles(in);
            break;
        case 3:
            AddFault(in);
            break;
        case 4:
            PathmuxSimClearFaults();
            break;
        case 5:
            PathmuxSimSetPaperSensor(in.U32(), in.Byte());
            break;
        case 6:
            PathmuxSimSetAttachedSource(in.Byte() % 10u);
            break;
        case 7:
            Status();
            break;
        case 8:
            Render(in);
            break;
        case 9:
            Open(in);
            break;
        default:
            Command(in);
            break;
        }
    }
    PathmuxClose();
    return 0;
}
