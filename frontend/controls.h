// The scanner's controls outside a scan: lamps and their off timer,
// multi-sampling, the film holder (eject, scroll, focus, status) and the paper
// sensor. Each returns an Error in the user's terms with the driver's result.
#pragma once

#include "frontend/errors.h"
#include "frontend/scanner.h"

#include <cstdint>
#include <optional>

namespace orvand::frontend {

struct LampState {
    bool lamp1 = false, lamp2 = false;
    bool timer = false;     // the off timer runs
    int32_t offSeconds = 0; // the lamp-off time in force
    uint16_t word = 0;      // the driver's lamp word as read
};
Error ReadLamps(LampState &state);
// Switches lamps (unset: as they are) and sets the off time (unset: as it is).
Error SetLamps(std::optional<bool> lamp1, std::optional<bool> lamp2, std::optional<int32_t> offSeconds);

// Multi-sampling: false when the scanner does not multi-sample.
bool ReadSampleLines(uint32_t &now, uint32_t &maximum);
Error SetSampleLines(uint32_t lines);

// Film: where "no film holder is attached" explains a failure, the message says so.
Error EjectFilm();
Error ScrollFilm(uint32_t amount);
Error SetFocus(bool automatic, int32_t position);
// The source flag of the attached holder; 0 for none.
Error ReadHolder(uint16_t &holderFlag);

// The paper sensor as vPaperReady reports it.
struct PaperSensor {
    bool scanning = false; // a scan is in progress (no reading)
    bool answered = true;  // false: the scanner did not answer
    int event = 0;         // 0 none, 1 sensor 1, 2 sensor 2
    int poll = 0;
    int eventByte = -1; // -1: none reported
};
PaperSensor ReadPaperSensor();

} // namespace orvand::frontend
