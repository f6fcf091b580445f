// Where the server listens and beacons, from the platform's environment
// variables.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "status.h"

namespace kv::ca {

struct Endpoint {
  std::uint32_t address = 0;  // IPv4, host order
  std::uint16_t port = 0;
};

struct ServerConfig {
  // EPICS_CAS_INTF_ADDR_LIST; empty: every interface.
  std::vector<std::uint32_t> interfaces;
  // EPICS_CAS_SERVER_PORT, else EPICS_CA_SERVER_PORT: UDP searches, and TCP
  // when that port is free (else a port of the system's choosing).
  std::uint16_t port = 5064;
  // EPICS_CAS_BEACON_ADDR_LIST (else EPICS_CA_ADDR_LIST); with
  // EPICS_CAS_AUTO_BEACON_ADDR_LIST (else EPICS_CA_AUTO_ADDR_LIST) not NO,
  // also the broadcast address of every interface.
  std::vector<Endpoint> beaconAddresses;
  bool autoBeaconAddresses = true;
  // EPICS_CAS_BEACON_PORT, else EPICS_CA_REPEATER_PORT.
  std::uint16_t beaconPort = 5065;
  // EPICS_CAS_BEACON_PERIOD, else EPICS_CA_BEACON_PERIOD (seconds): beacons
  // start at 0.02 s apart and double up to it.
  double beaconPeriod = 15.0;
  // EPICS_CA_MAX_ARRAY_BYTES raises the largest request and reply.
  std::size_t maxPayload = 64u << 20;
};

using EnvLookup = std::function<const char*(const char* name)>;

// Reads the variables through env (std::getenv by default). A value that
// does not parse is an error naming the variable and the value.
Status configFromEnvironment(ServerConfig* config, const EnvLookup& env = nullptr);

// "1.2.3.4" or a host name, with an optional ":port"; defaultPort when none.
Status parseEndpointList(const std::string& text, std::uint16_t defaultPort,
                         const std::string& variable, std::vector<Endpoint>* out);

}  // namespace kv::ca
