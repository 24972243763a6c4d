// A stand-in for the kernel's SCSI generic driver, installed through the
// backend's seam (sg/sg_system.h). Nodes are /dev/sg<n> entries: a node either
// routes each SG_IO request to a simulated scanner, turning its answer into
// SCSI status, autosense and residual count as a kernel would, or answers from
// a script. Every request is recorded as the backend framed it.
#pragma once

#include "sg/sg_system.h"
#include "sg_route.h"
#include "sim/scanner.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace sgfake {

using Bytes = std::vector<uint8_t>;

// One scripted answer to SG_IO.
struct Answer {
    int error = 0;        // errno of a failed request (0: the request ran)
    bool stall = false;   // the command never ends: the wait lasts until a signal or an interrupt
    uint8_t status = 0;   // SCSI status byte
    uint16_t host = 0;    // host_status
    uint16_t driver = 0;  // driver_status
    int resid = 0;        // data-in bytes not transferred
    Bytes sense;          // written to sbp (at most mx_sb_len bytes)
    int senseLength = -1; // sb_len_wr; -1: the size of sense
    Bytes data;           // data-in written to dxferp (at most dxfer_len - resid bytes)

    // Builders for tables of answers.
    Answer WithError(int v) const { return With(&Answer::error, v); }
    Answer Stalled() const { return With(&Answer::stall, true); }
    Answer WithStatus(uint8_t v) const { return With(&Answer::status, v); }
    Answer WithHost(uint16_t v) const { return With(&Answer::host, v); }
    Answer WithDriver(uint16_t v) const { return With(&Answer::driver, v); }
    Answer WithResid(int v) const { return With(&Answer::resid, v); }
    Answer WithSense(Bytes v, int length = -1) const {
        Answer a = With(&Answer::sense, std::move(v));
        a.senseLength = length;
        return a;
    }
    Answer WithData(Bytes v) const { return With(&Answer::data, std::move(v)); }

  private:
    template <typename T, typename V> Answer With(T Answer::*field, V v) const {
        Answer a = *this;
        a.*field = static_cast<T>(std::move(v));
        return a;
    }
};

// One SG_IO request as framed, with copies of what its pointers reached.
struct Request {
    int fd = -1;
    sg_io_hdr_t io{};
    Bytes cdb;
    Bytes out; // data-out bytes
};

// A node and the host adapter behind it. The sg driver's rules: an open
// (always exclusive here, as the backend asks) of a node that is open already
// or that another program holds fails with EBUSY at once; a request with more
// data than the adapter's largest transfer fails with EINVAL.
struct Node {
    std::string name; // "sg3"
    bool opens = true;
    int openError = 0;          // errno of an open that fails (opens false; 0: EIO)
    bool heldElsewhere = false; // another program holds the node
    int holders = 0;            // open descriptors of this process
    int versionError = 0;
    int version = 30536;
    int deviceType = 6;            // what sysfs records (-1: nothing readable)
    uint32_t largestTransfer = 0;  // BLKSECTGET's answer; 0: the ioctl fails (ENOTTY), no limit
    int reservedSize = 32768;      // SG_GET_RESERVED_SIZE; SG_SET_RESERVED_SIZE clamps to the limit
    std::vector<int> reservedSets; // every SG_SET_RESERVED_SIZE asked for
    uint32_t largestSent = 0;      // the largest data phase that reached the device
    int goneAfter = -1;            // requests served before the device goes away (ENODEV then)
    int timeOutRequest = -1;       // request (from 0) that ends with DID_TIME_OUT, not run
    int served = 0;                // requests that reached this node
    std::unique_ptr<pathmux::sim::Scanner> scanner; // set: SG_IO goes to it
    Bytes inquiry;                                  // scripted nodes: the INQUIRY answer
    Answer inquiryAnswer;                           // scripted nodes: how INQUIRY ends
};

class Kernel {
  public:
    Kernel();  // installs the fake hooks
    ~Kernel(); // puts the system's back

    // A node with a simulated scanner of profile and seed (powered on).
    pathmux::sim::Scanner &AddScanner(unsigned n, int profile, uint32_t seed = 0);
    // A scripted node; INQUIRY answers inquiry, other commands the script.
    Node &AddNode(unsigned n, Bytes inquiry = {});

    std::deque<Answer> script;     // answers for scripted nodes, in order
    std::vector<Request> requests; // every SG_IO
    std::vector<std::string> opened;
    int openFds = 0;
    int closes = 0;
    int interrupts = 0;                // calls of the interrupt hook
    std::atomic<bool> stalling{false}; // a stalled command is waiting now
    unsigned stallImageRead = 0;       // image READ number n (from 1) of a scanner node stalls; 0: none
    unsigned imageReads = 0;           // image READs with data that scanner nodes got
    std::vector<std::unique_ptr<Node>> nodes;
};

// The kernel currently installed.
Kernel &Current();

// A standard INQUIRY answer: type byte, version, format, vendor, product, revision.
Bytes Inquiry(uint8_t type, uint8_t version, uint8_t format, const char *vendor,
              const char *product = "MODEL", const char *revision = "1.00");

} // namespace sgfake
