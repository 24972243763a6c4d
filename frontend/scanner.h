// Opening a scanner and describing it. The driver serves one scanner and one
// scan per process, so a Scanner is the process's open device: opening another
// ends what the driver held. Nothing here writes to a terminal.
#pragma once

#include "frontend/errors.h"
#include "orvand/orvand.h"
#include "orvand/pathmux32.h"

#include <cstdint>
#include <string>
#include <vector>

namespace orvand::frontend {

// The scan sources, by the capability block's source flags.
enum class Source : uint16_t {
    Flatbed = ORVAND_SOURCE_FLAG_4,
    Transparency = ORVAND_SOURCE_FLAG_5,
    Film = ORVAND_SOURCE_FLAG_6,
};

// "flatbed", "transparency", "film": the words orvand-scan takes and prints.
const char *SourceWord(Source source);
// The unit as a user knows it: "flatbed", "transparency unit", "film unit".
const char *SourceUnitName(Source source);
// From a word: flatbed; transparency or tpu; film or aps. False otherwise.
bool SourceFromWord(const std::string &word, Source &source);

// One usable device, as -L, sane_get_devices and the server list them.
struct DeviceEntry {
    // What Open takes: "sim:film"; for a real scanner the name that stays
    // across boots: its vendor and product ("ORVAND OS-6000 Flatbed") when no
    // other scanner found has them, else its SCSI address, else its node.
    std::string name;
    std::string path;     // the SCSI generic node "/dev/sg3"; empty for simulators
    std::string address;  // host:channel:id:lun "2:0:5:0"; empty when unknown
    std::string identity; // vendor and product "ORVAND OS-6000 Flatbed"; empty for simulators
    std::string model;    // "600 dpi colour flatbed"
    std::string revision; // firmware revision "1.02"; empty for simulators
    bool simulated = false;
    bool preferred = false; // the device used when none is named
};

// The real scanners (SCSI generic nodes that answer as a scanner of this
// family) first, then, with `simulators`, every simulator profile. Opens each
// in turn: the device open before is closed. The first real scanner is the
// preferred one; without one, no entry is.
std::vector<DeviceEntry> ListDevices(bool simulators = true);

// The SCSI generic nodes that answer INQUIRY as a scanner of this family.
std::vector<PathmuxScannerEntry> ScsiGenericScanners();

// A scanner's vendor and product as its INQUIRY gives them, each trimmed,
// joined by one space: "ORVAND OS-6000 Flatbed".
std::string IdentityOf(const PathmuxScannerEntry &entry);
// The name of a real scanner that stays across boots, among the scanners
// `all` found: its vendor and product when no other has them, else its SCSI
// address, else its node.
std::string StableName(const PathmuxScannerEntry &entry, const std::vector<PathmuxScannerEntry> &all);
// The SCSI address (host:channel:id:lun) of a SCSI generic node, as the
// system's device tree links it (/sys/class/scsi_generic/sgN/device); empty
// when the system does not say.
std::string ScsiAddressOf(const std::string &path);
// Whether a device name is a SCSI address: four decimal numbers joined by ':'.
bool IsScsiAddress(const std::string &name);

// The device a front end uses when none is named: $ORVAND_DEVICE when set and
// not empty, else the first real scanner found; empty when there is none.
std::string DefaultDeviceName();
// The message of a front end that found no scanner to use by default.
std::string NoScannerMessage();

// A node that may hold a scanner but could not be opened, and why in the
// user's terms (ConnectionMessage): "/dev/sg3", "permission denied on ...".
struct UnopenedNode {
    std::string path;
    std::string reason;
    uint32_t result = 1; // the driver's result code of the cause, zero-extended
};
// Every such node, in node order, as discovery met them.
std::vector<UnopenedNode> UnopenedNodes();

// The driver-style result (zero-extended) of why the last open of a node
// failed, from PathmuxOpenFailure: the transport's cause, or
// TRANSPORT_FAILURE for one it does not name.
uint32_t OpenFailureResult();

// Why the node at path, which discovery did not find to be a scanner of this
// family, cannot be used: a failure of the connection (in use, permission
// denied, ...) as a Driver error, or no error when the node opens (it is
// simply no scanner of this family). The current device is closed.
Error WhyNodeIsUnusable(const std::string &path);

class Scanner {
  public:
    // Opens a device by name: "sim" (the 600 dpi flatbed), "sim:PROFILE" or
    // "sim:PROFILE:SEED" (seed 0..65535), a profile name or number, "/dev/sgN"
    // (N up to 255), any other absolute path of a SCSI generic node, a real
    // scanner's SCSI address ("2:0:5:0") or its vendor and product ("ORVAND
    // OS-6000 Flatbed", case and spacing aside); an empty name is the default
    // device (DefaultDeviceName). Then initialises the driver. Usage for an
    // unknown name, a bad seed or vendor and product that two scanners share,
    // System for a node that cannot be opened (message with errno's text) and
    // when no scanner is found for an empty name, Driver when initialising
    // fails.
    Error Open(const std::string &device);
    // Opens a node that discovery (ScsiGenericScanners, PathmuxProbeScanner)
    // found: by device number where the transport reaches it, else by path.
    Error OpenScsiGeneric(const PathmuxScannerEntry &entry);

    const std::string &Name() const { return name_; }
    const InitializeBlock &Init() const { return init_; }
    // The source the scanner reports as attached (flatbed when it names none).
    Source Attached() const;
    // The sources whose capabilities the scanner answers, in the order
    // flatbed, transparency, film.
    std::vector<Source> Sources() const;
    // "600 dpi colour flatbed", "2400 dpi colour film unit, line art up to ...".
    std::string Model() const;
    // The firmware revision as major.minor: "1.02".
    std::string Revision() const;

  private:
    std::string name_;
    InitializeBlock init_{};
};

} // namespace orvand::frontend
