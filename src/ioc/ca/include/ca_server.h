// The Channel Access server of the host: makes every record field reachable
// by standard Channel Access clients as the channel "rec.FIELD" ("rec" for
// VAL). One server per IOC (kv::Ioc), stopped by its iocShutdown before the
// records go.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "status.h"

namespace kv::ca {

struct ServerConfig;

// From now on the current IOC's iocInit (the C routine as much as the
// shell's) starts the server, from the environment as startServer() does,
// on the platform's init hook initHookAfterCaServerInit (libCom's
// initHookRegister, as save/restore and users' code). An error fails that
// iocInit (iocInitFailed); the records run on. kvioc calls it at start-up.
void registerServer() noexcept;

// Starts the server on the port and interfaces the environment names
// (EPICS_CAS_INTF_ADDR_LIST, EPICS_CAS_SERVER_PORT / EPICS_CA_SERVER_PORT,
// EPICS_CAS_BEACON_ADDR_LIST, EPICS_CAS_BEACON_PORT / EPICS_CA_REPEATER_PORT,
// EPICS_CAS_BEACON_PERIOD). Call once the IOC runs (after iocInit); its
// iocShutdown stops it. An error (a bad variable, a port that cannot be
// bound) starts nothing.
Status startServer() noexcept;
// The same with the settings given (tests, benchmarks).
Status startServer(const ServerConfig& config) noexcept;

// Closes every client connection and stops the server's threads; nothing
// when it is not running. iocShutdown does it first.
void stopServer() noexcept;
bool serverRunning() noexcept;
// The TCP port clients connect to; 0 when not running.
int serverTcpPort() noexcept;

// casr: level 0 a summary, 1 each client, 2 each client's channels.
void report(std::ostream& out, int level) noexcept;

// Subscription updates over every connection open now: sent, and replaced
// in a subscription's queue by a newer one before they could be sent (a
// full queue keeps the newest: a client slower than the posts gets the
// latest value, not every value).
struct UpdateCounts {
  std::uint64_t sent = 0;
  std::uint64_t superseded = 0;
};
UpdateCounts updateCounts() noexcept;

// asSetFilename: the access security file. Read at once (so that errors
// show where the call is) and in force from then on; when the server runs,
// every channel's rights are checked again and changes sent to clients. An
// empty name drops the rules (everyone reads and writes). On error the
// rules in force stay.
Status setAccessSecurityFile(const std::string& path) noexcept;

}  // namespace kv::ca
