// The host's Channel Access server on 127.0.0.1 only, at a test's own port,
// beaconing to the port after it: tests never reach another machine.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "ca_server.h"
#include "net/config.h"

namespace kv::test {

inline kv::Status startLoopbackServer(int port, std::size_t maxPayload = 0) {
  kv::ca::ServerConfig config;
  if (maxPayload) config.maxPayload = maxPayload;
  config.interfaces = {INADDR_LOOPBACK};
  config.port = static_cast<std::uint16_t>(port);
  config.autoBeaconAddresses = false;
  config.beaconAddresses = {{INADDR_LOOPBACK, static_cast<std::uint16_t>(port + 1)}};
  return kv::ca::startServer(config);
}

}  // namespace kv::test
