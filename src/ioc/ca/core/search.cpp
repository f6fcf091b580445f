// UDP search replies.
#include "search.h"

#include "messages.h"

namespace kv::ca {
namespace {

// Longest name looked up; longer ones are not ours.
constexpr std::size_t kMaxSearchName = 512;

// Packs encoded replies into as few datagrams as their order allows. current_ is the datagram
// being filled and is empty when none has been started; the caller must flush() after the last
// add(), or that datagram is lost.
class ReplyWriter {
 public:
  ReplyWriter(std::uint32_t sequence, std::vector<std::vector<std::uint8_t>>* replies)
      : sequence_(sequence), replies_(replies) {}

  void add(const ServerMessage& m) {
    std::vector<std::uint8_t> bytes;
    encode(m, &bytes);
    // The reply is encoded first so that its size is known here. With 1460 bytes gathered, a
    // 24-byte reply would make 1484, over 1472, so it starts a new datagram.
    if (current_.empty() || current_.size() + bytes.size() > kMaxUdpReply) {
      flush();
      encode(ServerMessage{Version{0, kMinorVersion, sequence_}}, &current_);
    }
    current_.insert(current_.end(), bytes.begin(), bytes.end());
  }

  void flush() {
    if (!current_.empty()) replies_->push_back(std::move(current_));
    // A moved-from vector has no promised content, and add() relies on empty() to know that
    // VERSION is due.
    current_.clear();
  }

 private:
  std::uint32_t sequence_;
  std::vector<std::vector<std::uint8_t>>* replies_;
  std::vector<std::uint8_t> current_;
};

}  // namespace

std::size_t answerSearch(const std::uint8_t* data, std::size_t n, const SearchServer& server,
                         std::vector<std::vector<std::uint8_t>>* replies) {
  std::size_t at = 0, messages = 0;
  std::uint32_t sequence = 0;
  // Held back until the whole datagram is read: the last VERSION in it sets the sequence for every
  // reply, even to searches before it.
  std::vector<ServerMessage> answers;
  while (at < n) {
    Header h;
    // No extended headers over UDP: a datagram is far smaller.
    if (n - at < kHeaderSize) break;
    readHeader(data + at, kHeaderSize, &h);
    // The subtraction cannot wrap, since a whole header is known to remain.
    if (h.payloadSize == kExtendedMarker || h.payloadSize > n - at - kHeaderSize) break;
    const std::uint8_t* payload = data + at + kHeaderSize;
    at += kHeaderSize + h.payloadSize;
    ++messages;
    ClientMessage m;
    if (decodeClientMessage(h, payload, &m) != DecodeStatus::kOk) continue;
    if (const auto* v = std::get_if<Version>(&m)) {
      sequence = v->sequence;
    } else if (const auto* s = std::get_if<SearchRequest>(&m)) {
      if (s->name.size() <= kMaxSearchName && server.exists && server.exists(s->name)) {
        answers.push_back(SearchResponse{server.tcpPort, server.address, s->cid, kMinorVersion});
      } else if (s->replyFlag == kSearchDoReply) {
        answers.push_back(NotFound{kSearchDoReply, kMinorVersion, s->cid});
      }
    }
  }
  ReplyWriter writer(sequence, replies);
  for (const ServerMessage& a : answers) writer.add(a);
  writer.flush();
  return messages;
}

}  // namespace kv::ca
