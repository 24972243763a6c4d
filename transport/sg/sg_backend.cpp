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

namespace pathmux {
namespace {

struct SgDevice {
    char path[256] = {};
    int fd = -1;
    HeldSense held; // sense of the last check condition, for the next REQUEST SENSE
    // The wait for a command was cut short and its descriptor given up; the
    // next command opens the node again.
    bool abandoned = false;
};

// Low nibble of driver_status (the kernel's DRIVER_* values).
constexpr unsigned kDriverTimeout = 0x06;
constexpr unsigned kDriverSense = 0x08;

// A request the kernel did not carry out. EINTR (a signal or an interrupt
// ended the wait) is a failure like any other: the command may already have
// reached the device (a READ of image data served and lost), so it is never
// sent again. A device that went away or a time-out that passed is status 24,
// as a failed adapter or bus.
uint32_t StatusOfError(int error) {
    switch (error) {
    case ENODEV:
    case ENXIO:
    case EIO:
    case ETIMEDOUT:
        return PATHMUX_STATUS_FAILURE_24;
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

// Opens the node and checks that its driver speaks the version 3 interface.
bool OpenNode(SgDevice *dev) {
    const sg::SystemHooks &system = sg::Hooks();
    dev->fd = system.open(dev->path);
    if (dev->fd < 0) {
        dev->fd = -1;
        return false;
    }
    int version = 0;
    if (system.ioctl(dev->fd, SG_GET_VERSION_NUM, &version) != 0 || version < 30000) {
        system.close(dev->fd);
        dev->fd = -1;
        return false;
    }
    return true;
}

bool SgOpen(void *self, uint32_t, uint32_t) {
    auto *dev = static_cast<SgDevice *>(self);
    if (dev->fd >= 0) {
        return true;
    }
    dev->abandoned = false;
    return OpenNode(dev);
}

uint32_t SgExecute(void *self, const CommandHeader &header, const DataBuffer &dataIn,
                   const DataBuffer &dataOut) {
    auto *dev = static_cast<SgDevice *>(self);
    const bool in = dataIn.length != 0;
    const bool out = dataOut.length != 0;
    if (dev->fd < 0 && dev->abandoned && OpenNode(dev)) {
        dev->abandoned = false;
    }
    if (dev->fd < 0 || header.cdb == nullptr || header.cdbLength == 0 || header.cdbLength > 16 ||
        (in && out) || (in && dataIn.data == nullptr) || (out && dataOut.data == nullptr)) {
        return PATHMUX_STATUS_FAILURE;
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
        return StatusOfError(error);
    }
    if (io.host_status != 0) {
        return PATHMUX_STATUS_FAILURE_24; // the adapter or the bus failed
    }
    const unsigned driver = io.driver_status & 0x0Fu;
    if (driver != 0 && driver != kDriverSense) {
        return driver == kDriverTimeout ? static_cast<uint32_t>(PATHMUX_STATUS_FAILURE_24)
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
}

const TransportBackend kScsiGeneric{SgOpen, SgExecute, SgClose};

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

} // namespace pathmux
