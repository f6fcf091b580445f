// Encoding and decoding of every message, and the stream framer.
#include "messages.h"

#include <algorithm>
#include <cstring>

#include "dbr.h"
#include "wire.h"

namespace kv::ca {

// Turns message structs into header plus padded payload, and stream bytes back into structs. To
// send, encode visits the variant, an encoder overload builds a Frame, and emit pads it, sets its
// size and writes the header. To receive, Framer::next finds a whole message and points into its
// own queue; the decode functions then copy text and data out, so the decoded struct outlives that
// buffer. The decoders rely on payloadSize bytes being present, which next has already checked.
// The status text lookup stands apart from both paths.
const char* eca::text(std::uint32_t status) {
  struct Entry {
    std::uint32_t code;
    const char* text;
  };
  static constexpr Entry kTexts[] = {
      {kNormal, "Normal successful completion"},
      {kAllocMem, "Unable to allocate additional dynamic memory"},
      {kTooLarge,
       "The requested transfer is greater than available memory or "
       "EPICS_CA_MAX_ARRAY_BYTES"},
      {kTimeout, "User specified timeout on IO operation expired"},
      {kBadType, "The data type specifed is invalid"},
      {kInternal, "Channel Access Internal Failure"},
      {kGetFail, "Could not perform a database value get for that channel"},
      {kPutFail, "Could not perform a database value put for that channel"},
      {kBadCount, "Invalid element count requested"},
      {kBadStr, "Invalid string"},
      {kDisconn, "Virtual circuit disconnect"},
      {kBadMonId, "Invalid event id"},
      {kBadMask, "Invalid event selection mask"},
      {kNoRdAccess, "Read access denied"},
      {kNoWtAccess, "Write access denied"},
      {kNoConvert, "Data conversion between client's type and the server's type failed"},
      {kBadChId, "Invalid channel identifier"},
      {kUnavailInServ, "Requested feature is no longer supported"},
      {k16kArrayClient, "Unable to send large array to client of an old version"},
  };
  // A linear scan over a short table. The result points to a string literal, so callers never free
  // it and it stays valid for the whole run.
  for (const Entry& e : kTexts) {
    if (e.code == status) return e.text;
  }
  return "Unknown status";
}

// A payload of exactly 0xFFFF must be extended too, because that value in the 16-bit size field is
// the signal for the longer form: 65534 still fits the short header, 65535 does not.
bool needsExtendedHeader(const Header& h) {
  return h.payloadSize >= kExtendedMarker || h.dataCount >= kExtendedMarker;
}

// Either field being large moves both into the 32-bit tail. With payload 8 and count 70000, the
// short size field holds the marker, the short count field holds 0, and 8 and 70000 follow at
// offsets 16 and 20.
std::size_t writeHeader(const Header& h, std::uint8_t* dst) {
  const bool extended = needsExtendedHeader(h);
  wire::put16(dst, h.command);
  wire::put16(dst + 2, extended ? kExtendedMarker : static_cast<std::uint16_t>(h.payloadSize));
  wire::put16(dst + 4, h.dataType);
  wire::put16(dst + 6, extended ? 0 : static_cast<std::uint16_t>(h.dataCount));
  wire::put32(dst + 8, h.param1);
  wire::put32(dst + 12, h.param2);
  if (!extended) return kHeaderSize;
  wire::put32(dst + 16, h.payloadSize);
  wire::put32(dst + 20, h.dataCount);
  return kExtendedHeaderSize;
}

void appendHeader(const Header& h, std::vector<std::uint8_t>* out) {
  std::uint8_t bytes[kExtendedHeaderSize];
  const std::size_t n = writeHeader(h, bytes);
  out->insert(out->end(), bytes, bytes + n);
}

// A return of 0 can still leave *h changed: when the marker is seen but fewer than 24 bytes are
// there, the short fields have already been stored. Decoding of ERROR depends on this, so keep the
// assignments ahead of the second length check.
std::size_t readHeader(const std::uint8_t* p, std::size_t n, Header* h) {
  if (n < kHeaderSize) return 0;
  h->command = wire::get16(p);
  h->payloadSize = wire::get16(p + 2);
  h->dataType = wire::get16(p + 4);
  h->dataCount = wire::get16(p + 6);
  h->param1 = wire::get32(p + 8);
  h->param2 = wire::get32(p + 12);
  // The size field alone decides the form; a short count of 0xFFFF beside an ordinary size is
  // taken as a plain count.
  if (h->payloadSize != kExtendedMarker) return kHeaderSize;
  if (n < kExtendedHeaderSize) return 0;
  h->payloadSize = wire::get32(p + 16);
  h->dataCount = wire::get32(p + 20);
  return kExtendedHeaderSize;
}

// No rounding happens here, unlike in emit, so size must already include the padding; otherwise
// the receiver would look for the next header too early.
Header dataHeader(std::uint16_t command, std::uint16_t type, std::uint32_t count,
                  std::uint32_t param1, std::uint32_t param2, std::size_t size) {
  Header h;
  h.command = command;
  h.payloadSize = static_cast<std::uint32_t>(size);
  h.dataType = type;
  h.dataCount = count;
  h.param1 = param1;
  h.param2 = param2;
  return h;
}

namespace {

// A message as header fields and payload bytes, before padding.
struct Frame {
  // payloadSize stays 0 until emit knows the padded length.
  Header h;
  std::vector<std::uint8_t> payload;
};

Frame frame(std::uint16_t command, std::uint16_t type, std::uint32_t count, std::uint32_t p1,
            std::uint32_t p2, std::vector<std::uint8_t> payload = {}) {
  Frame f;
  f.h.command = command;
  f.h.dataType = type;
  f.h.dataCount = count;
  f.h.param1 = p1;
  f.h.param2 = p2;
  f.payload = std::move(payload);
  return f;
}

// Text and its NUL (padding follows in emit).
std::vector<std::uint8_t> textBytes(const std::string& text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

// Stops at the first NUL or after n bytes, whichever comes first, so text that fills its payload
// without a terminator is still read within bounds. With n of 0 the result is empty.
std::string textOf(const std::uint8_t* p, std::size_t n) {
  const auto* c = reinterpret_cast<const char*>(p);
  return std::string(c, strnlen(c, n));
}

// The size is taken after padding, so the header announces the padded length. The name "abc"
// becomes 4 bytes with its NUL and goes out as 8; a name of 7 characters fills 8 exactly; an empty
// payload stays empty.
void emit(Frame f, std::vector<std::uint8_t>* out) {
  f.payload.resize(padded8(f.payload.size()), 0);
  f.h.payloadSize = static_cast<std::uint32_t>(f.payload.size());
  appendHeader(f.h, out);
  out->insert(out->end(), f.payload.begin(), f.payload.end());
}

// One overload per alternative of ClientMessage, as std::visit requires: a new message type does
// not compile until it has one here. The generic header slots change meaning with the command, so
// each argument order must mirror decodeClientMessage.
struct ClientEncoder {
  Frame operator()(const Version& m) const {
    return frame(kVersion, m.priority, m.minor, m.sequence, 0);
  }
  Frame operator()(const SearchRequest& m) const {
    // The CID fills both parameters; decodeClientMessage reads it from the first.
    return frame(kSearch, m.replyFlag, m.minor, m.cid, m.cid, textBytes(m.name));
  }
  Frame operator()(const ClientName& m) const {
    return frame(kClientName, 0, 0, 0, 0, textBytes(m.name));
  }
  Frame operator()(const HostName& m) const {
    return frame(kHostName, 0, 0, 0, 0, textBytes(m.name));
  }
  Frame operator()(const CreateChanRequest& m) const {
    return frame(kCreateChan, 0, 0, m.cid, m.minor, textBytes(m.name));
  }
  Frame operator()(const ReadNotifyRequest& m) const {
    return frame(kReadNotify, m.type, m.count, m.sid, m.ioid);
  }
  Frame operator()(const WriteRequest& m) const {
    return frame(kWrite, m.type, m.count, m.sid, m.cid, m.data);
  }
  Frame operator()(const WriteNotifyRequest& m) const {
    return frame(kWriteNotify, m.type, m.count, m.sid, m.ioid, m.data);
  }
  Frame operator()(const EventAddRequest& m) const {
    std::vector<std::uint8_t> body(16, 0);  // three unused floats, the mask, padding
    // The mask follows three 4-byte floats, hence offset 12; decodeClientMessage reads it from the
    // same place.
    wire::put16(body.data() + 12, m.mask);
    return frame(kEventAdd, m.type, m.count, m.sid, m.subid, std::move(body));
  }
  Frame operator()(const EventCancelRequest& m) const {
    return frame(kEventCancel, m.type, m.count, m.sid, m.subid);
  }
  Frame operator()(const EventsOff&) const { return frame(kEventsOff, 0, 0, 0, 0); }
  Frame operator()(const EventsOn&) const { return frame(kEventsOn, 0, 0, 0, 0); }
  Frame operator()(const ReadSync&) const { return frame(kReadSync, 0, 0, 0, 0); }
  Frame operator()(const ClearChannel& m) const { return frame(kClearChannel, 0, 0, m.sid, m.cid); }
  Frame operator()(const Echo&) const { return frame(kEcho, 0, 0, 0, 0); }
};

// The counterpart for ServerMessage, paired with decodeServerMessage. A command may have another
// layout here than in ClientEncoder: SEARCH carries a name there, but a port in the type slot and
// an address in the first parameter here.
struct ServerEncoder {
  Frame operator()(const Version& m) const {
    return frame(kVersion, m.priority, m.minor, m.sequence, 0);
  }
  Frame operator()(const SearchResponse& m) const {
    std::vector<std::uint8_t> body(8, 0);
    wire::put16(body.data(), m.minor);
    return frame(kSearch, m.port, 0, m.address, m.cid, std::move(body));
  }
  Frame operator()(const NotFound& m) const {
    return frame(kNotFound, m.replyFlag, m.minor, m.cid, m.cid);
  }
  Frame operator()(const CreateChanResponse& m) const {
    return frame(kCreateChan, m.type, m.count, m.cid, m.sid);
  }
  Frame operator()(const CreateChFail& m) const { return frame(kCreateChFail, 0, 0, m.cid, 0); }
  Frame operator()(const AccessRights& m) const {
    return frame(kAccessRights, 0, 0, m.cid, m.rights);
  }
  Frame operator()(const ReadNotifyResponse& m) const {
    return frame(kReadNotify, m.type, m.count, m.status, m.ioid, m.data);
  }
  Frame operator()(const WriteNotifyResponse& m) const {
    return frame(kWriteNotify, m.type, m.count, m.status, m.ioid);
  }
  Frame operator()(const EventAddResponse& m) const {
    return frame(kEventAdd, m.type, m.count, m.status, m.subid, m.data);
  }
  Frame operator()(const ClearChannel& m) const { return frame(kClearChannel, 0, 0, m.sid, m.cid); }
  Frame operator()(const Echo&) const { return frame(kEcho, 0, 0, 0, 0); }
  Frame operator()(const ErrorMessage& m) const {
    // The failed request travels as a standard header.
    std::vector<std::uint8_t> body(kHeaderSize, 0);
    Header r = m.request;
    // Clamping to 0xFFFE keeps writeHeader in its 16-byte form. The extended form would write 24
    // bytes into a body of 16. A failed request with a payload of 80000 is therefore reported as
    // 65534, so large sizes do not survive the round trip.
    r.payloadSize = std::min<std::uint32_t>(r.payloadSize, kExtendedMarker - 1);
    r.dataCount = std::min<std::uint32_t>(r.dataCount, kExtendedMarker - 1);
    writeHeader(r, body.data());
    body.insert(body.end(), m.text.begin(), m.text.end());
    body.push_back(0);
    return frame(kError, 0, 0, m.cid, m.status, std::move(body));
  }
  Frame operator()(const Beacon& m) const {
    return frame(kRsrvIsUp, m.minor, m.port, m.counter, m.address);
  }
  Frame operator()(const ServerDisconn& m) const { return frame(kServerDisconn, 0, 0, m.cid, 0); }
  Frame operator()(const ReadSync&) const { return frame(kReadSync, 0, 0, 0, 0); }
};

// Copies the payload, since the framer may reuse its bytes after the next call. Padding stays in
// the copy, so its length can exceed what the element count needs.
std::vector<std::uint8_t> bytesOf(const Header& h, const std::uint8_t* payload) {
  return std::vector<std::uint8_t>(payload, payload + h.payloadSize);
}

}  // namespace

void encode(const ClientMessage& message, std::vector<std::uint8_t>* out) {
  emit(std::visit(ClientEncoder{}, message), out);
}

void encode(const ServerMessage& message, std::vector<std::uint8_t>* out) {
  emit(std::visit(ServerEncoder{}, message), out);
}

// *out is assigned only on the way to kOk; with any other status it keeps its former value. Fields
// that are 16 bits wide in the struct take the low half of the 32-bit count.
DecodeStatus decodeClientMessage(const Header& h, const std::uint8_t* payload, ClientMessage* out) {
  const std::size_t n = h.payloadSize;
  switch (h.command) {
    case kVersion:
      *out = Version{h.dataType, static_cast<std::uint16_t>(h.dataCount), h.param1};
      return DecodeStatus::kOk;
    case kSearch:
      // Only a missing payload is malformed. A payload that starts with NUL passes and yields an
      // empty name, so callers must still expect one.
      if (n == 0) return DecodeStatus::kMalformed;
      *out = SearchRequest{textOf(payload, n), h.dataType, static_cast<std::uint16_t>(h.dataCount),
                           h.param1};
      return DecodeStatus::kOk;
    case kClientName:
      *out = ClientName{textOf(payload, n)};
      return DecodeStatus::kOk;
    case kHostName:
      *out = HostName{textOf(payload, n)};
      return DecodeStatus::kOk;
    case kCreateChan:
      if (n == 0) return DecodeStatus::kMalformed;
      *out = CreateChanRequest{textOf(payload, n), h.param1, h.param2};
      return DecodeStatus::kOk;
    case kReadNotify:
      *out = ReadNotifyRequest{h.dataType, h.dataCount, h.param1, h.param2};
      return DecodeStatus::kOk;
    case kWrite:
      *out = WriteRequest{h.dataType, h.dataCount, h.param1, h.param2, bytesOf(h, payload)};
      return DecodeStatus::kOk;
    case kWriteNotify:
      *out = WriteNotifyRequest{h.dataType, h.dataCount, h.param1, h.param2, bytesOf(h, payload)};
      return DecodeStatus::kOk;
    case kEventAdd: {
      // Clients older than the mask sent fewer bytes: value and alarm changes.
      const std::uint16_t mask = n >= 14 ? wire::get16(payload + 12) : 5;
      *out = EventAddRequest{h.dataType, h.dataCount, h.param1, h.param2, mask};
      return DecodeStatus::kOk;
    }
    case kEventCancel:
      *out = EventCancelRequest{h.dataType, h.dataCount, h.param1, h.param2};
      return DecodeStatus::kOk;
    case kEventsOff:
      *out = EventsOff{};
      return DecodeStatus::kOk;
    case kEventsOn:
      *out = EventsOn{};
      return DecodeStatus::kOk;
    case kReadSync:
      *out = ReadSync{};
      return DecodeStatus::kOk;
    case kClearChannel:
      *out = ClearChannel{h.param1, h.param2};
      return DecodeStatus::kOk;
    case kEcho:
      *out = Echo{};
      return DecodeStatus::kOk;
    // Commands that only a server sends, such as NOT_FOUND or ERROR, also end here.
    default:
      return DecodeStatus::kUnknownCommand;
  }
}

// The same contract as decodeClientMessage, for the other direction: *out changes only with kOk.
// Shared command numbers are read by the server's layout, so choosing the wrong decoder would
// misread fields without an error.
DecodeStatus decodeServerMessage(const Header& h, const std::uint8_t* payload, ServerMessage* out) {
  const std::size_t n = h.payloadSize;
  switch (h.command) {
    case kVersion:
      *out = Version{h.dataType, static_cast<std::uint16_t>(h.dataCount), h.param1};
      return DecodeStatus::kOk;
    case kSearch: {
      // A reply without a payload gives minor 0, not the struct's default of this side's own
      // version.
      const std::uint16_t minor = n >= 2 ? wire::get16(payload) : 0;
      *out = SearchResponse{h.dataType, h.param1, h.param2, minor};
      return DecodeStatus::kOk;
    }
    case kNotFound:
      *out = NotFound{h.dataType, static_cast<std::uint16_t>(h.dataCount), h.param1};
      return DecodeStatus::kOk;
    case kCreateChan:
      *out = CreateChanResponse{h.dataType, h.dataCount, h.param1, h.param2};
      return DecodeStatus::kOk;
    case kCreateChFail:
      *out = CreateChFail{h.param1};
      return DecodeStatus::kOk;
    case kAccessRights:
      *out = AccessRights{h.param1, h.param2};
      return DecodeStatus::kOk;
    case kReadNotify:
      *out = ReadNotifyResponse{h.dataType, h.dataCount, h.param1, h.param2, bytesOf(h, payload)};
      return DecodeStatus::kOk;
    case kWriteNotify:
      *out = WriteNotifyResponse{h.dataType, h.dataCount, h.param1, h.param2};
      return DecodeStatus::kOk;
    case kEventAdd:
      *out = EventAddResponse{h.dataType, h.dataCount, h.param1, h.param2, bytesOf(h, payload)};
      return DecodeStatus::kOk;
    case kClearChannel:
      *out = ClearChannel{h.param1, h.param2};
      return DecodeStatus::kOk;
    case kEcho:
      *out = Echo{};
      return DecodeStatus::kOk;
    case kError: {
      // The embedded header is mandatory, the text is not: a payload of exactly 16 bytes decodes
      // with an empty text.
      if (n < kHeaderSize) return DecodeStatus::kMalformed;
      ErrorMessage m;
      // The result is ignored on purpose: if the embedded size is the marker, readHeader returns 0
      // for want of 8 more bytes, yet command, type, count and parameters are already filled in.
      readHeader(payload, kHeaderSize, &m.request);
      // The marker is no real size and the true one did not travel, so 0 stands for unknown.
      if (m.request.payloadSize == kExtendedMarker) m.request.payloadSize = 0;
      m.cid = h.param1;
      m.status = h.param2;
      m.text = textOf(payload + kHeaderSize, n - kHeaderSize);
      *out = std::move(m);
      return DecodeStatus::kOk;
    }
    case kRsrvIsUp:
      *out = Beacon{h.dataType, static_cast<std::uint16_t>(h.dataCount), h.param1, h.param2};
      return DecodeStatus::kOk;
    case kServerDisconn:
      *out = ServerDisconn{h.param1};
      return DecodeStatus::kOk;
    case kReadSync:
      *out = ReadSync{};
      return DecodeStatus::kOk;
    default:
      return DecodeStatus::kUnknownCommand;
  }
}

// --- framer ------------------------------------------------------------------

void Framer::append(const std::uint8_t* data, std::size_t n) { queue_.append(data, n); }

// Remembers a single open reservation. Commit it before calling next or reserve again: the room is
// part of the queue until then, and a second reserve would overwrite the count that commit needs.
std::uint8_t* Framer::reserve(std::size_t n) {
  reserved_ = n;
  return queue_.append(n);
}

void Framer::commit(std::size_t n) {
  // Gives back the unused tail: reserve(4096) then commit(1000) truncates by 3096. A larger n is
  // capped at the reservation, and commit(0) drops all of it, as after a failed receive.
  queue_.truncate(reserved_ - std::min(n, reserved_));
  reserved_ = 0;
}

// Without a complete message nothing is consumed and *payload is not set, though *h may already be
// overwritten. Call again after adding bytes, and keep calling while it returns kMessage, since
// one receive can bring several messages.
Framer::Next Framer::next(Header* h, const std::uint8_t** payload) {
  const std::uint8_t* p = queue_.data();
  const std::size_t n = queue_.size();
  const std::size_t headerBytes = readHeader(p, n, h);
  if (headerBytes == 0) return Next::kIncomplete;
  // Tested before waiting for the payload, so an oversized message is refused as soon as its
  // header arrives instead of being buffered. The header stays queued, so later calls return
  // kTooLarge again.
  if (h->payloadSize > maxPayload_) return Next::kTooLarge;
  // The subtraction cannot wrap, because readHeader returns a size only when n covers it. With 20
  // bytes buffered, a 16-byte header and a payload of 8, only 4 payload bytes are there and the
  // message waits.
  if (n - headerBytes < h->payloadSize) return Next::kIncomplete;
  *payload = p + headerBytes;
  // The bytes stay where they are until the next append moves or reuses them.
  queue_.consume(headerBytes + h->payloadSize);
  return Next::kMessage;
}

}  // namespace kv::ca
