// A Channel Access client on the server's own codec over a plain loopback
// socket: creates channels, subscribes, reads and takes messages off the
// stream, with a deadline on every wait. Tests and benchmarks use it where a
// client must misbehave (read slowly, never read) or count every byte.
// Not thread-safe; one thread uses it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/protocol.h"

namespace kv::test {

// A TCP connection to 127.0.0.1:port; -1 on failure. A receive buffer of
// receiveBuffer bytes (0: the system's) is set before connecting, so that a
// client that does not read holds back the server quickly.
inline int connectLoopback(std::uint16_t port, int receiveBuffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

class RawCaClient {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RawCaClient(std::uint16_t port, int receiveBuffer = 0)
      : fd_(connectLoopback(port, receiveBuffer)), framer_(256u << 20) {}
  ~RawCaClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawCaClient(const RawCaClient&) = delete;
  RawCaClient& operator=(const RawCaClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends one message whole; false when the connection failed.
  bool send(const ca::ClientMessage& m) {
    out_.clear();
    ca::encode(m, &out_);
    std::size_t at = 0;
    while (at < out_.size()) {
      const ssize_t n = ::send(fd_, out_.data() + at, out_.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The next message; false when the connection ends or timeoutSeconds pass
  // (negative: no deadline). The payload stays valid until the next call.
  bool next(ca::Header* h, const std::uint8_t** payload, double timeoutSeconds = 10.0) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::max(timeoutSeconds, 0.0)));
    for (;;) {
      if (framer_.next(h, payload) == ca::Framer::Next::kMessage) return true;
      if (timeoutSeconds >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd_, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      }
      std::uint8_t* buffer = framer_.reserve(1u << 20);
      const ssize_t n = ::recv(fd_, buffer, 1u << 20, 0);
      framer_.commit(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n <= 0) return false;
    }
  }

  // Creates the channels (CID = index); their SIDs, or empty when one fails.
  // counts, when given, receives each channel's announced element count.
  std::vector<std::uint32_t> open(const std::vector<std::string>& names,
                                  std::vector<std::uint32_t>* counts = nullptr) {
    send(ca::Version{0, ca::kMinorVersion, 0});
    send(ca::ClientName{"raw"});
    send(ca::HostName{"localhost"});
    for (std::uint32_t cid = 0; cid < names.size(); ++cid) {
      send(ca::CreateChanRequest{names[cid], cid, ca::kMinorVersion});
    }
    std::vector<std::uint32_t> sids(names.size(), 0);
    if (counts) counts->assign(names.size(), 0);
    std::size_t created = 0;
    ca::Header h;
    const std::uint8_t* payload;
    while (created < names.size() && next(&h, &payload)) {
      if (h.command == ca::kCreateChan && h.param1 < sids.size()) {
        sids[h.param1] = h.param2;
        if (counts) (*counts)[h.param1] = h.dataCount;
        ++created;
      } else if (h.command == ca::kCreateChFail) {
        return {};
      }
    }
    return created == names.size() ? sids : std::vector<std::uint32_t>{};
  }

  // Takes messages until an update with a payload arrives.
  bool update(std::uint32_t* subid, const std::uint8_t** payload, ca::Header* h,
              double timeoutSeconds = 10.0) {
    while (next(h, payload, timeoutSeconds)) {
      if (h->command == ca::kEventAdd && h->payloadSize > 0) {
        *subid = h->param2;
        return true;
      }
    }
    return false;
  }

 private:
  int fd_;
  ca::Framer framer_;
  std::vector<std::uint8_t> out_;
};

// Big-endian reads of a payload.
inline std::uint32_t beU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
inline double beDouble(const std::uint8_t* p) {
  const std::uint64_t bits = (std::uint64_t{beU32(p)} << 32) | beU32(p + 4);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// n doubles of a plain DOUBLE payload.
inline std::vector<double> beDoubles(const std::uint8_t* p, std::size_t n) {
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = beDouble(p + 8 * i);
  return out;
}
// Doubles as a plain DOUBLE payload.
inline std::vector<std::uint8_t> doublePayload(const std::vector<double>& values) {
  std::vector<std::uint8_t> out(values.size() * 8);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint64_t bits;
    std::memcpy(&bits, &values[i], sizeof bits);
    for (int b = 0; b < 8; ++b) out[8 * i + b] = static_cast<std::uint8_t>(bits >> (56 - 8 * b));
  }
  return out;
}

}  // namespace kv::test
