// The SCSI pass-through backend against a stand-in system: the request every
// command becomes (address, direction, CDB, length, time-out, sense buffer),
// the mapping of SCSI status and system errors to transport statuses, sense
// kept for REQUEST SENSE, and device selection by path and by open record;
// the adapter's largest transfer, the causes of a failed open, and the
// system's own hooks on objects Wine has (a file opened without sharing, an
// overlapped request on a pipe that an interrupt cancels).
// A plain check harness: GoogleTest is not built for Windows.
#include "orvand/pathmux32.h"
#include "spti/spti_system.h"
#include "transport_backend.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every Check call adds to exactly one of these two counters, and main turns a non-zero gFailed
// into exit code 1.
int gPassed = 0;
int gFailed = 0;

// A failed check prints its text and returns, so the run goes on and one wrong field can be
// followed by further failures that depend on it. Passing checks print nothing.
void Check(bool ok, const std::string &what) {
    if (ok) {
        ++gPassed;
    } else {
        ++gFailed;
        std::printf("FAILED: %s\n", what.c_str());
    }
}

// The stand-in system: records what the backend asks for and answers as told.
HANDLE const kHandle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x5C5C));
struct Fake {
    std::vector<std::string> opened;
    int closes = 0;
    bool refuseOpen = false;
    DWORD openError = ERROR_FILE_NOT_FOUND; // the cause of a refused open
    // The adapter's answer to IOCTL_STORAGE_QUERY_PROPERTY (no answer: 0 pages and length).
    DWORD maxTransfer = 0, maxPages = 0;
    DWORD adapterSize = 0; // the descriptor's Size as answered (0: the whole descriptor)
    bool adapterAnswers = false;
    int interrupts = 0;
    int controls = 0;
    HANDLE device = nullptr;
    DWORD code = 0;
    void *in = nullptr, *out = nullptr;
    DWORD inSize = 0, outSize = 0;
    pathmux::spti::PassThroughRequest seen{}; // the request as framed
    // The answer: an error, or the SCSI status with sense bytes.
    DWORD error = ERROR_SUCCESS;
    UCHAR scsiStatus = 0;
    std::vector<UCHAR> sense;
} gFake;

HANDLE FakeOpen(const char *name) {
    gFake.opened.emplace_back(name);
    if (gFake.refuseOpen) {
        SetLastError(gFake.openError);
        return INVALID_HANDLE_VALUE;
    }
    return kHandle;
}

void FakeInterrupt() {
    ++gFake.interrupts;
}

DWORD FakeControl(HANDLE device, DWORD code, void *in, DWORD inSize, void *out, DWORD outSize) {
    if (code == IOCTL_STORAGE_QUERY_PROPERTY) {
        const auto *query = static_cast<const STORAGE_PROPERTY_QUERY *>(in);
        if (!gFake.adapterAnswers || inSize != sizeof(STORAGE_PROPERTY_QUERY) ||
            query->PropertyId != StorageAdapterProperty || query->QueryType != PropertyStandardQuery ||
            outSize < sizeof(STORAGE_ADAPTER_DESCRIPTOR)) {
            return ERROR_INVALID_FUNCTION;
        }
        auto *adapter = static_cast<STORAGE_ADAPTER_DESCRIPTOR *>(out);
        *adapter = STORAGE_ADAPTER_DESCRIPTOR{};
        adapter->Version = sizeof(STORAGE_ADAPTER_DESCRIPTOR);
        adapter->Size = gFake.adapterSize != 0 ? gFake.adapterSize : sizeof(STORAGE_ADAPTER_DESCRIPTOR);
        adapter->MaximumTransferLength = gFake.maxTransfer;
        adapter->MaximumPhysicalPages = gFake.maxPages;
        return ERROR_SUCCESS;
    }
    ++gFake.controls;
    gFake.device = device;
    gFake.code = code;
    gFake.in = in;
    gFake.out = out;
    gFake.inSize = inSize;
    gFake.outSize = outSize;
    if (inSize >= sizeof(pathmux::spti::PassThroughRequest)) {
        std::memcpy(&gFake.seen, in, sizeof gFake.seen);
    }
    if (gFake.error != ERROR_SUCCESS) {
        return gFake.error;
    }
    auto *request = static_cast<pathmux::spti::PassThroughRequest *>(out);
    request->header.ScsiStatus = gFake.scsiStatus;
    request->header.SenseInfoLength = static_cast<UCHAR>(gFake.sense.size());
    if (!gFake.sense.empty()) {
        std::memcpy(reinterpret_cast<UCHAR *>(request) + request->header.SenseInfoOffset, gFake.sense.data(),
                    gFake.sense.size());
    }
    return ERROR_SUCCESS;
}

