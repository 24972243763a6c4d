// The Linux build's system side: handles are heap blocks behind a header
// that holds their size, deliveries and the dialog are recorded for the
// caller (the tests press the dialog's buttons themselves), the log is kept
// in memory and, where ORVAND_TWAIN_LOG names a file, appended to it.
#include "twain/posix/host_record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace orvand::twain::host {
namespace {

constexpr uint64_t kMagic = 0x4F5256414E44484Eull;

struct Header {
    uint64_t magic;
    uint64_t size;
};

struct Records {
    std::vector<std::string> log;
    int deliveries = 0;
    std::unique_ptr<DialogModel> dialog;
    int live = 0;
    int failLocks = 0;
    std::string saved;
};

Records &R() {
    static Records r;
    return r;
}

Header *HeaderOf(void *handle) {
    auto *h = static_cast<Header *>(handle) - 1;
    if (h->magic != kMagic) {
        std::abort(); // not a handle of this system: the caller's fault, stop here
    }
    return h;
}

} // namespace

void *AllocHandle(std::size_t bytes) {
    auto *h = static_cast<Header *>(std::malloc(sizeof(Header) + bytes));
    if (h == nullptr) {
        return nullptr;
    }
    h->magic = kMagic;
    h->size = bytes;
    ++R().live;
    return h + 1;
}

std::size_t HandleSize(void *handle) {
    return handle == nullptr ? 0 : static_cast<std::size_t>(HeaderOf(handle)->size);
}

void *LockHandle(void *handle) {
    if (handle == nullptr) {
        return nullptr;
    }
    HeaderOf(handle);
    if (R().failLocks > 0) {
        --R().failLocks;
        return nullptr;
    }
    return handle;
}

void UnlockHandle(void *) {}

void FreeHandle(void *handle) {
    if (handle != nullptr) {
        Header *h = HeaderOf(handle);
        h->magic = 0;
        --R().live;
        std::free(h);
    }
}

void RequestDelivery() {
    ++R().deliveries;
}

bool ShowDialog(const DialogModel &model, void *) {
    R().dialog = std::make_unique<DialogModel>(model);
    return true;
}

void CloseDialog() {
    R().dialog.reset();
}

bool DialogMessage(void *) {
    return false;
}

void Log(const std::string &line) {
    R().log.push_back(line);
    if (const char *path = std::getenv("ORVAND_TWAIN_LOG"); path != nullptr && *path != 0) {
        if (FILE *f = std::fopen(path, "a")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
}

std::string SavedDevice() {
    return R().saved;
}

void SaveDevice(const std::string &device) {
    R().saved = device;
}

std::vector<std::string> &LoggedLines() {
    return R().log;
}

int DeliveryRequests() {
    return R().deliveries;
}

const DialogModel *ShownDialog() {
    return R().dialog.get();
}

int LiveHandles() {
    return R().live;
}

void FailLocks(int count) {
    R().failLocks = count;
}

void ResetRecords() {
    Records &r = R();
    r.failLocks = 0;
    r.log.clear();
    r.deliveries = 0;
    r.dialog.reset();
    r.saved.clear();
}

} // namespace orvand::twain::host
