// The simulated scanner: a strict SCSI-2 scanner that answers the commands of
// the Orvand driver (TEST UNIT READY, REQUEST SENSE, INQUIRY, SET WINDOW,
// READ and SEND of the image, shading, halftone, tone-table and vendor data
// types, the start and the cancelling zero-length read), with configurable
// faults. A malformed command ends in the check condition such a device
// gives; the sense waits for the next REQUEST SENSE and any other command
// discards it.
#pragma once

#include "orvand/pathmux32.h"
#include "sim/imaging.h"
#include "sim/profile.h"

#include <array>
#include <cstdint>
#include <vector>

namespace pathmux::sim {

class Scanner {
  public:
    // Powers the device on as profile (1..6) with seed (0: the profile's).
    // profile 0 on a device already on: a new connection, which ends the
    // scan in progress and keeps everything else.
    bool Open(uint32_t profile, uint32_t seed);

    // Runs one command. received: the bytes its data-in phase delivered
    // (dataIn.length unless a short-data fault cut the phase short).
    uint32_t Execute(const CommandHeader &header, const DataBuffer &dataIn, const DataBuffer &dataOut,
                     uint32_t &received);

    int AddFault(const PathmuxFault &fault);
    void ClearFaults() { faultCount_ = 0; }
    // Start as after a power-on: unitAttention 1 (or -1 with a profile that
    // does) answers the first command with UNIT ATTENTION, then notReady
    // commands are answered NOT READY, becoming ready. INQUIRY and REQUEST
    // SENSE are answered throughout.
    void PowerOn(int32_t unitAttention, uint32_t notReady);
    void SetPaperSensor(uint32_t bits, uint8_t eventByte);
    int SetAttachedSource(uint32_t code);
    void GetStatus(PathmuxSimStatus &status) const;
    // CDB length of command `index` (its bytes into cdb[10]), or -1 when not kept.
    int LoggedCommand(uint32_t index, uint8_t *cdb) const;

  private:
    struct Sense {
        uint8_t key = 0, asc = 0, ascq = 0;
        bool endOfMedium = false;
        bool infoValid = false;
        uint32_t information = 0; // bytes 3..6: residue of a short transfer
        uint32_t transferred = 0; // bytes 8..11: bytes delivered by the command
    };
    struct FaultSlot {
        PathmuxFault fault{};
        uint32_t seen = 0;
        uint32_t fired = 0;
    };

    uint32_t Check(uint8_t asc, uint8_t ascq);
    bool FaultFires(const FaultSlot &slot) const;
    uint32_t Dispatch(const uint8_t *cdb, uint32_t cdbLength, const DataBuffer &in, const DataBuffer &out);
    uint32_t RequestSense(const uint8_t *cdb, const DataBuffer &in);
    uint32_t Inquiry(const uint8_t *cdb, const DataBuffer &in);
    uint32_t SetWindow(const uint8_t *data, uint32_t length);
    uint32_t Read(uint8_t type, const uint8_t *cdb, uint8_t *data, uint32_t length);
    uint32_t Send(uint8_t type, const uint8_t *cdb, const uint8_t *data, uint32_t length);
    uint32_t ReadImage(uint8_t *data, uint32_t length);
    uint32_t StartScan();
    uint32_t WriteModePage(const uint8_t *data);
    void ModePage(uint8_t *page12) const;
    bool SourcePresent(uint8_t code) const;
    bool EffectiveSource(uint8_t code, uint8_t lens, SourceProfile &out) const;
    void EndScan();
    // The tone tables, made plain (v -> v) at their first use.
    uint16_t *ToneTables();

    const Profile *profile_ = nullptr;
    uint32_t profileNumber_ = 0;
    uint32_t seed_ = 1;
    Sensor sensor_;

    std::array<uint8_t, 12> mode_{};
    std::array<uint8_t, 2> lampTimes_{};
    uint8_t attached_ = 0;
    uint32_t paperBits_ = 0;
    uint8_t eventByte_ = 0;
    int32_t scrollSteps_ = 0;

    Sense sense_{};
    bool sensePending_ = false;
    bool attentionPending_ = false;       // the next command gets UNIT ATTENTION
    uint32_t notReadyLeft_ = 0;           // commands still answered NOT READY
    uint32_t transferLimit_ = UINT32_MAX; // image bytes the current READ may send (a broken transfer)

    Window window_{};
    bool windowSet_ = false;
    SourceProfile windowSource_{};
    Geometry geometry_{};

    bool scanActive_ = false;
    bool referenceCancel_ = false; // mode page byte 0 bit 5 reads set
    uint32_t scanNumber_ = 0;
    ScanEngine engine_;

    std::vector<uint16_t> dark_, white_; // 3 planes of shadingWidth_ entries
    uint32_t shadingWidth_ = 0;
    bool darkHeld_ = false, whiteHeld_ = false;
    std::vector<uint16_t> tone_; // 3 tables of 2^nativeBits entries; empty while plain
    uint16_t toneLoaded_ = 0;
    std::vector<uint8_t> halftone_;

    std::array<FaultSlot, 16> faults_{};
    uint32_t faultCount_ = 0;

    PathmuxSimStatus stats_{};

    // The CDBs of the last kLogSize commands; command n is at n % kLogSize.
    static constexpr uint32_t kLogSize = 1024;
    struct LoggedCdb {
        uint8_t bytes[10];
        uint8_t length;
    };
    std::array<LoggedCdb, kLogSize> log_{};
};

} // namespace pathmux::sim
