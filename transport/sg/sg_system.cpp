// The SCSI generic seam on Linux: the system calls themselves.
#include "sg/sg_system.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace pathmux::sg {
namespace {

int SystemOpen(const char *path) {
    return ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

int SystemIoctl(int fd, unsigned long request, void *argument) {
    // With every blockable signal held back the wait for the command cannot
    // be cut short; held signals are delivered once the mask is restored.
    sigset_t all, saved;
    sigfillset(&all);
    const bool masked = request == SG_IO && pthread_sigmask(SIG_BLOCK, &all, &saved) == 0;
    const int rc = ::ioctl(fd, request, argument);
    const int error = rc < 0 ? (errno != 0 ? errno : EIO) : 0;
    if (masked) {
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    return error;
}

void SystemClose(int fd) {
    ::close(fd);
}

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
            node(context, e->d_name);
        }
    }
    closedir(dir);
}

SystemHooks gHooks{SystemOpen, SystemIoctl, SystemClose, SystemListNodes};

} // namespace

SystemHooks &Hooks() {
    return gHooks;
}

} // namespace pathmux::sg