void FakeClose(HANDLE) {
    ++gFake.closes;
}

// Setting controls back to 0 lets a check count the requests since this call. The selected device
// and the running totals of opens and closes stay as they are.
void ResetAnswer() {
    gFake.error = ERROR_SUCCESS;
    gFake.scsiStatus = 0;
    gFake.sense.clear();
    gFake.controls = 0;
}

// Sends one command to whichever device is selected at the moment. The header points into cdb, so
// it is valid only for this call; `in` receives data from the device and `out` supplies data to
// it.
uint32_t Run(const std::vector<uint8_t> &cdb, uint16_t waitLimit, DataBuffer in, DataBuffer out) {
    CommandHeader header{waitLimit, static_cast<uint16_t>(cdb.size()), cdb.data()};
    return ExecuteCommand(&header, &in, &out);
}

// Has to run first: the device it selects stays open, and StatusMapping and
// SenseKeptForRequestSense send their commands to it.
void Framing() {
    // The part up to the colon names the object to open, and 1:5:3 behind it must turn up as
    // PathId 1, TargetId 5 and Lun 3 in every request below.
    Check(PathmuxSelectScsiGeneric("\\\\.\\Scsi2:1:5:3") == 0, "select by path");
    Check(gFake.opened.size() == 1 && gFake.opened.back() == "\\\\.\\Scsi2:",
          "the adapter's object is opened");

    struct Case {
        const char *name;
        std::vector<uint8_t> cdb;
        uint16_t waitLimit;
        uint32_t inLength, outLength;
        UCHAR direction;
        ULONG timeout;
    };
    // No row has both lengths set, so the direction follows from the one that is not zero. A wait
    // limit passes through as seconds, 30 giving 30, except that 0 becomes 60.
    const Case cases[] = {
        {"read", {0x28, 0, 0x00, 0, 0, 0, 0, 0, 100, 0}, 30, 100, 0, SCSI_IOCTL_DATA_IN, 30},
        {"send", {0x2A, 0, 0x03, 0, 0, 0, 0, 1, 0, 0}, 240, 0, 256, SCSI_IOCTL_DATA_OUT, 240},
        {"test unit ready", {0x00, 0, 0, 0, 0, 0}, 0, 0, 0, SCSI_IOCTL_DATA_UNSPECIFIED, 60},
        {"inquiry", {0x12, 0, 0, 0, 36, 0}, 1, 36, 0, SCSI_IOCTL_DATA_IN, 1},
    };
    for (const Case &c : cases) {
        ResetAnswer();
        // The extra byte keeps data() from being null when a length is 0. Test unit ready thus
        // passes real pointers with zero lengths, and the request must still carry a null data
        // buffer.
        std::vector<uint8_t> inData(c.inLength + 1), outData(c.outLength + 1);
        const uint32_t status = Run(c.cdb, c.waitLimit, DataBuffer{c.inLength, inData.data()},
                                    DataBuffer{c.outLength, outData.data()});
        const std::string n = c.name;
        const SCSI_PASS_THROUGH_DIRECT &h = gFake.seen.header;
        Check(status == PATHMUX_STATUS_GOOD, n + ": status good");
        Check(gFake.controls == 1 && gFake.device == kHandle, n + ": one request on the opened handle");
        Check(gFake.code == IOCTL_SCSI_PASS_THROUGH_DIRECT, n + ": pass-through direct");
        Check(gFake.in == gFake.out && gFake.inSize == sizeof(pathmux::spti::PassThroughRequest) &&
                  gFake.outSize == gFake.inSize,
              n + ": one buffer in and out");
        Check(h.Length == sizeof(SCSI_PASS_THROUGH_DIRECT), n + ": header length");
        Check(h.PathId == 1 && h.TargetId == 5 && h.Lun == 3, n + ": address from the path");
        Check(h.CdbLength == c.cdb.size() && std::memcmp(h.Cdb, c.cdb.data(), c.cdb.size()) == 0,
              n + ": CDB bytes");
        Check(h.DataIn == c.direction, n + ": direction");
        // The length expected in the request is that of the side in use: 100 for the read, 256 for
        // the send, 0 for test unit ready.
        const uint32_t length = c.inLength != 0 ? c.inLength : c.outLength;
        Check(h.DataTransferLength == length, n + ": transfer length");
        const void *data = c.inLength != 0 ? inData.data() : c.outLength != 0 ? outData.data() : nullptr;
        Check(h.DataBuffer == data, n + ": the caller's buffer, no copy");
        Check(h.TimeOutValue == c.timeout, n + ": time-out from the wait limit");
        Check(h.SenseInfoLength == 32 &&
                  h.SenseInfoOffset == offsetof(pathmux::spti::PassThroughRequest, sense),
              n + ": sense buffer behind the header");
    }
}

