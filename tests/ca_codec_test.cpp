// The Channel Access codec: the layout of every DBR type, every DBR type and
// every message through encode and decode, the extended header, the stream
// framer and the UDP search replies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/dbr.h"
#include "core/messages.h"
#include "core/search.h"
#include "core/wire.h"

namespace kv::ca {
namespace {

using Bytes = std::vector<std::uint8_t>;

// --- DBR layouts ---------------------------------------------------------------

// Value offset and the size of a one-element structure, as the platform's
// C structures have them.
struct LayoutCase {
  // Type code under which dbrLayout() is asked for the row. The rows run from 0 to 38 without
  // gaps, so the table covers each code up to dbr::kLast.
  std::uint16_t type;
  // Bytes that come before the first element: the metadata plus the padding that aligns the value.
  std::uint16_t valueOffset;
  // End of a one-element structure without padding at its tail, so type 11 is 5 + 1 = 6 and not 8.
  std::size_t sizeOfOne;
};

// Each row is type, value offset, size. Type 20 shows the arithmetic: status and severity take 4
// bytes, the stamp 8 and padding 4, which puts the double at 16 and the end at 24. Type 24 has 6
// bytes of status, severity and string count, then 16 strings of 26 bytes: 6 + 416 = 422.
constexpr LayoutCase kLayoutCases[] = {
    {0, 0, 40},     {1, 0, 2},      {2, 0, 4},    {3, 0, 2},    {4, 0, 1},    {5, 0, 4},
    {6, 0, 8},      {7, 4, 44},     {8, 4, 6},    {9, 4, 8},    {10, 4, 6},   {11, 5, 6},
    {12, 4, 8},     {13, 8, 16},    {14, 12, 52}, {15, 14, 16}, {16, 12, 16}, {17, 14, 16},
    {18, 15, 16},   {19, 12, 16},   {20, 16, 24}, {21, 4, 44},  {22, 24, 26}, {23, 40, 44},
    {24, 422, 424}, {25, 19, 20},   {26, 36, 40}, {27, 64, 72}, {28, 4, 44},  {29, 28, 30},
    {30, 48, 52},   {31, 422, 424}, {32, 21, 22}, {33, 44, 48}, {34, 80, 88}, {35, 0, 2},
    {36, 0, 2},     {37, 8, 48},    {38, 0, 40},
};

TEST(DbrLayout, EveryTypeHasThePlatformsValueOffsetAndSize) {
  // A type added to the codec without a row here fails at once, instead of going unchecked by the
  // loop.
  ASSERT_EQ(std::size(kLayoutCases), std::size_t{dbr::kLast} + 1);
  for (const LayoutCase& c : kLayoutCases) {
    const DbrLayout* layout = dbrLayout(c.type);
    // An assertion that ends the test, because the lines below dereference the layout.
    ASSERT_NE(layout, nullptr) << c.type;
    EXPECT_EQ(layout->valueOffset, c.valueOffset) << "type " << c.type;
    EXPECT_EQ(layout->valueOffset + elementSize(layout->base), c.sizeOfOne) << "type " << c.type;
    // Arrays: the value offset plus N elements, padded to 8.
    EXPECT_EQ(payloadSize(*layout, 3), padded8(c.valueOffset + 3 * elementSize(layout->base)));
    // No elements still means a payload when the type has metadata: type 11 has its value at 5, so
    // an empty array takes 8 bytes.
    EXPECT_EQ(payloadSize(*layout, 0), padded8(c.valueOffset));
  }
  // The first code past the end must give null, which is how a caller learns that a type does not
  // exist.
  EXPECT_EQ(dbrLayout(dbr::kLast + 1), nullptr);
}

// Metadata in every field, so that each type's encoding is checked for the
// parts it carries.
DbrMeta fullMeta() {
  DbrMeta m;
  m.status = 3;
  m.severity = 2;
  // Four different bytes, so that a swapped or shifted stamp cannot compare equal.
  m.seconds = 0x01020304;
  // The largest nanosecond count below a full second.
  m.nanoseconds = 999999999;
  // Negative, so that the sign has to survive the 16-bit field.
  m.precision = -4;
  m.units = "mm/s";
  const double limits[8] = {100, 5, 90, 80, 20, 10, 120, 1};  // fit every base, CHAR too
  std::copy(std::begin(limits), std::end(limits), m.limits);
  // The third string has exactly 25 characters, the longest that a 26-byte slot holds with its
  // NUL. Three strings out of 16 also check that the string count is carried.
  m.enumStrings = {"zero", "one", "a choice of 25 characters"};
  m.ackt = 1;
  m.acks = 2;
  return m;
}

// Three elements of the base type: text, or 1, 2, 3.
Bytes threeElements(std::uint16_t base) {
  const std::size_t width = elementSize(base);
  // Zero-filled, because snprintf writes only the text and its NUL while the round trip compares
  // whole 40-byte string slots.
  Bytes bytes(3 * width, 0);
  for (int i = 0; i < 3; ++i) {
    std::uint8_t* p = bytes.data() + i * width;
    switch (base) {
      case dbr::kString:
        std::snprintf(reinterpret_cast<char*>(p), width, "text %d", i);
        break;
      case dbr::kShort:
      case dbr::kEnum: {
        std::uint16_t v = static_cast<std::uint16_t>(i + 1);
        std::memcpy(p, &v, 2);
        break;
      }
      case dbr::kFloat: {
        // 1.5, 3 and 4.5 are exact in binary.
        float v = 1.5f * (i + 1);
        std::memcpy(p, &v, 4);
        break;
      }
      case dbr::kChar:
        *p = static_cast<std::uint8_t>(200 + i);
        break;
      case dbr::kLong: {
        // -70000, -140000 and -210000 do not fit 16 bits, so a LONG handled as a SHORT would show.
        std::int32_t v = -70000 * (i + 1);
        std::memcpy(p, &v, 4);
        break;
      }
      case dbr::kDouble: {
        double v = -2.25 * (i + 1);
        std::memcpy(p, &v, 8);
        break;
      }
    }
  }
  return bytes;
}

// Encodes full metadata with each type, decodes it into a fresh value and expects back just the
// parts the layout has; the others must keep their zero or empty defaults. The layout's own
// offsets and has...() answers decide what is expected, so a new type needs no change here.
TEST(DbrCodec, EveryTypeRoundTripsWhatItCarries) {
  for (std::uint16_t type = 0; type <= dbr::kLast; ++type) {
    SCOPED_TRACE("type " + std::to_string(type));
    const DbrLayout& layout = *dbrLayout(type);
    // No element, one element and an array: with none, a payload is metadata and padding only.
    for (std::uint32_t count : {0u, 1u, 3u}) {
      DbrValue in;
      in.meta = fullMeta();
      Bytes elements = threeElements(layout.base);
      // threeElements() makes three whatever the count, so the surplus is cut off here, down to
      // nothing for a count of 0.
      elements.resize(count * elementSize(layout.base));
      in.count = count;
      in.own(elements);
      Bytes wire;
      encodeDbr(layout, in, &wire);
      ASSERT_EQ(wire.size(), payloadSize(layout, count));
      ASSERT_EQ(wire.size() % 8, 0u);

      DbrValue out;
      ASSERT_TRUE(decodeDbr(layout, count, wire.data(), wire.size(), &out));
      ASSERT_EQ(out.count, count);
      // Skipped for a count of 0, since memcmp needs valid pointers even when the size is zero.
      if (count > 0) {
        EXPECT_EQ(std::memcmp(out.elements, elements.data(), elements.size()), 0);
      }
      const DbrMeta& m = out.meta;
      const bool alarm = layout.hasAlarm();
      EXPECT_EQ(m.status, alarm ? 3 : 0);
      EXPECT_EQ(m.severity, alarm ? 2 : 0);
      EXPECT_EQ(m.seconds, layout.hasStamp() ? 0x01020304u : 0u);
      EXPECT_EQ(m.nanoseconds, layout.hasStamp() ? 999999999u : 0u);
      // A negative offset in the layout means that the type has no such field.
      EXPECT_EQ(m.precision, layout.precisionOffset >= 0 ? -4 : 0);
      EXPECT_EQ(m.units, layout.unitsOffset >= 0 ? "mm/s" : "");
      for (int i = 0; i < 8; ++i) {
        // Limits are carried from the front of the array. The table shows how many: type 27 has
        // its value at 64 = 16 + 6 * 8, type 34 at 80 = 16 + 8 * 8, so 120 and 1 are expected from
        // the second but not from the first.
        const double expected = i < layout.limitCount ? fullMeta().limits[i] : 0;
        EXPECT_EQ(m.limits[i], expected) << "limit " << i;
      }
      const auto strings =
          layout.enumOffset >= 0 ? fullMeta().enumStrings : std::vector<std::string>{};
      EXPECT_EQ(m.enumStrings, strings);
      EXPECT_EQ(m.ackt, layout.hasAck() ? 1 : 0);
      EXPECT_EQ(m.acks, layout.hasAck() ? 2 : 0);

      // Encoding the decoded value must give the same bytes, padding included, so neither
      // direction may leave bytes unset or drop a field.
      Bytes again;
      encodeDbr(layout, out, &again);
      EXPECT_EQ(again, wire);
    }
  }
}

TEST(DbrCodec, TimeDoubleBytesAreBigEndianWithPadding) {
  DbrValue v;
  // A status no real alarm would need, chosen so that its two bytes differ and their order can be
  // seen.
  v.meta.status = 0x0102;
  v.meta.severity = 3;
  v.meta.seconds = 0x0A0B0C0D;
  v.meta.nanoseconds = 7;
  const double value = 1.0;  // 0x3FF0000000000000
  v.count = 1;
  // The value only points at the local double, which therefore has to stay alive until encodeDbr()
  // has run.
  v.elements = &value;
  Bytes wire;
  encodeDbr(*dbrLayout(dbr::kTime + dbr::kDouble), v, &wire);
  // In order: status, severity, seconds and nanoseconds make 12 bytes, four zero bytes bring the
  // offset to 16, and the double fills the last 8.
  const Bytes expected = {0x01, 0x02, 0x00, 0x03, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 7,
                          0,    0,    0,    0,    0x3F, 0xF0, 0,    0,    0, 0, 0, 0};
  EXPECT_EQ(wire, expected);
}

TEST(DbrCodec, LongTextIsCutToFitItsSlot) {
  DbrValue v;
  v.meta.units = "far too long units";
  // Too many and too long at once: 20 strings where 16 fit, each of 40 characters where 25 fit.
  v.meta.enumStrings.assign(20, std::string(40, 'x'));
  Bytes wire;
  const DbrLayout& ctrlEnum = *dbrLayout(dbr::kCtrl + dbr::kEnum);
  encodeDbr(ctrlEnum, v, &wire);
  DbrValue out;
  ASSERT_TRUE(decodeDbr(ctrlEnum, 0, wire.data(), wire.size(), &out));
  ASSERT_EQ(out.meta.enumStrings.size(), kEnumStrings);
  // Index 15 is the last slot, so the cut is checked next to the value, where an overrun would do
  // harm.
  EXPECT_EQ(out.meta.enumStrings[15], std::string(25, 'x'));

  const DbrLayout& grDouble = *dbrLayout(dbr::kGr + dbr::kDouble);
  // The buffer is used again, and the decode below reads from its first byte.
  wire.clear();
  encodeDbr(grDouble, v, &wire);
  ASSERT_TRUE(decodeDbr(grDouble, 0, wire.data(), wire.size(), &out));
  // The units slot has 8 bytes, one of them for the NUL, which leaves the first 7 characters.
  EXPECT_EQ(out.meta.units, "far too");
}

TEST(DbrCodec, StringsAreCutAt39CharactersAndShortPayloadsAccepted) {
  char slot[kStringSize];
  std::memset(slot, 'y', sizeof slot);  // no NUL at all
  DbrValue v;
  v.count = 1;
  v.elements = slot;
  Bytes wire;
  const DbrLayout& plainString = *dbrLayout(dbr::kString);
  encodeDbr(plainString, v, &wire);
  // The slot is 40 bytes, so byte 39 is its last. The encoder has to put a NUL there even though
  // the source has none, otherwise a reader would run past the slot.
  EXPECT_EQ(wire[39], 0);

  // A client sends "abc" as its text and NUL, padded to 8.
  const Bytes shortText = {'a', 'b', 'c', 0, 0, 0, 0, 0};
  DbrValue out;
  // 8 bytes are accepted in place of a full 40-byte slot because there is only one string. The
  // text must still come out with its NUL, as the string comparison relies on it.
  ASSERT_TRUE(decodeDbr(plainString, 1, shortText.data(), shortText.size(), &out));
  EXPECT_STREQ(static_cast<const char*>(out.elements), "abc");
  // With two strings the second would start at byte 40, so a short payload can no longer be
  // accepted.
  EXPECT_FALSE(decodeDbr(plainString, 2, shortText.data(), shortText.size(), &out));
  // Numbers have no short form: two doubles need 16 bytes and only 8 are there.
  EXPECT_FALSE(decodeDbr(*dbrLayout(dbr::kDouble), 2, shortText.data(), shortText.size(), &out));
}

TEST(DbrCodec, LimitsSaturateAtTheBaseType) {
  DbrValue v;
  // Far outside a SHORT on both sides. Keeping the low 16 bits of 1e9 (0x3B9ACA00) would give
  // 0xCA00, or -13824, a limit with the wrong sign; clamping gives 32767.
  v.meta.limits[0] = 1e9;
  v.meta.limits[1] = -1e9;
  Bytes wire;
  const DbrLayout& grShort = *dbrLayout(dbr::kGr + dbr::kShort);
  encodeDbr(grShort, v, &wire);
  DbrValue out;
  ASSERT_TRUE(decodeDbr(grShort, 0, wire.data(), wire.size(), &out));
  EXPECT_EQ(out.meta.limits[0], 32767);
  EXPECT_EQ(out.meta.limits[1], -32768);
}

// --- header ------------------------------------------------------------------

TEST(Header, ExtendedFormFromPayloadOrCountOf0xFFFF) {
  // The cases sit on both sides of the switch. 0xFFF8 is the largest multiple of 8 that fits the
  // 16-byte form and 0x10000 the next one; {8, 0xFFFF} shows that the count alone is enough to
  // need 24 bytes.
  struct Case {
    std::uint32_t payload;
    std::uint32_t count;
    std::size_t size;
  } cases[] = {
      {0, 0, 16}, {0xFFF8, 0xFFFE, 16}, {0x10000, 1, 24}, {8, 0xFFFF, 24}, {8000000, 1000000, 24}};
  for (const Case& c : cases) {
    Header h = dataHeader(kEventAdd, 6, c.count, 1, 2, c.payload);
    Bytes bytes;
    appendHeader(h, &bytes);
    ASSERT_EQ(bytes.size(), c.size) << c.payload << "/" << c.count;
    if (c.size == 24) {
      // 0xFFFF in the payload field and 0 in the count field mark the extended form; the real
      // values follow in 8 more bytes.
      EXPECT_EQ(wire::get16(&bytes[2]), 0xFFFF);
      EXPECT_EQ(wire::get16(&bytes[6]), 0);
      // A result of 0 asks for more bytes. A reader that took the first 16 as complete would use
      // the marker as a payload size.
      EXPECT_EQ(readHeader(bytes.data(), 16, &h), 0u) << "needs all 24 bytes";
    }
    Header back;
    EXPECT_EQ(readHeader(bytes.data(), bytes.size(), &back), c.size);
    // Compared with a header built anew, because h was handed to readHeader() as its output just
    // above.
    EXPECT_EQ(back, dataHeader(kEventAdd, 6, c.count, 1, 2, c.payload));
  }
  Header h;
  EXPECT_EQ(readHeader(nullptr, 0, &h), 0u);
}

// --- messages ------------------------------------------------------------------

Bytes data(std::size_t n) {
  Bytes b(n);
  // 1, 8, 15 and so on, modulo 256. As 7 is odd, the pattern repeats only after 256 bytes, so a
  // payload shifted by a few bytes does not compare equal.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

template <class Message>
struct RoundTrip {
  // Names the case in the trace of a failure.
  const char* what;
  Message message;
};

// Encode, frame, decode, encode again: the same bytes, a padded payload, and
// the same message type.
template <class Message, class Decode>
void checkRoundTrip(const RoundTrip<Message>& c, Decode decode) {
  SCOPED_TRACE(c.what);
  Bytes first;
  encode(c.message, &first);
  Header h;
  // 16 or 24 depending on the message, so the payload's start is taken from the result and not
  // from kHeaderSize.
  const std::size_t headerBytes = readHeader(first.data(), first.size(), &h);
  ASSERT_NE(headerBytes, 0u);
  // The header must account for every byte written, since the framer finds the next message by
  // this sum.
  ASSERT_EQ(headerBytes + h.payloadSize, first.size());
  EXPECT_EQ(h.payloadSize % 8, 0u);
  Message decoded;
  ASSERT_EQ(decode(h, first.data() + headerBytes, &decoded), DecodeStatus::kOk);
  // Compares which alternative of the variant is held; its fields are compared through the second
  // encoding below.
  EXPECT_EQ(decoded.index(), c.message.index());
  Bytes second;
  encode(decoded, &second);
  EXPECT_EQ(second, first);
}

TEST(Messages, EveryClientMessageRoundTrips) {
  // The extended WRITE_NOTIFY has 70000 doubles of 8 bytes, 560000 in all, so count and payload
  // both exceed 16 bits. A count of 0 in the read and event requests has to pass through
  // unchanged.
  const RoundTrip<ClientMessage> cases[] = {
      {"VERSION", Version{1, 13, 77}},
      {"SEARCH", SearchRequest{"demo:wave.VALA", kSearchDoReply, 13, 42}},
      {"CLIENT_NAME", ClientName{"operator"}},
      {"HOST_NAME", HostName{"console7"}},
      {"HOST_NAME empty", HostName{""}},
      {"CREATE_CHAN", CreateChanRequest{"rec", 9, 13}},
      {"READ_NOTIFY", ReadNotifyRequest{20, 0, 5, 6}},
      {"WRITE", WriteRequest{6, 2, 5, 9, data(16)}},
      {"WRITE_NOTIFY", WriteNotifyRequest{0, 1, 5, 8, data(40)}},
      {"WRITE_NOTIFY extended", WriteNotifyRequest{6, 70000, 5, 8, data(560000)}},
      {"EVENT_ADD", EventAddRequest{20, 0, 5, 11, 5}},
      {"EVENT_CANCEL", EventCancelRequest{20, 0, 5, 11}},
      {"EVENTS_OFF", EventsOff{}},
      {"EVENTS_ON", EventsOn{}},
      {"READ_SYNC", ReadSync{}},
      {"CLEAR_CHANNEL", ClearChannel{5, 9}},
      {"ECHO", Echo{}},
  };
  for (const auto& c : cases) checkRoundTrip(c, decodeClientMessage);
}

TEST(Messages, EveryServerMessageRoundTrips) {
  // Header of the request that failed. The ERROR case embeds it in its payload, so it goes through
  // the codec as data.
  Header failed = dataHeader(kReadNotify, 14, 1, 5, 6, 0);
  // EVENT_CANCEL is confirmed by an EVENT_ADD response without data, which is why that case uses
  // EventAddResponse with an empty payload.
  const RoundTrip<ServerMessage> cases[] = {
      {"VERSION", Version{0, 13, 3}},
      {"SEARCH reply", SearchResponse{5064, 0x7F000001, 42, 13}},
      {"NOT_FOUND", NotFound{kSearchDoReply, 13, 42}},
      {"CREATE_CHAN reply", CreateChanResponse{6, 1000, 9, 5}},
      {"CREATE_CH_FAIL", CreateChFail{9}},
      {"ACCESS_RIGHTS", AccessRights{9, 3}},
      {"READ_NOTIFY reply", ReadNotifyResponse{20, 1, eca::kNormal, 6, data(24)}},
      {"WRITE_NOTIFY reply", WriteNotifyResponse{6, 1, eca::kPutFail, 8}},
      {"EVENT_ADD update", EventAddResponse{20, 1, eca::kNormal, 11, data(24)}},
      {"EVENT_ADD update extended", EventAddResponse{6, 100000, eca::kNormal, 11, data(800000)}},
      {"EVENT_CANCEL confirmation", EventAddResponse{20, 0, 5, 11, {}}},
      {"CLEAR_CHANNEL echo", ClearChannel{5, 9}},
      {"ECHO", Echo{}},
      {"ERROR", ErrorMessage{failed, 9, eca::kBadType, "bad type"}},
      {"RSRV_IS_UP", Beacon{13, 5064, 7, 0x7F000001}},
      {"SERVER_DISCONN", ServerDisconn{9}},
      {"READ_SYNC", ReadSync{}},
  };
  for (const auto& c : cases) checkRoundTrip(c, decodeServerMessage);
}

// Round trips cannot see a field that encode and decode both misplace, so these checks read the
// raw bytes at fixed offsets.
TEST(Messages, FieldsSitWhereLibcaReadsThem) {
  Bytes bytes;
  encode(ServerMessage{SearchResponse{5099, 0xFFFFFFFF, 42, 13}}, &bytes);
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(wire::get16(&bytes[4]), 5099);        // TCP port in the data type
  EXPECT_EQ(wire::get32(&bytes[8]), 0xFFFFFFFF);  // server address
  EXPECT_EQ(wire::get32(&bytes[12]), 42u);        // CID
  EXPECT_EQ(wire::get16(&bytes[16]), 13);         // server minor in the payload

  // encode() appends to the buffer, so it is emptied before offsets are counted from 0 again.
  bytes.clear();
  encode(ClientMessage{EventAddRequest{14, 0, 5, 11, 5}}, &bytes);
  // A 16-byte header, then 12 bytes of floats, 2 of mask and 2 of padding.
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(wire::get16(&bytes[16 + 12]), 5);  // mask after three floats

  bytes.clear();
  encode(ServerMessage{ErrorMessage{dataHeader(kWrite, 6, 1, 5, 9, 8), 9, eca::kNoWtAccess, "no"}},
         &bytes);
  // 16 bytes of header plus 3 of text make 19, padded to 24.
  EXPECT_EQ(wire::get16(&bytes[2]), 24);  // embedded header + "no" + NUL, padded
  EXPECT_EQ(wire::get32(&bytes[8]), 9u);
  EXPECT_EQ(wire::get32(&bytes[12]), eca::kNoWtAccess);
  // The payload opens with the failed request's own header, whose first field is the command.
  EXPECT_EQ(wire::get16(&bytes[16]), kWrite);
}

// Two failures are kept apart: kMalformed for a known command whose payload is too short,
// kUnknownCommand for one the decoder does not handle in this direction.
TEST(Messages, ShortOrUnknownInputIsReported) {
  ClientMessage client;
  ServerMessage server;
  Header h;
  h.command = kCreateChan;  // a channel name is required
  EXPECT_EQ(decodeClientMessage(h, nullptr, &client), DecodeStatus::kMalformed);
  h.command = kSearch;
  EXPECT_EQ(decodeClientMessage(h, nullptr, &client), DecodeStatus::kMalformed);
  h.command = kRsrvIsUp;  // a server's message
  EXPECT_EQ(decodeClientMessage(h, nullptr, &client), DecodeStatus::kUnknownCommand);
  h.command = 999;
  EXPECT_EQ(decodeClientMessage(h, nullptr, &client), DecodeStatus::kUnknownCommand);
  EXPECT_EQ(decodeServerMessage(h, nullptr, &server), DecodeStatus::kUnknownCommand);
  h.command = kError;  // needs the embedded header
  // Half of the 16 bytes that an embedded header takes.
  const Bytes eight(8, 0);
  h.payloadSize = 8;
  EXPECT_EQ(decodeServerMessage(h, eight.data(), &server), DecodeStatus::kMalformed);
  // A name without NUL stops at the payload's end.
  const Bytes name = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  h.command = kCreateChan;
  h.payloadSize = 8;
  ASSERT_EQ(decodeClientMessage(h, name.data(), &client), DecodeStatus::kOk);
  EXPECT_EQ(std::get<CreateChanRequest>(client).name, "abcdefgh");
}

// --- framer ------------------------------------------------------------------

TEST(Framer, MessagesSplitAnywhereOrSharingAReadComeOutWhole) {
  // One stream of four messages: short ones before and after an extended one of 72000 bytes, so a
  // wrong length anywhere spoils the messages behind it.
  Bytes stream;
  encode(ClientMessage{Version{0, 13, 0}}, &stream);
  encode(ClientMessage{CreateChanRequest{"a.VAL", 1, 13}}, &stream);
  encode(ClientMessage{WriteRequest{6, 9000, 1, 1, data(72000)}}, &stream);  // extended
  encode(ClientMessage{Echo{}}, &stream);
  const std::vector<std::uint16_t> commands = {kVersion, kCreateChan, kWrite, kEcho};

  // Single bytes split every header, 7 drifts against the 8-byte padding, 4096 spreads the large
  // payload over many reads, and the full size delivers all four messages in one.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    Framer framer(1 << 20);
    std::vector<std::uint16_t> seen;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      const std::size_t n = std::min(chunk, stream.size() - at);
      // reserve() and commit() are used as around a socket read: ask for room, fill part of it,
      // then report how much arrived. The 100 spare bytes must not count as data.
      std::memcpy(framer.reserve(n + 100), stream.data() + at, n);  // more room than used
      framer.commit(n);
      Header h;
      const std::uint8_t* payload;
      // One read can complete several messages, so the framer is emptied before the next chunk is
      // added; the payload is used before next() is called again.
      while (framer.next(&h, &payload) == Framer::Next::kMessage) {
        seen.push_back(h.command);
        if (h.command == kWrite) {
          EXPECT_EQ(h.dataCount, 9000u);
          EXPECT_EQ(std::memcmp(payload, data(72000).data(), 72000), 0);
        }
      }
    }
    EXPECT_EQ(seen, commands);
    // Leftover bytes would mean that a message was measured too short.
    EXPECT_EQ(framer.buffered(), 0u);
  }
}

TEST(Framer, PayloadBeyondTheLimitStopsTheStream) {
  Bytes stream;
  encode(ClientMessage{WriteRequest{6, 200, 1, 1, data(1600)}}, &stream);
  Framer framer(1024);
  // The 1600-byte payload never arrives. The header's size already exceeds the limit of 1024, so
  // the framer has to refuse instead of waiting and buffering.
  framer.append(stream.data(), kHeaderSize);  // the header alone tells
  Header h;
  const std::uint8_t* payload;
  EXPECT_EQ(framer.next(&h, &payload), Framer::Next::kTooLarge);
}

// --- UDP search ----------------------------------------------------------------

std::vector<ServerMessage> messagesOf(const Bytes& datagram) {
  std::vector<ServerMessage> out;
  std::size_t at = 0;
  while (at < datagram.size()) {
    Header h;
    const std::size_t n = readHeader(datagram.data() + at, datagram.size() - at, &h);
    // Stops at a reply that does not fit. With n == 0 the position would not advance and the loop
    // would never end.
    if (n == 0 || at + n + h.payloadSize > datagram.size()) {
      ADD_FAILURE() << "truncated reply";
      break;
    }
    ServerMessage m;
    EXPECT_EQ(decodeServerMessage(h, datagram.data() + at + n, &m), DecodeStatus::kOk);
    out.push_back(std::move(m));
    at += n + h.payloadSize;
  }
  return out;
}

SearchServer searchServer() {
  SearchServer s;
  s.tcpPort = 5099;
  // rfind() from position 0 is a prefix test: "known:a" exists, "other:b" does not.
  s.exists = [](const std::string& name) { return name.rfind("known", 0) == 0; };
  return s;
}

TEST(Search, VersionThenAReplyPerFoundNameAndNotFoundOnlyWhenAsked) {
  Bytes datagram;
  encode(ClientMessage{Version{0, 13, 4242}}, &datagram);
  encode(ClientMessage{SearchRequest{"known:a", kSearchDontReply, 13, 1}}, &datagram);
  encode(ClientMessage{SearchRequest{"other:b", kSearchDontReply, 13, 2}}, &datagram);
  encode(ClientMessage{SearchRequest{"other:c", kSearchDoReply, 13, 3}}, &datagram);
  std::vector<Bytes> replies;
  // Four messages were taken from the datagram, the version and three searches, whether or not
  // each had an answer.
  EXPECT_EQ(answerSearch(datagram.data(), datagram.size(), searchServer(), &replies), 4u);
  ASSERT_EQ(replies.size(), 1u);
  auto messages = messagesOf(replies[0]);
  // Version, the reply for cid 1 and the refusal for cid 3; cid 2 asked for no answer when the
  // name is not found.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(std::get<Version>(messages[0]).minor, kMinorVersion);
  // The sequence number comes back from the client's own VERSION message.
  EXPECT_EQ(std::get<Version>(messages[0]).sequence, 4242u);
  const auto& found = std::get<SearchResponse>(messages[1]);
  EXPECT_EQ(found.cid, 1u);
  EXPECT_EQ(found.port, 5099);
  // All ones tell a CA client to use the address the datagram came from.
  EXPECT_EQ(found.address, 0xFFFFFFFFu);
  EXPECT_EQ(found.minor, kMinorVersion);
  EXPECT_EQ(std::get<NotFound>(messages[2]).cid, 3u);
}

TEST(Search, NotFoundCarriesTheServersMinorNotTheClients) {
  // A client's minor of 0xFFFF echoed back would need the extended header,
  // which a datagram must not carry.
  Bytes datagram;
  encode(ClientMessage{SearchRequest{"other", kSearchDoReply, 13, 9}}, &datagram);
  // Written into the encoded bytes, where 6 and 7 are the count field that holds the client's
  // minor.
  wire::put16(&datagram[6], 0xFFFF);  // a standard header may say so
  std::vector<Bytes> replies;
  answerSearch(datagram.data(), datagram.size(), searchServer(), &replies);
  ASSERT_EQ(replies.size(), 1u);
  // Two plain headers, VERSION and NOT_FOUND, though the request had no VERSION. An extended
  // NOT_FOUND would make it 40 bytes.
  ASSERT_EQ(replies[0].size(), 2 * kHeaderSize);
  EXPECT_EQ(std::get<NotFound>(messagesOf(replies[0])[1]).minor, kMinorVersion);
}

TEST(Search, ManyRepliesSpreadOverDatagramsBelowTheLimit) {
  Bytes datagram;
  encode(ClientMessage{Version{0, 13, 1}}, &datagram);
  // Each found name takes a header and 8 bytes of payload, so 200 replies need 4800 bytes.
  for (std::uint32_t cid = 0; cid < 200; ++cid) {
    encode(ClientMessage{SearchRequest{"known:" + std::to_string(cid), 5, 13, cid}}, &datagram);
  }
  std::vector<Bytes> replies;
  answerSearch(datagram.data(), datagram.size(), searchServer(), &replies);
  ASSERT_GT(replies.size(), 1u);
  std::size_t found = 0;
  for (const Bytes& r : replies) {
    EXPECT_LE(r.size(), kMaxUdpReply);
    auto messages = messagesOf(r);
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(std::holds_alternative<Version>(messages[0]));
    // The leading VERSION of each datagram is not a search reply.
    found += messages.size() - 1;
  }
  EXPECT_EQ(found, 200u);
}

TEST(Search, MalformedDatagramsAnswerWhatCameBefore) {
  Bytes good;
  encode(ClientMessage{Version{0, 13, 1}}, &good);
  encode(ClientMessage{SearchRequest{"known:a", 5, 13, 1}}, &good);
  // Each tail is appended to a datagram with one good search. The second claims 64 payload bytes
  // but brings 1; the extended one is complete and holds "known", so it would be answered if such
  // headers were accepted.
  struct Case {
    const char* what;
    Bytes tail;
    std::size_t replies;
  } cases[] = {
      {"short header", Bytes(10, 0), 1},
      {"payload beyond the datagram", {0, 6, 0, 64, 0, 5, 0, 13, 0, 0, 0, 2, 0, 0, 0, 2, 'k'}, 1},
      {"extended header",
       {0, 6, 0xFF, 0xFF, 0, 5, 0, 0, 0,   0,   0,   2,   0,   0, 0, 2,
        0, 0, 0,    8,    0, 0, 0, 0, 'k', 'n', 'o', 'w', 'n', 0, 0, 0},
       1},
      {"search without a name", {0, 6, 0, 0, 0, 10, 0, 13, 0, 0, 0, 2, 0, 0, 0, 2}, 1},
  };
  for (const Case& c : cases) {
    Bytes datagram = good;
    datagram.insert(datagram.end(), c.tail.begin(), c.tail.end());
    std::vector<Bytes> replies;
    answerSearch(datagram.data(), datagram.size(), searchServer(), &replies);
    ASSERT_EQ(replies.size(), c.replies) << c.what;
    // VERSION and the reply for cid 1. A third message would mean that the tail was answered, a
    // missing one that the tail cost the good search its reply.
    EXPECT_EQ(messagesOf(replies[0]).size(), 2u) << c.what;
  }
  std::vector<Bytes> replies;
  // No bytes, no reply: not even a lone VERSION is sent.
  answerSearch(nullptr, 0, searchServer(), &replies);
  EXPECT_TRUE(replies.empty());
}

}  // namespace
}  // namespace kv::ca
