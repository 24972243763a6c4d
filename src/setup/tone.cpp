// The tone step of a scan start: builds the scanner's tone tables from the host's
// tables or as identity, applies the per-channel balance percentages when the driver
// applies the balance itself, and sends the tables. With multi-sampling the scanner
// receives identity tables and the curve is kept for the averaged lines.
#include "setup/tone.h"

#include <cstring>

#include "base/result.h"
#include "calibration/state.h"
#include "command/commands.h"
#include "driver_state.h"
#include "platform/memory.h"
#include "setup/settings.h"

namespace orvand {
namespace {

// Qualifiers of the three channel transfers (red, green, blue); a one-channel scan
// sends its single table as green.
constexpr std::uint32_t kToneChannelQualifier[3] = {0x00, 0x20, 0x40};
constexpr std::uint32_t kToneGreenQualifier = 0x20;

// The tables of one step live in one page range: `channels` tables of `count` 16-bit
// entries back to back. Every transfer sends kToneTransferEntries entries from the
// start of a channel's table, so the range reaches at least that far beyond the last
// table's start: a device with shorter tables gets the bytes that follow its table
// (or zeros), never bytes from outside the range.
std::size_t ToneBufferEntries(std::uint32_t count, std::uint32_t channels) {
    const std::size_t tables = std::size_t{count} * channels;
    const std::size_t reach = std::size_t{count} * (channels - 1) + kToneTransferEntries;
    return tables > reach ? tables : reach;
}

// The format part of a transfer's qualifier: 1 marks 16-bit entries.
std::uint32_t ToneFormat() {
    return gDriver.setup.values.wordToneTables ? 1u : 0u;
}

bool HostTablesPresent(const ScanSettings &settings) {
    return (settings.optionFlags & kOptionHostTones) != 0 && settings.toneTable != nullptr;
}

} // namespace

void ReleaseSampleToneTable() {
    FreePages(&gDriver.setup.tone.sampleToneTable);
}

bool LoadToneTables(ScanSettings &settings) {
    ToneState &tone = gDriver.setup.tone;
    const ScanValues &v = gDriver.setup.values;
    const CalibrationState &calibration = gDriver.calibration;
    const std::uint16_t sampleLines = gDriver.setup.values.sampleLines;
    const std::uint16_t *percent = calibration.sequence.balancePercent;

    ReleaseSampleToneTable();

    bool changed = false;
    for (int k = 0; k < 3; ++k) {
        changed = changed || percent[k] != tone.lastBalancePercent[k];
        tone.lastBalancePercent[k] = percent[k];
    }

    // The scanner keeps the tables it last received, so identity tables need not go
    // again while it holds them; tables of a host, a balance or a transfer that
    // failed are replaced. Multi-sampling always needs the kept curve for
    // averaging, so it never skips.
    const bool hostTables = HostTablesPresent(settings);
    const std::uint8_t needed = v.colourScan ? 7 : 2;
    if (v.calibrationInEffect && !hostTables && percent[0] == 100 && percent[1] == 100 && percent[2] == 100 &&
        !changed && sampleLines <= 1 && (tone.identityChannels & needed) == needed) {
        return true;
    }

    const std::uint32_t hostCount = HostToneEntries(settings.toneTableSize);
    const std::int16_t hostWidth = v.bitsPerSample <= 8 ? 1 : 2;
    const std::uint32_t count = sampleLines > 1 ? kSampleToneEntries : v.deviceToneEntries;
    const std::uint32_t channels = v.colourScan ? 3 : 1;
    const std::size_t bufferBytes = ToneBufferEntries(count, channels) * 2;

    std::uint16_t *first = static_cast<std::uint16_t *>(AllocPages(bufferBytes));
    if (!first) {
        StoreOwnResult(&settings, rc::OUT_OF_MEMORY);
        return false;
    }

    ToneTableSet device;
    device.entryCount = count;
    device.entryWidth = 2;
    if (v.colourScan) {
        device.channelMask = 7;
        for (std::uint32_t k = 0; k < 3; ++k) {
            device.channel[k] = first + std::size_t{k} * count;
        }
    } else {
        device.channelMask = 2;
        device.channel[1] = first;
    }

    if (hostTables && !v.driverBinarises) {
        HostToneTableSet host;
        host.entryCount = hostCount;
        host.entryWidth = hostWidth;
        host.channelMask = device.channelMask;
        const auto *base = static_cast<const std::uint8_t *>(settings.toneTable);
        const std::size_t hostTableBytes = std::size_t{hostCount} * static_cast<std::size_t>(hostWidth);
        if (v.colourScan) {
            for (std::size_t k = 0; k < 3; ++k) {
                host.channel[k] = base + k * hostTableBytes;
            }
        } else {
            host.channel[1] = base;
        }
        if (settings.toneTableSize == 128 && sampleLines <= 1) {
            DecimateTable(device, host);
        } else {
            ExpandTable(device, host);
        }
    } else {
        FillIdentity(device);
    }

    if (calibration.parameters.softwareBalance) {
        std::uint16_t *second = static_cast<std::uint16_t *>(AllocPages(bufferBytes));
        if (!second) {
            StoreOwnResult(&settings, rc::OUT_OF_MEMORY);
            FreePages(&first);
            return false;
        }
        RescaleBalance(second, first, count, channels, percent);
        if (sampleLines <= 1) {
            std::memcpy(first, second, std::size_t{count} * channels * sizeof *first);
            FreePages(&second);
        } else {
            // The curve is applied after averaging; the scanner gets identity.
            tone.sampleToneTable = second;
            FillIdentity(device);
        }
    }

    // What the scanner gets is identity unless host tables or a balance shaped it
    // (with multi-sampling the balance goes into the kept curve instead).
    const bool identity = !(hostTables && !v.driverBinarises) &&
                          (!calibration.parameters.softwareBalance || sampleLines > 1 ||
                           (percent[0] == 100 && percent[1] == 100 && percent[2] == 100));
    auto record = [&](std::uint32_t k, bool ok) {
        const auto bit = static_cast<std::uint8_t>(1u << k);
        tone.identityChannels = static_cast<std::uint8_t>(ok && identity ? tone.identityChannels | bit
                                                                         : tone.identityChannels & ~bit);
    };
    bool sent = true;
    if (v.colourScan) {
        for (std::uint32_t k = 0; k < 3 && sent; ++k) {
            const ResultCode code = TransferGamma(CommandDirection::Out, kToneChannelQualifier[k],
                                                  ToneFormat(), device.channel[k], kToneTransferBytes);
            StoreStepResult(&settings, code);
            sent = code == kSuccess;
            record(k, sent);
        }
    } else {
        const ResultCode code = TransferGamma(CommandDirection::Out, kToneGreenQualifier, ToneFormat(),
                                              device.channel[1], kToneTransferBytes);
        StoreStepResult(&settings, code);
        sent = code == kSuccess;
        record(1, sent);
    }

    FreePages(&first);
    return sent;
}

} // namespace orvand