void StatusMapping() {
    struct Case {
        DWORD error;
        UCHAR scsiStatus;
        uint32_t expected;
    };
    const Case cases[] = {
        {ERROR_SUCCESS, 0x00, 0},                               // good
        {ERROR_SUCCESS, 0x10, 0},                               // intermediate
        {ERROR_SUCCESS, 0x02, 1},                               // check condition
        {ERROR_SUCCESS, 0x08, 3},                               // busy
        {ERROR_SUCCESS, 0x18, 3},                               // reservation conflict
        {ERROR_SUCCESS, 0x28, 3},                               // task set full
        {ERROR_SUCCESS, 0x04, 2},                               // condition met: not expected of a scanner
        {ERROR_SUCCESS, 0x22, 2},                               // command terminated
        {ERROR_SEM_TIMEOUT, 0, PATHMUX_STATUS_COMMAND_TIMEOUT}, // the command's time ran out
        {ERROR_TIMEOUT, 0, PATHMUX_STATUS_COMMAND_TIMEOUT},
        {ERROR_IO_DEVICE, 0, 24}, // adapter or bus failure
        {ERROR_BUS_RESET, 0, 24},
        {ERROR_OPERATION_ABORTED, 0, 24},
        {ERROR_DEVICE_NOT_CONNECTED, 0, PATHMUX_STATUS_DEVICE_DISCONNECTED}, // unplugged
        {ERROR_DEV_NOT_EXIST, 0, PATHMUX_STATUS_DEVICE_DISCONNECTED},
        {ERROR_CANCELLED, 0, 2},         // an interrupt ended the wait
        {ERROR_INVALID_PARAMETER, 0, 2}, // request refused
        {ERROR_ACCESS_DENIED, 0, 2},
    };
    for (const Case &c : cases) {
        ResetAnswer();
        gFake.error = c.error;
        gFake.scsiStatus = c.scsiStatus;
        char name[64];
        std::snprintf(name, sizeof name, "error %lu status 0x%02X", static_cast<unsigned long>(c.error),
                      c.scsiStatus);
        Check(Run({0x00, 0, 0, 0, 0, 0}, 1, DataBuffer{0, nullptr}, DataBuffer{0, nullptr}) == c.expected,
              name);
    }
}

void SenseKeptForRequestSense() {
    ResetAnswer();
    gFake.scsiStatus = 0x02;
    // These are 14 bytes, fewer than the 18 requested below, so bytes 14 to 17 of the reply show
    // what happens to the part that was not kept.
    gFake.sense = {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A, 0x00};
    Check(Run({0x1B, 0, 0, 0, 0, 0}, 30, DataBuffer{0, nullptr}, DataBuffer{0, nullptr}) == 1,
          "check condition");
    ResetAnswer();
    // The 0xEE filling makes a byte that the backend leaves unwritten differ from a zeroed one.
    std::vector<uint8_t> sense(18, 0xEE);
    Check(Run({0x03, 0, 0, 0, 18, 0}, 1, DataBuffer{18, sense.data()}, DataBuffer{0, nullptr}) == 0,
          "request sense answered");
    Check(gFake.controls == 0, "request sense answered without a round trip");
    Check(sense[0] == 0x70 && sense[12] == 0x3A && sense[13] == 0x00 && sense[14] == 0x00 &&
              sense[17] == 0x00,
          "the kept sense bytes, the rest zeroed");
    // Kept sense serves one request only. The counter has not been reset since the first one, so a
    // total of 1 means that just this second request reached the device.
    Run({0x03, 0, 0, 0, 18, 0}, 1, DataBuffer{18, sense.data()}, DataBuffer{0, nullptr});
    Check(gFake.controls == 1, "a second request sense goes to the device");
}

