// caRepeater: the Channel Access repeater. CA clients on this host (libca
// starts this program from PATH when no repeater answers) register with it
// on the repeater port, and it passes every beacon and other datagram that
// reaches the port on to each of them, so that several clients on one host
// all hear the servers' beacons. Exits at once, quietly, when another
// repeater already holds the port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/protocol.h"
#include "core/repeater.h"

namespace {

using kv::ca::UdpEndpoint;
using Clock = std::chrono::steady_clock;

// EPICS_CA_REPEATER_PORT, else the default; false (with a message) when
// the variable holds no port number.
bool repeaterPort(std::uint16_t* port) {
  *port = kv::ca::kDefaultRepeaterPort;
  const char* text = std::getenv("EPICS_CA_REPEATER_PORT");
  if (!text || !*text) return true;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno || *end || v < 1 || v > 65535) {
    std::fprintf(stderr, "caRepeater: EPICS_CA_REPEATER_PORT: \"%.40s\" is not a port number\n",
                 text);
    return false;
  }
  *port = static_cast<std::uint16_t>(v);
  return true;
}

// The IPv4 addresses of this host's interfaces (loopback among them).
std::vector<std::uint32_t> localAddresses() {
  std::vector<std::uint32_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET) {
      out.push_back(ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
    }
  }
  freeifaddrs(list);
  return out;
}

bool isLocal(std::uint32_t address, const std::vector<std::uint32_t>& local) {
  if ((address >> 24) == 127) return true;
  for (std::uint32_t a : local) {
    if (a == address) return true;
  }
  return false;
}

sockaddr_in socketAddress(const UdpEndpoint& e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(e.address);
  sa.sin_port = htons(e.port);
  return sa;
}

// A registered client is still there while its port is taken: a socket of
// ours cannot bind it.
bool clientAlive(const UdpEndpoint& client) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_in sa = socketAddress(client);
  const bool taken =
      bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == EADDRINUSE;
  close(fd);
  return taken;
}

// Runs detached from whoever started it: no terminal, no inherited pipes
// (a client's output pipe must see its end when the client exits).
void detach() {
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    if (null > 2) close(null);
  }
  setsid();
  [[maybe_unused]] int ignored = chdir("/");
}

}  // namespace

int main() {
  std::uint16_t port = 0;
  if (!repeaterPort(&port)) return 1;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "caRepeater: UDP socket: %s\n", std::strerror(errno));
    return 1;
  }
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    if (errno == EADDRINUSE) return 0;  // a repeater is already running
    std::fprintf(stderr, "caRepeater: cannot bind UDP port %u: %s\n", port, std::strerror(errno));
    return 1;
  }
  detach();

  kv::ca::RepeaterState state;
  std::vector<std::uint32_t> local = localAddresses();
  std::vector<std::uint8_t> buffer(65536);
  std::vector<kv::ca::Datagram> out;
  Clock::time_point lastPrune = Clock::now();
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    const UdpEndpoint sender{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    const std::size_t before = state.clients().size();
    // Interfaces may have come up since the start.
    if (!isLocal(sender.address, local)) local = localAddresses();
    out.clear();
    state.receive(sender, isLocal(sender.address, local), buffer.data(),
                  static_cast<std::size_t>(n), &out);
    // Gone clients are dropped when one registers, and now and then.
    if (state.clients().size() != before || Clock::now() - lastPrune > std::chrono::seconds(10)) {
      state.prune([&](const UdpEndpoint& c) { return c == sender || clientAlive(c); });
      lastPrune = Clock::now();
    }
    for (const kv::ca::Datagram& d : out) {
      sockaddr_in to = socketAddress(d.to);
      sendto(fd, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
}
