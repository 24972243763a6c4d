// Command set of the simulated scanner; see scanner.h.
#include "sim/scanner.h"

#include <algorithm>
#include <cstring>

namespace pathmux::sim {
namespace {

// Additional sense codes the device reports.
constexpr uint8_t kAscNone = 0x00;
constexpr uint8_t kAscNotReady = 0x04;
// Qualifies kAscNotReady: the unit gets ready without help, so the host can simply try again.
constexpr uint8_t kAscqBecomingReady = 0x01;
constexpr uint8_t kAscPowerOnReset = 0x29;
constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscInvalidCdbField = 0x24;
constexpr uint8_t kAscLunNotSupported = 0x25;
constexpr uint8_t kAscInvalidListField = 0x26;
constexpr uint8_t kAscParameterLength = 0x1A;
constexpr uint8_t kAscSequence = 0x2C;
constexpr uint8_t kAscMediumNotPresent = 0x3A;
constexpr uint8_t kAscCommandPhase = 0x4A;
constexpr uint8_t kAscDataPhase = 0x4B;
constexpr uint8_t kAscEjectFailed = 0x53;

constexpr uint8_t kStatusGood = PATHMUX_STATUS_GOOD;
constexpr uint8_t kStatusCheck = PATHMUX_STATUS_CHECK_CONDITION;

// Sense key of an additional sense code, as a SCSI-2 device files it.
uint8_t SenseKeyOf(uint8_t asc) {
    switch (asc) {
    case 0x00:
        return 0x0; // NO SENSE
    case 0x3A:
    case 0x04:
        return 0x2; // NOT READY
    case 0x03:
    case 0x40:
    case 0x53:
    case 0x60:
    case 0x80:
        return 0x4; // HARDWARE ERROR
    case 0x1A:
    case 0x20:
    case 0x24:
    case 0x25:
    case 0x26:
    case 0x2C:
    case 0x3D:
        return 0x5; // ILLEGAL REQUEST
    case 0x29:
        return 0x6; // UNIT ATTENTION
    default:
        return 0xB; // ABORTED COMMAND
    }
}

uint32_t Be16(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 8 | p[1];
}
uint32_t Be24(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}
uint32_t Be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | Be24(p + 1);
}
void PutBe16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void PutBe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Copies a reply into the host's allocation; bytes beyond the reply are 0.
void Reply(uint8_t *data, uint32_t length, const uint8_t *reply, uint32_t replyLength) {
    // Returning early matters because data may be null when the host asks for no bytes.
    if (length == 0) {
        return;
    }
    const uint32_t n = std::min(length, replyLength);
    std::memcpy(data, reply, n);
    std::memset(data + n, 0, length - n);
}

bool AllZero(const uint8_t *p, uint32_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

} // namespace

// Opening with profile 0 on a unit that already has a profile continues with it: a running scan
// and pending sense are dropped, while window, tables, mode page and faults stay. Any other
// successful call starts from a fresh Scanner. An unknown number returns false before anything is
// changed.
bool Scanner::Open(uint32_t profile, uint32_t seed) {
    if (profile == 0 && profile_ != nullptr) {
        EndScan();
        sensePending_ = false;
        return true;
    }
    const Profile *p = FindProfile(profile);
    if (p == nullptr) {
        return false;
    }
    // A device powered on afresh. What it had allocated is kept: the imaging
    // engine (its caches hold only what the document and the seed decide),
    // the sensor (rebuilt when profile or seed differ) and the capacity of
    // the tables.
    ScanEngine engine = std::move(engine_);
    // Moved out before the assignment of a fresh Scanner below, which would otherwise replace
    // them.
    Sensor sensor = std::move(sensor_);
    std::vector<uint16_t> dark = std::move(dark_), white = std::move(white_), tone = std::move(tone_);
    *this = Scanner{};
    engine_ = std::move(engine);
    sensor_ = std::move(sensor);
    dark_ = std::move(dark);
    white_ = std::move(white);
    tone_ = std::move(tone);
    // ToneTables takes an empty vector to mean that no curves exist yet. Without this, curves of
    // the previous unit, perhaps of another depth, would remain in use. Clearing keeps the
    // capacity.
    tone_.clear();
    profile_ = p;
    profileNumber_ = profile == 0 ? 1 : profile;
    seed_ = seed != 0 ? seed : p->seed;
    // The sensor must span the widest bed among the sources, so that one sensor serves all of
    // them.
    uint32_t elements = 0;
    for (const SourceProfile &s : p->sources) {
        elements = std::max<uint32_t>(elements, s.bedWidth);
    }
    sensor_.Build(*p, elements, seed_);
    mode_[0] = 0x02; // lamp on
    if (p->sources[0].frameCount > 1) {
        mode_[0] |= 0x40; // film units focus automatically
    }
    lampTimes_ = {15, 30};
    attached_ = p->attachedSource;
    stats_.profile = profileNumber_;
    return true;
}

// Builds the three curves on first use, one after the other, each with an entry per native level
// and each mapping a level to itself. A 12-bit unit gets 3 * 4096 entries and the curve of channel
// c starts at c * 4096. Needs profile_ to be set.
uint16_t *Scanner::ToneTables() {
    if (tone_.empty()) {
        const uint32_t entries = 1u << profile_->nativeBits;
        tone_.resize(3 * static_cast<size_t>(entries));
        for (uint32_t c = 0; c < 3; ++c) {
            for (uint32_t v = 0; v < entries; ++v) {
                tone_[c * entries + v] = static_cast<uint16_t>(v);
            }
        }
    }
    return tone_.data();
}

// Returns -1 when the slots are full or the kind is out of range. Slots are visited in the order
// they were added, which decides which of several matching faults answers a command. The two zeros
// start the seen and fired counters.
int Scanner::AddFault(const PathmuxFault &fault) {
    if (faultCount_ >= faults_.size() || fault.kind < PATHMUX_FAULT_BUSY ||
        fault.kind > PATHMUX_FAULT_END_OF_DATA_BYTES) {
        return -1;
    }
    faults_[faultCount_++] = FaultSlot{fault, 0, 0};
    return 0;
}

// A positive unitAttention forces the attention, 0 suppresses it and a negative value leaves it to
// the profile. notReady is a number of commands to refuse, not a time. Nothing else is reset here.
void Scanner::PowerOn(int32_t unitAttention, uint32_t notReady) {
    attentionPending_ =
        unitAttention > 0 || (unitAttention < 0 && profile_ != nullptr && profile_->powerOnAttention);
    notReadyLeft_ = notReady;
}

// Bit 0 of bits shows up in mode page byte 2 and bit 1 in byte 5. The event byte stays until the
// host writes a mode page with byte 7 equal to 0.
void Scanner::SetPaperSensor(uint32_t bits, uint8_t eventByte) {
    paperBits_ = bits & 3u;
    eventByte_ = eventByte;
}

// Accepts 0 to 7, with 0 for nothing attached. Whether the model has that source is not checked
// here; SourcePresent decides it when a command needs the source.
int Scanner::SetAttachedSource(uint32_t code) {
    if (code > 7) {
        return -1;
    }
    attached_ = static_cast<uint8_t>(code);
    return 0;
}

void Scanner::GetStatus(PathmuxSimStatus &status) const {
    status = stats_;
    // Goes through ModePage instead of copying mode_, because lamp time, sensor bits, attached
    // source and event byte are filled in there.
    uint8_t page[12];
    ModePage(page);
    std::memcpy(status.modePage, page, sizeof page);
    std::memcpy(status.lastWindow, window_.list, sizeof window_.list);
    status.shadingFlags = static_cast<uint8_t>((darkHeld_ ? 1 : 0) | (whiteHeld_ ? 2 : 0));
    status.toneTablesLoaded = toneLoaded_;
    // The stored pattern begins with its side length, so the first byte is enough.
    status.halftoneSide = halftone_.empty() ? 0 : halftone_[0];
    status.frame = window_.frame;
    status.scrollPosition = static_cast<uint32_t>(scrollSteps_);
}

// Records the sense data for the next REQUEST SENSE and returns the status, so that a command can
// fail with a single return. It replaces the whole sense_, so extra fields such as the residue
// must be set after this call, as ReadImage does.
uint32_t Scanner::Check(uint8_t asc, uint8_t ascq) {
    sense_ = Sense{};
    sense_.key = SenseKeyOf(asc);
    sense_.asc = asc;
    sense_.ascq = ascq;
    sensePending_ = true;
    ++stats_.checkConditions;
    stats_.lastSenseKey = sense_.key;
    stats_.lastAsc = asc;
    stats_.lastAscq = ascq;
    return kStatusCheck;
}

// Expects seen to count the current match already. With skip 2 and count 1 the fault passes over
// two matches, fires on the third and then stays quiet; count 0 sets no limit.
bool Scanner::FaultFires(const FaultSlot &slot) const {
    return slot.seen > slot.fault.skip && (slot.fault.count == 0 || slot.fired < slot.fault.count);
}

// The index counts commands from 0 over the life of the unit. Only the last kLogSize remain, so
// older ones and those not yet issued return -1. A command that had no valid CDB is found with
// length 0.
int Scanner::LoggedCommand(uint32_t index, uint8_t *cdb) const {
    if (index >= stats_.commands || stats_.commands - index > kLogSize) {
        return -1;
    }
    const LoggedCdb &entry = log_[index % kLogSize];
    std::memcpy(cdb, entry.bytes, sizeof entry.bytes);
    return entry.length;
}

// Handles what comes before a command proper: logging, power-on states and injected faults, in
// that order. Then Dispatch runs it. received is the count of data-in bytes the host is told
// arrived.
uint32_t Scanner::Execute(const CommandHeader &header, const DataBuffer &in, const DataBuffer &out,
                          uint32_t &received) {
    received = in.length;
    // The slot is chosen before the counter goes up, so command number i sits at i % kLogSize,
    // where LoggedCommand looks. Clearing it first means that a malformed command still takes a
    // slot and shows no leftovers.
    LoggedCdb &logged = log_[stats_.commands % kLogSize];
    logged = LoggedCdb{};
    ++stats_.commands;
    const uint32_t cdbLength = header.cdbLength;
    if (header.cdb == nullptr || (cdbLength != 6 && cdbLength != 10 && cdbLength != 12)) {
        return PATHMUX_STATUS_FAILURE; // nothing the bus could carry
    }
    std::memset(stats_.lastCdb, 0, sizeof stats_.lastCdb);
    // At most 10 bytes are kept: a 12-byte CDB is stored without its last two bytes, though its
    // length is still recorded as 12.
    std::memcpy(stats_.lastCdb, header.cdb, std::min<uint32_t>(cdbLength, 10));
    stats_.lastCdbLength = static_cast<uint8_t>(cdbLength);
    std::memcpy(logged.bytes, stats_.lastCdb, sizeof logged.bytes);
    logged.length = static_cast<uint8_t>(cdbLength);
    // A length without a buffer is refused here, so the handlers may use their pointers whenever
    // the length is not 0. A command has data in or data out, not both.
    if ((in.length != 0 && in.data == nullptr) || (out.length != 0 && out.data == nullptr) ||
        (in.length != 0 && out.length != 0)) {
        return PATHMUX_STATUS_FAILURE; // no such data phase
    }

    const uint8_t *cdb = header.cdb;
    const uint8_t opcode = cdb[0];
    // For 6-byte commands 0xFF stands for no data type. A fault that asks for a specific type
    // therefore does not match them, while one with 0xFF accepts any.
    const uint8_t type = cdbLength >= 10 ? cdb[2] : 0xFF;
    // After a power-on the unit reports it once, then warms up; it answers
    // INQUIRY and REQUEST SENSE meanwhile.
    if (opcode != 0x03 && opcode != 0x12) {
        // With a pending attention and notReady 2, the first command reports the power-on, the
        // next two report not ready and the fourth is carried out. These refusals return before
        // the fault loop, so they do not use up the skip counts of faults.
        if (attentionPending_) {
            attentionPending_ = false;
            return Check(kAscPowerOnReset, 0x00);
        }
        if (notReadyLeft_ > 0) {
            --notReadyLeft_;
            return Check(kAscNotReady, kAscqBecomingReady);
        }
    }
    uint32_t cut = 0;    // bytes a short-data fault takes off the end of the data-in phase
    bool broken = false; // ... and the scanner sends only what arrives
    // A fault that answers the command itself returns at once, and slots after it do not count
    // this command. Short-data faults only note their effect and let the loop go on, so they can
    // combine with each other.
    for (uint32_t i = 0; i < faultCount_; ++i) {
        FaultSlot &slot = faults_[i];
        const PathmuxFault &f = slot.fault;
        const bool shortData = f.kind == PATHMUX_FAULT_SHORT_DATA || f.kind == PATHMUX_FAULT_BROKEN_TRANSFER;
        // The other kinds act on a scan and are counted in StartScan. Counting them here too would
        // use up their skip and count values on unrelated commands.
        if (f.kind != PATHMUX_FAULT_BUSY && f.kind != PATHMUX_FAULT_CHECK_CONDITION &&
            f.kind != PATHMUX_FAULT_STATUS && !shortData) {
            continue;
        }
        if ((f.opcode != 0xFF && f.opcode != opcode) || (f.dataType != 0xFF && f.dataType != type)) {
            continue;
        }
        ++slot.seen;
        if (!FaultFires(slot)) {
            continue;
        }
        ++slot.fired;
        if (shortData) {
            // For these kinds f.lines is a byte count. It is at least 1 and no more than the
            // transfer, so the subtractions below cannot wrap. If several fire, the largest cut
            // wins.
            cut = std::max(cut, std::min(in.length, std::max<uint32_t>(f.lines, 1)));
            // Only a READ of image data moves on by what it sends; other data is
            // made whole each time it is asked for.
            broken = broken || (f.kind == PATHMUX_FAULT_BROKEN_TRANSFER && opcode == 0x28 && type == 0x00);
            continue;
        }
        if (f.kind == PATHMUX_FAULT_BUSY) {
            return PATHMUX_STATUS_BUSY;
        }
        if (f.kind == PATHMUX_FAULT_STATUS) {
            return f.status;
        }
        return Check(f.asc, f.ascq);
    }

    // REQUEST SENSE must still find the sense of the failed command. Commands refused above with
    // BUSY or an injected status do not get here, so they leave older sense data in place.
    if (opcode != 0x03) {
        sensePending_ = false; // a new command clears the sense of the last
    }
    // A broken transfer: the scanner sends what arrives and no more, so it
    // has moved on by just that.
    transferLimit_ = broken ? in.length - cut : UINT32_MAX;
    const uint32_t status = Dispatch(cdb, cdbLength, in, out);
    // The limit holds for one command only; left in place it would shorten later reads.
    transferLimit_ = UINT32_MAX;
    received -= cut;
    return status;
}

// Checks what all commands have in common, then hands over to the handler for the opcode. Lengths
// in the CDB must match the data phase exactly, so handlers can rely on the buffer having the
// length they are given.
uint32_t Scanner::Dispatch(const uint8_t *cdb, uint32_t cdbLength, const DataBuffer &in,
                           const DataBuffer &out) {
    const uint8_t opcode = cdb[0];
    const uint32_t group = opcode >> 5;
    // The top three bits of the opcode fix the CDB length: 0x12 is in group 0 and needs 6 bytes,
    // 0x28 is in group 1 and needs 10. Groups without a length here are refused as unknown
    // opcodes.
    const uint32_t expected = group == 0 ? 6 : (group == 1 || group == 2) ? 10 : group == 5 ? 12 : 0;
    if (expected == 0) {
        return Check(kAscInvalidOpcode, 0);
    }
    // Must come before the CDB bytes are used, because the cases below index it by the length
    // their opcode implies.
    if (expected != cdbLength) {
        return Check(kAscCommandPhase, 0);
    }
    if ((cdb[1] & 0xE0) != 0) {
        return Check(kAscLunNotSupported, 0); // only logical unit 0 exists
    }
    if (cdb[cdbLength - 1] != 0) {
        return Check(kAscInvalidCdbField, 0); // no linked commands, no vendor control bits
    }
    auto *inData = static_cast<uint8_t *>(in.data);
    const auto *outData = static_cast<const uint8_t *>(out.data);

    switch (opcode) {
    case 0x00: // TEST UNIT READY
        if (!AllZero(cdb + 1, 4)) {
            return Check(kAscInvalidCdbField, 0);
        }
        if (in.length != 0 || out.length != 0) {
            return Check(kAscDataPhase, 0);
        }
        return kStatusGood;
    case 0x03: // REQUEST SENSE
        return RequestSense(cdb, in);
    case 0x12: // INQUIRY
        return Inquiry(cdb, in);
    case 0x16: // RESERVE UNIT
    case 0x17: // RELEASE UNIT
        if ((cdb[1] & 0x1F) != 0 || !AllZero(cdb + 2, 3) || in.length != 0 || out.length != 0) {
            return Check(kAscInvalidCdbField, 0);
        }
        return kStatusGood;
    case 0x1D: // SEND DIAGNOSTIC: the self-test passes
        if ((cdb[1] & 0x1F) != 0x04 || !AllZero(cdb + 2, 3) || in.length != 0 || out.length != 0) {
            return Check(kAscInvalidCdbField, 0);
        }
        return kStatusGood;
    // The transfer length is the 24-bit big-endian value in bytes 6 to 8, for SET WINDOW as well
    // as READ and SEND.
    case 0x24: { // SET WINDOW
        if ((cdb[1] & 0x1F) != 0 || !AllZero(cdb + 2, 4)) {
            return Check(kAscInvalidCdbField, 0);
        }
        const uint32_t length = Be24(cdb + 6);
        if (in.length != 0 || out.length != length) {
            return Check(kAscDataPhase, 0);
        }
        return SetWindow(outData, length);
    }
    case 0x28:   // READ(10)
    case 0x2A: { // SEND(10)
        // Byte 2, the data type, is left to Read and Send, as are the qualifiers in bytes 4 and 5.
        if ((cdb[1] & 0x1F) != 0 || cdb[3] != 0) {
            return Check(kAscInvalidCdbField, 0);
        }
        const uint32_t length = Be24(cdb + 6);
        if (opcode == 0x28) {
            if (out.length != 0 || in.length != length) {
                return Check(kAscDataPhase, 0);
            }
            return Read(cdb[2], cdb, inData, length);
        }
        if (in.length != 0 || out.length != length) {
            return Check(kAscDataPhase, 0);
        }
        return Send(cdb[2], cdb, outData, length);
    }
    default:
        return Check(kAscInvalidOpcode, 0);
    }
}

// Reports the stored sense once. A second request in a row gets key 0, because the first one
// clears the pending mark. A malformed request is itself answered with a check condition, which
// replaces the stored sense.
uint32_t Scanner::RequestSense(const uint8_t *cdb, const DataBuffer &in) {
    if ((cdb[1] & 0x1F) != 0 || !AllZero(cdb + 2, 2)) {
        return Check(kAscInvalidCdbField, 0);
    }
    if (in.length != cdb[4]) {
        return Check(kAscDataPhase, 0);
    }
    // Fixed format, 14 bytes: the information field carries the residue of
    // a short transfer, bytes 8..11 the bytes the command did transfer.
    uint8_t s[14] = {};
    // Without a pending condition an empty Sense is sent, as sense_ may still hold values already
    // reported or cleared.
    const Sense sense = sensePending_ ? sense_ : Sense{};
    s[0] = static_cast<uint8_t>(0x70 | (sense.infoValid ? 0x80 : 0));
    s[2] = static_cast<uint8_t>(sense.key | (sense.endOfMedium ? 0x40 : 0));
    PutBe32(s + 3, sense.information);
    // Additional length: the number of bytes after this one, 14 - 8 = 6.
    s[7] = 6;
    PutBe32(s + 8, sense.transferred);
    s[12] = sense.asc;
    s[13] = sense.ascq;
    sensePending_ = false;
    Reply(static_cast<uint8_t *>(in.data), in.length, s, sizeof s);
    return kStatusGood;
}

uint32_t Scanner::Inquiry(const uint8_t *cdb, const DataBuffer &in) {
    if ((cdb[1] & 0x1F) != 0 || cdb[2] != 0 || cdb[3] != 0) {
        return Check(kAscInvalidCdbField, 0); // no vital product data pages
    }
    if (in.length != cdb[4]) {
        return Check(kAscDataPhase, 0);
    }
    uint8_t d[56] = {};
    d[0] = 0x06; // scanner
    d[2] = 0x02; // SCSI-2
    d[3] = 0x02; // response data format 2
    // Counts the bytes after this field: 56 - 5 = 51.
    d[4] = sizeof d - 5;
    std::memcpy(d + 8, "ORVAND  ", 8);
    std::memset(d + 16, ' ', 16);
    // The product field is 16 characters padded with spaces; a longer name is cut and the
    // terminator is not sent.
    std::memcpy(d + 16, profile_->product, std::min<size_t>(16, std::strlen(profile_->product)));
    // Copies four bytes without looking at the length, so a new profile needs a four-character
    // revision.
    std::memcpy(d + 32, profile_->revision, 4);
    Reply(static_cast<uint8_t *>(in.data), in.length, d, sizeof d);
    return kStatusGood;
}

// A source with a single frame position counts as present as soon as the model has it, whatever is
// attached. A code the model lacks, including 0, is absent.
bool Scanner::SourcePresent(uint8_t code) const {
    const SourceProfile *s = FindSource(*profile_, code);
    if (s == nullptr) {
        return false;
    }
    // A frame holder is there only while attached.
    return s->frameCount <= 1 || attached_ == code;
}

// Gives the source as seen through a lens, and false when the model lacks the source or the lens.
// It does not ask whether the holder is attached; callers that care use SourcePresent as well. For
// the film profile, lens 1 turns 2400 dpi and 2856 by 1584 pixels into 1200 dpi and 1428 by 792.
bool Scanner::EffectiveSource(uint8_t code, uint8_t lens, SourceProfile &out) const {
    const SourceProfile *s = FindSource(*profile_, code);
    if (s == nullptr || lens >= profile_->lensCount) {
        return false;
    }
    out = *s;
    if (lens == 1) {
        // The second lens sees the same field at half the resolution.
        out.baseResolution = static_cast<uint16_t>(out.baseResolution / 2);
        out.bedWidth = static_cast<uint16_t>(out.bedWidth / 2);
        out.bedLength = static_cast<uint16_t>(out.bedLength / 2);
    }
    return true;
}

// Parses the descriptor into a local Window and stores it only after the last check. A refused
// window thus leaves the previous one, its geometry and a running scan as they were.
uint32_t Scanner::SetWindow(const uint8_t *d, uint32_t length) {
    // One header and one 61-byte descriptor.
    if (length < 8 || (length - 8) % 61 != 0 || length == 8) {
        return Check(kAscParameterLength, 0);
    }
    if (length > 69) {
        return Check(kAscSequence, 0x01); // one window only
    }
    if (!AllZero(d, 6) || Be16(d + 6) != 61 || d[8] != 0) {
        return Check(kAscInvalidListField, 0);
    }
    Window w;
    std::memcpy(w.list, d, 69);
    w.frame = d[9];
    w.xResolution = static_cast<uint16_t>(Be16(d + 10));
    w.yResolution = static_cast<uint16_t>(Be16(d + 12));
    w.left = Be32(d + 14);
    // The top may be negative: reference scans reach the calibration area above the page.
    w.top = static_cast<int32_t>(Be32(d + 18));
    w.width = Be32(d + 22);
    w.length = Be32(d + 26);
    w.threshold = d[31];
    w.composition = d[33];
    w.bits = d[34];
    w.lens = d[38];
    w.source = d[39] & 7;
    w.reference = (d[39] & 0x20) != 0;
    w.darkPass = (d[39] & 0x40) != 0;
    // 0 and 1 both mean a single sample per line. Values above 32 are refused further down.
    w.sampleLines = d[44] > 1 ? d[44] : 1;

    const Profile &p = *profile_;
    // Reserved fields must be 0, and a dark pass is valid only as part of a reference scan.
    if (d[37] != 0 || !AllZero(d + 40, 4) || !AllZero(d + 45, 3) || (d[39] & 0x80) != 0 ||
        (w.darkPass && !w.reference)) {
        return Check(kAscInvalidListField, 0);
    }
    if (w.source < 4 || w.source > 6) {
        return Check(kAscInvalidListField, 0);
    }
    SourceProfile src;
    if (!EffectiveSource(w.source, w.lens, src)) {
        // The call above fails for two reasons: a lens the model lacks is an error in the list, a
        // source it lacks is reported as missing medium.
        return Check(w.lens >= p.lensCount ? kAscInvalidListField : kAscMediumNotPresent, 0);
    }
    if (!SourcePresent(w.source)) {
        return Check(kAscMediumNotPresent, 0);
    }
    if (w.frame >= src.frameCount || w.frame >= src.framesPresent) {
        return Check(kAscSequence, 0x01); // no such frame
    }
    // Composition and depth.
    const bool bilevel = w.composition <= 1;
    switch (w.composition) {
    case 0:
        if (!p.thresholds) {
            return Check(kAscInvalidListField, 0);
        }
        break;
    case 1:
        if (!p.halftones) {
            return Check(kAscInvalidListField, 0);
        }
        break;
    case 2:
        break;
    case 5:
        if (!p.colourSensor) {
            return Check(kAscInvalidListField, 0);
        }
        break;
    default:
        return Check(kAscInvalidListField, 0);
    }
    // Line art and halftones need 1 bit. Grey and colour take 8 bits, and units deeper than 8 also
    // take their native depth or 14: a 10-bit unit accepts 8, 10 and 14.
    const bool depthOk =
        bilevel ? w.bits == 1
                : (w.bits == 8 || (p.nativeBits > 8 && (w.bits == 14 || w.bits == p.nativeBits)));
    if (!depthOk) {
        return Check(kAscInvalidListField, 0);
    }
    if (w.reference && (bilevel || w.bits == 8) && p.nativeBits > 8) {
        return Check(kAscInvalidListField, 0); // reference lines come at native depth
    }
    // Resolutions and area.
    const uint32_t maxX =
        bilevel ? std::max<uint32_t>(src.baseResolution, p.bilevelResolutionX) : src.baseResolution;
    const uint32_t maxY =
        bilevel ? std::max<uint32_t>(src.baseResolution, p.bilevelResolutionY) : src.baseResolution;
    if (w.xResolution < 10 || w.yResolution < 10 || w.xResolution > maxX || w.yResolution > maxY) {
        return Check(kAscInvalidListField, 0x02);
    }
    // Only a negative offset extends the range upwards, and only for reference scans: -120 allows
    // a top of -120, while an offset of 5 leaves the limit at 0.
    const int64_t topLimit = w.reference ? std::min<int32_t>(p.calibrationOffsetY, 0) : 0;
    // The left edge is tested before it is subtracted from the bed width, so the unsigned
    // difference cannot wrap. The vertical sum is done in 64 bits because top is signed and length
    // may be any 32-bit value.
    if (w.width == 0 || w.length == 0 || w.left >= src.bedWidth || w.width > src.bedWidth - w.left ||
        w.top < topLimit || static_cast<int64_t>(w.top) + w.length > src.bedLength) {
        return Check(kAscInvalidListField, 0x02);
    }
    if (d[44] > 32) {
        return Check(kAscInvalidListField, 0x02);
    }
    if (w.sampleLines > 1 &&
        (!p.multiSample || bilevel || w.reference || (w.composition == 5 && p.colourLineFormat != 1))) {
        return Check(kAscInvalidListField, 0);
    }
    // Tone controls: per channel for colour, the master set otherwise.
    if (w.composition == 5) {
        for (uint32_t c = 0; c < 3; ++c) {
            // Each channel has six bytes, at 51, 57 and 63, so the third set ends with byte 68,
            // the last of the list.
            const uint8_t *g = d + 51 + 6 * c;
            w.tone[c] = {static_cast<int8_t>(g[2]), g[0], g[1], g[3], g[4], g[5]};
        }
    } else {
        w.tone[0] = {static_cast<int8_t>(d[35]), d[30], d[32], d[48], d[49], d[50]};
    }
    const Geometry geo = ComputeGeometry(p, src, w);
    // A valid area can still be too small to yield a whole pixel or line at a low resolution.
    if (geo.pixels == 0 || geo.imageLines == 0) {
        return Check(kAscInvalidListField, 0x02);
    }
    // The product is formed in 64 bits so that it cannot wrap before the comparison; a scan must
    // stay within a 32-bit byte count.
    if (static_cast<uint64_t>(geo.bytesPerLine) * geo.totalLines > 0xFFFFFFFFull) {
        return Check(kAscInvalidListField, 0x02);
    }
    // Geometry and window are about to change, so a scan set up for the old ones must not be read
    // any further.
    EndScan();
    window_ = w;
    windowSource_ = src;
    geometry_ = geo;
    windowSet_ = true;
    return kStatusGood;
}

// Also drops the pending cancel request, which belongs to the scan that ends. Window and tables
// stay, so the same scan can be started again.
void Scanner::EndScan() {
    scanActive_ = false;
    referenceCancel_ = false;
}

// Gathers window, tables and lamp state into a ScanSetup, lets matching scan faults alter it and
// starts the engine. The source is tested again because the holder may have been ejected or
// changed since SET WINDOW.
uint32_t Scanner::StartScan() {
    if (!windowSet_) {
        return Check(kAscSequence, 0);
    }
    if (!SourcePresent(window_.source)) {
        return Check(kAscMediumNotPresent, 0);
    }
    ScanSetup s;
    s.profile = profile_;
    s.source = windowSource_;
    s.window = window_;
    s.geometry = geometry_;
    s.lampOn = (mode_[0] & 0x03) != 0;
    s.shadingOn = (mode_[0] & 0x04) != 0;
    // 0 is the reflective test page and film frames count from 1, so frame 0 becomes document 1.
    s.document = windowSource_.document == 0 ? 0u : 1u + window_.frame;
    s.scrollOffset = windowSource_.document == 0 ? 0 : static_cast<int64_t>(scrollSteps_) * 10000;
    // Shading tables have one entry per element of the bed they were sent for. If the window now
    // uses another width, such as the film unit's other lens, they are left out instead of being
    // indexed with the wrong width.
    const bool fits = shadingWidth_ == windowSource_.bedWidth;
    s.darkTable = darkHeld_ && fits ? dark_.data() : nullptr;
    s.whiteTable = whiteHeld_ && fits ? white_.data() : nullptr;
    s.toneTables = tone_.empty() ? nullptr : tone_.data();
    s.halftone = halftone_.empty() ? nullptr : halftone_.data();
    s.seed = seed_;
    s.scanNumber = ++scanNumber_;
    referenceCancel_ = false;
    for (uint32_t i = 0; i < faultCount_; ++i) {
        FaultSlot &slot = faults_[i];
        const PathmuxFault &f = slot.fault;
        const bool image = !window_.reference;
        if (f.kind == PATHMUX_FAULT_CANCEL_REFERENCE && !image) {
            // The fault's value selects the passes it applies to: 1 for dark, 2 for white, 3 for
            // both. A pass that is not selected is skipped before seen is counted.
            const uint8_t pass = window_.darkPass ? 1 : 2;
            if ((f.value & pass) == 0) {
                continue;
            }
        } else if (!image || (f.kind != PATHMUX_FAULT_END_OF_DATA && f.kind != PATHMUX_FAULT_DAMAGED_TAG &&
                              f.kind != PATHMUX_FAULT_END_OF_DATA_BYTES)) {
            continue;
        }
        ++slot.seen;
        if (!FaultFires(slot)) {
            continue;
        }
        ++slot.fired;
        if (f.kind == PATHMUX_FAULT_CANCEL_REFERENCE) {
            referenceCancel_ = true;
        } else if (f.kind == PATHMUX_FAULT_END_OF_DATA) {
            // If several end-of-data faults fire, the earliest end counts. For damaged tags the
            // last slot that fires wins.
            s.endAfterLines = std::min(s.endAfterLines, f.lines);
        } else if (f.kind == PATHMUX_FAULT_END_OF_DATA_BYTES) {
            // For this kind f.lines holds a number of bytes.
            s.endAfterBytes = std::min<uint64_t>(s.endAfterBytes, f.lines);
        } else {
            s.damagedSegment = f.lines;
            s.damagedTag = f.value;
        }
    }
    engine_.Start(s, sensor_);
    scanActive_ = true;
    if (window_.reference) {
        ++stats_.referenceScans;
    } else {
        ++stats_.scansStarted;
    }
    return kStatusGood;
}

uint32_t Scanner::ReadImage(uint8_t *data, uint32_t length) {
    // Tested before scanActive_, so cancelling is accepted even when no scan runs.
    if (length == 0) {
        EndScan(); // the zero-length read cancels whatever runs
        return kStatusGood;
    }
    if (!scanActive_) {
        return Check(kAscSequence, 0);
    }
    // transferLimit_ is UINT32_MAX except during a broken transfer, where the engine must not
    // advance past the bytes that reach the host.
    const uint32_t sent = std::min(length, transferLimit_);
    const uint32_t n = engine_.Read(data, sent);
    stats_.imageBytes += n;
    if (n == sent) {
        return kStatusGood; // the part a broken transfer lost is the transport's to report
    }
    // End of data: the rest of the buffer is not touched.
    Check(kAscNone, 0x05);
    sense_.endOfMedium = true;
    sense_.infoValid = true;
    sense_.information = length - n;
    sense_.transferred = n;
    return kStatusCheck;
}

// Overlays the live state on the bytes the host wrote. Each masked bit is cleared first, so that
// only the current state can set it.
void Scanner::ModePage(uint8_t *page) const {
    std::memcpy(page, mode_.data(), 12);
    // Bit 5 asks the host to cancel the reference scan and shows only while a scan runs; a
    // zero-length image read makes it go away.
    page[0] = static_cast<uint8_t>((page[0] & ~0x20) | (referenceCancel_ && scanActive_ ? 0x20 : 0));
    page[2] = static_cast<uint8_t>((page[2] & ~0x40) | ((paperBits_ & 1) != 0 ? 0x40 : 0));
    page[4] = lampTimes_[(mode_[1] & 0x10) != 0 ? 1 : 0];
    page[5] = static_cast<uint8_t>((page[5] & ~0x2A) | ((paperBits_ & 2) != 0 ? 0x02 : 0));
    page[6] = attached_;
    page[7] = eventByte_;
}

// All checks come before the first assignment, so a refused page changes nothing. Bits and bytes
// that the device reports itself are masked out or left alone, and ModePage fills them in on
// reading.
uint32_t Scanner::WriteModePage(const uint8_t *d) {
    const auto focus = static_cast<int8_t>(d[9]);
    if (focus < -100 || focus > 100) {
        return Check(kAscInvalidListField, 0x02);
    }
    const bool eject = (d[5] & 0x08) != 0;
    const bool scroll = (d[5] & 0x20) != 0;
    // Eject and scroll need an attached holder, that is a source of this model with more than one
    // frame position.
    const bool holder = attached_ != 0 && FindSource(*profile_, attached_) != nullptr &&
                        FindSource(*profile_, attached_)->frameCount > 1;
    if ((eject || scroll) && !holder) {
        return Check(kAscEjectFailed, 0);
    }
    mode_[0] = static_cast<uint8_t>(d[0] & ~0xA0);
    // A model that cannot select lamp times loses bit 4 here, so the next lines and ModePage keep
    // using the first of the two times.
    mode_[1] = profile_->lampTimeSelect ? d[1] : static_cast<uint8_t>(d[1] & ~0x10);
    mode_[2] = profile_->auxSetting ? static_cast<uint8_t>(d[2] & ~0x40) : 0;
    mode_[3] = d[3];
    // Byte 4 goes to the time that bit 4 of the new byte 1 selects, so byte 1 must be stored
    // first. The other time keeps its value.
    lampTimes_[(mode_[1] & 0x10) != 0 ? 1 : 0] = d[4];
    mode_[5] = static_cast<uint8_t>(d[5] & ~0x2A);
    if (d[7] == 0) {
        eventByte_ = 0; // the host has seen the event
    }
    mode_[8] = d[8];
    mode_[9] = d[9];
    mode_[10] = d[10];
    mode_[11] = d[11];
    if (scroll) {
        // The step count is signed and adds up over successive writes; StartScan turns the sum
        // into an offset on film.
        scrollSteps_ += static_cast<int8_t>(d[11]);
    }
    if (eject) {
        // Without a holder there is nothing left to scan. Clearing the steps last means that a
        // page asking for both scroll and eject ends at position 0.
        EndScan();
        attached_ = 0;
        scrollSteps_ = 0;
    }
    return kStatusGood;
}

uint32_t Scanner::Read(uint8_t type, const uint8_t *cdb, uint8_t *data, uint32_t length) {
    const uint8_t q4 = cdb[4];
    const uint8_t q5 = cdb[5];
    const Profile &p = *profile_;
    const uint32_t entries = 1u << p.nativeBits;
    switch (type) {
    case 0x00:
        if (q4 != 0 || q5 != 0) {
            return Check(kAscInvalidCdbField, 0);
        }
        return ReadImage(data, length);
    case 0x01: { // shading tables as held
        // Bits 0x20 and 0x01 are required, 0x40 asks for three channels and 0x02 for the dark
        // table.
        if (q4 != 0 || (q5 & ~0x63) != 0 || (q5 & 0x21) != 0x21 || p.selfCalibrated) {
            return Check(kAscInvalidCdbField, 0);
        }
        const bool three = (q5 & 0x40) != 0;
        const bool darkTable = (q5 & 0x02) != 0;
        const std::vector<uint16_t> &t = darkTable ? dark_ : white_;
        // Each table has its own held mark, since a host may have sent just one of the two.
        if (shadingWidth_ == 0 || !(darkTable ? darkHeld_ : whiteHeld_)) {
            return Check(kAscSequence, 0);
        }
        // Sized at two bytes per element in every case. Dark levels of units below 14 bits take
        // one byte each and fill the first half; the rest stays 0.
        std::vector<uint8_t> reply(static_cast<size_t>(shadingWidth_) * (three ? 3 : 1) * 2, 0);
        for (uint32_t c = 0; c < (three ? 3u : 1u); ++c) {
            // A single-channel table lives in the middle of the three planes, matching where Send
            // puts it.
            const uint32_t plane = three ? c : 1;
            for (uint32_t e = 0; e < shadingWidth_; ++e) {
                const uint16_t v = t[plane * shadingWidth_ + e];
                const size_t k = static_cast<size_t>(c) * shadingWidth_ + e;
                if (darkTable && p.nativeBits < 14) {
                    reply[k] = static_cast<uint8_t>(v);
                } else {
                    reply[2 * k] = static_cast<uint8_t>(v);
                    reply[2 * k + 1] = static_cast<uint8_t>(v >> 8);
                }
            }
        }
        Reply(data, length, reply.data(), static_cast<uint32_t>(reply.size()));
        return kStatusGood;
    }
    case 0x02:
        if (q4 != 0 || q5 != 0x80) {
            return Check(kAscInvalidCdbField, 0);
        }
        if (halftone_.empty()) {
            return Check(kAscSequence, 0);
        }
        Reply(data, length, halftone_.data(), static_cast<uint32_t>(halftone_.size()));
        return kStatusGood;
    case 0x03: {
        const uint32_t select = q5 & 0x60;
        if (q4 != 0 || (q5 & ~0x61) != 0 || select == 0x60 || (q5 & 0x01) == 0) {
            return Check(kAscInvalidCdbField, 0);
        }
        std::vector<uint8_t> reply(2 * static_cast<size_t>(entries));
        // Builds curves that map each level to itself if the host has sent none, so this read
        // works on a fresh unit. The selector 0x00, 0x20 or 0x40 becomes 0, 1 or 2.
        const uint16_t *t = ToneTables() + (select >> 5) * entries;
        for (uint32_t v = 0; v < entries; ++v) {
            reply[2 * v] = static_cast<uint8_t>(t[v]);
            reply[2 * v + 1] = static_cast<uint8_t>(t[v] >> 8);
        }
        Reply(data, length, reply.data(), static_cast<uint32_t>(reply.size()));
        return kStatusGood;
    }
    case 0x80: {
        if (q4 != 0 || q5 != 0) {
            return Check(kAscInvalidCdbField, 0);
        }
        if (!windowSet_) {
            return Check(kAscSequence, 0);
        }
        // Geometry was computed when the window was accepted, so the host can size its buffers
        // before it starts the scan. Fields are big-endian, unlike the table entries above.
        uint8_t g[26] = {};
        PutBe32(g + 0, geometry_.pixels);
        PutBe32(g + 4, geometry_.bytesPerLine);
        PutBe32(g + 8, geometry_.totalLines);
        PutBe16(g + 12, window_.xResolution);
        PutBe16(g + 14, window_.yResolution);
        PutBe16(g + 16, geometry_.planeOffsets[0]);
        PutBe16(g + 18, geometry_.planeOffsets[1]);
        PutBe16(g + 20, geometry_.planeOffsets[2]);
        PutBe16(g + 22, geometry_.lineOffset);
        PutBe16(g + 24, window_.sampleLines);
        Reply(data, length, g, sizeof g);
        return kStatusGood;
    }
    case 0x81: {
        if (q4 != 0 || q5 != 0) {
            return Check(kAscInvalidCdbField, 0);
        }
        uint8_t page[12];
        ModePage(page);
        Reply(data, length, page, sizeof page);
        return kStatusGood;
    }
    case 0x82: {
        uint8_t code = q5;
        // Code 0 asks for the current source. If that is not usable, the model's first source is
        // taken, and when this is an ejected film holder the check below reports missing medium.
        if (code == 0) {
            code = SourcePresent(attached_) ? attached_ : p.sources[0].code;
        }
        if (code < 4 || code > 6 || q4 >= p.lensCount) {
            return Check(kAscInvalidCdbField, 0);
        }
        SourceProfile src;
        if (!EffectiveSource(code, q4, src) || !SourcePresent(code)) {
            return Check(kAscMediumNotPresent, 0);
        }
        uint8_t page[48];
        // Gets the source as scaled for the lens, so the page shows the halved resolution and bed
        // for lens 1.
        BuildDeviceInfoPage(p, src, page);
        Reply(data, length, page, sizeof page);
        return kStatusGood;
    }
    case 0x83:
        if (q4 != 0 || q5 != 0 || length != 0) {
            return Check(kAscInvalidCdbField, 0);
        }
        return StartScan();
    default:
        return Check(kAscInvalidCdbField, 0);
    }
}

uint32_t Scanner::Send(uint8_t type, const uint8_t *cdb, const uint8_t *data, uint32_t length) {
    const uint8_t q4 = cdb[4];
    const uint8_t q5 = cdb[5];
    const Profile &p = *profile_;
    const uint32_t entries = 1u << p.nativeBits;
    switch (type) {
    case 0x01: { // shading: 0x20 always, 0x40 three channels, 0x02 dark, 0x01 16-bit
        const bool darkTable = (q5 & 0x02) != 0;
        if (q4 != 0 || (q5 & ~0x63) != 0 || (q5 & 0x21) != 0x21 || p.selfCalibrated ||
            (darkTable && p.darkInternal)) {
            return Check(kAscInvalidCdbField, 0);
        }
        const bool three = (q5 & 0x40) != 0;
        // The table width follows the window if there is one, including its lens, and otherwise
        // the attached source with lens 0. A host that changes the lens must therefore set the
        // window before it sends tables.
        uint8_t code = windowSet_ ? window_.source : attached_;
        SourceProfile src;
        if (!EffectiveSource(code, windowSet_ ? window_.lens : 0, src)) {
            return Check(kAscSequence, 0);
        }
        const uint32_t width = src.bedWidth;
        const uint32_t planes = three ? 3 : 1;
        // Two bytes per element are expected even for byte-sized dark levels. Three channels over
        // a 2856-pixel bed need 2856 * 3 * 2 = 17136 bytes.
        if (length != width * planes * 2) {
            return Check(kAscParameterLength, 0);
        }
        // A new width makes both tables invalid, so the one not being sent loses its held mark too
        // and must be sent again. The fill values remain in planes that a single-channel send does
        // not write.
        if (shadingWidth_ != width) {
            shadingWidth_ = width;
            dark_.assign(3 * static_cast<size_t>(width), 0);
            white_.assign(3 * static_cast<size_t>(width),
                          static_cast<uint16_t>(p.nativeBits == 10 ? 4096 : 65535));
            darkHeld_ = whiteHeld_ = false;
        }
        std::vector<uint16_t> &t = darkTable ? dark_ : white_;
        for (uint32_t c = 0; c < planes; ++c) {
            const uint32_t plane = three ? c : 1;
            for (uint32_t e = 0; e < width; ++e) {
                const size_t k = static_cast<size_t>(c) * width + e;
                // Dark levels of the 10- and 12-bit units travel as bytes.
                t[plane * width + e] = darkTable && p.nativeBits < 14
                                           ? data[k]
                                           : static_cast<uint16_t>(data[2 * k] | data[2 * k + 1] << 8);
            }
        }
        (darkTable ? darkHeld_ : whiteHeld_) = true;
        return kStatusGood;
    }
    case 0x02: { // halftone pattern: side, then side x side thresholds
        if (q4 != 0 || q5 != 0x80 || !p.halftones) {
            return Check(kAscInvalidCdbField, 0);
        }
        // Guards the read of the side length below.
        if (length < 1) {
            return Check(kAscParameterLength, 0);
        }
        const uint32_t side = data[0];
        if (side < 2 || side > 16) {
            return Check(kAscInvalidListField, 0);
        }
        // A side of 8 needs 8 * 8 + 1 = 65 bytes.
        if (length != side * side + 1) {
            return Check(kAscParameterLength, 0);
        }
        // The side byte is stored along with the thresholds, so a read returns exactly what was
        // sent.
        halftone_.assign(data, data + length);
        return kStatusGood;
    }
    case 0x03: { // tone table: 0x00 red, 0x20 green, 0x40 blue; 0x01 16-bit entries
        const uint32_t select = q5 & 0x60;
        if (q4 != 0 || (q5 & ~0x61) != 0 || select == 0x60 || (q5 & 0x01) == 0) {
            return Check(kAscInvalidCdbField, 0);
        }
        // A full table, or the 16384-entry size every unit takes (it then
        // uses the entries of its own depth).
        if (length != 2 * entries && length != 32768) {
            return Check(kAscParameterLength, 0);
        }
        // Curves for channels that were not sent keep mapping each level to itself, because
        // ToneTables fills all three at once.
        uint16_t *t = ToneTables() + (select >> 5) * entries;
        for (uint32_t v = 0; v < entries && 2 * v + 1 < length; ++v) {
            t[v] = static_cast<uint16_t>(data[2 * v] | data[2 * v + 1] << 8);
        }
        // One bit per channel, for the status only; sending all three gives 7.
        toneLoaded_ = static_cast<uint16_t>(toneLoaded_ | (1u << (select >> 5)));
        return kStatusGood;
    }
    case 0x81:
        if (q4 != 0 || q5 != 0) {
            return Check(kAscInvalidCdbField, 0);
        }
        if (length != 12) {
            return Check(kAscParameterLength, 0);
        }
        return WriteModePage(data);
    default: // image, geometry, device information and start are read only
        return Check(kAscInvalidCdbField, 0);
    }
}

} // namespace pathmux::sim
