/*
 * Answers the backend's sg hooks from memory, so no real device node is opened. Constructing a
 * Kernel points the hooks at the functions here, which reach its nodes, script and counters
 * through gKernel, so they may run only while a Kernel lives. An open hands out a descriptor that
 * maps back to a node. FakeExecute records each request on such a descriptor, applies the node's
 * limits, then passes it to the simulated scanner or to a scripted Answer that Play writes into
 * the header. A stalled command blocks on a pipe until FakeInterrupt or a signal ends the wait.
 */
#include "sg_fake.h"
#include "sg_route.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <unistd.h>

namespace sgfake {
namespace {

Kernel *gKernel = nullptr;
// A descriptor is this base plus the node's index, so 102 is nodes[2]; removing or reordering
// nodes would redirect descriptors already handed out.
constexpr int kFirstFd = 100;

Node *NodeOfFd(int fd) {
    const int i = fd - kFirstFd;
    return i >= 0 && static_cast<size_t>(i) < gKernel->nodes.size() ? gKernel->nodes[i].get() : nullptr;
}

int FakeOpen(const char *path, int *error) {
    gKernel->opened.emplace_back(path);
    for (size_t i = 0; i < gKernel->nodes.size(); ++i) {
        Node &node = *gKernel->nodes[i];
        if ("/dev/" + node.name == path) {
            if (!node.opens) {
                *error = node.openError != 0 ? node.openError : EIO;
                return -1;
            }
            // Tested before the holders, so a node that is both gone and held reports ENODEV, not
            // EBUSY.
            if (node.goneAfter >= 0 && node.served >= node.goneAfter) {
                *error = ENODEV;
                return -1;
            }
            if (node.holders > 0 || node.heldElsewhere) {
                *error = EBUSY;
                return -1;
            }
            ++node.holders;
            ++gKernel->openFds;
            return kFirstFd + static_cast<int>(i);
        }
    }
    *error = ENOENT;
    return -1;
}

void FakeClose(int fd) {
    ++gKernel->closes;
    --gKernel->openFds;
    if (Node *node = NodeOfFd(fd)) {
        --node->holders;
    }
}

int FakeDeviceType(const char *name) {
    for (const auto &node : gKernel->nodes) {
        if (node->name == name) {
            return node->deviceType;
        }
    }
    return -1;
}

void FakeListNodes(void (*node)(void *context, const char *name), void *context) {
    // Backwards, so that the order has to come from the caller.
    for (auto it = gKernel->nodes.rbegin(); it != gKernel->nodes.rend(); ++it) {
        node(context, (*it)->name.c_str());
    }
}

void Play(const Answer &a, sg_io_hdr_t &io) {
    io.status = a.status;
    // The status without its lowest bit: a check condition, 0x02, becomes 0x01.
    io.masked_status = static_cast<unsigned char>((a.status >> 1) & 0x7F);
    io.host_status = a.host;
    io.driver_status = a.driver;
    io.resid = a.resid;
    const size_t sense = std::min<size_t>(a.sense.size(), io.mx_sb_len);
    if (sense != 0) {
        std::memcpy(io.sbp, a.sense.data(), sense);
    }
    // The reported length may differ from the bytes copied, so a test can claim more or less sense
    // than it supplied.
    io.sb_len_wr = static_cast<unsigned char>(a.senseLength >= 0 ? a.senseLength : static_cast<int>(sense));
    if (io.dxfer_direction == SG_DXFER_FROM_DEV) {
        // With dxfer_len 96 and resid 60, at most 36 bytes are copied. A negative resid is
        // reported as it stands but counts as 0 here.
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
    int &value = *static_cast<int *>(argument);
    switch (request) {
    case SG_GET_VERSION_NUM:
        value = node->version;
        return node->versionError;
    case BLKSECTGET:
        if (node->largestTransfer == 0) {
            return ENOTTY;
        }
        value = static_cast<int>(node->largestTransfer);
        return 0;
    case SG_GET_RESERVED_SIZE:
        value = node->reservedSize;
        return 0;
    case SG_SET_RESERVED_SIZE:
        // Recorded before the check, so refused negative sizes show up too.
        node->reservedSets.push_back(value);
        if (value < 0) {
            return EINVAL;
        }
        node->reservedSize =
            node->largestTransfer != 0 ? std::min(value, static_cast<int>(node->largestTransfer)) : value;
        return 0;
    default:
        return ENOTTY;
    }
}

// The wait of a stalled command: the read end of a pipe that only the
// interrupt hook writes to, watched by poll(), which a signal handler on the
// waiting thread also ends. No time passes otherwise.
int gWake[2] = {-1, -1};

void DrainWake() {
    char bytes[16];
    // Ends because the pipe is non-blocking: read() fails once it is empty.
    while (::read(gWake[0], bytes, sizeof bytes) > 0) {
    }
}

int WaitForInterrupt() {
    // Set before poll(), so a thread that sees it may interrupt at once: a byte written before
    // poll() starts stays in the pipe and still ends the wait.
    Current().stalling = true;
    pollfd wait{gWake[0], POLLIN, 0};
    const int ready = ::poll(&wait, 1, -1);
    const int error = ready < 0 ? errno : 0;
    Current().stalling = false;
    DrainWake();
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
    // Drops wake-ups left by interrupts that came before this command; otherwise one of them would
    // end a later stall immediately.
    DrainWake();
    auto &io = *request;
    // Copying the header copies only its pointers, so the command and data-out bytes are saved
    // separately, before the caller can reuse its buffers. Requests refused below are recorded as
    // well.
    Request r;
    r.fd = fd;
    r.io = io;
    r.cdb.assign(io.cmdp, io.cmdp + io.cmd_len);
    if (io.dxfer_direction == SG_DXFER_TO_DEV && io.dxferp != nullptr) {
        const auto *p = static_cast<const uint8_t *>(io.dxferp);
        r.out.assign(p, p + io.dxfer_len);
    }
    gKernel->requests.push_back(r);
    // With goneAfter 2, requests 0 and 1 are served and the third fails. Refused requests do not
    // raise served.
    if (node->goneAfter >= 0 && node->served >= node->goneAfter) {
        return ENODEV; // unplugged: the request does not reach the device
    }
    if (node->largestTransfer != 0 && io.dxfer_direction != SG_DXFER_NONE &&
        io.dxfer_len > node->largestTransfer) {
        return EINVAL; // the kernel refuses more than the adapter moves
    }
    const int index = node->served++;
    if (io.dxfer_direction != SG_DXFER_NONE) {
        node->largestSent = std::max(node->largestSent, io.dxfer_len);
    }
    if (index == node->timeOutRequest) {
        // The adapter gave the command up when its time ran out.
        io.status = 0;
        io.masked_status = 0;
        io.host_status = 0x03;   // DID_TIME_OUT
        io.driver_status = 0x06; // DRIVER_TIMEOUT
        io.resid = static_cast<int>(io.dxfer_len);
        io.sb_len_wr = 0;
        return 0;
    }
    if (node->scanner) {
        const bool imageRead =
            io.cmd_len == 10 && io.cmdp[0] == 0x28 && io.cmdp[2] == 0x00 && io.dxfer_len != 0;
        // The count is shared by all scanner nodes and rises only for image reads. It is raised
        // before the comparison, so the first read is number 1 and a stallImageRead of 0 matches
        // none.
        if (imageRead && ++gKernel->imageReads == gKernel->stallImageRead) {
            return WaitForInterrupt();
        }
        RouteToScanner(*node->scanner, io);
        return 0;
    }
    Answer a;
    // INQUIRY on a node with inquiry data leaves the script untouched; without such data it takes
    // the next scripted answer like other commands. An empty script yields a default Answer: good
    // status, no data.
    if (io.cmdp[0] == 0x12 && !node->inquiry.empty()) {
        a = node->inquiryAnswer;
        // Data set in inquiryAnswer wins over the node's plain inquiry bytes.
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
    // Made once and kept for later Kernels in the same process.
    if (gWake[0] < 0) {
        [[maybe_unused]] const int made = ::pipe2(gWake, O_CLOEXEC | O_NONBLOCK);
    }
    pathmux::sg::Hooks() = pathmux::sg::SystemHooks{FakeOpen,  FakeIoctl,     FakeExecute,   FakeInterrupt,
                                                    FakeClose, FakeListNodes, FakeDeviceType};
}

Kernel::~Kernel() {
    // The hooks go back first, since the fake ones dereference gKernel.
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

// The returned reference survives later additions, because the vector holds pointers and growing
// it does not move the Node.
Node &Kernel::AddNode(unsigned n, Bytes inquiry) {
    auto node = std::make_unique<Node>();
    node->name = "sg" + std::to_string(n);
    node->inquiry = std::move(inquiry);
    nodes.push_back(std::move(node));
    return *nodes.back();
}

Bytes Inquiry(uint8_t type, uint8_t version, uint8_t format, const char *vendor, const char *product,
              const char *revision) {
    // Filled with spaces, so short names come out padded: "MODEL" takes bytes 16 to 20 and 21 to
    // 31 stay blank. Longer names are cut to their field.
    Bytes b(36, ' ');
    b[0] = type;
    b[1] = 0;
    b[2] = version;
    b[3] = format;
    // Additional length: the bytes after this one, 36 - 5.
    b[4] = 31;
    b[5] = b[6] = b[7] = 0;
    std::memcpy(&b[8], vendor, std::min<size_t>(std::strlen(vendor), 8));
    std::memcpy(&b[16], product, std::min<size_t>(std::strlen(product), 16));
    std::memcpy(&b[32], revision, std::min<size_t>(std::strlen(revision), 4));
    return b;
}

} // namespace sgfake
