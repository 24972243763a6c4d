// The seam between the SCSI generic backend and the system: opening a node,
// checking the driver's version, running one command, ending the wait for one,
// closing, and listing the nodes for discovery. The backend calls only these
// hooks, so a test can stand in for the kernel and look at every request the
// backend frames.
#pragma once

#include <scsi/sg.h>

namespace pathmux::sg {

struct SystemHooks {
    // open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC | O_EXCL): a descriptor, or
    // -1 when the node cannot be opened, its errno value then in *error. The
    // sg driver answers an exclusive open of a node another descriptor holds,
    // and any open of a node held exclusively, with EBUSY at once (O_NONBLOCK).
    int (*open)(const char *path, int *error);

    // ioctl(fd, request, argument: int *) for SG_GET_VERSION_NUM, BLKSECTGET
    // (the adapter's largest transfer in bytes), SG_GET_RESERVED_SIZE and
    // SG_SET_RESERVED_SIZE. Returns 0, or the errno value of a request that
    // failed.
    int (*ioctl)(int fd, unsigned long request, void *argument);

    // Runs the command *io describes on fd in the driver's asynchronous form:
    // write() of the request, poll() for its completion, read() of the
    // finished request into *io. Returns 0 when the command has ended (its
    // outcome in *io, after its own time-out at the latest); EINTR when a
    // signal handler ran or interrupt() was called while it waited: the
    // command may have reached the device and may still run, so the caller
    // gives fd up (closing it makes the kernel drop the late answer); else the
    // errno value of the step that failed. No signal is held back, so a host's
    // Ctrl-C ends the wait at once; the command is never sent twice (a wait in
    // poll() is not restarted after a handler, whatever its flags).
    int (*execute)(int fd, sg_io_hdr_t *io);

    // Ends the wait of an execute() in progress, on any thread. Safe in a
    // signal handler. One that comes while no command waits is forgotten when
    // the next command starts.
    void (*interrupt)();

    // close(fd) of a descriptor that open returned.
    void (*close)(int fd);

    // Calls node(context, name) for every entry of /dev whose name is "sg"
    // followed by decimal digits only ("sg0", "sg12"), in no particular order.
    void (*listNodes)(void (*node)(void *context, const char *name), void *context);

    // The peripheral device type the kernel saw in the INQUIRY answer of the
    // device behind node `name` ("sg3"), from
    // /sys/class/scsi_generic/<name>/device/type (6: a scanner, 0: a disk);
    // -1 when it cannot be read. Needs no access to the node itself.
    int (*deviceType)(const char *name);
};

// The hooks in use: the system's own unless a test has put others in.
SystemHooks &Hooks();

// What the system's deviceType reads: the decimal number in
// <classDir>/<name>/device/type, -1 when name is no "sg<digits>" or the file
// cannot be read or holds no number. classDir is /sys/class/scsi_generic.
int DeviceTypeUnder(const char *classDir, const char *name);

} // namespace pathmux::sg
