// The CA repeater's state without sockets. Clients on this host register
// from their UDP port (REPEATER_REGISTER, or an empty datagram from older
// clients) and are confirmed; every other datagram (a server's beacon,
// above all) is passed on to every registered client, beacons with the
// sender's address filled in where the server left it 0. The program
// (caRepeater) owns the socket and asks whether a client is still there.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace kv::ca {

inline constexpr std::uint16_t kRepeaterRegister = 24;

struct UdpEndpoint {
  std::uint32_t address = 0;  // IPv4, host order
  std::uint16_t port = 0;
  bool operator==(const UdpEndpoint& o) const { return address == o.address && port == o.port; }
};

struct Datagram {
  UdpEndpoint to;
  std::vector<std::uint8_t> bytes;
};

class RepeaterState {
 public:
  // At most this many clients; a registration beyond it is not confirmed.
  static constexpr std::size_t kMaxClients = 4096;

  // One datagram from `from`; local: the sender is on this host (only those
  // may register). What to send in reply goes to *out.
  void receive(const UdpEndpoint& from, bool local, const std::uint8_t* data, std::size_t n,
               std::vector<Datagram>* out);
  // Drops the clients that alive() says are gone.
  void prune(const std::function<bool(const UdpEndpoint&)>& alive);

  const std::vector<UdpEndpoint>& clients() const { return clients_; }

 private:
  std::vector<UdpEndpoint> clients_;
};

}  // namespace kv::ca