void Selection() {
    char path[64];
    pathmux::DevicePath(13, path, sizeof path);
    Check(std::string(path) == "\\\\.\\Scsi1:0:5:0", "device 13: adapter 1, target 5");
    const char *bad[] = {"nocolon", ":0:0:0", "\\\\.\\Scsi1:0:5", "\\\\.\\Scsi1:0:5:0x",
                         "\\\\.\\Scsi1:0:256:0"};
    for (const char *p : bad) {
        void *dev = pathmux::NewDevice(p);
        Check(dev == nullptr, std::string("path refused: ") + p);
        pathmux::DeleteDevice(dev);
    }
    const int closesBefore = gFake.closes;
    gFake.opened.clear();
    const uint16_t record[4] = {7, 0, 0x100 + 13, 1};
    Check(OpenDevice(record) == PATHMUX_STATUS_GOOD, "open record selects device 13");
    Check(gFake.closes == closesBefore + 1, "the previous device is closed");
    Check(gFake.opened.size() == 1 && gFake.opened[0] == "\\\\.\\Scsi1:", "adapter 1 opened");
    ResetAnswer();
    Run({0x00, 0, 0, 0, 0, 0}, 1, DataBuffer{0, nullptr}, DataBuffer{0, nullptr});
    Check(gFake.seen.header.PathId == 0 && gFake.seen.header.TargetId == 5 && gFake.seen.header.Lun == 0,
          "addressed to target 5");
    gFake.refuseOpen = true;
    Check(PathmuxSelectScsiGeneric("\\\\.\\Scsi4:") == -1, "an object that cannot be opened is refused");
    gFake.refuseOpen = false;
    PathmuxClose();
    Check(gFake.closes == closesBefore + 2, "closing the transport closes the handle");
    Check(Run({0x00, 0, 0, 0, 0, 0}, 1, DataBuffer{0, nullptr}, DataBuffer{0, nullptr}) == 2,
          "status 2 with no device");
    // The record holds an object name of 63 characters (its colon counted)
    // and a path of 95: one more of either is refused, nothing opened.
    const std::string name63 = "\\\\.\\" + std::string(58, 'S') + ":";
    const std::string long95 = "\\\\.\\Scsi1:" + std::string(81, '0') + ":5:0";
    const struct {
        std::string path;
        bool taken;
    } bounds[] = {
        {name63, true}, {"\\\\.\\S" + name63.substr(4), false}, {long95, true}, {long95 + "0", false}};
    for (const auto &b : bounds) {
        gFake.opened.clear();
        const bool taken = PathmuxSelectScsiGeneric(b.path.c_str()) == 0;
        Check(taken == b.taken,
              std::to_string(b.path.size()) + " characters " + (b.taken ? "taken" : "refused"));
        const std::string object = b.path.substr(0, b.path.find(':') + 1);
        Check(b.taken ? gFake.opened.size() == 1 && gFake.opened[0] == object : gFake.opened.empty(),
              std::to_string(b.path.size()) + " characters: the object opened");
        PathmuxClose();
    }
}

