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
#include "core/wire.h"
#include "dbAccess.h"
#include "dbEvent.h"
#include "host.h"
#include "kelVoxRecord.h"
#include "net/config.h"
#include "raw_ca_client.h"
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

// A port free for UDP and TCP on 127.0.0.1.
std::uint16_t freePort() {
  std::uint16_t port = 0;
  int fd = loopbackListener(&port);
  if (fd >= 0) close(fd);
  return port;
}

using Client = kv::test::RawCaClient;
using kv::test::connectLoopback;

long countUp(kelVoxRecord* rec) { return rec->val + 1; }

// VAL, VALA[0] and VALB count the processings.
long stamp(kelVoxRecord* rec) {
  const double n = rec->val + 1;
  static_cast<double*>(rec->vala)[0] = n;
  *static_cast<double*>(rec->valb) = n;
  return static_cast<long>(n);
}

// The IOC of one benchmark: kelVox records and the server on a free port.
class BenchIoc {
 public:
  explicit BenchIoc(const std::string& db) {
    kv::ca::stopServer();
    kv::iocShutdown();
    registryFunctionAdd("benchCountUp", reinterpret_cast<REGISTRYFUNCTION>(countUp));
    registryFunctionAdd("benchStamp", reinterpret_cast<REGISTRYFUNCTION>(stamp));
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
    while (client_->update(&subid, &payload, &h, -1)) {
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

// A record with a 1,000,000-double VALA and a scalar double VALB, both
// posted at every processing (EFLG ALWAYS: no compare); the client
// subscribes to one of them as plain DOUBLE, count 0.
void setUpMonitor(const char* field) {
  gMonitor = std::make_unique<MonitorFixture>();
  gMonitor->ioc = std::make_unique<BenchIoc>(
      "record(kelVox, \"src\") { field(SNAM, \"benchStamp\") field(EFLG, \"ALWAYS\")"
      " field(FTVA, \"DOUBLE\") field(NOVA, \"" +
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

// One processing of the record, as a scan thread runs it.
void processOnce(dbCommon* rec) {
  dbScanLock(rec);
  dbProcess(rec);
  dbScanUnlock(rec);
}

void runMonitor(benchmark::State& state, std::size_t payloadBytes) {
  if (!gMonitor || !gMonitor->counter) return state.SkipWithError("IOC or client setup failed");
  UpdateCounter& counter = *gMonitor->counter;
  const std::uint64_t before = counter.delivered();
  dbCommon* rec = reinterpret_cast<dbCommon*>(gMonitor->record);
  stream(
      state, [&](std::uint64_t) { processOnce(rec); }, [&] { return counter.delivered() - before; },
      (payloadBytes >= 0xFFFF ? kExtendedHeaderSize : kHeaderSize) + payloadBytes);
  if (counter.lastPayload() != payloadBytes) return state.SkipWithError("update of the wrong size");
  if (counter.lastValue() != static_cast<double>(state.iterations())) {
    state.SkipWithError("an update was lost or stale");
  }
}

void BM_CaMonitorScalarDouble(benchmark::State& state) { runMonitor(state, 8); }
BENCHMARK(BM_CaMonitorScalarDouble)
    ->Setup([](const benchmark::State&) { setUpMonitor("VALB"); })
    ->Teardown(tearDownMonitor)
    ->UseRealTime();

void BM_CaMonitorArrayDouble1M(benchmark::State& state) {
  runMonitor(state, kArrayElements * sizeof(double));
}
BENCHMARK(BM_CaMonitorArrayDouble1M)
    ->Setup([](const benchmark::State&) { setUpMonitor("VALA"); })
    ->Teardown(tearDownMonitor)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- the same bytes over raw TCP --------------------------------------------------

// A sender thread woken through an eventfd byte-swaps an n-byte message
// and writes it on a loopback connection, one per wake; a receiver thread
// reads each whole into a buffer of its size.
class RawTransfer {
 public:
  explicit RawTransfer(std::size_t bytes) : message_(bytes, 0x5A), wire_(bytes), buffer_(bytes) {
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
        // Into wire order, as the server encodes doubles.
        wire::swapElements(wire_.data(), message_.data(), message_.size() / 8, 8);
        std::size_t at = 0;
        while (at < wire_.size()) {
          const ssize_t n = ::send(writer_, wire_.data() + at, wire_.size() - at, MSG_NOSIGNAL);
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
  std::vector<std::uint8_t> wire_;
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

// The two transfers of 1,000,000 doubles taking turns, a burst of each per
// iteration, so that both see the same machine: the time shown is the CA
// burst's, the counter the ratio of the sums. (Run one after the other, as
// the two benchmarks above are, the ratio follows the machine's drift.)
void BM_CaMonitorArrayDouble1MTurnsWithRawTcp(benchmark::State& state) {
  constexpr std::uint64_t kBurst = 8;
  setUpMonitor("VALA");
  RawTransfer raw(kExtendedHeaderSize + kArrayElements * sizeof(double));
  if (!gMonitor || !gMonitor->counter || !raw.ok()) {
    gMonitor.reset();
    return state.SkipWithError("IOC, client or loopback setup failed");
  }
  UpdateCounter& counter = *gMonitor->counter;
  dbCommon* rec = reinterpret_cast<dbCommon*>(gMonitor->record);
  // One burst of n messages kept kInFlight deep; its seconds, or -1 when
  // a message was lost.
  auto burst = [](auto send, auto delivered) {
    const std::uint64_t before = delivered();
    const Clock::time_point t0 = Clock::now();
    for (std::uint64_t i = 1; i <= kBurst; ++i) {
      send();
      if (i > kInFlight && !waitDelivered([&] { return delivered() - before; }, i - kInFlight)) {
        return -1.0;
      }
    }
    if (!waitDelivered([&] { return delivered() - before; }, kBurst)) return -1.0;
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  double caSeconds = 0, rawSeconds = 0;
  for (auto _ : state) {
    const double ca = burst([&] { processOnce(rec); }, [&] { return counter.delivered(); });
    const double tcp = burst([&] { raw.wake(); }, [&] { return raw.delivered(); });
    if (ca < 0 || tcp < 0) {
      gMonitor.reset();
      return state.SkipWithError("messages lost");
    }
    caSeconds += ca;
    rawSeconds += tcp;
    state.SetIterationTime(ca);
  }
  const bool whole = counter.lastPayload() == kArrayElements * sizeof(double);
  gMonitor.reset();
  if (!whole) return state.SkipWithError("update of the wrong size");
  state.counters["vs_raw"] = rawSeconds > 0 ? caSeconds / rawSeconds : 0;
}
BENCHMARK(BM_CaMonitorArrayDouble1MTurnsWithRawTcp)
    ->MinTime(3.0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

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
    while (client_.update(&subid, &payload, &h, -1)) {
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

// --- a scalar monitor at full processing rate -------------------------------------

// Reads one subscription's updates in a thread: how many, the newest value
// (VALB counts the processings) and the longest gap between two updates.
class GapWatch {
 public:
  explicit GapWatch(std::unique_ptr<Client> client) : client_(std::move(client)) {
    thread_ = std::thread([this] { run(); });
  }
  ~GapWatch() {
    shutdown(client_->fd(), SHUT_RDWR);
    thread_.join();
  }
  std::uint64_t updates() const { return updates_.load(); }
  double last() const { return last_.load(); }
  // The longest gap since the last call, in ms.
  double takeLongestGapMs() { return longestNs_.exchange(0) / 1e6; }

 private:
  void run() {
    std::uint32_t subid;
    const std::uint8_t* payload;
    Header h;
    Clock::time_point previous = Clock::now();
    while (client_->update(&subid, &payload, &h, -1)) {
      const Clock::time_point now = Clock::now();
      const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(now - previous).count();
      previous = now;
      if (gap > longestNs_.load()) longestNs_.store(gap);
      if (h.payloadSize >= 8) last_.store(kv::test::beDouble(payload));
      updates_.fetch_add(1);
    }
  }

  std::unique_ptr<Client> client_;
  std::atomic<std::uint64_t> updates_{0};
  std::atomic<double> last_{0};
  std::atomic<std::int64_t> longestNs_{0};
  std::thread thread_;
};

// A client subscribed to n.VALB (plain DOUBLE, count 0) on a record that
// processes with benchStamp; null when setting up failed.
std::unique_ptr<GapWatch> watchValb(std::uint16_t port, const std::string& record) {
  auto client = std::make_unique<Client>(port);
  const auto sids = client->open({record + ".VALB"});
  if (sids.empty()) return nullptr;
  client->send(EventAddRequest{dbr::kDouble, 0, sids[0], 1, DBE_VALUE});
  std::uint32_t subid;
  const std::uint8_t* payload;
  Header h;
  if (!client->update(&subid, &payload, &h)) return nullptr;  // the first value
  return std::make_unique<GapWatch>(std::move(client));
}

// Waits until every watch has seen value v; false after a few seconds.
bool caughtUp(const std::vector<std::unique_ptr<GapWatch>>& watches, double v) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  for (const auto& w : watches) {
    while (w->last() < v) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  return true;
}

constexpr const char* kStampRecord =
    "record(kelVox, \"pub\") { field(SNAM, \"benchStamp\") field(FTVB, \"DOUBLE\") }";

// The record processes flat out for 10 s with one client monitoring VALB.
// Counters: the share of the updates owed that arrived (every processing
// posts one; those a newer one replaced in the queue while the client was
// behind are not owed: a slow client gets the newest value), the share of
// all processings that arrived, and the longest gap between two updates
// while processing ran.
void BM_CaMonitorScalarFullRate10s(benchmark::State& state) {
  BenchIoc ioc(kStampRecord);
  if (!ioc.ok()) return state.SkipWithError("IOC setup failed");
  std::vector<std::unique_ptr<GapWatch>> watches;
  watches.push_back(watchValb(ioc.port(), "pub"));
  if (!watches[0]) return state.SkipWithError("client setup failed");
  dbCommon* rec = kv::findRecord("pub");
  double processed = 0, superseded = 0, updates = 0, gapMs = 0;
  for (auto _ : state) {
    const std::uint64_t before = watches[0]->updates();
    const kv::ca::UpdateCounts countsBefore = kv::ca::updateCounts();
    const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
    watches[0]->takeLongestGapMs();
    std::uint64_t n = 0;
    while (Clock::now() < end) {
      processOnce(rec);
      ++n;
    }
    gapMs = std::max(gapMs, watches[0]->takeLongestGapMs());
    processed += static_cast<double>(n);
    if (!caughtUp(watches, static_cast<double>(reinterpret_cast<kelVoxRecord*>(rec)->val))) {
      return state.SkipWithError("the last value did not arrive");
    }
    updates += static_cast<double>(watches[0]->updates() - before);
    superseded += static_cast<double>(kv::ca::updateCounts().superseded - countsBefore.superseded);
  }
  state.counters["processed/s"] = benchmark::Counter(processed, benchmark::Counter::kIsRate);
  state.counters["delivered"] = updates / std::max(processed - superseded, 1.0);
  state.counters["of_all"] = updates / processed;
  state.counters["max_gap_ms"] = gapMs;
}
BENCHMARK(BM_CaMonitorScalarFullRate10s)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// --- one processing, n CA clients subscribed ---------------------------------------

// The record thread's time for one processing whose output VALB has n
// subscribed clients, each on its own connection and reading in a thread
// of its own: the copy, the queueing and the wake-ups.
void BM_CaProcessingWithClients(benchmark::State& state) {
  BenchIoc ioc(kStampRecord);
  if (!ioc.ok()) return state.SkipWithError("IOC setup failed");
  std::vector<std::unique_ptr<GapWatch>> watches;
  for (int i = 0; i < state.range(0); ++i) {
    watches.push_back(watchValb(ioc.port(), "pub"));
    if (!watches.back()) return state.SkipWithError("client setup failed");
  }
  dbCommon* rec = kv::findRecord("pub");
  dbScanLock(rec);
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    dbProcess(rec);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const double last = static_cast<double>(reinterpret_cast<kelVoxRecord*>(rec)->val);
  dbScanUnlock(rec);
  if (!caughtUp(watches, last)) state.SkipWithError("a client did not get the last value");
}
BENCHMARK(BM_CaProcessingWithClients)->Arg(1)->Arg(10)->Arg(50)->UseManualTime();

const bool kTargets =
    kvbench::addTarget(
        {"CA monitor of 1,000,000 doubles from processing vs raw TCP with the byte swap",
         kvbench::Figure::kCounter, "BM_CaMonitorArrayDouble1MTurnsWithRawTcp/min_time:3.000/manual_time",
         nullptr, "vs_raw", "x", 1.15}) &&
    kvbench::addTarget(
        {"CA scalar monitor at full processing rate for 10 s: share of the updates owed",
         kvbench::Figure::kCounter, "BM_CaMonitorScalarFullRate10s/iterations:1/real_time", nullptr,
         "delivered", "", 0.99, true}) &&
    kvbench::addTarget({"CA scalar monitor at full processing rate for 10 s: longest gap",
                        kvbench::Figure::kCounter,
                        "BM_CaMonitorScalarFullRate10s/iterations:1/real_time", nullptr,
                        "max_gap_ms", "ms", 100.0}) &&
    kvbench::addTarget({"processing with 1 subscribed CA client", kvbench::Figure::kNanoseconds,
                        "BM_CaProcessingWithClients/1/manual_time", nullptr, nullptr, nullptr,
                        2500.0}) &&
    kvbench::addTarget({"processing with 10 subscribed CA clients", kvbench::Figure::kNanoseconds,
                        "BM_CaProcessingWithClients/10/manual_time", nullptr, nullptr, nullptr,
                        5000.0}) &&
    kvbench::addTarget({"processing with 50 subscribed CA clients", kvbench::Figure::kNanoseconds,
                        "BM_CaProcessingWithClients/50/manual_time", nullptr, nullptr, nullptr,
                        10000.0}) &&
    kvbench::addTarget({"CA 1,000 channels at 10 Hz: share delivered", kvbench::Figure::kCounter,
                        "BM_CaThousandChannels10Hz/iterations:30/real_time", nullptr, "delivered",
                        "", 0.99, true}) &&
    kvbench::addTarget(
        {"CA 1,000 channels at 10 Hz: catch-up after a period", kvbench::Figure::kCounter,
         "BM_CaThousandChannels10Hz/iterations:30/real_time", nullptr, "catch_up_ms", "ms", 5.0});

}  // namespace
