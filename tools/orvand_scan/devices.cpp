// Devices: opening one, listing them, and the controls that run without a scan.
#include "orvand_scan/commands.h"

#include "frontend/controls.h"
#include "orvand_scan/report.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace orvand::cli {

// Opens scanners, lists them and runs the device controls that need no scan, turning each
// front-end Error into an exit code through Report. The session is a function-local static, built
// on the first call and shared by every later caller. RunDeviceControls takes the requested
// controls in a fixed order and returns at the first one that fails, so later ones are not
// attempted.
Session &CurrentSession() {
    static Session session;
    return session;
}

// The attached source goes in first as the fallback; the result of SourceFromWord is not looked
// at, so whatever it leaves in source is the answer.
Source ChosenSource(const Options &o, const Scanner &scanner) {
    Source source = scanner.Attached();
    SourceFromWord(o.source, source);
    return source;
}

int OpenScanner(const Options &o, Scanner &scanner) {
    Error e = scanner.Open(o.device);
    // rfind with position 0 matches only at the start, so this is a prefix test. The hint hangs on
    // the wording of the front end's message: reword it there and the hint silently disappears.
    if (e.kind == ErrorKind::Usage && e.message.rfind("unknown device", 0) == 0) {
        e.message += " (see --list-devices)";
    }
    return e ? Report(e) : kExitOk;
}

int PrintDevices() {
    const std::vector<DeviceEntry> devices = frontend::ListDevices();
    // One column of names as -d takes them, as wide as the widest, then what each is.
    size_t width = 16;
    // The column never gets narrower than 16; a name of 20 characters widens it to 21.
    for (const DeviceEntry &d : devices) {
        width = std::max(width, d.name.size() + 1);
    }
    // Simulators do not count: a list holding nothing else still brings the "no scanner found"
    // note below.
    bool real = false;
    for (const DeviceEntry &d : devices) {
        std::string what;
        if (d.simulated) {
            what = "simulated " + d.model;
        } else {
            real = true;
            what = d.model + ", firmware " + d.revision + " (" + d.path +
                   (d.address.empty() ? std::string() : ", SCSI " + d.address) + ")";
        }
        std::printf("%-*s %s%s\n", static_cast<int>(width), d.name.c_str(), what.c_str(),
                    d.preferred ? " (default)" : "");
    }
    if (!real) {
        Say("no scanner found: no SCSI generic node answers as a scanner of this family; the "
            "simulators above are used with -d");
    }
    // Scanners this user cannot reach are no less there: named, with why.
    for (const frontend::UnopenedNode &n : frontend::UnopenedNodes()) {
        std::printf("%-16s cannot be opened: %s\n", n.path.c_str(), n.reason.c_str());
    }
    return kExitOk;
}

namespace {

int SwitchLamps(const Options &o) {
    // Unset means no lamp state was asked for, as when only the lamp-off time is given; SetLamps
    // receives both optionals either way.
    std::optional<bool> lamp1, lamp2;
    if (!o.lamps.empty()) {
        if (o.lamps == "none" || o.lamps == "off") {
            lamp1 = lamp2 = false;
        } else if (o.lamps == "1" || o.lamps == "2") {
            // Naming one lamp also decides the other: "1" gives lamp1 = true and lamp2 = false, so
            // lamp 2 is asked to go off.
            lamp1 = o.lamps == "1";
            lamp2 = o.lamps == "2";
        } else if (o.lamps == "1,2" || o.lamps == "both" || o.lamps == "on") {
            lamp1 = lamp2 = true;
        } else {
            LampState now;
            if (Error e = ReadLamps(now)) {
                return Report(e);
            }
            return Usage("--lamps: expected 1, 2, 1,2 or none");
        }
    }
    if (Error e = SetLamps(lamp1, lamp2, o.lampOffTime)) {
        return Report(e);
    }
    // Both optionals hold a value here: a non-empty word either set the pair above or has already
    // returned.
    if (!o.lamps.empty()) {
        std::printf("lamps switched: lamp 1 %s, lamp 2 %s\n", *lamp1 ? "on" : "off", *lamp2 ? "on" : "off");
    }
    if (o.lampOffTime) {
        std::printf("lamp-off time set: %d s\n", *o.lampOffTime);
    }
    return kExitOk;
}

// A scan in progress counts as success; only a sensor that gave no answer yields a failure code.
int ShowPaperSensor() {
    const PaperSensor p = ReadPaperSensor();
    if (p.scanning) {
        std::printf("paper sensor: a scan is in progress\n");
    } else if (!p.answered) {
        std::printf("paper sensor: the scanner did not answer\n");
        return kExitFailure;
    } else {
        std::printf("paper sensor: %s", p.event == 0   ? "no event"
                                        : p.event == 2 ? "event (sensor 2)"
                                                       : "event");
        if (p.event != 0) {
            std::printf(", poll %d", p.poll);
        }
        // A negative event byte means there is none to print.
        if (p.eventByte >= 0) {
            std::printf(", event byte 0x%02X", p.eventByte);
        }
        std::printf("\n");
    }
    return kExitOk;
}

} // namespace

int RunDeviceControls(const Options &o) {
    if (!o.lamps.empty() || o.lampOffTime) {
        if (int rc = SwitchLamps(o); rc != kExitOk) {
            return rc;
        }
    }
    // Read after the switching above, so --lamps together with --lamp-status reports the state
    // that follows the change.
    if (o.lampStatus) {
        LampState lamp;
        if (Error e = ReadLamps(lamp)) {
            return Report(e);
        }
        std::printf("lamp 1: %s\nlamp 2: %s\nlamp-off time: %d s\nlamp timer: %s\n",
                    lamp.lamp1 ? "on" : "off", lamp.lamp2 ? "on" : "off", lamp.offSeconds,
                    lamp.timer ? "on" : "off");
    }
    if (o.eject) {
        if (Error e = EjectFilm()) {
            return Report(e);
        }
        std::printf("film ejected\n");
    }
    if (o.scroll) {
        if (Error e = ScrollFilm(*o.scroll)) {
            return Report(e);
        }
        std::printf("film moved by %u\n", *o.scroll);
    }
    if (o.holderStatus) {
        uint16_t holder = 0;
        if (Error e = ReadHolder(holder)) {
            return Report(e);
        }
        // The raw value is cast to Source only when it equals one of these three flags; anything
        // else, zero included, prints as "none".
        const bool known = holder == ORVAND_SOURCE_FLAG_4 || holder == ORVAND_SOURCE_FLAG_5 ||
                           holder == ORVAND_SOURCE_FLAG_6;
        std::printf("holder: %s\n", known ? SourceWord(static_cast<Source>(holder)) : "none");
    }
    if (o.paperSensor) {
        // Its exit code becomes that of the whole run, so a control added after this point would
        // be skipped whenever the sensor is asked for.
        return ShowPaperSensor();
    }
    return kExitOk;
}

} // namespace orvand::cli
