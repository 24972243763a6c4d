/*
 * Plays the device side of a conversation: the C entry points at the end turn each driver call
 * into a record and pass it to one shared FakeTransport. That object logs the command, then
 * answers from pending sense bytes, the script queue, the handler or a default of zeros, in that
 * order. Tests queue replies before running the driver and afterwards compare the log as hex
 * strings. Queue, log and pending sense outlive a single test, so Reset has to run between tests.
 */
#include "support/fake_transport.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "orvand/pathmux32.h"

namespace orvand::test {

ByteVector Bytes(std::string_view hex) {
    ByteVector out;
    // Holds the first digit of a byte until its second arrives; -1 means none is waiting. "281"
    // gives 28 01, because a digit left over at the end becomes a byte of its own.
    int high = -1;
    for (char c : hex) {
        const int v = std::isdigit(static_cast<unsigned char>(c))    ? c - '0'
                      : std::isxdigit(static_cast<unsigned char>(c)) ? (std::toupper(c) - 'A' + 10)
                                                                     : -1;
        // A separator ends a byte early, so "6 0A" gives 06 0A. Repeated separators add nothing.
        if (v < 0) {
            if (high >= 0) {
                out.push_back(static_cast<std::uint8_t>(high));
            }
            high = -1;
            continue;
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) {
        out.push_back(static_cast<std::uint8_t>(high));
    }
    return out;
}

std::string Hex(const std::uint8_t *data, std::size_t length) {
    std::string out;
    char cell[4];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(cell, sizeof cell, "%02X", data[i]);
        if (i != 0) {
            out += ' ';
        }
        out += cell;
    }
    return out;
}

std::string Hex(const ByteVector &bytes) {
    return Hex(bytes.data(), bytes.size());
}

ByteVector FixedSense(std::uint8_t asc, std::uint8_t ascq, std::uint8_t senseKey) {
    // Byte 7 counts the bytes after it: 8 + 6 = 14.
    ByteVector sense(14, 0);
    sense[0] = 0x70;
    sense[2] = senseKey;
    sense[7] = 6;
    sense[12] = asc;
    sense[13] = ascq;
    return sense;
}

void FakeTransport::Reset() {
    script_.clear();
    pendingSense_.reset();
    commands_.clear();
    opens_.clear();
    handler_ = nullptr;
}

FakeTransport &FakeTransport::Reply(ScriptedReply reply) {
    script_.push_back(std::move(reply));
    return *this;
}

FakeTransport &FakeTransport::Good(ByteVector dataIn) {
    return Reply({0, std::move(dataIn), std::nullopt, true});
}

FakeTransport &FakeTransport::Status(std::uint32_t status, ByteVector dataIn) {
    return Reply({status, std::move(dataIn), std::nullopt, true});
}

FakeTransport &FakeTransport::Busy(int times) {
    // A count of zero or less queues nothing.
    for (int i = 0; i < times; ++i) {
        Status(3);
    }
    return *this;
}

FakeTransport &FakeTransport::CheckCondition(std::uint8_t asc, std::uint8_t ascq) {
    return CheckConditionWithSense(FixedSense(asc, ascq));
}

FakeTransport &FakeTransport::CheckConditionWithSense(ByteVector sense) {
    return Reply({1, {}, std::move(sense), true});
}

FakeTransport &FakeTransport::CheckConditionWithoutSense() {
    return Reply({1, {}, std::nullopt, true});
}

std::vector<std::string> FakeTransport::CdbsHex() const {
    std::vector<std::string> out;
    out.reserve(commands_.size());
    for (const RecordedCommand &c : commands_) {
        out.push_back(c.CdbHex());
    }
    return out;
}

namespace {
// Never writes past the driver's buffer: data longer than length is cut off. With length 8 and 4
// data bytes, the last 4 are zeroed, or keep their old contents when zeroRest is false.
void Fill(std::uint8_t *dataIn, std::uint32_t length, const ByteVector &data, bool zeroRest) {
    if (dataIn == nullptr || length == 0) {
        return;
    }
    const std::size_t n = std::min<std::size_t>(length, data.size());
    if (n != 0) {
        std::memcpy(dataIn, data.data(), n);
    }
    if (zeroRest && n < length) {
        std::memset(dataIn + n, 0, length - n);
    }
}
} // namespace

std::uint32_t FakeTransport::Execute(const RecordedCommand &command, std::uint8_t *dataIn) {
    // Logged before any answer is chosen, so REQUEST SENSE commands and those the handler answers
    // are counted too.
    commands_.push_back(command);
    // REQUEST SENSE after a check condition scripted with its sense bytes.
    if (command.Opcode() == 0x03 && pendingSense_) {
        const ByteVector sense = std::move(*pendingSense_);
        // Moving the bytes out leaves the optional engaged; without this reset a second REQUEST
        // SENSE would be answered from it again.
        pendingSense_.reset();
        Fill(dataIn, command.dataInLength, sense, true);
        return 0;
    }
    // Sense lasts for one command only: anything other than REQUEST SENSE discards it.
    pendingSense_.reset();
    if (script_.empty()) {
        if (handler_) {
            // The handler gets the buffer as the driver left it; nothing is zeroed first.
            return handler_(command, dataIn);
        }
        Fill(dataIn, command.dataInLength, {}, true);
        return 0;
    }
    ScriptedReply reply = std::move(script_.front());
    script_.pop_front();
    Fill(dataIn, command.dataInLength, reply.dataIn, reply.zeroRest);
    // Sense attached to a reply with any status other than 1 is ignored.
    if (reply.status == 1 && reply.sense) {
        pendingSense_ = std::move(reply.sense);
    }
    return reply.status;
}

void FakeTransport::Open(const std::uint16_t *record) {
    opens_.push_back({record[0], record[1], record[2], record[3]});
}

FakeTransport &Transport() {
    static FakeTransport transport;
    return transport;
}

// Appends to whatever is already queued and does not check the CDBs. A REQUEST SENSE exchange
// after a status 1 reply carrying sense leaves its own reply queued for the next command.
void Script(const std::vector<Exchange> &conversation) {
    for (const Exchange &e : conversation) {
        Transport().Reply(e.reply);
    }
}

std::vector<std::string> ExpectedCdbs(const std::vector<Exchange> &conversation) {
    std::vector<std::string> out;
    out.reserve(conversation.size());
    for (const Exchange &e : conversation) {
        // Parsing and reformatting puts hand-written hex into the log's form: "6,a" becomes "06
        // 0A".
        out.push_back(Hex(Bytes(e.cdb)));
    }
    return out;
}

} // namespace orvand::test

