// The seam between the SCSI generic backend and the system: opening a node,
// the two ioctl requests the backend makes (SG_GET_VERSION_NUM, SG_IO),
// closing, and listing the nodes for discovery. The backend calls only these
// hooks, so a test can stand in for the kernel and look at every request the
// backend frames.
#pragma once

#include <scsi/sg.h>

namespace pathmux::sg {

struct SystemHooks {
    // open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC): a descriptor, or -1 when
    // the node cannot be opened.
    int (*open)(const char *path);

    // ioctl(fd, request, argument) for SG_GET_VERSION_NUM (argument: int *)
    // and SG_IO (argument: sg_io_hdr_t *). Returns 0, or the errno value of a
    // request that failed. SG_IO returns when the command has ended or its
    // time-out has passed; it runs with the calling thread's signals blocked,
    // so that no handler interrupts it: the kernel would otherwise end the
    // wait with EINTR, or restart the request and so send the command twice.
    int (*ioctl)(int fd, unsigned long request, void *argument);

    // close(fd) of a descriptor that open returned.
    void (*close)(int fd);

    // Calls node(context, name) for every entry of /dev whose name is "sg"
    // followed by decimal digits only ("sg0", "sg12"), in no particular order.
    void (*listNodes)(void (*node)(void *context, const char *name), void *context);
};

// The hooks in use: the system's own unless a test has put others in.
SystemHooks &Hooks();

} // namespace pathmux::sg