// The adapter's largest transfer, asked when the object is opened: its
// MaximumTransferLength, no more than its pages reach; a command with more
// data is not sent.
void LargestTransfer() {
    struct Case {
        bool answers;
        DWORD maxTransfer, maxPages;
        uint32_t expected;
        DWORD size = 0; // of the answer (0: the whole descriptor)
    };
    // An answer holds the two limits when it reaches AlignmentMask, the field after them.
    constexpr DWORD kLimitsEnd = offsetof(STORAGE_ADAPTER_DESCRIPTOR, AlignmentMask);
    const Case cases[] = {
        {true, 0x10000, 17, 0x10000}, // 64 KiB, 16 pages and one for an unaligned start
        {true, 0x20000, 9, 0x8000},   // the pages are the tighter limit
        {true, 0x1E000, 0, 0x1E000},  // no page limit given
        {true, 0x1E000, 1, 0x1E000},
        {true, 0, 33, 0x20000},
        {false, 0, 0, 0},                         // no answer: no limit known
        {true, 0x10000, 17, 0x10000, kLimitsEnd}, // just the limits
        {true, 0x10000, 17, 0, kLimitsEnd - 1},   // short of them: not known
    };
    for (const Case &c : cases) {
        gFake.adapterAnswers = c.answers;
        gFake.adapterSize = c.size;
        gFake.maxTransfer = c.maxTransfer;
        gFake.maxPages = c.maxPages;
        char name[64];
        std::snprintf(name, sizeof name, "adapter %lu bytes, %lu pages",
                      static_cast<unsigned long>(c.maxTransfer), static_cast<unsigned long>(c.maxPages));
        Check(PathmuxSelectScsiGeneric("\\\\.\\Scsi2:0:5:0") == 0, std::string(name) + ": selected");
        Check(PathmuxLargestTransfer() == c.expected, std::string(name) + ": largest transfer");
        if (c.expected != 0) {
            ResetAnswer();
            std::vector<uint8_t> data(c.expected + 1);
            Check(Run({0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 30, DataBuffer{c.expected + 1, data.data()},
                      DataBuffer{0, nullptr}) == PATHMUX_STATUS_TRANSFER_TOO_LARGE &&
                      Run({0x2A, 0, 1, 0, 0, 0, 0, 0, 0, 0}, 30, DataBuffer{0, nullptr},
                          DataBuffer{c.expected + 1, data.data()}) == PATHMUX_STATUS_TRANSFER_TOO_LARGE,
                  std::string(name) + ": one byte more is refused");
            Check(gFake.controls == 0, std::string(name) + ": and not sent");
            Check(Run({0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 30, DataBuffer{c.expected, data.data()},
                      DataBuffer{0, nullptr}) == 0 &&
                      gFake.controls == 1,
                  std::string(name) + ": as much as the limit is sent");
        }
        PathmuxClose();
        Check(PathmuxLargestTransfer() == 0, std::string(name) + ": closed, no limit");
    }
    gFake.adapterAnswers = false;
    gFake.adapterSize = 0;
}

// Why the adapter's object could not be opened: the status of its cause,
// answered to every command until the next open.
void OpenFailures() {
    struct Case {
        DWORD error;
        uint32_t expected;
    };
    const Case cases[] = {
        {ERROR_SHARING_VIOLATION, PATHMUX_STATUS_DEVICE_IN_USE},
        {ERROR_ACCESS_DENIED, PATHMUX_STATUS_ACCESS_DENIED},
        {ERROR_FILE_NOT_FOUND, PATHMUX_STATUS_NO_SUCH_DEVICE},
        {ERROR_PATH_NOT_FOUND, PATHMUX_STATUS_NO_SUCH_DEVICE},
        {ERROR_DEVICE_NOT_CONNECTED, PATHMUX_STATUS_DEVICE_DISCONNECTED},
        {ERROR_DEV_NOT_EXIST, PATHMUX_STATUS_DEVICE_DISCONNECTED},
        {ERROR_GEN_FAILURE, PATHMUX_STATUS_FAILURE},
    };
    for (const Case &c : cases) {
        char name[64];
        std::snprintf(name, sizeof name, "open error %lu", static_cast<unsigned long>(c.error));
        gFake.refuseOpen = true;
        gFake.openError = c.error;
        Check(PathmuxSelectScsiGeneric("\\\\.\\Scsi3:0:1:0") == -1, std::string(name) + ": refused");
        Check(PathmuxOpenFailure() == c.expected, std::string(name) + ": its cause");
        ResetAnswer();
        Check(Run({0x00, 0, 0, 0, 0, 0}, 1, DataBuffer{0, nullptr}, DataBuffer{0, nullptr}) == c.expected &&
                  gFake.controls == 0,
              std::string(name) + ": every command answers it");
        gFake.refuseOpen = false;
        PathmuxClose();
    }
    const int before = gFake.interrupts;
    PathmuxInterrupt();
    Check(gFake.interrupts == before + 1, "PathmuxInterrupt reaches the seam's interrupt");
}

// A request that pends on a thread of its own: FSCTL_PIPE_LISTEN waits for a
// client to connect, which none does.
struct PipeWait {
    const pathmux::spti::SystemHooks *system;
    HANDLE pipe;
    std::atomic<DWORD> result{0xFFFFFFFF};
};

DWORD WINAPI ListenOnThePipe(void *context) {
    constexpr DWORD kPipeListen = CTL_CODE(FILE_DEVICE_NAMED_PIPE, 2, METHOD_BUFFERED, FILE_ANY_ACCESS);
    auto *w = static_cast<PipeWait *>(context);
    w->result = w->system->control(w->pipe, kPipeListen, nullptr, 0, nullptr, 0);
    return 0;
}

// The system's own hooks where Wine has the objects. A file opened by the
// open hook is refused to a second open (no sharing); an overlapped request
// that pends (a pipe waiting for a client) ends at interrupt() with
// ERROR_CANCELLED once cancelled, and one interrupt before a request is
// forgotten.
void SystemHooksOnWine(const pathmux::spti::SystemHooks &system) {
    char dir[MAX_PATH], file[MAX_PATH];
    GetTempPathA(sizeof dir, dir);
    GetTempFileNameA(dir, "spt", 0, file);
    const HANDLE first = system.open(file);
    Check(first != INVALID_HANDLE_VALUE, "the open hook opens a file");
    const HANDLE second = system.open(file);
    const DWORD error = GetLastError();
    Check(second == INVALID_HANDLE_VALUE && error == ERROR_SHARING_VIOLATION,
          "a second open of an object held is refused with a sharing violation");
    if (second != INVALID_HANDLE_VALUE) {
        system.close(second);
    }
    system.close(first);
    DeleteFileA(file);

    char pipeName[64];
    std::snprintf(pipeName, sizeof pipeName, "\\\\.\\pipe\\orvand-spti-%lu",
                  static_cast<unsigned long>(GetCurrentProcessId()));
    const HANDLE pipe = CreateNamedPipeA(pipeName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                         PIPE_TYPE_BYTE | PIPE_WAIT, 1, 512, 512, 0, nullptr);
    Check(pipe != INVALID_HANDLE_VALUE, "a pipe to wait on");
    if (pipe == INVALID_HANDLE_VALUE) {
        return;
    }
    system.interrupt(); // before the request: forgotten when it starts
    PipeWait wait{&system, pipe};
    const HANDLE waiter = CreateThread(nullptr, 0, ListenOnThePipe, &wait, 0, nullptr);
    Check(waiter != nullptr, "a thread to wait on the pipe");
    while (waiter != nullptr && wait.result == 0xFFFFFFFF) {
        system.interrupt();
        SwitchToThread();
    }
    if (waiter != nullptr) {
        WaitForSingleObject(waiter, INFINITE);
        CloseHandle(waiter);
    }
    Check(wait.result == ERROR_CANCELLED, "an interrupt cancels the pending request: ERROR_CANCELLED");
    // A request the object refuses at once answers its error. No request
    // leaves a handle of its own behind: the system gives the next new handle
    // the number that was free before the requests.
    const HANDLE probe = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(probe);
    bool refused = true;
    for (int i = 0; i < 8; ++i) {
        const DWORD answer = system.control(pipe, 0x0022FFFC, nullptr, 0, nullptr, 0); // no such control code
        refused =
            refused && answer != ERROR_SUCCESS && answer != ERROR_IO_PENDING && answer != ERROR_CANCELLED;
    }
    const HANDLE next = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(next);
    Check(refused, "a request refused at once answers the system's error");
    Check(probe != nullptr && next == probe, "no request leaves a handle behind");
    CloseHandle(pipe);
}

} // namespace

int main() {
    const pathmux::spti::SystemHooks system = pathmux::spti::Hooks();
    pathmux::spti::Hooks() = pathmux::spti::SystemHooks{FakeOpen, FakeControl, FakeInterrupt, FakeClose};
    Framing();
    StatusMapping();
    SenseKeptForRequestSense();
    Selection();
    LargestTransfer();
    OpenFailures();
    SystemHooksOnWine(system);
    std::printf("%d passed, %d failed\n", gPassed, gFailed);
    return gFailed == 0 ? 0 : 1;
}
