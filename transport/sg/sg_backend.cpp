// Linux SCSI generic backend: each command is one SG_IO request on an open
// /dev/sg* node, made through the seam in sg_system.h. The transport status
// follows the SCSI status and the host and driver statuses of the request;
// sense data that the kernel collected with a check condition is kept and
// answered to the following REQUEST SENSE without a round trip, because the
// device has already handed it over.
#include "sg/sg_system.h"
#include "transport_backend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include <linux/fs.h>

namespace pathmux {
namespace {

struct SgDevice {
    char path[256] = {};
    int fd = -1;
    HeldSense held; // sense of the last check condition, for the next REQUEST SENSE
    // The wait for a command was cut short and its descriptor given up; the
    // next command opens the node again.
    bool abandoned = false;
    // The adapter's largest transfer in bytes (0: not known), learnt at open.
    uint32_t largestTransfer = 0;
};

// The reserved buffer is raised to the adapter's largest transfer, but to no
// more than the largest data phase the driver sends (a calibration pass, about
// 2 MB): beyond it the kernel memory would sit unused.
constexpr int kReservedSizeCap = 2 * 1024 * 1024;

// Low nibble of driver_status (the kernel's DRIVER_* values).
constexpr unsigned kDriverTimeout = 0x06;
constexpr unsigned kDriverSense = 0x08;

// host_status values (the kernel's DID_* codes) with causes of their own.
constexpr unsigned kHostNoConnect = 0x01; // DID_NO_CONNECT: the device cannot be reached
constexpr unsigned kHostTimeOut = 0x03;   // DID_TIME_OUT: the command's time ran out
constexpr unsigned kHostBadTarget = 0x04; // DID_BAD_TARGET: the device is gone

// A request the kernel did not carry out. EINTR (a signal or an interrupt
// ended the wait) is a failure like any other: the command may already have
// reached the device (a READ of image data served and lost), so it is never
// sent again. A device that went away and a time-out that passed have causes
// of their own; EINVAL or ENOMEM for a request with data is the kernel's
// answer to more data than the adapter takes in one command; any other I/O
// error is status 24, as a failed adapter or bus.
uint32_t StatusOfError(int error, bool withData) {
    switch (error) {
    case ENODEV:
    case ENXIO:
        return PATHMUX_STATUS_DEVICE_DISCONNECTED;
    case ETIMEDOUT:
        return PATHMUX_STATUS_COMMAND_TIMEOUT;
    case EIO:
        return PATHMUX_STATUS_FAILURE_24;
    case EINVAL:
    case ENOMEM:
        return withData ? static_cast<uint32_t>(PATHMUX_STATUS_TRANSFER_TOO_LARGE)
                        : static_cast<uint32_t>(PATHMUX_STATUS_FAILURE);
    default:
        return PATHMUX_STATUS_FAILURE;
    }
}

// The status of an errno value with which a node could not be opened or did
// not turn out to be a SCSI generic node: the causes a user can act on have
// statuses of their own.
uint32_t StatusOfOpenError(int error) {
    switch (error) {
    case EBUSY:
        return PATHMUX_STATUS_DEVICE_IN_USE;
    case EACCES:
    case EPERM:
    case EROFS:
        return PATHMUX_STATUS_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case ENOTTY:
    case ENAMETOOLONG:
    case ELOOP:
        return PATHMUX_STATUS_NO_SUCH_DEVICE;
    case ENODEV:
    case ENXIO:
        return PATHMUX_STATUS_DEVICE_DISCONNECTED;
    default:
        return PATHMUX_STATUS_FAILURE;
    }
}

// Sense that came with a GOOD status (DRIVER_SENSE): harmless when it reports
// nothing (NO SENSE without end-of-medium, file mark or length flags) or a
// recovered error; anything else is a condition the device reports, handed
// on as a check condition.
bool SenseIsHarmless(const uint8_t *sense, unsigned length) {
    if (length < 3) {
        return length == 0;
    }
    const uint8_t code = sense[0] & 0x7F;
    if (code == 0x72 || code == 0x73) { // descriptor format
        const uint8_t key = sense[1] & 0x0F;
        return key == 0x00 || key == 0x01;
    }
    const uint8_t key = sense[2] & 0x0F;
    return (key == 0x00 && (sense[2] & 0xE0) == 0) || key == 0x01;
}

// The adapter's largest transfer: what BLKSECTGET answers; where the kernel
// does not answer it, the reserved buffer's size, which the sg driver always
// takes in one request. The reserved buffer is raised towards the limit, so
// that large reads need no buffer of their own per command.
uint32_t LearnLargestTransfer(int fd) {
    const sg::SystemHooks &system = sg::Hooks();
    int largest = 0;
    if (system.ioctl(fd, BLKSECTGET, &largest) != 0 || largest <= 0) {
        largest = 0;
    }
    int reserved = 0;
    if (system.ioctl(fd, SG_GET_RESERVED_SIZE, &reserved) != 0 || reserved < 0) {
        reserved = 0;
    }
    if (largest != 0) {
        const int wanted = largest < kReservedSizeCap ? largest : kReservedSizeCap;
        if (reserved < wanted) {
            int size = wanted;
            (void)system.ioctl(fd, SG_SET_RESERVED_SIZE, &size); // a smaller buffer only costs speed
        }
        return static_cast<uint32_t>(largest);
    }
    return static_cast<uint32_t>(reserved);
}

// Opens the node for this process alone and checks that its driver speaks the
// version 3 interface. Answers the status of the cause when it cannot.
uint32_t OpenNode(SgDevice *dev) {
    const sg::SystemHooks &system = sg::Hooks();
    int error = 0;
    dev->fd = system.open(dev->path, &error);
    if (dev->fd < 0) {
        dev->fd = -1;
        return StatusOfOpenError(error);
    }
    int version = 0;
    const int versionError = system.ioctl(dev->fd, SG_GET_VERSION_NUM, &version);
    if (versionError != 0 || version < 30000) {
        system.close(dev->fd);
        dev->fd = -1;
        // A file, a FIFO or another driver's node: no SCSI generic node.
        return versionError == ENODEV || versionError == ENXIO ? StatusOfOpenError(versionError)
                                                               : uint32_t{PATHMUX_STATUS_NO_SUCH_DEVICE};
    }
    dev->largestTransfer = LearnLargestTransfer(dev->fd);
    return PATHMUX_STATUS_GOOD;
}

uint32_t SgOpen(void *self, uint32_t, uint32_t) {
    auto *dev = static_cast<SgDevice *>(self);
    if (dev->fd >= 0) {
        return PATHMUX_STATUS_GOOD;
    }
    dev->abandoned = false;
    return OpenNode(dev);
}

uint32_t SgLargestTransfer(void *self) {
    return static_cast<SgDevice *>(self)->largestTransfer;
}

uint32_t SgExecute(void *self, const CommandHeader &header, const DataBuffer &dataIn,
                   const DataBuffer &dataOut) {
    auto *dev = static_cast<SgDevice *>(self);
    const bool in = dataIn.length != 0;
    const bool out = dataOut.length != 0;
    if (dev->fd < 0 && dev->abandoned) {
        // Taken again at once: meanwhile another program may have opened the
        // node, or the device gone away; the command then answers why.
        const uint32_t reopened = OpenNode(dev);
        if (reopened != PATHMUX_STATUS_GOOD) {
            return reopened;
        }
        dev->abandoned = false;
    }
    if (dev->fd < 0 || header.cdb == nullptr || header.cdbLength == 0 || header.cdbLength > 16 ||
        (in && out) || (in && dataIn.data == nullptr) || (out && dataOut.data == nullptr)) {
        return PATHMUX_STATUS_FAILURE;
    }
    const uint32_t dataLength = in ? dataIn.length : dataOut.length;
    if (dev->largestTransfer != 0 && dataLength > dev->largestTransfer) {
        return PATHMUX_STATUS_TRANSFER_TOO_LARGE; // the kernel would refuse it
    }
    // REQUEST SENSE right after a check condition: answer from what the
    // kernel already fetched (autosense), since the device has cleared it.
    uint32_t heldStatus = PATHMUX_STATUS_GOOD;
    if (dev->held.Answer(header, dataIn, heldStatus)) {
        return heldStatus;
    }

    uint8_t sense[sizeof dev->held.bytes] = {};
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = static_cast<unsigned char>(header.cdbLength);
    io.cmdp = const_cast<unsigned char *>(header.cdb);
    io.mx_sb_len = sizeof sense;
    io.sbp = sense;
    // waitLimit is in seconds, the request's time-out in milliseconds; 0 means 60 s.
    io.timeout = header.waitLimit != 0 ? static_cast<unsigned>(header.waitLimit) * 1000u : 60000u;
    if (in) {
        io.dxfer_direction = SG_DXFER_FROM_DEV;
        io.dxfer_len = dataIn.length;
        io.dxferp = dataIn.data;
    } else if (out) {
        io.dxfer_direction = SG_DXFER_TO_DEV;
        io.dxfer_len = dataOut.length;
        io.dxferp = dataOut.data;
    } else {
        io.dxfer_direction = SG_DXFER_NONE;
    }
    // One request per command, whatever its outcome.
    const int error = sg::Hooks().execute(dev->fd, &io);
    if (error == EINTR) {
        // The command may still run: its answer, when it comes, must not be
        // taken for the next command's, so the descriptor goes with it.
        sg::Hooks().close(dev->fd);
        dev->fd = -1;
        dev->abandoned = true;
    }
    if (error != 0) {
        return StatusOfError(error, in || out);
    }
    switch (io.host_status) {
    case 0:
        break;
    case kHostTimeOut:
        return PATHMUX_STATUS_COMMAND_TIMEOUT;
    case kHostNoConnect:
    case kHostBadTarget:
        return PATHMUX_STATUS_DEVICE_DISCONNECTED;
    default:
        return PATHMUX_STATUS_FAILURE_24; // the adapter or the bus failed
    }
    const unsigned driver = io.driver_status & 0x0Fu;
    if (driver != 0 && driver != kDriverSense) {
        return driver == kDriverTimeout ? static_cast<uint32_t>(PATHMUX_STATUS_COMMAND_TIMEOUT)
                                        : static_cast<uint32_t>(PATHMUX_STATUS_FAILURE);
    }
    const unsigned senseLength = io.sb_len_wr < sizeof sense ? io.sb_len_wr : sizeof sense;
    uint32_t status = StatusOfScsiStatus(io.status);
    if (status == PATHMUX_STATUS_GOOD && driver == kDriverSense && !SenseIsHarmless(sense, senseLength)) {
        status = PATHMUX_STATUS_CHECK_CONDITION;
    }
    if (status == PATHMUX_STATUS_CHECK_CONDITION) {
        // Nothing held when the kernel delivered no sense: the following
        // REQUEST SENSE then goes to the device.
        std::memcpy(dev->held.bytes, sense, senseLength);
        dev->held.length = static_cast<uint8_t>(senseLength);
    }
    if (in && io.resid > 0) {
        const auto resid = static_cast<uint32_t>(io.resid);
        status =
            StatusOfShortDataIn(header, dataIn, resid < dataIn.length ? dataIn.length - resid : 0, status);
    }
    return status;
}

void SgClose(void *self) {
    auto *dev = static_cast<SgDevice *>(self);
    if (dev->fd >= 0) {
        sg::Hooks().close(dev->fd);
        dev->fd = -1;
    }
    dev->abandoned = false;
    dev->held.length = 0;
    dev->largestTransfer = 0;
}

const TransportBackend kScsiGeneric{SgOpen, SgExecute, SgClose, SgLargestTransfer};

struct NodeVisit {
    void (*visit)(void *context, const char *path);
    void *context;
};

void VisitNode(void *context, const char *name) {
    const auto *v = static_cast<const NodeVisit *>(context);
    char path[64];
    if (std::snprintf(path, sizeof path, "/dev/%s", name) < static_cast<int>(sizeof path)) {
        v->visit(v->context, path);
    }
}

} // namespace

const TransportBackend &DeviceBackend() {
    return kScsiGeneric;
}

void *NewDevice(const char *path) {
    if (path == nullptr || std::strlen(path) >= sizeof(SgDevice{}.path)) {
        return nullptr;
    }
    auto *dev = new (std::nothrow) SgDevice;
    if (dev != nullptr) {
        std::strcpy(dev->path, path);
    }
    return dev;
}

const char *PathOfDevice(const void *self) {
    return static_cast<const SgDevice *>(self)->path;
}

void DeleteDevice(void *self) {
    delete static_cast<SgDevice *>(self);
}

void DevicePath(unsigned n, char *path, std::size_t size) {
    std::snprintf(path, size, "/dev/sg%u", n);
}

void InterruptDevice() {
    sg::Hooks().interrupt();
}

void ForEachDeviceNode(void (*visit)(void *context, const char *path), void *context) {
    NodeVisit v{visit, context};
    sg::Hooks().listNodes(VisitNode, &v);
}

bool MayHoldScanner(const char *path) {
    constexpr int kScannerType = 6;
    const char *name = std::strrchr(path, '/');
    const int type = sg::Hooks().deviceType(name != nullptr ? name + 1 : path);
    return type == kScannerType || type < 0;
}

} // namespace pathmux
