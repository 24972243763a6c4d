// The SCSI generic seam on Linux: the system calls themselves.
#include "sg/sg_system.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace pathmux::sg {
namespace {

// Passes SCSI commands to the Linux sg driver and reads device types from sysfs, behind a table of
// function pointers that Hooks() hands out. A command goes out as a header, is awaited in poll()
// and is read back into the same header. Each wait also watches one process-wide pipe, through
// which a signal handler or another thread can end it. Failed system calls are reported as errno
// values, or EIO if errno is zero, so that 0 still means success.
int SystemOpen(const char *path, int *error) {
    const int fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_EXCL);
    *error = fd < 0 ? (errno != 0 ? errno : EIO) : 0;
    return fd;
}

int SystemIoctl(int fd, unsigned long request, void *argument) {
    return ::ioctl(fd, request, argument) < 0 ? (errno != 0 ? errno : EIO) : 0;
}

// The self-pipe that interrupt() writes to and every wait watches; made by the
// first command, so that the signal-safe side only ever writes.
std::atomic<int> gWakeRead{-1};
// Both ends stay -1 if the pipe cannot be made; commands then run without it and SystemInterrupt()
// does nothing.
std::atomic<int> gWakeWrite{-1};
std::once_flag gWakeMade;

void MakeWakePipe() {
    int ends[2];
    // O_NONBLOCK lets the drain loop stop at an empty pipe and keeps a signal handler from
    // blocking on a full one.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        gWakeRead = ends[0];
        gWakeWrite = ends[1];
    }
}

void DrainWakePipe(int wake) {
    char bytes[64];
    while (wake >= 0 && ::read(wake, bytes, sizeof bytes) > 0) {
    }
}

int SystemExecute(int fd, sg_io_hdr_t *io) {
    std::call_once(gWakeMade, MakeWakePipe);
    const int wake = gWakeRead;
    // Must come before the write: a byte arriving after this point stays in the pipe and ends the
    // wait below.
    DrainWakePipe(wake);
    const ssize_t sent = ::write(fd, io, sizeof *io);
    if (sent != static_cast<ssize_t>(sizeof *io)) {
        return sent < 0 && errno != 0 ? errno : EIO;
    }
    pollfd waits[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(waits, wake >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            return errno == EINTR ? EINTR : (errno != 0 ? errno : EIO);
        }
        // Tested first, so an interrupt wins even when the answer is ready; that answer then stays
        // unread on fd.
        if (wake >= 0 && (waits[1].revents & POLLIN) != 0) {
            DrainWakePipe(wake);
            return EINTR;
        }
        // Error flags leave the loop too, otherwise poll() would keep returning at once; read()
        // then yields the errno.
        if ((waits[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0) {
            break;
        }
    }
    // The finished request comes back in the same header, with the caller's
    // pointers in it.
    const ssize_t back = ::read(fd, io, sizeof *io);
    if (back != static_cast<ssize_t>(sizeof *io)) {
        return back < 0 && errno != 0 ? errno : EIO;
    }
    return 0;
}

void SystemInterrupt() {
    const int wake = gWakeWrite;
    if (wake >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake, &byte, 1);
    }
}

void SystemClose(int fd) {
    ::close(fd);
}

// Accepts "sg12", rejects "sg" and "sg1a"; this also keeps slashes out of the path
// DeviceTypeUnder() builds.
bool IsNodeName(const char *name) {
    if (std::strncmp(name, "sg", 2) != 0 || name[2] == '\0') {
        return false;
    }
    for (const char *p = name + 2; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

void SystemListNodes(void (*node)(void *context, const char *name), void *context) {
    DIR *dir = opendir("/dev");
    if (dir == nullptr) {
        return;
    }
    while (const dirent *e = readdir(dir)) {
        if (IsNodeName(e->d_name)) {
            // The name lies in readdir's own entry, so a callback that keeps it must copy it.
            node(context, e->d_name);
        }
    }
    closedir(dir);
}

int SystemDeviceType(const char *name) {
    return DeviceTypeUnder("/sys/class/scsi_generic", name);
}

SystemHooks gHooks{SystemOpen,  SystemIoctl,     SystemExecute,   SystemInterrupt,
                   SystemClose, SystemListNodes, SystemDeviceType};

} // namespace

int DeviceTypeUnder(const char *classDir, const char *name) {
    if (!IsNodeName(name)) {
        return -1;
    }
    char path[256];
    const int length = std::snprintf(path, sizeof path, "%s/%s/device/type", classDir, name);
    // snprintf returns the length it needed, so 256 or more means a truncated path.
    if (length < 0 || length >= static_cast<int>(sizeof path)) {
        return -1;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    char text[16] = {};
    // The last byte stays zero to end the string for strtol: "6\n" gives 6.
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0 || text[0] < '0' || text[0] > '9') {
        return -1;
    }
    return static_cast<int>(std::strtol(text, nullptr, 10));
}

SystemHooks &Hooks() {
    return gHooks;
}

} // namespace pathmux::sg
