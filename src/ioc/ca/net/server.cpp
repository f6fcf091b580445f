// Sockets and threads of the server.
#include "server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iomanip>

#include "core/circuit.h"
#include "core/search.h"
#include "dbAccessDefs.h"
#include "host.h"

namespace kv::ca {
namespace {

// Output above this is not added to until it drains below the low mark: a
// slow client holds back only its own updates. Requests are not read while
// the circuit has paused them (its output is over its budget).
constexpr std::size_t kOutputHigh = 1u << 20;
constexpr std::size_t kOutputLow = 256u << 10;
constexpr std::size_t kReceiveChunk = 256u << 10;
constexpr double kFirstBeaconGap = 0.02;

std::string addressText(std::uint32_t address) {
  in_addr a{htonl(address)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

sockaddr_in socketAddress(std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(address);
  sa.sin_port = htons(port);
  return sa;
}

// The system's error is the status, as the platform reports one (errno, module 0).
Status socketError(const std::string& what, std::uint32_t address, std::uint16_t port) {
  const int error = errno != 0 ? errno : EIO;  // never a success
  return Status::Error(error, "Channel Access server: " + what + " " + addressText(address) + ":" +
                                  std::to_string(port) + ": " + std::strerror(error));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Broadcast addresses of the interfaces that are up.
std::vector<std::uint32_t> broadcastAddresses() {
  std::vector<std::uint32_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_BROADCAST) || !i->ifa_broadaddr) continue;
    out.push_back(ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

// Wakes a connection's thread from any thread without blocking: the first
// wake after the thread looked hands it to the server's WakeHub, later
// ones do nothing.
struct Waker : std::enable_shared_from_this<Waker> {
  explicit Waker(WakeHub& hub) : hub(hub) {}
  ~Waker() { closeFd(fd); }
  void wake();
  void signal() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
  void reset() {
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
    armed.store(false);
  }

  WakeHub& hub;
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<bool> armed{false};
};

// Writes the eventfds of the connections that posts woke, in a thread of
// its own: a processing that reaches many connections pays for their
// marks and at most one wake of this thread, not a system call each.
class WakeHub {
 public:
  WakeHub() : thread_([this] { run(); }) {}
  ~WakeHub() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    cv_.notifyOne();
    thread_.join();
  }
  void add(std::shared_ptr<Waker> waker) {
    bool signal;
    {
      MutexLock lock(mutex_);
      pending_.push_back(std::move(waker));
      signal = !signalled_;
      signalled_ = true;
    }
    if (signal) cv_.notifyOne();
  }

 private:
  void run() {
    std::vector<std::shared_ptr<Waker>> batch;
    MutexLock lock(mutex_);
    for (;;) {
      while (!stopping_ && pending_.empty()) cv_.wait(lock);
      if (stopping_) return;
      batch.swap(pending_);
      signalled_ = false;
      lock.unlock();
      for (const auto& w : batch) w->signal();
      batch.clear();  // the last reference to a closed connection's waker may go here
      lock.lock();
    }
  }

  Mutex mutex_;
  CondVar cv_;
  std::vector<std::shared_ptr<Waker>> pending_ GUARDED_BY(mutex_);
  bool signalled_ GUARDED_BY(mutex_) = false;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

void Waker::wake() {
  // A look first: a wake-up already on its way is the common case. The
  // thread clears armed before it takes what it was woken for.
  if (armed.load() || armed.exchange(true)) return;
  hub.add(shared_from_this());
}

// One client: its socket, its circuit and the thread that moves bytes
// between them.
class Connection {
 public:
  // waker: a working one (its eventfd open).
  Connection(int fd, const sockaddr_in& peer, Provider& provider, const CircuitConfig& config,
             int stopFd, std::shared_ptr<Waker> waker)
      : fd_(fd), peer_(peer), stopFd_(stopFd), waker_(std::move(waker)) {
    circuit_ = std::make_unique<Circuit>(
        provider, ntohl(peer.sin_addr.s_addr), [w = waker_] { w->wake(); }, config);
    thread_ = std::thread([this] { run(); });
  }
  ~Connection() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    circuit_.reset();
    closeFd(fd_);
  }
  bool finished() const { return finished_.load(); }
  void wake() { waker_->wake(); }

  void report(std::ostream& out, int level) const {
    const CircuitReport r = circuit_->report();
    out << "  client " << addressText(ntohl(peer_.sin_addr.s_addr)) << ":" << ntohs(peer_.sin_port)
        << " user \"" << r.identity.user << "\" host \"" << r.identity.host << "\" minor "
        << r.clientMinor << ": " << r.channels.size() << " channels, " << r.subscriptions
        << " subscriptions, " << r.updatesSent << " updates sent, " << r.updatesSuperseded
        << " superseded" << (r.eventsOn ? "" : ", events off") << "\n";
    if (level < 2) return;
    for (const auto& ch : r.channels) {
      out << "    " << std::left << std::setw(40) << ch.name << std::right << " "
          << ((ch.rights & kRightRead) ? 'R' : '-') << ((ch.rights & kRightWrite) ? 'W' : '-')
          << "  " << ch.subscriptions << " subscriptions\n";
    }
  }
  CircuitReport snapshot() const { return circuit_->report(); }

 private:
  void run() {
    circuit_->start();
    bool closing = false;
    ByteQueue& out = circuit_->output();
    for (;;) {
      if (out.size() < kOutputLow) circuit_->service(kOutputHigh);
      if (!flush()) break;
      if (!closing && circuit_->canResume() && !circuit_->resumeRequests()) closing = true;
      if (closing && out.empty()) break;
      pollfd fds[3] = {{fd_, 0, 0}, {waker_->fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (!closing && !circuit_->requestsPaused()) fds[0].events |= POLLIN;
      if (!out.empty()) fds[0].events |= POLLOUT;
      const int timeout = circuit_->hasPendingWork() && out.size() < kOutputLow ? 0 : -1;
      if (::poll(fds, 3, timeout) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents) break;
      if (fds[1].revents & POLLIN) waker_->reset();
      if (fds[0].revents & (POLLERR | POLLNVAL)) break;
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        std::uint8_t* buffer = circuit_->receiveBuffer(kReceiveChunk);
        const ssize_t n = ::recv(fd_, buffer, kReceiveChunk, 0);
        if (n <= 0) {
          circuit_->received(0);
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
          break;  // the client closed, or the connection failed
        }
        if (!circuit_->received(static_cast<std::size_t>(n))) closing = true;
      }
    }
    finished_.store(true);
  }

  // Sends what the socket takes now; false when the connection failed.
  bool flush() {
    ByteQueue& out = circuit_->output();
    while (!out.empty()) {
      const ssize_t n = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out.consume(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
    }
    return true;
  }

  int fd_;
  sockaddr_in peer_;
  int stopFd_;
  std::shared_ptr<Waker> waker_;
  std::unique_ptr<Circuit> circuit_;
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

Server::Server(const ServerConfig& config, Provider& provider)
    : config_(config), provider_(provider), wakeHub_(std::make_unique<WakeHub>()) {}

Status Server::start(const ServerConfig& config, Provider& provider,
                     std::unique_ptr<Server>* server) {
  std::unique_ptr<Server> s(new Server(config, provider));
  if (Status st = s->open(); !st.ok()) return st;  // the destructor closes what was opened
  s->udpThread_ = std::thread([p = s.get()] { p->udpLoop(); });
  s->acceptThread_ = std::thread([p = s.get()] { p->acceptLoop(); });
  s->beaconThread_ = std::thread([p = s.get()] { p->beaconLoop(); });
  *server = std::move(s);
  return Status::Ok();
}

Status Server::open() {
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) return socketError("eventfd for", 0, 0);
  std::vector<std::uint32_t> addresses = config_.interfaces;
  if (addresses.empty()) addresses.push_back(INADDR_ANY);
  const int on = 1;
  for (std::uint32_t address : addresses) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return socketError("UDP socket for", address, config_.port);
    // Other servers on this host may share the search port.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa = socketAddress(address, config_.port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      Status st = socketError("cannot bind UDP", address, config_.port);
      ::close(fd);
      return st;
    }
    udp_.push_back({fd, address});
  }
  tcpPort_ = config_.port;
  for (std::uint32_t address : addresses) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return socketError("TCP socket for", address, tcpPort_);
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa = socketAddress(address, tcpPort_);
    bool listening =
        ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 64) == 0;
    if (!listening && errno == EADDRINUSE && listeners_.empty()) {
      // Another server has the TCP port (bind or, when two start at once,
      // listen says so): clients learn ours from the search reply, so any
      // port does. A socket whose listen failed cannot be bound again.
      ::close(fd);
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return socketError("TCP socket for", address, tcpPort_);
      sa.sin_port = 0;
      listening =
          ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 64) == 0;
    }
    if (!listening) {
      Status st = socketError("cannot listen on TCP", address, tcpPort_);
      ::close(fd);
      return st;
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    tcpPort_ = ntohs(sa.sin_port);
    listeners_.push_back({fd, address});
  }
  beaconFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (beaconFd_ >= 0) setsockopt(beaconFd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  return Status::Ok();
}

Server::~Server() {
  {
    // Under the beacon thread's mutex, so that its check of stopping_ and
    // its sleep cannot miss the wake-up.
    MutexLock lock(beaconMutex_);
    stopping_.store(true);
  }
  if (stopFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
  }
  beaconWake_.notifyAll();
  for (std::thread* t : {&udpThread_, &acceptThread_, &beaconThread_}) {
    if (t->joinable()) t->join();
  }
  {
    MutexLock lock(connectionsMutex_);
    connections_.clear();  // each closes its socket and joins its thread
  }
  for (Bound& b : udp_) closeFd(b.fd);
  for (Bound& b : listeners_) closeFd(b.fd);
  closeFd(beaconFd_);
  closeFd(stopFd_);
}

void Server::udpLoop() {
  std::vector<pollfd> fds;
  for (const Bound& b : udp_) fds.push_back({b.fd, POLLIN, 0});
  fds.push_back({stopFd_, POLLIN, 0});
  std::vector<std::uint8_t> datagram(65536);
  std::vector<std::vector<std::uint8_t>> replies;
  while (!stopping_.load()) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds.back().revents) break;
    for (std::size_t i = 0; i < udp_.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(udp_[i].fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      SearchServer search;
      search.tcpPort = tcpPort_;
      search.address = udp_[i].address == INADDR_ANY ? 0xFFFFFFFFu : udp_[i].address;
      search.exists = [this](const std::string& name) { return provider_.exists(name); };
      replies.clear();
      answerSearch(datagram.data(), static_cast<std::size_t>(n), search, &replies);
      for (const auto& reply : replies) {
        ::sendto(udp_[i].fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 len);
      }
    }
  }
}

void Server::reapFinished() {
  std::list<std::unique_ptr<Connection>> done;
  {
    MutexLock lock(connectionsMutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished()) {
        done.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  done.clear();  // joins outside the lock, so that casr never waits on it
}

void Server::acceptLoop() {
  std::vector<pollfd> fds;
  for (const Bound& b : listeners_) fds.push_back({b.fd, POLLIN, 0});
  fds.push_back({stopFd_, POLLIN, 0});
  CircuitConfig circuit;
  circuit.tcpPort = tcpPort_;
  circuit.maxPayload = config_.maxPayload;
  // At the descriptor limit a waiting client stays readable on the
  // listener: the loop then leaves the listeners alone for a while instead
  // of spinning, and says so once until a client is accepted again.
  constexpr int kBackOffMs = 200;
  bool atLimit = false;
  while (!stopping_.load()) {
    const int ready =
        atLimit ? ::poll(&fds.back(), 1, kBackOffMs) : ::poll(fds.data(), fds.size(), 1000);
    reapFinished();
    if (ready < 0 && errno != EINTR) break;
    if (fds.back().revents) break;
    if (atLimit) {
      atLimit = false;  // try the listeners again
      continue;
    }
    if (ready <= 0) continue;
    for (std::size_t i = 0; i < listeners_.size() && !atLimit; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(listeners_[i].fd, reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      auto waker = fd >= 0 ? std::make_shared<Waker>(*wakeHub_) : nullptr;
      if (fd < 0 || waker->fd < 0) {
        const int error = errno;
        if (fd >= 0) ::close(fd);  // no wake-up descriptor for it: refused as well
        if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM) continue;
        atLimit = true;
        if (!limitReported_) {
          reportError("Channel Access server: cannot accept a client on TCP port " +
                      std::to_string(tcpPort_) + ": " + std::strerror(error) +
                      " (clients wait until descriptors are free; not reported again until "
                      "then)");
          limitReported_ = true;
        }
        continue;
      }
      limitReported_ = false;
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      auto connection =
          std::make_unique<Connection>(fd, peer, provider_, circuit, stopFd_, std::move(waker));
      MutexLock lock(connectionsMutex_);
      connections_.push_back(std::move(connection));
    }
  }
}

std::vector<Endpoint> Server::beaconTargets() const {
  std::vector<Endpoint> targets = config_.beaconAddresses;
  if (config_.autoBeaconAddresses) {
    for (std::uint32_t b : broadcastAddresses()) targets.push_back({b, config_.beaconPort});
  }
  return targets;
}

void Server::beaconLoop() {
  if (beaconFd_ < 0) return;
  const std::vector<Endpoint> targets = beaconTargets();
  const std::uint32_t address = config_.interfaces.size() == 1 ? config_.interfaces[0] : 0;
  std::uint32_t counter = 0;
  double gap = kFirstBeaconGap;
  std::vector<std::uint8_t> bytes;
  MutexLock lock(beaconMutex_);
  while (!stopping_.load()) {
    bytes.clear();
    encode(ServerMessage{Beacon{kMinorVersion, tcpPort_, counter++, address}}, &bytes);
    for (const Endpoint& e : targets) {
      sockaddr_in to = socketAddress(e.address, e.port);
      ::sendto(beaconFd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>(gap));
    while (!stopping_.load() && beaconWake_.waitUntil(lock, until)) {
    }
    gap = std::min(gap * 2, config_.beaconPeriod);
  }
}

void Server::recheckAccess() {
  MutexLock lock(connectionsMutex_);
  // A woken circuit sees the policy's new generation in its next service.
  for (const auto& c : connections_) c->wake();
}

UpdateCounts Server::updateCounts() const {
  MutexLock lock(connectionsMutex_);
  UpdateCounts counts;
  for (const auto& c : connections_) {
    const CircuitReport r = c->snapshot();
    counts.sent += r.updatesSent;
    counts.superseded += r.updatesSuperseded;
  }
  return counts;
}

void Server::report(std::ostream& out, int level) const {
  MutexLock lock(connectionsMutex_);
  std::size_t clients = 0, channels = 0, subscriptions = 0;
  std::vector<const Connection*> live;
  for (const auto& c : connections_) {
    if (c->finished()) continue;
    live.push_back(c.get());
    const CircuitReport r = c->snapshot();
    ++clients;
    channels += r.channels.size();
    subscriptions += r.subscriptions;
  }
  out << "Channel Access server: UDP port " << config_.port << ", TCP port " << tcpPort_ << ", "
      << clients << " clients, " << channels << " channels, " << subscriptions
      << " subscriptions\n";
  if (level < 1) return;
  for (const Connection* c : live) c->report(out, level);
}

}  // namespace kv::ca
