// A stand-in SCSI generic node for whole runs of a front end (LD_PRELOAD):
// opening the path in ORVAND_SG_SHIM_NODE gives a descriptor behind which a
// simulated flatbed answers the driver's asynchronous requests (write of the
// request, poll, read of the finished request), as the kernel would. The
// descriptor is the read end of a pipe, so the front end's poll() is the real
// one: a finished request makes it readable. Image read number
// ORVAND_SG_SHIM_STALL_READ (counted from 1) never finishes, as with a scanner
// that hangs, and the file ORVAND_SG_SHIM_STALLED is made when it starts to
// wait. Everything else goes to the C library.
//
// The node is also found as a real one would be: a listing of /dev holds its
// name, and with ORVAND_SG_SHIM_ADDRESS ("2:0:5:0") its entry in
// /sys/class/scsi_generic links to that SCSI address. ORVAND_SG_SHIM_PROFILE
// (a profile number) picks another simulated model, and every command's CDB
// is appended to the file ORVAND_SG_SHIM_LOG as hex bytes, one line each.
//
// The node also behaves as the kernel's sg driver and a host adapter do where
// these are set:
//   ORVAND_SG_SHIM_OPEN_ERROR=n      every open fails with errno n (EACCES: 13)
//   ORVAND_SG_SHIM_LOCK=path         openers in all processes share this lock
//                                    file: an O_EXCL open of a node open
//                                    elsewhere, and any open of one held with
//                                    O_EXCL, fail with EBUSY at once
//   ORVAND_SG_SHIM_LARGEST_TRANSFER  bytes: BLKSECTGET answers it, the
//                                    reserved-size ioctls work, and a request
//                                    with more data fails with EINVAL
//   ORVAND_SG_SHIM_GONE_AFTER=n      requests after the n-th fail with ENODEV
//   ORVAND_SG_SHIM_TIMEOUT_REQUEST=n request n (from 1) ends with DID_TIME_OUT
//   ORVAND_SG_SHIM_GATE=fifo         with ORVAND_SG_SHIM_GATE_READ=n: image
//                                    read n makes ORVAND_SG_SHIM_STALLED, then
//                                    waits for a byte through the FIFO
#include "sg_route.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

template <class F> F Next(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char *, int, ...);
using IoctlFn = int (*)(int, unsigned long, ...);
using WriteFn = ssize_t (*)(int, const void *, size_t);
using ReadFn = ssize_t (*)(int, void *, size_t);
using CloseFn = int (*)(int);

struct Node {
    int writeEnd = -1;
    int lockFd = -1; // the shared lock file, held for this descriptor
    sg_io_hdr_t finished{};
    bool ready = false;
};

struct Shim {
    std::mutex lock;
    std::map<int, Node> nodes;         // by the descriptor handed out
    std::map<DIR *, bool> devListings; // open listings of /dev: whether the node was listed yet
    dirent nodeEntry{};
    pathmux::sim::Scanner scanner;
    bool scannerOpen = false;
    unsigned imageReads = 0;
    unsigned gateReads = 0;
    unsigned requests = 0;
    int reservedSize = 32768;
};

// The C library's write, read and close, found once when the library is
// loaded: a signal handler's write (an interrupt's) must take no lock here.
WriteFn gWrite = nullptr;
ReadFn gRead = nullptr;
CloseFn gClose = nullptr;
__attribute__((constructor)) void FindTheCLibrary() {
    gWrite = Next<WriteFn>("write");
    gRead = Next<ReadFn>("read");
    gClose = Next<CloseFn>("close");
}

// Which descriptors are nodes, read without the lock: a descriptor that is
// not one goes straight to the C library, even from a signal handler while
// another thread holds the lock.
constexpr int kTrackedFds = 4096;
std::atomic<bool> gIsNode[kTrackedFds];
bool MaybeNode(int fd) {
    return fd >= kTrackedFds || (fd >= 0 && gIsNode[fd].load());
}

unsigned long Setting(const char *name) {
    const char *text = std::getenv(name);
    return text != nullptr ? std::strtoul(text, nullptr, 10) : 0;
}

Shim &State() {
    static Shim *shim = new Shim; // never destroyed: calls may come during exit
    return *shim;
}

