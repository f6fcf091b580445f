// The Channel Access server on loopback, read by a client of our own codec:
// streams of monitor updates of a scalar double and of a 1,000,000-element
// double array against a raw TCP transfer of the same bytes (a sender thread
// woken the same way), and 1,000 channels with one subscription each on
// records scanned at 10 Hz, which must all arrive without falling behind.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ca_server.h"
#include "core/dbr.h"
#include "core/messages.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "host.h"
#include "kelVoxRecord.h"
#include "net/config.h"
#include "registryFunction.h"
#include "summary.h"
#include "test_host.h"

namespace {

using namespace kv::ca;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kArrayElements = 1000000;
constexpr int kChannels = 1000;

void fail(const std::string& what) { std::fprintf(stderr, "ca_bench: %s\n", what.c_str()); }

int loopbackListener(std::uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

int connectLoopback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// A port free for UDP and TCP on 127.0.0.1.
std::uint16_t freePort() {
  std::uint16_t port = 0;
  int fd = loopbackListener(&port);
  if (fd >= 0) close(fd);
  return port;
}

// A Channel Access client on our codec: creates channels, subscribes, and
// takes messages off the stream. Not thread-safe; one thread uses it.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(connectLoopback(port)), framer_(64u << 20) {}
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  void send(const ClientMessage& m) {
    out_.clear();
    encode(m, &out_);
    std::size_t at = 0;
    while (at < out_.size()) {
      const ssize_t n = ::send(fd_, out_.data() + at, out_.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  // The next message; false when the connection ends. The payload stays
  // valid until the next call.
  bool next(Header* h, const std::uint8_t** payload) {
    for (;;) {
      if (framer_.next(h, payload) == Framer::Next::kMessage) return true;
      std::uint8_t* buffer = framer_.reserve(1u << 20);
      const ssize_t n = ::recv(fd_, buffer, 1u << 20, 0);
      framer_.commit(n > 0 ? static_cast<std::size_t>(n) : 0);
      if (n <= 0) return false;
    }
  }

  // Creates the channels (CID = index) and returns their SIDs.
  std::vector<std::uint32_t> open(const std::vector<std::string>& names) {
    send(Version{0, kMinorVersion, 0});
    send(ClientName{"bench"});
    send(HostName{"localhost"});
    for (std::uint32_t cid = 0; cid < names.size(); ++cid) {
      send(CreateChanRequest{names[cid], cid, kMinorVersion});
    }
    std::vector<std::uint32_t> sids(names.size(), 0);
    std::size_t created = 0;
    Header h;
    const std::uint8_t* payload;
    while (created < names.size() && next(&h, &payload)) {
      if (h.command == kCreateChan && h.param1 < sids.size()) {
        sids[h.param1] = h.param2;
        ++created;
      } else if (h.command == kCreateChFail) {
        return {};
      }
    }
    return created == names.size() ? sids : std::vector<std::uint32_t>{};
  }

  // Takes messages until an update arrives; its subscription and payload.
  bool update(std::uint32_t* subid, const std::uint8_t** payload, Header* h) {
    while (next(h, payload)) {
      if (h->command == kEventAdd && h->payloadSize > 0) {
        *subid = h->param2;
        return true;
      }
    }
    return false;
  }

  int fd() const { return fd_; }

 private:
  int fd_;
  Framer framer_;
  std::vector<std::uint8_t> out_;
};

long countUp(kelVoxRecord* rec) { return rec->val + 1; }

// The IOC of one benchmark: kelVox records and the server on a free port.
class BenchIoc {
 public:
  explicit BenchIoc(const std::string& db) {
    kv::ca::stopServer();
    kv::iocShutdown();
    registryFunctionAdd("benchCountUp", reinterpret_cast<REGISTRYFUNCTION>(countUp));
    const std::string dbd = KV_DBD_DIR;
    ok_ = check(kv::loadDatabase(dbd + "/base.dbd", dbd)) &&
          check(kv::dlload(kv::test::libPath("libkelVox.so"))) &&
          check(kv::loadDatabase(kv::test::sourcePath("src/rec/kelVoxRecord.dbd"), dbd)) &&
          check(kv::loadRecordsText(db, "ca_bench.db")) && check(kv::iocInit());
    if (!ok_) return;
    ServerConfig config;
    config.interfaces = {INADDR_LOOPBACK};
    config.port = freePort();
    config.autoBeaconAddresses = false;
    ok_ = check(kv::ca::startServer(config));
    port_ = static_cast<std::uint16_t>(kv::ca::serverTcpPort());
  }
  ~BenchIoc() {
    kv::ca::stopServer();
    kv::iocShutdown();
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }

 private:
  bool check(const kv::Status& s) {
    if (!s.ok()) fail(s.message());
    return s.ok();
  }
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

// --- one subscription: a stream of updates ----------------------------------------
//
// Each iteration sends one message and lets at most kInFlight more be under
// way: the sender (the record's posts, or the raw sender thread) and the
// receiving thread work at the same time, as they do when a record posts
// faster than one round trip. The receiver assembles every message whole.
// Two in flight stay within the host's queue for an array this size, so
// none is dropped (which the last value checks).

constexpr std::uint64_t kInFlight = 2;

// Waits until delivered() reaches n; false after a few seconds without (a
// message was lost).
template <class Delivered>
bool waitDelivered(Delivered delivered, std::uint64_t n) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  while (delivered() < n) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

template <class Send, class Delivered>
void stream(benchmark::State& state, Send send, Delivered delivered, std::size_t messageBytes) {
  std::uint64_t sent = 0;
  for (auto _ : state) {
    send(++sent);
    if (sent > kInFlight && !waitDelivered(delivered, sent - kInFlight)) break;
  }
  if (!waitDelivered(delivered, sent)) return state.SkipWithError("messages lost");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(messageBytes));
  state.counters["updates/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The client's side of one subscription, reading updates in a thread.
class UpdateCounter {
 public:
  explicit UpdateCounter(std::unique_ptr<Client> client) : client_(std::move(client)) {
    thread_ = std::thread([this] { run(); });
  }
  ~UpdateCounter() {
    shutdown(client_->fd(), SHUT_RDWR);
    thread_.join();
  }
  std::uint64_t delivered() const { return delivered_.load(std::memory_order_acquire); }
  double lastValue() const { return last_.load(); }
  std::size_t lastPayload() const { return payload_.load(); }

 private:
  void run() {
    std::uint32_t subid;
    const std::uint8_t* payload;
    Header h;
    while (client_->update(&subid, &payload, &h)) {
      if (h.payloadSize >= 8) {
        const std::uint64_t bits =
            (std::uint64_t{payload[0]} << 56) | (std::uint64_t{payload[1]} << 48) |
            (std::uint64_t{payload[2]} << 40) | (std::uint64_t{payload[3]} << 32) |
            (std::uint64_t{payload[4]} << 24) | (std::uint64_t{payload[5]} << 16) |
            (std::uint64_t{payload[6]} << 8) | payload[7];
        double v;
        std::memcpy(&v, &bits, sizeof v);
        last_.store(v);
      }
      payload_.store(h.payloadSize);
      delivered_.fetch_add(1, std::memory_order_release);
    }
  }

  std::unique_ptr<Client> client_;
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<double> last_{0};
  std::atomic<std::size_t> payload_{0};
  std::thread thread_;
};

struct MonitorFixture {
  std::unique_ptr<BenchIoc> ioc;
  std::unique_ptr<UpdateCounter> counter;
  kelVoxRecord* record = nullptr;
};
std::unique_ptr<MonitorFixture> gMonitor;

// A record with a 1,000,000-double VALA and a scalar double VALB; the client
// subscribes to one of them as plain DOUBLE, count 0.
void setUpMonitor(const char* field) {
  gMonitor = std::make_unique<MonitorFixture>();
  gMonitor->ioc = std::make_unique<BenchIoc>(
      "record(kelVox, \"src\") { field(FTVA, \"DOUBLE\") field(NOVA, \"" +
      std::to_string(kArrayElements) + "\") field(FTVB, \"DOUBLE\") }");
  if (!gMonitor->ioc->ok()) return;
  gMonitor->record = reinterpret_cast<kelVoxRecord*>(kv::findRecord("src"));
  auto client = std::make_unique<Client>(gMonitor->ioc->port());
  const auto sids = client->open({std::string("src.") + field});
  if (sids.empty()) return;
  client->send(EventAddRequest{dbr::kDouble, 0, sids[0], 1, DBE_VALUE});
  std::uint32_t subid;
  const std::uint8_t* payload;
  Header h;
  if (!client->update(&subid, &payload, &h)) return;  // the first value
  gMonitor->counter = std::make_unique<UpdateCounter>(std::move(client));
}

void tearDownMonitor(const benchmark::State&) { gMonitor.reset(); }

// Changes the first element and posts the field, as processing would.
void post(void* buffer, double value) {
  dbCommon* rec = reinterpret_cast<dbCommon*>(gMonitor->record);
  dbScanLock(rec);
  static_cast<double*>(buffer)[0] = value;
  db_post_events(rec, buffer, DBE_VALUE | DBE_LOG);
  dbScanUnlock(rec);
}

void runMonitor(benchmark::State& state, void* buffer, std::size_t payloadBytes) {
  if (!gMonitor || !gMonitor->counter) return state.SkipWithError("IOC or client setup failed");
  UpdateCounter& counter = *gMonitor->counter;
  const std::uint64_t before = counter.delivered();
  stream(
      state, [&](std::uint64_t n) { post(buffer, static_cast<double>(n)); },
      [&] { return counter.delivered() - before; },
      (payloadBytes >= 0xFFFF ? kExtendedHeaderSize : kHeaderSize) + payloadBytes);
  if (counter.lastPayload() != payloadBytes) return state.SkipWithError("update of the wrong size");
  if (counter.lastValue() != static_cast<double>(state.iterations())) {
    state.SkipWithError("an update was lost or stale");
  }
}

void BM_CaMonitorScalarDouble(benchmark::State& state) {
  runMonitor(state, gMonitor && gMonitor->record ? gMonitor->record->valb : nullptr, 8);
}
BENCHMARK(BM_CaMonitorScalarDouble)
    ->Setup([](const benchmark::State&) { setUpMonitor("VALB"); })
    ->Teardown(tearDownMonitor)
    ->UseRealTime();

void BM_CaMonitorArrayDouble1M(benchmark::State& state) {
  runMonitor(state, gMonitor && gMonitor->record ? gMonitor->record->vala : nullptr,
             kArrayElements * sizeof(double));
}
BENCHMARK(BM_CaMonitorArrayDouble1M)
    ->Setup([](const benchmark::State&) { setUpMonitor("VALA"); })
    ->Teardown(tearDownMonitor)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- the same bytes over raw TCP --------------------------------------------------

// A sender thread woken through an eventfd writes n-byte messages on a
// loopback connection, one per wake; a receiver thread reads each whole
// into a buffer of its size.
class RawTransfer {
 public:
  explicit RawTransfer(std::size_t bytes) : message_(bytes, 0x5A), buffer_(bytes) {
    std::uint16_t port = 0;
    const int listener = loopbackListener(&port);
    reader_ = connectLoopback(port);
    writer_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    const int on = 1;
    setsockopt(writer_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sender_ = std::thread([this] { send(); });
    receiver_ = std::thread([this] { receive(); });
  }
  ~RawTransfer() {
    stop_.store(true);
    wake();
    sender_.join();
    shutdown(reader_, SHUT_RDWR);
    receiver_.join();
    close(reader_);
    close(writer_);
    close(wake_);
  }
  bool ok() const { return reader_ >= 0 && writer_ >= 0; }
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  }
  std::uint64_t delivered() const { return delivered_.load(std::memory_order_acquire); }

 private:
  void send() {
    for (;;) {
      std::uint64_t pending = 0;
      if (read(wake_, &pending, sizeof pending) != sizeof pending || stop_.load()) return;
      for (; pending > 0; --pending) {
        std::size_t at = 0;
        while (at < message_.size()) {
          const ssize_t n =
              ::send(writer_, message_.data() + at, message_.size() - at, MSG_NOSIGNAL);
          if (n <= 0) return;
          at += static_cast<std::size_t>(n);
        }
      }
    }
  }
  void receive() {
    for (;;) {
      std::size_t got = 0;
      while (got < buffer_.size()) {
        const ssize_t n = recv(reader_, buffer_.data() + got, buffer_.size() - got, 0);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      delivered_.fetch_add(1, std::memory_order_release);
    }
  }

  std::vector<std::uint8_t> message_;
  std::vector<std::uint8_t> buffer_;
  int reader_ = -1, writer_ = -1;
  int wake_ = eventfd(0, EFD_CLOEXEC);
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> delivered_{0};
  std::thread sender_, receiver_;
};

void runRaw(benchmark::State& state, std::size_t bytes) {
  RawTransfer raw(bytes);
  if (!raw.ok()) return state.SkipWithError("no loopback connection");
  const std::uint64_t before = raw.delivered();
  stream(
      state, [&](std::uint64_t) { raw.wake(); }, [&] { return raw.delivered() - before; }, bytes);
}

// An update message: header (extended for the array) and payload.
void BM_RawTcpScalarDouble(benchmark::State& state) { runRaw(state, kHeaderSize + 8); }
BENCHMARK(BM_RawTcpScalarDouble)->UseRealTime();

void BM_RawTcpArrayDouble1M(benchmark::State& state) {
  runRaw(state, kExtendedHeaderSize + kArrayElements * sizeof(double));
}
BENCHMARK(BM_RawTcpArrayDouble1M)->UseRealTime()->Unit(benchmark::kMillisecond);

// --- 1,000 channels at 10 Hz -------------------------------------------------------

// Receives every update of the 1,000 subscriptions in a thread of its own,
// keeping each channel's last value (VAL counts up by one per processing).
class Receiver {
 public:
  Receiver(std::uint16_t port, std::vector<std::uint32_t>* sids) : client_(port) {
    std::vector<std::string> names;
    for (int i = 0; i < kChannels; ++i) names.push_back("ch" + std::to_string(i));
    *sids = client_.open(names);
    if (sids->empty()) return;
    last_ = std::vector<std::atomic<std::int32_t>>(kChannels);
    for (auto& v : last_) v.store(-1);  // below any VAL: not even the first update yet
    for (int i = 0; i < kChannels; ++i) {
      client_.send(EventAddRequest{dbr::kTime + dbr::kLong, 0, (*sids)[i],
                                   static_cast<std::uint32_t>(i), DBE_VALUE | DBE_ALARM});
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Receiver() {
    shutdown(client_.fd(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return thread_.joinable(); }
  std::int32_t last(int i) const { return last_[i].load(); }
  std::uint64_t updates() const { return updates_.load(); }

 private:
  void run() {
    std::uint32_t subid;
    const std::uint8_t* payload;
    Header h;
    const std::size_t valueAt = dbrLayout(dbr::kTime + dbr::kLong)->valueOffset;
    while (client_.update(&subid, &payload, &h)) {
      if (subid >= kChannels || h.payloadSize < valueAt + 4) continue;
      const std::uint32_t v = (std::uint32_t{payload[valueAt]} << 24) |
                              (std::uint32_t{payload[valueAt + 1]} << 16) |
                              (std::uint32_t{payload[valueAt + 2]} << 8) | payload[valueAt + 3];
      last_[subid].store(static_cast<std::int32_t>(v));
      updates_.fetch_add(1);
    }
  }

  Client client_;
  std::vector<std::atomic<std::int32_t>> last_;
  std::atomic<std::uint64_t> updates_{0};
  std::thread thread_;
};

struct ScanFixture {
  std::unique_ptr<BenchIoc> ioc;
  std::unique_ptr<Receiver> receiver;
  std::vector<kelVoxRecord*> records;
};
std::unique_ptr<ScanFixture> gScan;

void setUpScan(const benchmark::State&) {
  gScan = std::make_unique<ScanFixture>();
  std::string db;
  for (int i = 0; i < kChannels; ++i) {
    db += "record(kelVox, \"ch" + std::to_string(i) +
          "\") { field(SCAN, \".1 second\") field(SNAM, \"benchCountUp\") }\n";
  }
  gScan->ioc = std::make_unique<BenchIoc>(db);
  if (!gScan->ioc->ok()) return;
  for (int i = 0; i < kChannels; ++i) {
    gScan->records.push_back(
        reinterpret_cast<kelVoxRecord*>(kv::findRecord("ch" + std::to_string(i))));
  }
  std::vector<std::uint32_t> sids;
  gScan->receiver = std::make_unique<Receiver>(gScan->ioc->port(), &sids);
  if (!gScan->receiver->ok()) gScan->receiver.reset();
}

void tearDownScan(const benchmark::State&) { gScan.reset(); }

std::int32_t valueOf(kelVoxRecord* rec) {
  epicsInt32 v = 0;
  dbScanLock(reinterpret_cast<dbCommon*>(rec));
  v = rec->val;
  dbScanUnlock(reinterpret_cast<dbCommon*>(rec));
  return v;
}

// Puts the SCAN of every record: scanning starts or stops.
bool setScan(const char* scan) {
  for (int i = 0; i < kChannels; ++i) {
    dbAddr addr;
    char text[MAX_STRING_SIZE] = {};
    std::snprintf(text, sizeof text, "%s", scan);
    if (dbNameToAddr(("ch" + std::to_string(i) + ".SCAN").c_str(), &addr) != 0 ||
        dbPutField(&addr, DBR_STRING, text, 1) != 0) {
      return false;
    }
  }
  return true;
}

// Waits until the client has the current value of every record; how long.
double catchUpMs(const Receiver& rx, std::vector<std::int32_t>* values) {
  for (int i = 0; i < kChannels; ++i) (*values)[i] = valueOf(gScan->records[i]);
  const Clock::time_point from = Clock::now();
  auto caughtUp = [&] {
    for (int i = 0; i < kChannels; ++i) {
      if (rx.last(i) < (*values)[i]) return false;
    }
    return true;
  };
  while (!caughtUp() && Clock::now() - from < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// One iteration is one 100 ms scan period. The window opens and closes with
// scanning stopped and the client caught up, so that every update counted
// belongs to a post of the window. Counters: the share of the posts that
// arrived, and how long the client took to see the last value of every
// record once the window closed.
void BM_CaThousandChannels10Hz(benchmark::State& state) {
  if (!gScan || !gScan->receiver) return state.SkipWithError("IOC or client setup failed");
  Receiver& rx = *gScan->receiver;
  std::vector<std::int32_t> start(kChannels), end(kChannels);
  if (!setScan("Passive")) return state.SkipWithError("cannot stop scanning");
  catchUpMs(rx, &start);
  const std::uint64_t before = rx.updates();
  if (!setScan(".1 second")) return state.SkipWithError("cannot start scanning");
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  setScan("Passive");
  const double lagMs = catchUpMs(rx, &end);
  std::uint64_t posted = 0;
  for (int i = 0; i < kChannels; ++i) posted += static_cast<std::uint64_t>(end[i] - start[i]);
  if (posted == 0) return state.SkipWithError("the records did not process");
  const double received = static_cast<double>(rx.updates() - before);
  state.counters["posted/s"] =
      benchmark::Counter(static_cast<double>(posted), benchmark::Counter::kIsRate);
  state.counters["delivered"] = received / static_cast<double>(posted);
  state.counters["catch_up_ms"] = lagMs;
}
BENCHMARK(BM_CaThousandChannels10Hz)
    ->Setup(setUpScan)
    ->Teardown(tearDownScan)
    ->Iterations(30)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

const bool kTargets =
    kvbench::addTarget({"CA monitor of 1,000,000 doubles vs raw TCP", kvbench::Figure::kRatio,
                        "BM_CaMonitorArrayDouble1M/real_time", "BM_RawTcpArrayDouble1M/real_time",
                        nullptr, nullptr, 1.5}) &&
    kvbench::addTarget({"CA 1,000 channels at 10 Hz: share delivered", kvbench::Figure::kCounter,
                        "BM_CaThousandChannels10Hz/iterations:30/real_time", nullptr, "delivered",
                        "", 0.99, true}) &&
    kvbench::addTarget(
        {"CA 1,000 channels at 10 Hz: catch-up after a period", kvbench::Figure::kCounter,
         "BM_CaThousandChannels10Hz/iterations:30/real_time", nullptr, "catch_up_ms", "ms", 100.0});

}  // namespace
