/*
 * Turns each scanner operation into a SCSI command and carries it through to a ResultCode. An
 * operation takes its record from the shared table in gDriver, patches the bytes that vary and
 * passes it to RunCommand. From there the command goes through the busy-wait loop to one transport
 * call, and the status comes back the same way. A check condition leads to the sense step, whose
 * code decides between a resend, a wait and a final answer. The flag scanSettingsSent links the
 * calls: once it is set, a scanner reset is no longer retried.
 */
#include "command/commands.h"

#include "command/sense.h"
#include "driver_state.h"
#include "orvand/pathmux32.h"
#include "platform/sleep.h"
#include "platform/transport_limit.h"

namespace orvand {
namespace {

CommandDescriptors &Table() {
    return gDriver.command.descriptors;
}

// READ(10)/SEND(10) transfer length, bytes 6..8, 24-bit big-endian.
void PutLength24(CommandDescriptor &descriptor, std::uint32_t length) {
    // A length of 0x012345 becomes 01 23 45; bits above the low 24 are dropped.
    descriptor.cdb[6] = static_cast<std::uint8_t>(length >> 16);
    descriptor.cdb[7] = static_cast<std::uint8_t>(length >> 8);
    descriptor.cdb[8] = static_cast<std::uint8_t>(length);
}

std::uint8_t OpcodeFor(CommandDirection direction) {
    return direction == CommandDirection::In ? kOpRead10 : kOpSend10;
}

} // namespace

std::uint16_t ExecuteDescriptor(const CommandDescriptor &descriptor, CommandDirection direction, void *buffer,
                                std::uint32_t length) {
    // A buffer of length 0 carries no address.
    DataBuffer dataIn{0, nullptr};
    DataBuffer dataOut{0, nullptr};
    // The buffer for the unused direction stays {0, nullptr}, yet both are passed on each call.
    if (length != 0) {
        if (direction == CommandDirection::In) {
            dataIn = DataBuffer{length, buffer};
        } else if (direction == CommandDirection::Out) {
            dataOut = DataBuffer{length, buffer};
        }
    }
    // The header points into the descriptor's own CDB, so the descriptor must outlive the call.
    const CommandHeader header{descriptor.waitLimit, descriptor.cdbLength, descriptor.cdb.data()};
    return static_cast<std::uint16_t>(ExecuteCommand(&header, &dataIn, &dataOut) & 0xFFFFu);
}

ResultCode MapTransportStatus(std::uint16_t status) {
    switch (status) {
    case kStatusGood:
        return kSuccess;
    case kStatusFailure:
        return rc::TRANSPORT_FAILURE;
    case kStatusFailure24:
        return rc::TRANSPORT_FAILURE_24;
    default:
        // Other statuses keep their number: a device still busy after the last retry is answered
        // as 3.
        return static_cast<ResultCode>(status);
    }
}

namespace {

// One command with the busy device waited out, but not for ever: after the
// last retry the busy status itself is the answer.
std::uint16_t ExecuteWaitingOutBusy(const CommandDescriptor &descriptor, CommandDirection direction,
                                    void *buffer, std::uint32_t length) {
    // The first send is not counted as a retry, so a busy device sees at most 151 sends and 150
    // waits.
    std::uint16_t status = ExecuteDescriptor(descriptor, direction, buffer, length);
    for (std::uint32_t retries = 0; status == kStatusBusy && retries < kBusyRetryLimit; ++retries) {
        SleepMilliseconds(kBusyRetryMilliseconds);
        status = ExecuteDescriptor(descriptor, direction, buffer, length);
    }
    return status;
}

} // namespace

ResultCode RunCommand(CommandDescriptor &descriptor, CommandDirection direction, void *buffer,
                      std::uint32_t length) {
    // More data than the host adapter moves in one command: the kernel would
    // refuse it, so it is not sent (reads of lines are cut to fit beforehand).
    const std::uint32_t largest = TransportLargestTransfer();
    // A limit of 0 disables this check, and a length equal to the limit still passes.
    if (largest != 0 && direction != CommandDirection::None && length > largest) {
        return rc::TRANSFER_TOO_LARGE;
    }
    // Both counters span the whole call; neither is cleared when the other condition comes in
    // between.
    std::uint32_t attentions = 0;
    std::uint32_t readyWaits = 0;
    for (;;) {
        const std::uint16_t status = ExecuteWaitingOutBusy(descriptor, direction, buffer, length);
        if (status != kStatusCheckCondition) {
            return MapTransportStatus(status);
        }
        // The sense step names the two conditions worth another try by their
        // codes, which no other answer gives.
        const ResultCode code = MapSense();
        if (code == rc::SCANNER_RESET) {
            // With no settings sent, the first three resets cause an immediate resend and the
            // fourth is returned. With settings sent, the first one is returned, because a resend
            // would run without the lost settings.
            if (gDriver.command.scanSettingsSent || ++attentions > kUnitAttentionResends) {
                return code;
            }
        } else if (code == rc::NOT_READY_TIMEOUT) {
            // The 46th not-ready answer ends the loop, after 45 waits.
            if (++readyWaits > kBecomingReadyWaits) {
                return code;
            }
            SleepMilliseconds(kBusyRetryMilliseconds);
        } else if (code == kSuccess && direction == CommandDirection::In) {
            // The read ended in a check condition, so even harmless sense data must not let the
            // caller take the buffer as filled.
            return kIncompleteReadFailure;
        } else {
            return code;
        }
    }
}

void ForgetScanSettings() {
    gDriver.command.scanSettingsSent = false;
}

void NoteScanSettingsSending() {
    gDriver.command.scanSettingsSent = true;
}

ResultCode TestUnitReady(std::uint16_t limit) {
    CommandDescriptor &d = Table().testUnitReady;
    // The limit stays in the shared record, so each call sets its own.
    d.waitLimit = limit;
    return RunCommand(d, CommandDirection::None, nullptr, 0);
}

ResultCode Inquiry(std::uint8_t *buffer) {
    return RunCommand(Table().inquiry, CommandDirection::In, buffer, kInquiryLength);
}

ResultCode SetWindow(const std::uint8_t *list) {
    // The transport only reads a data-out buffer.
    const ResultCode code = RunCommand(Table().setWindow, CommandDirection::Out,
                                       const_cast<std::uint8_t *>(list), kWindowListLength);
    // Setting the flag only after success lets a reset during the first window command still be
    // resent.
    if (code == kSuccess) {
        gDriver.command.scanSettingsSent = true;
    }
    return code;
}

ResultCode ReadImageData(void *buffer, std::uint32_t length) {
    CommandDescriptor &d = Table().readImageData;
    // Length 0 clears all three length bytes left by the previous read.
    PutLength24(d, length);
    return RunCommand(d, CommandDirection::In, buffer, length);
}

ResultCode TransferShading(CommandDirection direction, std::uint8_t qualifier, void *buffer,
                           std::uint32_t length) {
    CommandDescriptor &d = Table().transferShading;
    // Both directions share this record, so the opcode from the last call must be replaced.
    d.cdb[0] = OpcodeFor(direction);
    d.cdb[5] = qualifier;
    PutLength24(d, length);
    return RunCommand(d, direction, buffer, length);
}

ResultCode TransferHalftone(const std::uint8_t *buffer, std::uint16_t length) {
    CommandDescriptor &d = Table().transferHalftone;
    d.cdb[0] = kOpSend10;
    d.cdb[5] = 0x80;
    // Byte 6 keeps its initial 0, since a 16-bit length fits in bytes 7 and 8.
    d.cdb[7] = static_cast<std::uint8_t>(length >> 8);
    d.cdb[8] = static_cast<std::uint8_t>(length);
    return RunCommand(d, CommandDirection::Out, const_cast<std::uint8_t *>(buffer), length);
}

ResultCode TransferGamma(CommandDirection direction, std::uint32_t select, std::uint32_t format, void *buffer,
                         std::uint32_t length) {
    CommandDescriptor &d = Table().transferGamma;
    d.cdb[0] = OpcodeFor(direction);
    // Both values share byte 5 by OR, so overlapping bits merge and anything above bit 7 is lost.
    d.cdb[5] = static_cast<std::uint8_t>((select | format) & 0xFFu);
    PutLength24(d, length);
    return RunCommand(d, direction, buffer, length);
}

ResultCode ReadScanGeometry(std::uint8_t *buffer, std::uint8_t length) {
    CommandDescriptor &d = Table().readScanGeometry;
    d.cdb[8] = length;
    return RunCommand(d, CommandDirection::In, buffer, length);
}

ResultCode TransferModePage(CommandDirection direction, std::uint8_t *buffer, std::uint8_t length) {
    CommandDescriptor &d = Table().transferModePage;
    d.cdb[0] = OpcodeFor(direction);
    d.cdb[8] = length;
    return RunCommand(d, direction, buffer, length);
}

ResultCode ReadDeviceInfo(std::uint8_t sourceCode, std::uint8_t *buffer) {
    CommandDescriptor &d = Table().readDeviceInfo;
    // The lens comes from the current controls, not from a parameter, so it must be chosen before
    // this call.
    d.cdb[4] = static_cast<std::uint8_t>(gDriver.interface.controls.lensIndex & 0xFF);
    d.cdb[5] = sourceCode;
    return RunCommand(d, CommandDirection::In, buffer, kDeviceInfoLength);
}

ResultCode StartScan() {
    // This is a READ(10) with data type 83h and length 0, hence no data phase.
    return RunCommand(Table().startScan, CommandDirection::None, nullptr, 0);
}

} // namespace orvand
