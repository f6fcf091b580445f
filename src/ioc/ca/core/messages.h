// Channel Access messages: the header (standard and extended), one type per
// message in each direction, their encoding and decoding, and the framer
// that cuts a TCP byte stream into messages. No sockets here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "byte_queue.h"
#include "protocol.h"

namespace kv::ca {

struct Header {
  std::uint16_t command = 0;
  std::uint32_t payloadSize = 0;
  std::uint16_t dataType = 0;
  std::uint32_t dataCount = 0;
  std::uint32_t param1 = 0;
  std::uint32_t param2 = 0;

  bool operator==(const Header& o) const {
    return command == o.command && payloadSize == o.payloadSize && dataType == o.dataType &&
           dataCount == o.dataCount && param1 == o.param1 && param2 == o.param2;
  }
};

// Whether h needs the extended form (payload or count of 0xFFFF or more).
bool needsExtendedHeader(const Header& h);
// Appends h: 16 bytes, or 24 in the extended form when it needs it.
void appendHeader(const Header& h, std::vector<std::uint8_t>* out);
// Writes h into dst (room for 24 bytes); returns the bytes written.
std::size_t writeHeader(const Header& h, std::uint8_t* dst);
// Reads a header from the n bytes at p: its size (16 or 24), or 0 when n is
// too short to hold it.
std::size_t readHeader(const std::uint8_t* p, std::size_t n, Header* h);

// --- messages ----------------------------------------------------------------
// Each names the header fields it uses; the others are zero on the wire.

// VERSION, both directions, TCP and UDP: priority / minor / sequence (UDP).
struct Version {
  std::uint16_t priority = 0;
  std::uint16_t minor = kMinorVersion;
  std::uint32_t sequence = 0;
};
// SEARCH from a client: name / reply flag / client minor / CID / CID.
struct SearchRequest {
  std::string name;
  std::uint16_t replyFlag = kSearchDontReply;
  std::uint16_t minor = kMinorVersion;
  std::uint32_t cid = 0;
};
// SEARCH reply: 8 bytes (server minor) / TCP port / 0 / server address / CID.
struct SearchResponse {
  std::uint16_t port = 0;
  std::uint32_t address = 0;  // host order; 0xFFFFFFFF: the address searched
  std::uint32_t cid = 0;
  std::uint16_t minor = kMinorVersion;
};
struct NotFound {
  std::uint16_t replyFlag = kSearchDoReply;
  std::uint16_t minor = kMinorVersion;
  std::uint32_t cid = 0;
};
struct ClientName {
  std::string name;
};
struct HostName {
  std::string name;
};
struct CreateChanRequest {
  std::string name;
  std::uint32_t cid = 0;
  std::uint32_t minor = kMinorVersion;
};
struct CreateChanResponse {
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t cid = 0;
  std::uint32_t sid = 0;
};
struct CreateChFail {
  std::uint32_t cid = 0;
};
struct AccessRights {
  std::uint32_t cid = 0;
  std::uint32_t rights = 0;
};
struct ReadNotifyRequest {
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t sid = 0;
  std::uint32_t ioid = 0;
};
// data: the encoded DBR payload (padded), as for every message with data.
struct ReadNotifyResponse {
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t status = eca::kNormal;
  std::uint32_t ioid = 0;
  std::vector<std::uint8_t> data;
};
struct WriteRequest {
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t sid = 0;
  std::uint32_t cid = 0;
  std::vector<std::uint8_t> data;
};
struct WriteNotifyRequest {
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t sid = 0;
  std::uint32_t ioid = 0;
  std::vector<std::uint8_t> data;
};
struct WriteNotifyResponse {
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t status = eca::kNormal;
  std::uint32_t ioid = 0;
};
// EVENT_ADD from a client: 16 bytes (three floats, u16 mask, pad).
struct EventAddRequest {
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t sid = 0;
  std::uint32_t subid = 0;
  std::uint16_t mask = 0;
};
// EVENT_ADD update; with an empty payload it confirms an EVENT_CANCEL.
struct EventAddResponse {
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t status = eca::kNormal;  // the SID in a cancel confirmation
  std::uint32_t subid = 0;
  std::vector<std::uint8_t> data;
};
struct EventCancelRequest {
  std::uint16_t type = 0;
  std::uint32_t count = 0;
  std::uint32_t sid = 0;
  std::uint32_t subid = 0;
};
struct EventsOff {};
struct EventsOn {};
struct ReadSync {};
// CLEAR_CHANNEL, request and echo.
struct ClearChannel {
  std::uint32_t sid = 0;
  std::uint32_t cid = 0;
};
struct Echo {};
// ERROR: the failed request's header, then text / 0 / 0 / CID / status.
struct ErrorMessage {
  Header request;
  std::uint32_t cid = 0;
  std::uint32_t status = 0;
  std::string text;
};
// RSRV_IS_UP (beacon): 0 / minor / TCP port / counter / server address.
struct Beacon {
  std::uint16_t minor = kMinorVersion;
  std::uint16_t port = 0;
  std::uint32_t counter = 0;
  std::uint32_t address = 0;
};
struct ServerDisconn {
  std::uint32_t cid = 0;
};

// What a server receives, and what it sends.
using ClientMessage =
    std::variant<Version, SearchRequest, ClientName, HostName, CreateChanRequest, ReadNotifyRequest,
                 WriteRequest, WriteNotifyRequest, EventAddRequest, EventCancelRequest, EventsOff,
                 EventsOn, ReadSync, ClearChannel, Echo>;
using ServerMessage =
    std::variant<Version, SearchResponse, NotFound, CreateChanResponse, CreateChFail, AccessRights,
                 ReadNotifyResponse, WriteNotifyResponse, EventAddResponse, ClearChannel, Echo,
                 ErrorMessage, Beacon, ServerDisconn, ReadSync>;

// Appends the message (header and padded payload).
void encode(const ClientMessage& message, std::vector<std::uint8_t>* out);
void encode(const ServerMessage& message, std::vector<std::uint8_t>* out);

enum class DecodeStatus {
  kOk,
  kUnknownCommand,  // not a command of this direction
  kMalformed,       // a payload too short for what the header says
};

// Decodes one message from its header and payload (payloadSize bytes).
DecodeStatus decodeClientMessage(const Header& h, const std::uint8_t* payload, ClientMessage* out);
DecodeStatus decodeServerMessage(const Header& h, const std::uint8_t* payload, ServerMessage* out);

// The header of a message with a data payload of size bytes (padded).
Header dataHeader(std::uint16_t command, std::uint16_t type, std::uint32_t count,
                  std::uint32_t param1, std::uint32_t param2, std::size_t size);

// Cuts a byte stream into messages. Bytes are added at the end (append, or
// reserve + commit to receive straight into the buffer) and messages are
// taken from the front.
class Framer {
 public:
  explicit Framer(std::size_t maxPayload) : maxPayload_(maxPayload) {}

  enum class Next { kMessage, kIncomplete, kTooLarge };

  void append(const std::uint8_t* data, std::size_t n);
  // Room for n more bytes at the end; commit(k) adds the first k of them.
  std::uint8_t* reserve(std::size_t n);
  void commit(std::size_t n);

  // The next complete message. Its payload stays valid until the next call
  // of append, reserve or next. kTooLarge: a header announced a payload
  // beyond the limit; the stream cannot be trusted after it.
  Next next(Header* h, const std::uint8_t** payload);
  std::size_t buffered() const { return queue_.size(); }

 private:
  std::size_t maxPayload_;
  ByteQueue queue_;
  std::size_t reserved_ = 0;  // bytes of the open reserve
};

}  // namespace kv::ca
