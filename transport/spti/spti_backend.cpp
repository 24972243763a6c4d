// Windows SCSI pass-through backend: each command is one
// IOCTL_SCSI_PASS_THROUGH_DIRECT request on the adapter's object, addressed to
// the scanner's bus, target and logical unit. A scanner has no class driver
// that would give it an object of its own (\\.\PhysicalDrive<n> exists only
// for disks), so the request goes to the adapter, "\\.\Scsi<a>:", which routes
// it by the address in the request. Sense data that came back with a check
// condition is kept and answered to the following REQUEST SENSE, because the
// adapter has already fetched it and the device has cleared it.
#include "spti/spti_system.h"
#include "transport_backend.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

namespace pathmux {
namespace spti {
namespace {

HANDLE SystemOpen(const char *name) {
    // No sharing: a scanner that another program holds is refused at once
    // (ERROR_SHARING_VIOLATION) instead of taking commands from two programs.
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                       nullptr);
}

// The event interrupt() sets and every wait watches (manual reset: it stays
// set until the next request starts).
HANDLE InterruptEvent() {
    static const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    return event;
}

DWORD SystemControl(HANDLE device, DWORD code, void *in, DWORD inSize, void *out, DWORD outSize) {
    const HANDLE interrupt = InterruptEvent();
    const HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (done == nullptr || interrupt == nullptr) {
        const DWORD error = GetLastError();
        if (done != nullptr) {
            CloseHandle(done);
        }
        return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
    }
    ResetEvent(interrupt); // an interrupt before this request is forgotten
    OVERLAPPED overlapped{};
    overlapped.hEvent = done;
    DWORD returned = 0;
    DWORD error = ERROR_SUCCESS;
    if (!DeviceIoControl(device, code, in, inSize, out, outSize, &returned, &overlapped)) {
        error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            const HANDLE waits[2] = {done, interrupt};
            const bool interrupted = WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
            if (interrupted) {
                CancelIoEx(device, &overlapped);
            }
            // The request must have ended before its buffers are given back.
            error =
                GetOverlappedResult(device, &overlapped, &returned, TRUE) ? ERROR_SUCCESS : GetLastError();
            if (interrupted && error == ERROR_OPERATION_ABORTED) {
                error = ERROR_CANCELLED;
            }
        }
    }
    CloseHandle(done);
    return error;
}

void SystemInterrupt() {
    if (const HANDLE event = InterruptEvent()) {
        SetEvent(event);
    }
}

void SystemClose(HANDLE device) {
    CloseHandle(device);
}

SystemHooks gHooks{SystemOpen, SystemControl, SystemInterrupt, SystemClose};

} // namespace

SystemHooks &Hooks() {
    return gHooks;
}

} // namespace spti

