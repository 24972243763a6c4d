// Discovery of real devices: each node the system backend names is opened on
// a connection of its own, asked INQUIRY and closed. Only INQUIRY is sent,
// which every SCSI device answers without side effects, so that probing a
// disk or a tape does nothing to it.
#include "transport_backend.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace pathmux {
namespace {

// INQUIRY bytes that make a scanner of this family: qualifier 0 and type 6,
// version 2, response data format 2, vendor "ORVAND  ".
bool IsFamilyScanner(const uint8_t *inquiry, uint32_t length) {
    return length >= 36 && inquiry[0] == 0x06 && inquiry[2] == 0x02 && inquiry[3] == 0x02 &&
           std::memcmp(inquiry + 8, "ORVAND  ", 8) == 0;
}

void CopyField(char *to, const uint8_t *from, std::size_t n) {
    std::memcpy(to, from, n);
    to[n] = '\0';
}

uint16_t DeviceWordOf(const char *path) {
    for (unsigned n = 0; n <= 0xFF; ++n) {
        char candidate[64];
        DevicePath(n, candidate, sizeof candidate);
        if (std::strcmp(candidate, path) == 0) {
            return static_cast<uint16_t>(0x100 + n);
        }
    }
    return 0;
}

// Probes the node; `opened` receives the status of its open.
bool Probe(const char *path, PathmuxScannerEntry &entry, uint32_t &opened) {
    opened = PATHMUX_STATUS_NO_SUCH_DEVICE;
    if (std::strlen(path) >= sizeof entry.path) {
        return false;
    }
    const TransportBackend &backend = DeviceBackend();
    uint8_t inquiry[36] = {};
    const uint8_t cdb[6] = {0x12, 0, 0, 0, sizeof inquiry, 0};
    const CommandHeader header{1, sizeof cdb, cdb};
    const DataBuffer in{sizeof inquiry, inquiry};
    const DataBuffer none{0, nullptr};
    bool found = false;
    const BackendSlot &current = CurrentSlot();
    if (current.hooks == &backend && std::strcmp(PathOfDevice(current.self), path) == 0) {
        // The node this process holds opens no second time (it is held
        // exclusively): it is asked through the connection it has.
        opened = PATHMUX_STATUS_GOOD;
        found = backend.execute(current.self, header, in, none) == PATHMUX_STATUS_GOOD &&
                IsFamilyScanner(inquiry, sizeof inquiry);
    } else {
        void *self = NewDevice(path);
        if (self == nullptr) {
            return false;
        }
        opened = backend.open(self, 0, 0);
        if (opened == PATHMUX_STATUS_GOOD) {
            found = backend.execute(self, header, in, none) == PATHMUX_STATUS_GOOD &&
                    IsFamilyScanner(inquiry, sizeof inquiry);
            backend.close(self);
        }
        DeleteDevice(self);
    }
    if (found) {
        entry = PathmuxScannerEntry{};
        std::strcpy(entry.path, path);
        entry.deviceWordA = DeviceWordOf(path);
        CopyField(entry.vendor, inquiry + 8, 8);
        CopyField(entry.product, inquiry + 16, 16);
        CopyField(entry.revision, inquiry + 32, 4);
    }
    return found;
}

void CollectNode(void *context, const char *path) {
    static_cast<std::vector<std::string> *>(context)->emplace_back(path);
}

// The system's nodes in the order of their device numbers (a shorter name
// first: "sg2" before "sg10"), each once.
std::vector<std::string> NodesInOrder() {
    std::vector<std::string> paths;
    ForEachDeviceNode(CollectNode, &paths);
    std::sort(paths.begin(), paths.end(), [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

} // namespace
} // namespace pathmux

extern "C" PATHMUX_API int PATHMUX_CALL PathmuxProbeScanner(const char *path, PathmuxScannerEntry *entry) {
    if (path == nullptr || entry == nullptr) {
        return -1;
    }
    uint32_t opened = 0;
    return pathmux::Probe(path, *entry, opened) ? 1 : 0;
}

extern "C" PATHMUX_API int PATHMUX_CALL PathmuxListScanners(PathmuxScannerEntry *entries, uint32_t capacity) {
    if (entries == nullptr && capacity != 0) {
        return -1;
    }
    try {
        uint32_t found = 0;
        for (const std::string &path : pathmux::NodesInOrder()) {
            PathmuxScannerEntry entry;
            uint32_t opened = 0;
            if (pathmux::Probe(path.c_str(), entry, opened)) {
                if (found < capacity) {
                    entries[found] = entry;
                }
                ++found;
            }
        }
        return static_cast<int>(std::min<uint32_t>(found, 0x7FFFFFFF));
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

extern "C" PATHMUX_API int PATHMUX_CALL PathmuxListUnopenedNodes(PathmuxNodeFailure *entries,
                                                                 uint32_t capacity) {
    if (entries == nullptr && capacity != 0) {
        return -1;
    }
    try {
        uint32_t found = 0;
        for (const std::string &path : pathmux::NodesInOrder()) {
            // A node of another kind of device (a disk's, root's alone) is no
            // scanner the user lacks; a node that is no SCSI generic node at
            // all is not one either.
            if (path.size() >= sizeof entries->path || !pathmux::MayHoldScanner(path.c_str())) {
                continue;
            }
            PathmuxScannerEntry entry;
            uint32_t opened = 0;
            pathmux::Probe(path.c_str(), entry, opened);
            if (opened == PATHMUX_STATUS_GOOD || opened == PATHMUX_STATUS_NO_SUCH_DEVICE) {
                continue;
            }
            if (found < capacity) {
                entries[found] = PathmuxNodeFailure{};
                std::strcpy(entries[found].path, path.c_str());
                entries[found].status = opened;
            }
            ++found;
        }
        return static_cast<int>(std::min<uint32_t>(found, 0x7FFFFFFF));
    } catch (const std::bad_alloc &) {
        return -1;
    }
}
