// Linux SCSI generic backend: each command is one SG_IO request on an open
// /dev/sg* node. The transport status follows the SCSI status and the host
// and driver statuses of the request; sense data that the kernel collected
// with a check condition is kept and answered to the following REQUEST SENSE
// without a round trip, because the device has already handed it over.
#include "transport_backend.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace pathmux {
namespace {

struct SgDevice {
    char path[256] = {};
    int fd = -1;
    HeldSense held; // sense of the last check condition, for the next REQUEST SENSE
};

#if defined(__linux__)

bool SgOpen(void *self, uint32_t, uint32_t) {
    auto *dev = static_cast<SgDevice *>(self);
    if (dev->fd >= 0) {
        return true;
    }
    dev->fd = ::open(dev->path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (dev->fd < 0) {
        return false;
    }
    int version = 0;
    if (::ioctl(dev->fd, SG_GET_VERSION_NUM, &version) < 0 || version < 30000) {
        ::close(dev->fd);
        dev->fd = -1;
        return false;
    }
    return true;
}

uint32_t SgExecute(void *self, const CommandHeader &header, const DataBuffer &dataIn,
                   const DataBuffer &dataOut) {
    auto *dev = static_cast<SgDevice *>(self);
    if (dev->fd < 0 || header.cdb == nullptr || header.cdbLength == 0 || header.cdbLength > 16) {
        return PATHMUX_STATUS_FAILURE;
    }
    // REQUEST SENSE right after a check condition: answer from what the
    // kernel already fetched (autosense), since the device has cleared it.
    if (dev->held.Answer(header, dataIn)) {
        return PATHMUX_STATUS_GOOD;
    }

    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = static_cast<unsigned char>(header.cdbLength);
    io.cmdp = const_cast<unsigned char *>(header.cdb);
    io.mx_sb_len = sizeof dev->held.bytes;
    io.sbp = dev->held.bytes;
    // waitLimit is in seconds; 0 means the kernel's default.
    io.timeout = header.waitLimit != 0 ? static_cast<unsigned>(header.waitLimit) * 1000u : 60000u;
    if (dataIn.length != 0 && dataIn.data != nullptr) {
        io.dxfer_direction = SG_DXFER_FROM_DEV;
        io.dxfer_len = dataIn.length;
        io.dxferp = dataIn.data;
    } else if (dataOut.length != 0 && dataOut.data != nullptr) {
        io.dxfer_direction = SG_DXFER_TO_DEV;
        io.dxfer_len = dataOut.length;
        io.dxferp = dataOut.data;
    } else {
        io.dxfer_direction = SG_DXFER_NONE;
    }
    int rc;
    do {
        rc = ::ioctl(dev->fd, SG_IO, &io);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        return PATHMUX_STATUS_FAILURE;
    }
    if (io.host_status != 0) {
        return 24; // the adapter or the bus failed
    }
    const uint32_t status = StatusOfScsiStatus(io.status);
    if (status == PATHMUX_STATUS_GOOD && (io.driver_status & 0x0F) != 0) {
        return PATHMUX_STATUS_FAILURE;
    }
    if (status == PATHMUX_STATUS_CHECK_CONDITION) {
        dev->held.length = io.sb_len_wr;
    }
    return status;
}

void SgClose(void *self) {
    auto *dev = static_cast<SgDevice *>(self);
    if (dev->fd >= 0) {
        ::close(dev->fd);
        dev->fd = -1;
    }
    dev->held.length = 0;
}

#else

bool SgOpen(void *, uint32_t, uint32_t) {
    return false;
}
uint32_t SgExecute(void *, const CommandHeader &, const DataBuffer &, const DataBuffer &) {
    return PATHMUX_STATUS_FAILURE;
}
void SgClose(void *) {}

#endif

const TransportBackend kScsiGeneric{SgOpen, SgExecute, SgClose};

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

} // namespace pathmux
