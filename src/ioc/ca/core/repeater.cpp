// The repeater's registration and fan-out.
#include "repeater.h"

#include <algorithm>

#include "protocol.h"
#include "wire.h"

namespace kv::ca {
namespace {

// Fills in the sender's address in each beacon of a datagram that left it 0
// (a server on every interface does not know which one the beacon took).
void addressBeacons(std::vector<std::uint8_t>* bytes, std::uint32_t sender) {
  std::size_t at = 0;
  while (at + kHeaderSize <= bytes->size()) {
    std::uint8_t* h = bytes->data() + at;
    const std::uint16_t command = wire::get16(h);
    const std::size_t payload = wire::get16(h + 2);
    if (command == kRsrvIsUp && wire::get32(h + 12) == 0) wire::put32(h + 12, sender);
    at += kHeaderSize + payload;
  }
}

std::vector<std::uint8_t> confirmation(std::uint32_t address) {
  std::vector<std::uint8_t> m(kHeaderSize, 0);
  wire::put16(m.data(), kRepeaterConfirm);
  wire::put32(m.data() + 12, address);
  return m;
}

}  // namespace

void RepeaterState::receive(const UdpEndpoint& from, bool local, const std::uint8_t* data,
                            std::size_t n, std::vector<Datagram>* out) {
  const bool registration = n == 0 || (n >= kHeaderSize && wire::get16(data) == kRepeaterRegister);
  if (registration) {
    if (!local) return;
    const bool known = std::find(clients_.begin(), clients_.end(), from) != clients_.end();
    if (!known && clients_.size() >= kMaxClients) return;
    if (!known) clients_.push_back(from);
    out->push_back({from, confirmation(from.address)});
    return;
  }
  if (n < kHeaderSize) return;  // not a message
  std::vector<std::uint8_t> bytes(data, data + n);
  addressBeacons(&bytes, from.address);
  for (const UdpEndpoint& c : clients_) {
    if (!(c == from)) out->push_back({c, bytes});
  }
}

void RepeaterState::prune(const std::function<bool(const UdpEndpoint&)>& alive) {
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                [&](const UdpEndpoint& c) { return !alive(c); }),
                 clients_.end());
}

}  // namespace kv::ca
