// The controls outside a scan, each one driver call with its failure told.
#include "frontend/controls.h"

namespace orvand::frontend {
namespace {

// Why a film command failed, in the user's terms.
Error FilmFailure(const char *what, uint32_t result) {
    // The holder is queried only once a film command has failed, so a working eject or scroll
    // makes no extra call.
    HolderStatusBlock holder{};
    vAPSHolderStatus(&holder);
    // The reason is added only when this status read succeeds and shows a flag other than
    // ORVAND_SOURCE_FLAG_6. If the read fails too, the message stays general.
    const bool none = holder.result == 1 && holder.holderFlag != ORVAND_SOURCE_FLAG_6;
    return Error::Driver(std::string("cannot ") + what + (none ? ": no film holder is attached" : ""),
                         result);
}

} // namespace

Error ReadLamps(LampState &state) {
    LampBlock lamp{};
    vGetLampStatus(&lamp);
    if (lamp.result != 1) {
        return Error::Driver("cannot read the lamps", lamp.result);
    }
    state.word = lamp.lampWord;
    state.lamp1 = (lamp.lampWord & 1u) != 0;
    state.lamp2 = (lamp.lampWord & 2u) != 0;
    state.timer = (lamp.lampWord & 0x8000u) != 0;
    // Bit 0x4000 of the lamp word decides which of the two times counts; ReadOffer picks by the
    // same rule.
    state.offSeconds = (lamp.lampWord & 0x4000u) ? lamp.secondLampTime : lamp.lampOffTime;
    return {};
}

Error SetLamps(std::optional<bool> lamp1, std::optional<bool> lamp2, std::optional<int32_t> offSeconds) {
    // The lamp word is written as a whole, so the present one is read first; a lamp the caller
    // left unset would otherwise lose its bit.
    LampState now;
    if (Error e = ReadLamps(now)) {
        return e;
    }
    // The two lamp bits and the timer bit carry over and the rest are dropped: 0xC001 becomes
    // 0x8001, and switching lamp 2 on then gives 0x8003.
    auto word = static_cast<uint16_t>(now.word & 0x8003u);
    if (lamp1) {
        word = static_cast<uint16_t>(*lamp1 ? word | 1u : word & ~1u);
    }
    if (lamp2) {
        word = static_cast<uint16_t>(*lamp2 ? word | 2u : word & ~2u);
    }
    LampBlock set{};
    set.lampWord = word;
    set.lampOffTime = offSeconds.value_or(now.offSeconds);
    vSetLampStatus(&set);
    if (set.result != 1) {
        return Error::Driver("the scanner did not take the lamp setting", set.result);
    }
    return {};
}

bool ReadSampleLines(uint32_t &now, uint32_t &maximum) {
    SampleLinesBlock samples{};
    vGetSampleLines(&samples);
    now = samples.sampleLines;
    maximum = samples.sampleLinesMaximum;
    return samples.result == 1;
}

Error SetSampleLines(uint32_t lines) {
    SampleLinesBlock samples{};
    samples.sampleLines = static_cast<uint16_t>(lines);
    vSetSampleLines(&samples);
    // A refusal counts only above one line, so asking for a single line succeeds even on a scanner
    // without multi-sampling.
    if (samples.result != 1 && lines > 1) {
        return Error::Driver("cannot set multi-sampling", samples.result);
    }
    return {};
}

Error EjectFilm() {
    ParamBlock eject{};
    vAPSFilmEject(&eject);
    return eject.result == 1 ? Error{} : FilmFailure("eject the film", eject.result);
}

Error ScrollFilm(uint32_t amount) {
    FilmScrollBlock scroll{};
    scroll.scrollAmount = static_cast<uint16_t>(amount);
    vAPSFilmScroll(&scroll);
    return scroll.result == 1 ? Error{} : FilmFailure("move the film", scroll.result);
}

Error SetFocus(bool automatic, int32_t position) {
    FilmFocusBlock focus{};
    focus.autoFocus = automatic ? 1 : 0;
    focus.focusPosition = automatic ? 0 : position;
    vAPSFilmFocus(&focus);
    if (focus.result != 1) {
        return Error::Driver("cannot set the focus", focus.result);
    }
    return {};
}

Error ReadHolder(uint16_t &holderFlag) {
    HolderStatusBlock holder{};
    vAPSHolderStatus(&holder);
    if (holder.result != 1) {
        return Error::Driver("cannot read the film holder", holder.result);
    }
    holderFlag = holder.holderFlag;
    return {};
}

PaperSensor ReadPaperSensor() {
    PaperSensor p;
    const int v = vPaperReady();
    // 200 must be tested before the decoding below, which would take it for sensor 1 at poll 200.
    if (v == 200) {
        p.scanning = true;
    } else if (v < 0) {
        p.answered = false;
    } else {
        // The low nine bits hold the poll count, offset by 300 for sensor 2, and the bits above
        // hold the event byte. With v = 5 * 512 + 342 this gives event 2, poll 42 and eventByte 5.
        const int poll = v & 0x1FF;
        p.event = poll == 0 ? 0 : poll > 300 ? 2 : 1;
        p.poll = poll > 300 ? poll - 300 : poll;
        p.eventByte = (v >> 9) ? (v >> 9) & 0xFF : -1;
    }
    return p;
}

} // namespace orvand::frontend