namespace {

struct SptiDevice {
    char path[96] = {}; // as selected: the object name and the address
    char name[64] = {}; // the adapter's object name
    UCHAR pathId = 0;
    UCHAR targetId = 0;
    UCHAR lun = 0;
    HANDLE handle = INVALID_HANDLE_VALUE;
    HeldSense held; // sense of the last check condition, for the next REQUEST SENSE
    // The adapter's largest transfer in bytes (0: not known), asked at open.
    uint32_t largestTransfer = 0;
};

// The status of an error with which a request did not complete: the
// command's time ran out, the device went away, an interrupt ended the wait
// (status 2, as on every system: the command may have reached the device), or
// the bus or the adapter failed (status 24); any other error is a request the
// adapter refused.
uint32_t StatusOfRequestError(DWORD error) {
    switch (error) {
    case ERROR_SEM_TIMEOUT:
    case ERROR_TIMEOUT:
        return PATHMUX_STATUS_COMMAND_TIMEOUT;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
        return PATHMUX_STATUS_DEVICE_DISCONNECTED;
    case ERROR_CANCELLED:
        return PATHMUX_STATUS_FAILURE;
    case ERROR_IO_DEVICE:
    case ERROR_NOT_READY:
    case ERROR_BUS_RESET:
    case ERROR_OPERATION_ABORTED:
        return PATHMUX_STATUS_FAILURE_24;
    default:
        return PATHMUX_STATUS_FAILURE;
    }
}

// The adapter's largest transfer: its MaximumTransferLength, and no more than
// its scatter-gather list reaches (MaximumPhysicalPages pages, one of them
// taken by a buffer that does not start on a page boundary). 0 when the
// adapter does not answer.
uint32_t AskLargestTransfer(HANDLE handle) {
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageAdapterProperty;
    query.QueryType = PropertyStandardQuery;
    STORAGE_ADAPTER_DESCRIPTOR adapter{};
    if (spti::Hooks().control(handle, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &adapter,
                              sizeof adapter) != ERROR_SUCCESS ||
        adapter.Size < offsetof(STORAGE_ADAPTER_DESCRIPTOR, AlignmentMask)) {
        return 0;
    }
    constexpr uint64_t kPage = 4096;
    uint64_t largest = adapter.MaximumTransferLength;
    if (adapter.MaximumPhysicalPages > 1) {
        const uint64_t pages = (adapter.MaximumPhysicalPages - 1) * kPage;
        largest = largest != 0 && largest < pages ? largest : pages;
    }
    return largest < UINT32_MAX ? static_cast<uint32_t>(largest) : UINT32_MAX;
}

// The transport status of the error with which the adapter's object could not
// be opened: the causes a user can act on have statuses of their own.
uint32_t StatusOfOpenError(DWORD error) {
    switch (error) {
    case ERROR_SHARING_VIOLATION:
        return PATHMUX_STATUS_DEVICE_IN_USE;
    case ERROR_ACCESS_DENIED:
        return PATHMUX_STATUS_ACCESS_DENIED;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return PATHMUX_STATUS_NO_SUCH_DEVICE;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST:
        return PATHMUX_STATUS_DEVICE_DISCONNECTED;
    default:
        return PATHMUX_STATUS_FAILURE;
    }
}

uint32_t SptiOpen(void *self, uint32_t, uint32_t) {
    auto *dev = static_cast<SptiDevice *>(self);
    if (dev->handle != INVALID_HANDLE_VALUE) {
        return PATHMUX_STATUS_GOOD;
    }
    dev->handle = spti::Hooks().open(dev->name);
    if (dev->handle == INVALID_HANDLE_VALUE) {
        return StatusOfOpenError(GetLastError());
    }
    dev->largestTransfer = AskLargestTransfer(dev->handle);
    return PATHMUX_STATUS_GOOD;
}

uint32_t SptiLargestTransfer(void *self) {
    return static_cast<SptiDevice *>(self)->largestTransfer;
}

uint32_t SptiExecute(void *self, const CommandHeader &header, const DataBuffer &dataIn,
                     const DataBuffer &dataOut) {
    auto *dev = static_cast<SptiDevice *>(self);
    if (dev->handle == INVALID_HANDLE_VALUE || header.cdb == nullptr || header.cdbLength == 0 ||
        header.cdbLength > 16) {
        return PATHMUX_STATUS_FAILURE;
    }
    // REQUEST SENSE right after a check condition: answer from the sense the
    // adapter already fetched.
    uint32_t heldStatus = PATHMUX_STATUS_GOOD;
    if (dev->held.Answer(header, dataIn, heldStatus)) {
        return heldStatus;
    }
    const uint32_t dataLength = dataIn.length != 0 ? dataIn.length : dataOut.length;
    if (dev->largestTransfer != 0 && dataLength > dev->largestTransfer) {
        return PATHMUX_STATUS_TRANSFER_TOO_LARGE; // the adapter would refuse it
    }

    spti::PassThroughRequest request{};
    SCSI_PASS_THROUGH_DIRECT &sptd = request.header;
    sptd.Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
    sptd.PathId = dev->pathId;
    sptd.TargetId = dev->targetId;
    sptd.Lun = dev->lun;
    sptd.CdbLength = static_cast<UCHAR>(header.cdbLength);
    sptd.SenseInfoLength = sizeof request.sense;
    sptd.SenseInfoOffset = offsetof(spti::PassThroughRequest, sense);
    // waitLimit is in seconds, as the adapter's time-out; 0 means 60.
    sptd.TimeOutValue = header.waitLimit != 0 ? header.waitLimit : 60u;
    if (dataIn.length != 0 && dataIn.data != nullptr) {
        sptd.DataIn = SCSI_IOCTL_DATA_IN;
        sptd.DataTransferLength = dataIn.length;
        sptd.DataBuffer = dataIn.data;
    } else if (dataOut.length != 0 && dataOut.data != nullptr) {
        sptd.DataIn = SCSI_IOCTL_DATA_OUT;
        sptd.DataTransferLength = dataOut.length;
        sptd.DataBuffer = dataOut.data;
    } else {
        sptd.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
    }
    std::memcpy(sptd.Cdb, header.cdb, header.cdbLength);

    const DWORD error = spti::Hooks().control(dev->handle, IOCTL_SCSI_PASS_THROUGH_DIRECT, &request,
                                              sizeof request, &request, sizeof request);
    if (error != ERROR_SUCCESS) {
        return StatusOfRequestError(error);
    }
    const uint32_t status = StatusOfScsiStatus(sptd.ScsiStatus);
    if (status == PATHMUX_STATUS_CHECK_CONDITION) {
        dev->held.length = static_cast<uint8_t>(
            sptd.SenseInfoLength <= sizeof dev->held.bytes ? sptd.SenseInfoLength : sizeof dev->held.bytes);
        std::memcpy(dev->held.bytes, request.sense, dev->held.length);
    }
    // The adapter reports the bytes that really arrived in DataTransferLength.
    if (sptd.DataIn == SCSI_IOCTL_DATA_IN) {
        return StatusOfShortDataIn(header, dataIn, sptd.DataTransferLength, status);
    }
    return status;
}

void SptiClose(void *self) {
    auto *dev = static_cast<SptiDevice *>(self);
    if (dev->handle != INVALID_HANDLE_VALUE) {
        spti::Hooks().close(dev->handle);
        dev->handle = INVALID_HANDLE_VALUE;
    }
    dev->held.length = 0;
    dev->largestTransfer = 0;
}

const TransportBackend kPassThrough{SptiOpen, SptiExecute, SptiClose, SptiLargestTransfer};

} // namespace

