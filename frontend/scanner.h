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
    std::string name;     // what Open takes: "sim:film", "/dev/sg3"
    std::string model;    // "600 dpi colour flatbed"
    std::string revision; // firmware revision "1.02"; empty for simulators
    bool simulated = false;
    bool preferred = false; // the device used when none is named
};

// Every simulator profile, then the SCSI generic nodes that answer as a
// scanner of this family. Opens each in turn: the device open before is closed.
std::vector<DeviceEntry> ListDevices();

// The SCSI generic nodes that answer INQUIRY as a scanner of this family.
std::vector<PathmuxScannerEntry> ScsiGenericScanners();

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
    // (N up to 255), or any other absolute path of a SCSI generic node; then
    // initialises the driver. Usage for an unknown name or a bad seed, System
    // for a node that cannot be opened (message with errno's text), Driver
    // when initialising fails.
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
