// A port on 127.0.0.1 free for both UDP and TCP, for a test's own Channel
// Access server. Below 65000, so that its successor (the beacon and
// repeater port the tests pair with it) exists too. 0 when none was found.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv::test {

inline int freeLoopbackPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(udp, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(udp, reinterpret_cast<sockaddr*>(&sa), &len);
    const int tcp = socket(AF_INET, SOCK_STREAM, 0);
    const bool free = bind(tcp, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    const int port = ntohs(sa.sin_port);
    close(tcp);
    close(udp);
    if (free && port < 65000) return port;
  }
  return 0;
}

}  // namespace kv::test
