// The Channel Access decoders: a TCP byte stream through a circuit (framer,
// request decoding, replies, subscription updates) and a UDP search
// datagram through the search responder. Bit 0 of byte 0 picks UDP; for
// TCP the rest of byte 0 sets where the stream is cut into reads.
// Properties besides "nothing crashes, no undefined behaviour, no read past
// the input":
//  - everything a circuit sends frames exactly: whole messages, payloads
//    padded to 8, only commands libca accepts over TCP, and a data payload
//    of exactly the size its type and count call for;
//  - search replies are datagrams below 1472 bytes that start with VERSION
//    and hold only SEARCH and NOT_FOUND replies besides.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ca_output_check.h"
#include "core/circuit.h"
#include "core/search.h"
#include "fuzz_support.h"

namespace {

using namespace kv::ca;

std::string inputText(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// A few channels of different types; values are zeros, writes only count.
struct FakePv {
  std::uint16_t type;
  std::uint32_t count;
  std::uint32_t current;
  std::uint32_t rights;
};

class FakeMonitor : public Monitor {
 public:
  explicit FakeMonitor(std::shared_ptr<int> posts) : posts_(std::move(posts)) {}
  bool next(bool latestOnly, DbrValue* value, std::uint32_t* status) override {
    if (*posts_ <= seen_) return false;
    seen_ = latestOnly ? *posts_ : seen_ + 1;
    value->count = 1;
    value->meta.status = static_cast<std::uint16_t>(seen_);
    *status = seen_ % 5 == 0 ? eca::kGetFail : eca::kNormal;
    return true;
  }

 private:
  std::shared_ptr<int> posts_;
  int seen_ = 0;
};

class FakeChannel : public Channel {
 public:
  FakeChannel(std::string name, FakePv pv, std::shared_ptr<int> posts,
              std::vector<std::function<void()>>* notifies)
      : name_(std::move(name)), pv_(pv), posts_(std::move(posts)), notifies_(notifies) {}
  const std::string& name() const override { return name_; }
  std::uint16_t nativeType() const override { return pv_.type; }
  std::uint32_t elementCount() const override { return pv_.count; }
  std::uint32_t currentCount() override { return pv_.current; }
  std::uint32_t rights(const ClientIdentity& who) override {
    return who.user == "nobody" ? 0 : pv_.rights;
  }
  std::uint32_t read(std::uint16_t, std::uint32_t count, DbrValue* value) override {
    value->count = count ? count : pv_.current;
    return eca::kNormal;
  }
  std::uint32_t write(std::uint16_t, std::uint32_t count, const DbrValue& value) override {
    if (value.count != count) kv::fuzz::fail("write of another count than decoded", name_);
    pv_.current = count;
    return count % 3 == 0 ? eca::kPutFail : eca::kNormal;
  }
  std::unique_ptr<Monitor> subscribe(std::uint16_t, std::uint32_t, std::uint16_t,
                                     std::function<void()> notify, std::uint32_t*) override {
    notifies_->push_back(std::move(notify));
    ++*posts_;  // the first update
    return std::make_unique<FakeMonitor>(posts_);
  }
  void watchAccess(std::function<void()> notify) override { notifies_->push_back(notify); }

 private:
  std::string name_;
  FakePv pv_;
  std::shared_ptr<int> posts_;
  std::vector<std::function<void()>>* notifies_;
};

class FakeProvider : public Provider {
 public:
  bool exists(const std::string& name) override { return kPvs.count(name) != 0; }
  std::unique_ptr<Channel> open(const std::string& name) override {
    auto it = kPvs.find(name);
    if (it == kPvs.end()) return nullptr;
    return std::make_unique<FakeChannel>(name, it->second, posts, &notifies);
  }
  std::uint64_t accessGeneration() const override { return generation; }

  // A post on every channel: counts up and wakes whoever waits.
  void postAll() {
    ++*posts;
    for (auto& n : notifies) n();
  }

  const std::map<std::string, FakePv> kPvs = {
      {"d", {dbr::kDouble, 4, 4, kRightRead | kRightWrite}},
      {"s", {dbr::kString, 1, 1, kRightRead | kRightWrite}},
      {"e", {dbr::kEnum, 1, 1, kRightRead}},
      {"c", {dbr::kChar, 64, 10, kRightRead | kRightWrite}},
      {"w", {dbr::kLong, 20000, 20000, kRightRead | kRightWrite}},  // extended headers
  };
  std::shared_ptr<int> posts = std::make_shared<int>(0);
  std::vector<std::function<void()>> notifies;
  std::uint64_t generation = 0;
};

void fuzzTcp(const std::uint8_t* data, std::size_t size, std::size_t chunk) {
  const std::string input = inputText(data, size);
  FakeProvider provider;
  CircuitConfig config;
  config.maxPayload = 1u << 20;
  config.maxChannels = 64;
  config.maxSubscriptions = 64;
  Circuit circuit(
      provider, 0x7F000001, [] {}, config);
  circuit.start();
  bool open = true;
  for (std::size_t at = 0; at < size && open; at += chunk) {
    const std::size_t n = std::min(chunk, size - at);
    std::memcpy(circuit.receiveBuffer(n), data + at, n);
    open = circuit.received(n);
    provider.postAll();
    if (at % 3 == 0) ++provider.generation;
    // A small budget now and then: updates stop part way and resume.
    circuit.service(at % 2 ? 64 : 1u << 20);
    checkCircuitOutput(circuit.output(), input, 400);
  }
  while (circuit.hasPendingWork()) {
    circuit.service(1u << 20);
    checkCircuitOutput(circuit.output(), input, 400);
  }
}

void fuzzUdp(const std::uint8_t* data, std::size_t size) {
  const std::string input = inputText(data, size);
  SearchServer server;
  server.tcpPort = 5064;
  server.exists = [](const std::string& name) { return name == "d" || name == "rec.VAL"; };
  std::vector<std::vector<std::uint8_t>> replies;
  answerSearch(data, size, server, &replies);
  for (const auto& reply : replies) {
    if (reply.size() > kMaxUdpReply) kv::fuzz::fail("search reply too long", input);
    std::size_t at = 0;
    bool first = true;
    while (at < reply.size()) {
      Header h;
      const std::size_t n = readHeader(reply.data() + at, reply.size() - at, &h);
      if (n != kHeaderSize || h.payloadSize > reply.size() - at - n) {
        kv::fuzz::fail("search reply does not frame", input);
      }
      const bool allowed =
          first ? h.command == kVersion : (h.command == kSearch || h.command == kNotFound);
      if (!allowed) kv::fuzz::fail("unexpected command in a search reply", input);
      first = false;
      at += n + h.payloadSize;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    fuzzUdp(data + 1, size - 1);
  } else {
    fuzzTcp(data + 1, size - 1, 1 + (data[0] >> 1));
  }
  return 0;
}
