// The socket side of the server: UDP searches, beacons, the TCP listener
// and one thread per client connection driving its Circuit.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <ostream>
#include <thread>
#include <vector>

#include "ca_server.h"
#include "config.h"
#include "core/provider.h"
#include "mutex.h"
#include "status.h"

namespace kv::ca {

class Connection;
class WakeHub;

class Server {
 public:
  // Binds the sockets and starts the threads; on error nothing is left open.
  static Status start(const ServerConfig& config, Provider& provider,
                      std::unique_ptr<Server>* server);
  // Closes every connection and joins every thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t udpPort() const { return config_.port; }
  std::uint16_t tcpPort() const { return tcpPort_; }
  // Has every connection check its channels' rights again (new rules).
  void recheckAccess();
  // casr: level 0 a summary, 1 each client, 2 each channel too.
  void report(std::ostream& out, int level) const;
  UpdateCounts updateCounts() const;

 private:
  Server(const ServerConfig& config, Provider& provider);
  Status open();
  void udpLoop();
  void acceptLoop();
  void beaconLoop();
  void reapFinished();
  std::vector<Endpoint> beaconTargets() const;

  ServerConfig config_;
  Provider& provider_;
  std::uint16_t tcpPort_ = 0;
  int stopFd_ = -1;  // eventfd: readable once stopping
  struct Bound {
    int fd;
    std::uint32_t address;  // host order; 0 for every interface
  };
  std::vector<Bound> udp_;
  std::vector<Bound> listeners_;
  int beaconFd_ = -1;
  std::atomic<bool> stopping_{false};
  bool limitReported_ = false;  // accept thread only
  Mutex beaconMutex_;           // the beacon thread's, but while it sends or sleeps
  CondVar beaconWake_;
  std::thread udpThread_, acceptThread_, beaconThread_;

  std::unique_ptr<WakeHub> wakeHub_;  // outlives every connection
  mutable Mutex connectionsMutex_;
  std::list<std::unique_ptr<Connection>> connections_ GUARDED_BY(connectionsMutex_);
};

}  // namespace kv::ca