const TransportBackend &DeviceBackend() {
    return kPassThrough;
}

// path: the adapter's object name, "\\.\Scsi<a>:", optionally followed by the
// scanner's address "<bus>:<target>:<lun>" (0:0:0 when absent).
void *NewDevice(const char *path) {
    if (path == nullptr) {
        return nullptr;
    }
    const char *colon = std::strchr(path, ':');
    if (colon == nullptr || colon == path) {
        return nullptr;
    }
    const std::size_t nameLength = static_cast<std::size_t>(colon - path) + 1;
    if (nameLength >= sizeof(SptiDevice{}.name) || std::strlen(path) >= sizeof(SptiDevice{}.path)) {
        return nullptr;
    }
    unsigned bus = 0, target = 0, lun = 0;
    if (colon[1] != '\0') {
        char tail = 0;
        if (std::sscanf(colon + 1, "%u:%u:%u%c", &bus, &target, &lun, &tail) != 3 || bus > 255 ||
            target > 255 || lun > 255) {
            return nullptr;
        }
    }
    auto *dev = new (std::nothrow) SptiDevice;
    if (dev != nullptr) {
        std::strcpy(dev->path, path);
        std::memcpy(dev->name, path, nameLength);
        dev->name[nameLength] = '\0';
        dev->pathId = static_cast<UCHAR>(bus);
        dev->targetId = static_cast<UCHAR>(target);
        dev->lun = static_cast<UCHAR>(lun);
    }
    return dev;
}

const char *PathOfDevice(const void *self) {
    return static_cast<const SptiDevice *>(self)->path;
}

void DeleteDevice(void *self) {
    delete static_cast<SptiDevice *>(self);
}

// Device n: adapter n / 8, bus 0, target n % 8 (the eight ids of a narrow
// SCSI-2 bus), logical unit 0.
void DevicePath(unsigned n, char *path, std::size_t size) {
    std::snprintf(path, size, "\\\\.\\Scsi%u:0:%u:0", n / 8u, n % 8u);
}

// Discovery does not walk the adapters yet: a device is named by path or
// by device number.
// A pass-through request waits in DeviceIoControl, which nothing here cuts short.
void InterruptDevice() {
    spti::Hooks().interrupt();
}

void ForEachDeviceNode(void (*)(void *, const char *), void *) {}

bool MayHoldScanner(const char *) {
    return true;
}

} // namespace pathmux