// The transport entry points the driver's objects resolve to in these suites.
extern "C" uint32_t ExecuteCommand(const CommandHeader *header, const DataBuffer *dataIn,
                                   const DataBuffer *dataOut) {
    using orvand::test::Direction;
    orvand::test::RecordedCommand command;
    command.waitLimit = header->waitLimit;
    command.cdbLength = header->cdbLength;
    command.cdb.assign(header->cdb, header->cdb + header->cdbLength);
    command.dataInLength = dataIn->length;
    command.dataInAddress = dataIn->data;
    command.dataOutLength = dataOut->length;
    command.dataOutAddress = dataOut->data;
    if (dataOut->length != 0 && dataOut->data != nullptr) {
        const auto *bytes = static_cast<const std::uint8_t *>(dataOut->data);
        command.dataOut.assign(bytes, bytes + dataOut->length);
    }
    // When both lengths are non-zero the command counts as In, though its outgoing bytes are still
    // recorded.
    command.direction = dataIn->length != 0    ? Direction::In
                        : dataOut->length != 0 ? Direction::Out
                                               : Direction::None;
    return orvand::test::Transport().Execute(command, static_cast<std::uint8_t *>(dataIn->data));
}

extern "C" uint32_t OpenDevice(const uint16_t *record) {
    orvand::test::Transport().Open(record);
    return 0;
}