bool IsNodePath(const char *path) {
    const char *node = std::getenv("ORVAND_SG_SHIM_NODE");
    return path != nullptr && node != nullptr && std::strcmp(path, node) == 0;
}

using CloseFnEarly = int (*)(int);
void NoteStall();

// The sg driver's exclusivity across processes, as a lock file: O_EXCL takes
// it exclusively, any other open shared; neither waits.
int TakeLock(int flags) {
    const char *path = std::getenv("ORVAND_SG_SHIM_LOCK");
    if (path == nullptr) {
        return -2; // no lock asked for
    }
    const int fd = Next<OpenFn>("open")(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    if (::flock(fd, ((flags & O_EXCL) != 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        Next<CloseFnEarly>("close")(fd);
        errno = EBUSY;
        return -1;
    }
    return fd;
}

int OpenNode(int flags) {
    if (const unsigned long error = Setting("ORVAND_SG_SHIM_OPEN_ERROR")) {
        errno = static_cast<int>(error);
        return -1;
    }
    const int lockFd = TakeLock(flags);
    if (lockFd == -1) {
        return -1;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return -1;
    }
    Shim &s = State();
    const std::lock_guard<std::mutex> hold(s.lock);
    if (!s.scannerOpen) {
        const char *profile = std::getenv("ORVAND_SG_SHIM_PROFILE");
        s.scannerOpen =
            s.scanner.Open(profile != nullptr ? static_cast<int>(std::strtol(profile, nullptr, 10))
                                              : PATHMUX_PROFILE_FLATBED600,
                           0);
    }
    s.nodes[ends[0]] = Node{ends[1], lockFd, {}, false};
    if (ends[0] < kTrackedFds) {
        gIsNode[ends[0]].store(true);
    }
    return ends[0];
}

// Image read number ORVAND_SG_SHIM_GATE_READ waits at the gate: the marker
// first, then a byte through the FIFO.
void PassTheGate(const sg_io_hdr_t &io, unsigned &gateReads) {
    const unsigned long at = Setting("ORVAND_SG_SHIM_GATE_READ");
    const char *gate = std::getenv("ORVAND_SG_SHIM_GATE");
    const bool imageRead = io.cmd_len == 10 && io.cmdp[0] == 0x28 && io.cmdp[2] == 0x00 && io.dxfer_len != 0;
    if (at == 0 || gate == nullptr || !imageRead || ++gateReads != at) {
        return;
    }
    NoteStall();
    const int fd = Next<OpenFn>("open")(gate, O_RDONLY | O_CLOEXEC, 0);
    if (fd >= 0) {
        char byte = 0;
        while (Next<ReadFn>("read")(fd, &byte, 1) < 0 && errno == EINTR) {
        }
        Next<CloseFn>("close")(fd);
    }
}

bool Stalls(const sg_io_hdr_t &io, unsigned &imageReads) {
    const bool imageRead = io.cmd_len == 10 && io.cmdp[0] == 0x28 && io.cmdp[2] == 0x00 && io.dxfer_len != 0;
    if (!imageRead) {
        return false;
    }
    const char *stall = std::getenv("ORVAND_SG_SHIM_STALL_READ");
    return stall != nullptr && ++imageReads == std::strtoul(stall, nullptr, 10);
}

// The node's name in /dev ("sg250"), or null when the node is not in /dev.
const char *NodeName() {
    const char *node = std::getenv("ORVAND_SG_SHIM_NODE");
    return node != nullptr && std::strncmp(node, "/dev/", 5) == 0 && std::strchr(node + 5, '/') == nullptr
               ? node + 5
               : nullptr;
}

void LogCommand(const sg_io_hdr_t &io) {
    const char *log = std::getenv("ORVAND_SG_SHIM_LOG");
    if (log == nullptr) {
        return;
    }
    char line[3 * 16 + 2] = {};
    size_t at = 0;
    for (unsigned i = 0; i < io.cmd_len && i < 16; ++i) {
        at += static_cast<size_t>(
            std::snprintf(line + at, sizeof line - at, i == 0 ? "%02X" : " %02X", io.cmdp[i]));
    }
    line[at++] = '\n';
    const int fd = Next<OpenFn>("open")(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        Next<WriteFn>("write")(fd, line, at);
        Next<CloseFn>("close")(fd);
    }
}

void NoteStall() {
    if (const char *marker = std::getenv("ORVAND_SG_SHIM_STALLED")) {
        const int fd = Next<OpenFn>("open")(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            Next<CloseFn>("close")(fd);
        }
    }
}

// The node for its path, anything else through the C library's `next`.
int OpenThrough(const char *next, const char *path, int flags, va_list args) {
    if (IsNodePath(path)) {
        return OpenNode(flags);
    }
    const auto mode = static_cast<mode_t>(va_arg(args, int));
    return Next<OpenFn>(next)(path, flags, mode);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = OpenThrough("open", path, flags, args);
    va_end(args);
    return fd;
}

__attribute__((visibility("default"))) int open64(const char *path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = OpenThrough("open64", path, flags, args);
    va_end(args);
    return fd;
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (MaybeNode(fd)) {
        Shim &s = State();
        const std::lock_guard<std::mutex> hold(s.lock);
        if (s.nodes.count(fd) != 0) {
            const auto largest = static_cast<int>(Setting("ORVAND_SG_SHIM_LARGEST_TRANSFER"));
            int &value = *static_cast<int *>(argument);
            switch (request) {
            case SG_GET_VERSION_NUM:
                value = 30536;
                return 0;
            case BLKSECTGET:
                if (largest == 0) {
                    break;
                }
                value = largest;
                return 0;
            case SG_GET_RESERVED_SIZE:
                if (largest == 0) {
                    break;
                }
                value = s.reservedSize;
                return 0;
            case SG_SET_RESERVED_SIZE:
                if (largest == 0) {
                    break;
                }
                s.reservedSize = value < largest ? value : largest;
                return 0;
            default:
                break;
            }
            errno = ENOTTY;
            return -1;
        }
    }
    return Next<IoctlFn>("ioctl")(fd, request, argument);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void *data, size_t size) {
    if (!MaybeNode(fd)) {
        return (gWrite ? gWrite : Next<WriteFn>("write"))(fd, data, size);
    }
    Shim &s = State();
    std::unique_lock<std::mutex> hold(s.lock);
    const auto node = s.nodes.find(fd);
    if (node == s.nodes.end()) {
        hold.unlock();
        return Next<WriteFn>("write")(fd, data, size);
    }
    if (size != sizeof(sg_io_hdr_t)) {
        errno = EINVAL;
        return -1;
    }
    sg_io_hdr_t io;
    std::memcpy(&io, data, sizeof io);
    const unsigned long largest = Setting("ORVAND_SG_SHIM_LARGEST_TRANSFER");
    if (largest != 0 && io.dxfer_direction != SG_DXFER_NONE && io.dxfer_len > largest) {
        errno = EINVAL; // more than the adapter moves in one command
        return -1;
    }
    const unsigned long goneAfter = Setting("ORVAND_SG_SHIM_GONE_AFTER");
    if (goneAfter != 0 && s.requests >= goneAfter) {
        errno = ENODEV; // unplugged
        return -1;
    }
    LogCommand(io);
    const unsigned request = ++s.requests;
    if (request == Setting("ORVAND_SG_SHIM_TIMEOUT_REQUEST")) {
        io.status = 0;
        io.masked_status = 0;
        io.host_status = 0x03;   // DID_TIME_OUT
        io.driver_status = 0x06; // DRIVER_TIMEOUT
        io.resid = static_cast<int>(io.dxfer_len);
        io.sb_len_wr = 0;
        node->second.finished = io;
        node->second.ready = true;
        const char byte = 1;
        Next<WriteFn>("write")(node->second.writeEnd, &byte, 1);
        return static_cast<ssize_t>(size);
    }
    hold.unlock();
    PassTheGate(io, s.gateReads); // the test lets it on; the node stays this process's
    hold.lock();
    if (Stalls(io, s.imageReads)) {
        NoteStall();
        return static_cast<ssize_t>(size); // never finishes: the descriptor stays unreadable
    }
    sgfake::RouteToScanner(s.scanner, io);
    node->second.finished = io;
    node->second.ready = true;
    const char byte = 1;
    Next<WriteFn>("write")(node->second.writeEnd, &byte, 1);
    return static_cast<ssize_t>(size);
}

__attribute__((visibility("default"))) ssize_t read(int fd, void *data, size_t size) {
    if (!MaybeNode(fd)) {
        return (gRead ? gRead : Next<ReadFn>("read"))(fd, data, size);
    }
    Shim &s = State();
    std::unique_lock<std::mutex> hold(s.lock);
    const auto node = s.nodes.find(fd);
    if (node == s.nodes.end()) {
        hold.unlock();
        return Next<ReadFn>("read")(fd, data, size);
    }
    if (!node->second.ready || size < sizeof(sg_io_hdr_t)) {
        errno = EAGAIN;
        return -1;
    }
    char byte;
    Next<ReadFn>("read")(fd, &byte, 1);
    std::memcpy(data, &node->second.finished, sizeof(sg_io_hdr_t));
    node->second.ready = false;
    return static_cast<ssize_t>(sizeof(sg_io_hdr_t));
}

using OpendirFn = DIR *(*)(const char *);
using ReaddirFn = dirent *(*)(DIR *);
using ClosedirFn = int (*)(DIR *);
using ReadlinkFn = ssize_t (*)(const char *, char *, size_t);

__attribute__((visibility("default"))) DIR *opendir(const char *name) {
    DIR *dir = Next<OpendirFn>("opendir")(name);
    if (dir != nullptr && std::strcmp(name, "/dev") == 0 && NodeName() != nullptr) {
        Shim &s = State();
        const std::lock_guard<std::mutex> hold(s.lock);
        s.devListings[dir] = false;
    }
    return dir;
}

// After the real entries of /dev, the node's.
static dirent *ReadThrough(const char *next, DIR *dir) {
    dirent *entry = Next<ReaddirFn>(next)(dir);
    if (entry != nullptr) {
        return entry;
    }
    Shim &s = State();
    const std::lock_guard<std::mutex> hold(s.lock);
    const auto listing = s.devListings.find(dir);
    if (listing == s.devListings.end() || listing->second) {
        return nullptr;
    }
    listing->second = true;
    s.nodeEntry = dirent{};
    s.nodeEntry.d_type = DT_CHR;
    std::snprintf(s.nodeEntry.d_name, sizeof s.nodeEntry.d_name, "%s", NodeName());
    return &s.nodeEntry;
}

__attribute__((visibility("default"))) dirent *readdir(DIR *dir) {
    return ReadThrough("readdir", dir);
}

// The same entry in the large-file form (the same layout on 64-bit systems).
__attribute__((visibility("default"))) dirent64 *readdir64(DIR *dir) {
    static_assert(sizeof(dirent64) == sizeof(dirent), "one layout");
    return reinterpret_cast<dirent64 *>(ReadThrough("readdir64", dir));
}

__attribute__((visibility("default"))) int closedir(DIR *dir) {
    {
        Shim &s = State();
        const std::lock_guard<std::mutex> hold(s.lock);
        s.devListings.erase(dir);
    }
    return Next<ClosedirFn>("closedir")(dir);
}

// The node's device link in /sys/class/scsi_generic names its SCSI address.
__attribute__((visibility("default"))) ssize_t readlink(const char *path, char *buffer, size_t size) {
    const char *node = NodeName();
    const char *address = std::getenv("ORVAND_SG_SHIM_ADDRESS");
    if (node != nullptr && address != nullptr &&
        std::string(path) == std::string("/sys/class/scsi_generic/") + node + "/device") {
        const std::string target = std::string("../../../") + address;
        const size_t n = std::min(size, target.size());
        std::memcpy(buffer, target.data(), n);
        return static_cast<ssize_t>(n);
    }
    return Next<ReadlinkFn>("readlink")(path, buffer, size);
}

__attribute__((visibility("default"))) int close(int fd) {
    if (!MaybeNode(fd)) {
        return (gClose ? gClose : Next<CloseFn>("close"))(fd);
    }
    Shim &s = State();
    {
        const std::lock_guard<std::mutex> hold(s.lock);
        const auto node = s.nodes.find(fd);
        if (node != s.nodes.end()) {
            Next<CloseFn>("close")(node->second.writeEnd);
            if (node->second.lockFd >= 0) {
                Next<CloseFn>("close")(node->second.lockFd); // releases the lock
            }
            s.nodes.erase(node);
            if (fd < kTrackedFds) {
                gIsNode[fd].store(false);
            }
        }
    }
    return Next<CloseFn>("close")(fd);
}

} // extern "C"
