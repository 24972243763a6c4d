#include "sg_fake.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace sgfake {
namespace {

Kernel *gKernel = nullptr;
constexpr int kFirstFd = 100;

Node *NodeOfFd(int fd) {
    const int i = fd - kFirstFd;
    return i >= 0 && static_cast<size_t>(i) < gKernel->nodes.size() ? gKernel->nodes[i].get() : nullptr;
}

int FakeOpen(const char *path) {
    gKernel->opened.emplace_back(path);
    for (size_t i = 0; i < gKernel->nodes.size(); ++i) {
        const Node &node = *gKernel->nodes[i];
        if ("/dev/" + node.name == path) {
            if (!node.opens) {
                return -1;
            }
            ++gKernel->openFds;
            return kFirstFd + static_cast<int>(i);
        }
    }
    return -1;
}

void FakeClose(int fd) {
    ++gKernel->closes;
    --gKernel->openFds;
    (void)fd;
}

void FakeListNodes(void (*node)(void *context, const char *name), void *context) {
    // Backwards, so that the order has to come from the caller.
    for (auto it = gKernel->nodes.rbegin(); it != gKernel->nodes.rend(); ++it) {
        node(context, (*it)->name.c_str());
    }
}

// The answer of a kernel with autosense for a command of the simulated
// scanner: its status, and for a check condition the sense fetched with a
// REQUEST SENSE at once, with the residue of a data-in phase cut short.
void RouteToScanner(pathmux::sim::Scanner &scanner, sg_io_hdr_t &io) {
    const CommandHeader header{static_cast<uint16_t>(io.timeout / 1000), io.cmd_len, io.cmdp};
    DataBuffer in{0, nullptr}, out{0, nullptr};
    if (io.dxfer_direction == SG_DXFER_FROM_DEV) {
        in = DataBuffer{io.dxfer_len, io.dxferp};
    } else if (io.dxfer_direction == SG_DXFER_TO_DEV) {
        out = DataBuffer{io.dxfer_len, io.dxferp};
    }
    uint32_t received = 0;
    const uint32_t status = scanner.Execute(header, in, out, received);
    io.status = 0;
    io.masked_status = 0;
    io.host_status = 0;
    io.driver_status = 0;
    io.resid = 0;
    io.sb_len_wr = 0;
    switch (status) {
    case PATHMUX_STATUS_GOOD:
        if (received < in.length) {
            // The device ended its data-in phase early: the kernel reports
            // the residue, and the part that did not arrive holds stale bytes.
            io.resid = static_cast<int>(in.length - received);
            std::memset(static_cast<uint8_t *>(in.data) + received, kStale, in.length - received);
        }
        break;
    case PATHMUX_STATUS_CHECK_CONDITION: {
        io.status = 0x02;
        uint8_t sense[252] = {};
        const uint8_t cdb[6] = {0x03, 0, 0, 0, static_cast<uint8_t>(sizeof sense), 0};
        const CommandHeader rs{1, 6, cdb};
        uint32_t senseReceived = 0;
        if (scanner.Execute(rs, DataBuffer{sizeof sense, sense}, DataBuffer{0, nullptr}, senseReceived) ==
            0) {
            const unsigned length = std::min<unsigned>(8u + sense[7], io.mx_sb_len);
            std::memcpy(io.sbp, sense, length);
            io.sb_len_wr = static_cast<unsigned char>(length);
            io.driver_status = 0x08; // DRIVER_SENSE
        }
        if (in.length != 0) {
            // Information (bytes 3..6) holds the residue when valid; otherwise
            // the command did not run and moved nothing.
            const uint32_t residue = (sense[0] & 0x80) != 0
                                         ? (uint32_t{sense[3]} << 24 | uint32_t{sense[4]} << 16 |
                                            uint32_t{sense[5]} << 8 | sense[6])
                                         : in.length;
            io.resid = static_cast<int>(std::min(residue, in.length));
            // What a kernel's bounce buffer may leave in the part that did
            // not arrive: stale bytes of an earlier command.
            std::memset(static_cast<uint8_t *>(in.data) + (in.length - static_cast<uint32_t>(io.resid)),
                        kStale, static_cast<size_t>(io.resid));
        }
        break;
    }
    case PATHMUX_STATUS_BUSY:
        io.status = 0x08;
        break;
    case PATHMUX_STATUS_FAILURE_24:
        io.host_status = 0x07; // DID_ERROR
        break;
    default:
        io.driver_status = 0x04; // DRIVER_ERROR
        break;
    }
    io.masked_status = static_cast<unsigned char>((io.status >> 1) & 0x7F);
}

void Play(const Answer &a, sg_io_hdr_t &io) {
    io.status = a.status;
    io.masked_status = static_cast<unsigned char>((a.status >> 1) & 0x7F);
    io.host_status = a.host;
    io.driver_status = a.driver;
    io.resid = a.resid;
    const size_t sense = std::min<size_t>(a.sense.size(), io.mx_sb_len);
    if (sense != 0) {
        std::memcpy(io.sbp, a.sense.data(), sense);
    }
    io.sb_len_wr = static_cast<unsigned char>(a.senseLength >= 0 ? a.senseLength : static_cast<int>(sense));
    if (io.dxfer_direction == SG_DXFER_FROM_DEV) {
        const int moved = std::max(0, static_cast<int>(io.dxfer_len) - std::max(0, a.resid));
        const size_t n = std::min<size_t>(a.data.size(), static_cast<size_t>(moved));
        if (n != 0) {
            std::memcpy(io.dxferp, a.data.data(), n);
        }
    }
}

int FakeIoctl(int fd, unsigned long request, void *argument) {
    Node *node = NodeOfFd(fd);
    if (node == nullptr) {
        return EBADF;
    }
    if (request == SG_GET_VERSION_NUM) {
        *static_cast<int *>(argument) = node->version;
        return node->versionError;
    }
    return ENOTTY;
}

// The wait of a stalled command: the read end of a pipe that only the
// interrupt hook writes to, watched by poll(), which a signal handler on the
// waiting thread also ends. No time passes otherwise.
int gWake[2] = {-1, -1};

int WaitForInterrupt() {
    Current().stalling = true;
    pollfd wait{gWake[0], POLLIN, 0};
    const int ready = ::poll(&wait, 1, -1);
    const int error = ready < 0 ? errno : 0;
    Current().stalling = false;
    char bytes[16];
    while (::read(gWake[0], bytes, sizeof bytes) > 0) {
    }
    return ready < 0 && error != EINTR ? error : EINTR;
}

void FakeInterrupt() {
    ++gKernel->interrupts;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(gWake[1], &byte, 1);
}

int FakeExecute(int fd, sg_io_hdr_t *request) {
    Node *node = NodeOfFd(fd);
    if (node == nullptr) {
        return EBADF;
    }
    char bytes[16];
    while (::read(gWake[0], bytes, sizeof bytes) > 0) {
    }
    auto &io = *request;
    Request r;
    r.fd = fd;
    r.io = io;
    r.cdb.assign(io.cmdp, io.cmdp + io.cmd_len);
    if (io.dxfer_direction == SG_DXFER_TO_DEV && io.dxferp != nullptr) {
        const auto *p = static_cast<const uint8_t *>(io.dxferp);
        r.out.assign(p, p + io.dxfer_len);
    }
    gKernel->requests.push_back(r);
    if (node->scanner) {
        RouteToScanner(*node->scanner, io);
        return 0;
    }
    Answer a;
    if (io.cmdp[0] == 0x12 && !node->inquiry.empty()) {
        a = node->inquiryAnswer;
        if (a.data.empty()) {
            a.data = node->inquiry;
        }
    } else if (!gKernel->script.empty()) {
        a = gKernel->script.front();
        gKernel->script.pop_front();
    }
    if (a.stall) {
        return WaitForInterrupt();
    }
    if (a.error != 0) {
        return a.error;
    }
    Play(a, io);
    return 0;
}

pathmux::sg::SystemHooks gSaved{};

} // namespace

