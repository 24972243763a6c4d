// The command step and the command operations: every SCSI command the driver
// sends goes through RunCommand, which hands the descriptor to the transport,
// waits out a busy device and turns the transport status into a ResultCode.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "command/descriptors.h"

namespace orvand {

// Transport statuses the command step distinguishes (low 16 bits of the answer).
inline constexpr std::uint16_t kStatusGood = 0;
inline constexpr std::uint16_t kStatusCheckCondition = 1;
inline constexpr std::uint16_t kStatusFailure = 2;
inline constexpr std::uint16_t kStatusBusy = 3;
inline constexpr std::uint16_t kStatusFailure24 = 24;

// Wait before each retry of a busy command, and the number of retries after
// which a device that stays busy is given up (150 x 2 s: five minutes).
inline constexpr std::uint32_t kBusyRetryMilliseconds = 2000;
inline constexpr std::uint32_t kBusyRetryLimit = 150;

// A unit attention (the scanner was reset or its parameters changed) reports a
// condition, not the command's failure: the command is sent again, up to this
// many times in a row, before the condition is the answer.
inline constexpr std::uint32_t kUnitAttentionResends = 3;
// A unit that is becoming ready (NOT READY, 04h/01h: a cold lamp warming up,
// the carriage going home) is asked again after the busy wait, up to this many
// times (45 x 2 s: 90 s, what a cold lamp needs), before NOT_READY_TIMEOUT.
inline constexpr std::uint32_t kBecomingReadyWaits = 45;

// One call of the transport with the descriptor's header and the data buffer
// of `direction`; no retry, no mapping. Answers the transport's low 16 bits.
// (The two short status reads use this directly.)
std::uint16_t ExecuteDescriptor(const CommandDescriptor &descriptor, CommandDirection direction, void *buffer,
                                std::uint32_t length);

// The ResultCode of a final transport status other than check condition.
ResultCode MapTransportStatus(std::uint16_t status);

// The command step. `buffer` and `length` describe the data phase (ignored for
// CommandDirection::None).
ResultCode RunCommand(CommandDescriptor &descriptor, CommandDirection direction, void *buffer,
                      std::uint32_t length);

// The scan's settings are in the scanner from the first one a start sends
// (calibration's mode page or window, or the scan's mode page) and from a
// successful SetWindow, until the scan ends. A unit attention meanwhile means
// the scanner has lost them (window, mode, tables, shading): the command is
// not sent again and answers SCANNER_RESET. Whoever ends or replaces the scan,
// or a start that fails, forgets them.
void ForgetScanSettings();
void NoteScanSettingsSending();

// The command operations; each patches its CDB bytes and runs its descriptor.
ResultCode TestUnitReady(std::uint16_t limit);
ResultCode Inquiry(std::uint8_t *buffer);       // 37 bytes
ResultCode SetWindow(const std::uint8_t *list); // the 69-byte window list
// Length 0 with no buffer cancels a scan in progress.
ResultCode ReadImageData(void *buffer, std::uint32_t length);
ResultCode TransferShading(CommandDirection direction, std::uint8_t qualifier, void *buffer,
                           std::uint32_t length);
ResultCode TransferHalftone(const std::uint8_t *buffer, std::uint16_t length);
ResultCode TransferGamma(CommandDirection direction, std::uint32_t select, std::uint32_t format, void *buffer,
                         std::uint32_t length);
ResultCode ReadScanGeometry(std::uint8_t *buffer, std::uint8_t length); // 16 or 26
ResultCode TransferModePage(CommandDirection direction, std::uint8_t *buffer, std::uint8_t length); // 12
ResultCode ReadDeviceInfo(std::uint8_t sourceCode, std::uint8_t *buffer); // 48 bytes
ResultCode StartScan();

} // namespace orvand
