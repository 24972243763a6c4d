// The scripted transport of the white-box suites. It stands in for the
// transport library (it defines ExecuteCommand and OpenDevice), records every
// command the driver sends and answers each from a script queue:
//
//   transport.Good(Bytes("06 00 02 02"))       // status 0 with data in
//            .CheckCondition(0x2C, 0x01)       // status 1; the next REQUEST
//                                              // SENSE gets sense 2Ch/01h
//            .Status(2);                       // any status, no data
//
// An empty queue answers status 0 with zero data (or the handler, when one is
// set). A REQUEST SENSE that follows a check condition scripted with sense
// bytes is answered from them (status 0) without consuming the queue; after
// CheckConditionWithoutSense the queue answers it like any other command.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvand::test {

using ByteVector = std::vector<std::uint8_t>;

// "28 00 81 0C" -> bytes; spaces, commas and colons separate bytes.
ByteVector Bytes(std::string_view hex);
// Bytes -> "28 00 81 0C" (upper case, one space between bytes).
std::string Hex(const std::uint8_t *data, std::size_t length);
std::string Hex(const ByteVector &bytes);

// 14 bytes of fixed-format sense data: 70h, sense key in byte 2, additional
// length 6 in byte 7, ASC in byte 12, ASCQ in byte 13.
ByteVector FixedSense(std::uint8_t asc, std::uint8_t ascq, std::uint8_t senseKey = 0x05);

enum class Direction { None, In, Out };

struct RecordedCommand {
    std::uint16_t waitLimit = 0;
    std::uint16_t cdbLength = 0;
    ByteVector cdb; // cdbLength bytes
    Direction direction = Direction::None;
    std::uint32_t dataInLength = 0;
    const void *dataInAddress = nullptr;
    std::uint32_t dataOutLength = 0;
    const void *dataOutAddress = nullptr;
    ByteVector dataOut; // the bytes sent, as they were at the call

    std::string CdbHex() const { return Hex(cdb); }
    std::uint8_t Opcode() const { return cdb.empty() ? 0 : cdb[0]; }
};

struct ScriptedReply {
    std::uint32_t status = 0;
    ByteVector dataIn;               // copied into the data-in buffer
    std::optional<ByteVector> sense; // answered to the following REQUEST SENSE
    bool zeroRest = true;            // zero the data-in bytes beyond dataIn
};

// A handler answers commands while the script queue is empty: it may fill
// `dataIn` (the driver's buffer, `dataInLength` bytes) and returns the status.
using TransportHandler = std::function<std::uint32_t(const RecordedCommand &, std::uint8_t *dataIn)>;

class FakeTransport {
  public:
    void Reset();

    // Script: replies are used in order, one per command.
    FakeTransport &Reply(ScriptedReply reply);
    FakeTransport &Good(ByteVector dataIn = {});
    FakeTransport &Status(std::uint32_t status, ByteVector dataIn = {});
    FakeTransport &Busy(int times = 1);
    FakeTransport &CheckCondition(std::uint8_t asc, std::uint8_t ascq);
    FakeTransport &CheckConditionWithSense(ByteVector sense);
    FakeTransport &CheckConditionWithoutSense();
    void SetHandler(TransportHandler handler) { handler_ = std::move(handler); }

    // What was sent.
    const std::vector<RecordedCommand> &Commands() const { return commands_; }
    std::size_t CommandCount() const { return commands_.size(); }
    const RecordedCommand &Command(std::size_t index) const { return commands_.at(index); }
    const RecordedCommand &Last() const { return commands_.back(); }
    std::vector<std::string> CdbsHex() const;
    std::size_t PendingReplies() const { return script_.size(); }

    // OpenDevice records: the four words as received.
    const std::vector<std::array<std::uint16_t, 4>> &Opens() const { return opens_; }

    // Called by the transport entry points.
    std::uint32_t Execute(const RecordedCommand &command, std::uint8_t *dataIn);
    void Open(const std::uint16_t *record);

  private:
    std::deque<ScriptedReply> script_;
    std::optional<ByteVector> pendingSense_;
    std::vector<RecordedCommand> commands_;
    std::vector<std::array<std::uint16_t, 4>> opens_;
    TransportHandler handler_;
};

FakeTransport &Transport();

// A conversation: the CDB each command must carry and the reply it gets.
struct Exchange {
    std::string cdb; // hex, as Hex() writes it
    ScriptedReply reply;
};

// Queues the replies of a conversation.
void Script(const std::vector<Exchange> &conversation);
// The CDBs a conversation expects, for comparison with Transport().CdbsHex().
std::vector<std::string> ExpectedCdbs(const std::vector<Exchange> &conversation);

} // namespace orvand::test