Kernel::Kernel() {
    gKernel = this;
    gSaved = pathmux::sg::Hooks();
    if (gWake[0] < 0) {
        [[maybe_unused]] const int made = ::pipe2(gWake, O_CLOEXEC | O_NONBLOCK);
    }
    pathmux::sg::Hooks() =
        pathmux::sg::SystemHooks{FakeOpen, FakeIoctl, FakeExecute, FakeInterrupt, FakeClose, FakeListNodes};
}

Kernel::~Kernel() {
    pathmux::sg::Hooks() = gSaved;
    gKernel = nullptr;
}

Kernel &Current() {
    return *gKernel;
}

pathmux::sim::Scanner &Kernel::AddScanner(unsigned n, int profile, uint32_t seed) {
    Node &node = AddNode(n);
    node.scanner = std::make_unique<pathmux::sim::Scanner>();
    node.scanner->Open(static_cast<uint32_t>(profile), seed);
    return *node.scanner;
}

Node &Kernel::AddNode(unsigned n, Bytes inquiry) {
    auto node = std::make_unique<Node>();
    node->name = "sg" + std::to_string(n);
    node->inquiry = std::move(inquiry);
    nodes.push_back(std::move(node));
    return *nodes.back();
}

Bytes Inquiry(uint8_t type, uint8_t version, uint8_t format, const char *vendor, const char *product,
              const char *revision) {
    Bytes b(36, ' ');
    b[0] = type;
    b[1] = 0;
    b[2] = version;
    b[3] = format;
    b[4] = 31;
    b[5] = b[6] = b[7] = 0;
    std::memcpy(&b[8], vendor, std::min<size_t>(std::strlen(vendor), 8));
    std::memcpy(&b[16], product, std::min<size_t>(std::strlen(product), 16));
    std::memcpy(&b[32], revision, std::min<size_t>(std::strlen(revision), 4));
    return b;
}

} // namespace sgfake
