// Tone tables: the scanner's per-channel tone curves, built from the host's tables
// (or as identity) and sent with SEND of data type 03h. With multi-sampling the
// scanner gets identity tables and the curve is kept as a 65536-entry table that
// line acquisition applies after averaging (sampleToneTable).
#pragma once

#include <cstdint>

namespace orvand {

struct ScanSettings;

// Tone state kept between scans.
struct ToneState {
    // balancePercent as the last tone step saw it.
    std::uint16_t lastBalancePercent[3] = {0xFFFF, 0xFFFF, 0xFFFF};
    // Channels (bit 0 red, 1 green, 2 blue) whose last transfer put an identity
    // table into the scanner and succeeded; only then may a step skip them.
    std::uint8_t identityChannels = 0;
    // The kept multi-sampling curve: one plane of 65536 u16 entries per channel of the
    // scan (plane k at entry k * 65536), page-allocated; null when none is held.
    std::uint16_t *sampleToneTable = nullptr;
};

inline constexpr std::uint32_t kSampleToneEntries = 65536;
// Every tone transfer sends the first 16384 16-bit entries of a channel's table.
inline constexpr std::uint32_t kToneTransferEntries = 16384;
inline constexpr std::uint32_t kToneTransferBytes = kToneTransferEntries * 2;

// One channel's table: entry count, entry width in bytes (1 or 2) and its start.
template <class Ptr> struct BasicToneTable {
    std::uint32_t entryCount = 0;
    std::int16_t entryWidth = 2;
    Ptr data = nullptr;
};
using ToneTable = BasicToneTable<void *>;           // a table the driver writes
using HostToneTable = BasicToneTable<const void *>; // a table the host supplied

// A set of up to three tables of the same shape. Mask bit 0 red, 1 green, 2 blue;
// colour scans use 7, one-channel scans 2 (their table sits in the green slot).
template <class Ptr> struct BasicToneTableSet {
    std::uint32_t entryCount = 0;
    std::int16_t entryWidth = 2;
    std::uint16_t channelMask = 0;
    Ptr channel[3] = {nullptr, nullptr, nullptr}; // red, green, blue

    BasicToneTable<Ptr> Slot(int k) const { return {entryCount, entryWidth, channel[k]}; }
};
using ToneTableSet = BasicToneTableSet<void *>;
using HostToneTableSet = BasicToneTableSet<const void *>;

// Builds and sends the scan's tone tables (three, or one in the green slot). Stores the
// code of its last transfer (or -1007) in the block's result and answers true on
// success; a skipped step answers true and leaves result alone.
bool LoadToneTables(ScanSettings &settings);

// Releases the kept multi-sampling curve, if held.
void ReleaseSampleToneTable();

// Entries of a host table for the block's toneTableSize code.
std::uint32_t HostToneEntries(std::uint16_t toneTableSize);

// Single-table builders. Device tables of 2-byte entries hold levels 0..count-1;
// the 1-byte forms hold levels 0..255.
void FillIdentity(const ToneTable &table);
void ExpandTable(const ToneTable &device, const HostToneTable &host);
void InterpolateToWords(const ToneTable &device, const HostToneTable &host);
void InterpolateBytes(const ToneTable &device, const HostToneTable &host);
void DecimateTable(const ToneTable &device, const HostToneTable &host);

// Balance: device entry j of channel k takes entry percent[k] * j / 100 of
// `from` (at most the last entry); `channels` tables of `count` 16-bit entries
// back to back in both.
void RescaleBalance(std::uint16_t *to, const std::uint16_t *from, std::uint32_t count, std::uint32_t channels,
                    const std::uint16_t *percent);

// Set forms: the single-table form for every slot in the mask (for the conversions,
// the host set's mask), red first.
void FillIdentity(const ToneTableSet &set);
void ExpandTable(const ToneTableSet &device, const HostToneTableSet &host);
void DecimateTable(const ToneTableSet &device, const HostToneTableSet &host);

} // namespace orvand
