// The Channel Access server's sockets and threads against raw clients on
// loopback: every update a subscription is owed reaches the client without
// a request from it, counts of subscriptions follow the field, channels
// announce the length a buffer was allocated with, and a soak of a record
// processing flat out delivers every update in order.
#include "ca_server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <thread>

#include "core/dbr.h"
#include "dbAccess.h"
#include "free_port.h"
#include "host.h"
#include "iocInit.h"
#include "kelVoxRecord.h"
#include "loopback_server.h"
#include "raw_ca_client.h"
#include "registryFunction.h"
#include "test_host.h"

namespace kv::test {
namespace {

using namespace kv::ca;
using Clock = std::chrono::steady_clock;

// VALA[0] and VAL count the processings.
long countInVala(kelVoxRecord* rec) {
  const double next = rec->val + 1;
  static_cast<double*>(rec->vala)[0] = next;
  return static_cast<long>(next);
}

class CaServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(registryFunctionAdd("countInVala", reinterpret_cast<REGISTRYFUNCTION>(countInVala)),
              0);
    port_ = freeLoopbackPort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { kv::ca::stopServer(); }

  void startIoc(const std::string& db) {
    host_.loadRecords(db);
    host_.init();
    const kv::Status st = startLoopbackServer(port_);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  std::uint16_t tcpPort() const { return static_cast<std::uint16_t>(kv::ca::serverTcpPort()); }

  TestHost host_;
  int port_ = 0;
};

// A socket the server cannot open is reported with the system's error as
// its status (not a catch-all), and leaves no server behind.
TEST_F(CaServer, ASocketThatCannotOpenReportsTheSystemsError) {
  ServerConfig config;
  config.interfaces = {0xC0000201u};  // 192.0.2.1, documentation only: never this host's
  config.port = static_cast<std::uint16_t>(port_);
  config.autoBeaconAddresses = false;
  const kv::Status st = kv::ca::startServer(config);
  EXPECT_EQ(st.code(), EADDRNOTAVAIL) << st.message();
  EXPECT_EQ(statusSymbol(st.code()), "EADDRNOTAVAIL");
  EXPECT_NE(st.message().find("cannot bind UDP 192.0.2.1:" + std::to_string(port_) +
                              ": Cannot assign requested address"),
            std::string::npos)
      << st.message();
  const kv::Status again = startLoopbackServer(port_);
  EXPECT_TRUE(again.ok()) << again.message();
}

// The next update of a plain DOUBLE subscription: its values.
std::vector<double> nextUpdate(RawCaClient& client) {
  Header h;
  const std::uint8_t* payload;
  std::uint32_t subid;
  if (!client.update(&subid, &payload, &h)) return {std::nan("no update")};
  return beDoubles(payload, h.dataCount);
}

// A WRITE_NOTIFY of doubles; its status (0 when no reply came).
std::uint32_t writeDoubles(RawCaClient& client, std::uint32_t sid,
                           const std::vector<double>& values) {
  const auto n = static_cast<std::uint32_t>(values.size());
  if (!client.send(WriteNotifyRequest{dbr::kDouble, n, sid, 5, doublePayload(values)})) return 0;
  Header h;
  const std::uint8_t* payload;
  while (client.next(&h, &payload)) {
    if (h.command == kWriteNotify) return h.param1;
  }
  return 0;
}

// A subscription of count 0 follows the field's current count at each post;
// one of count N gets N elements, the first min(N, current) real and the
// rest zero; neither changes what the other receives.
TEST_F(CaServer, SubscriptionsGetTheCountAtEachPostAsTheyAskedForIt) {
  startIoc(R"(record(kelVox, "buf") { field(FTA, "DOUBLE") field(NOA, "10") })");
  RawCaClient writer(tcpPort()), current(tcpPort()), fixed(tcpPort());
  const auto sidWriter = writer.open({"buf.A"});
  ASSERT_EQ(sidWriter.size(), 1u);
  auto write = [&](const std::vector<double>& v) {
    EXPECT_EQ(writeDoubles(writer, sidWriter[0], v), eca::kNormal);
  };
  write({1, 2, 3});
  const auto sidCurrent = current.open({"buf.A"});
  ASSERT_EQ(sidCurrent.size(), 1u);
  ASSERT_TRUE(current.send(EventAddRequest{dbr::kDouble, 0, sidCurrent[0], 1, DBE_VALUE}));
  EXPECT_EQ(nextUpdate(current), (std::vector<double>{1, 2, 3}));

  const std::vector<double> ten{11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  write(ten);
  EXPECT_EQ(nextUpdate(current), ten) << "count 0: the count of the post";

  const auto sidFixed = fixed.open({"buf.A"});
  ASSERT_EQ(sidFixed.size(), 1u);
  ASSERT_TRUE(fixed.send(EventAddRequest{dbr::kDouble, 10, sidFixed[0], 1, DBE_VALUE}));
  EXPECT_EQ(nextUpdate(fixed), ten);

  write({31, 32, 33});
  EXPECT_EQ(nextUpdate(current), (std::vector<double>{31, 32, 33}));
  EXPECT_EQ(nextUpdate(fixed), (std::vector<double>{31, 32, 33, 0, 0, 0, 0, 0, 0, 0}));
  write(ten);
  EXPECT_EQ(nextUpdate(current), ten);
  EXPECT_EQ(nextUpdate(fixed), ten);
}

// A PINI output link writes 3 elements into a buffer allocated with 10:
// the channel is still announced with 10 and takes a write of 10.
TEST_F(CaServer, ChannelsAnnounceTheLengthAllocatedBeforePiniRan) {
  startIoc(R"(
    record(kelVox, "dst") { field(FTA, "DOUBLE") field(NOA, "10") }
    record(kelVox, "src") {
      field(PINI, "YES") field(FTVA, "DOUBLE") field(NOVA, "3") field(OUTA, "dst.A")
    })");
  RawCaClient client(tcpPort());
  std::vector<std::uint32_t> counts;
  const auto sids = client.open({"dst.A"}, &counts);
  ASSERT_EQ(sids.size(), 1u);
  EXPECT_EQ(counts[0], 10u);
  EXPECT_EQ(writeDoubles(client, sids[0], {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), eca::kNormal);
  host_.arrayEq("dst.A", std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
}

// ThreadSanitizer keeps shadow memory four times the size of what it
// watches: memory bounds scale with it.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kShadowFactor = 5;
#else
constexpr std::size_t kShadowFactor = 1;
#endif

// The process's peak resident memory since the last resetPeak() (VmHWM).
std::size_t peakResidentBytes() {
  std::size_t kb = 0;
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  while (f && std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %zu kB", &kb) == 1) break;
  }
  if (f) std::fclose(f);
  return kb << 10;
}
void resetPeak() {
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (!f) return;
  std::fputs("5", f);
  std::fclose(f);
}

// A client that never reads sends 500 reads and 500 subscriptions of a
// 1 MiB array: the server holds at most about its budget for it (twice
// EPICS_CA_MAX_ARRAY_BYTES, here 2 MiB) and stops reading its requests,
// while a second client keeps getting every update of a scalar in time.
TEST_F(CaServer, AClientThatNeverReadsCostsAtMostItsBudgetWhileOthersKeepTheirService) {
  host_.loadRecords(R"(
    record(kelVox, "big") { field(FTVA, "DOUBLE") field(NOVA, "131072") }
    record(kelVox, "tick") { field(SNAM, "countInVala") })");
  host_.init();
  const kv::Status st = startLoopbackServer(port_, 2u << 20);
  ASSERT_TRUE(st.ok()) << st.message();

  RawCaClient good(tcpPort());
  const auto goodSids = good.open({"tick.VAL"});
  ASSERT_EQ(goodSids.size(), 1u);
  ASSERT_TRUE(good.send(EventAddRequest{dbr::kDouble, 0, goodSids[0], 1, DBE_VALUE}));
  EXPECT_EQ(nextUpdate(good).size(), 1u);

  RawCaClient hostile(tcpPort(), 4096);
  const auto sids = hostile.open({"big.VALA"});
  ASSERT_EQ(sids.size(), 1u);
  std::vector<std::uint8_t> burst;
  for (std::uint32_t i = 0; i < 500; ++i) {
    encode(ClientMessage{ReadNotifyRequest{dbr::kDouble, 0, sids[0], i}}, &burst);
    encode(ClientMessage{EventAddRequest{dbr::kDouble, 0, sids[0], i, DBE_VALUE}}, &burst);
  }
  resetPeak();
  const std::size_t before = peakResidentBytes();
  // As much of the burst as the connection takes; the server may stop
  // reading it (never blocks this thread).
  std::size_t at = 0;
  for (int idle = 0; at < burst.size() && idle < 20;) {
    const ssize_t n =
        ::send(hostile.fd(), burst.data() + at, burst.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
    } else {
      ++idle;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // what it takes, it handles

  // The other client's service meanwhile: each processing arrives in time.
  for (int i = 1; i <= 10; ++i) {
    host_.process("tick");
    const Clock::time_point sent = Clock::now();
    EXPECT_EQ(nextUpdate(good), std::vector<double>{double(i)});
    EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(1000));
  }
  const std::size_t grown = peakResidentBytes() - before;
  EXPECT_LT(grown, kShadowFactor * (std::size_t{32} << 20))
      << "resident memory grew by " << grown << " bytes";
}

// A read or subscription whose reply could not be sent (1,000,000 CHARs as
// DBR_STRING: 40 MB against a 2 MiB limit) is refused before anything is
// read or converted.
TEST_F(CaServer, AReplyTooLargeIsRefusedBeforeItIsProduced) {
  host_.loadRecords(R"(record(kelVox, "text") { field(FTVA, "CHAR") field(NOVA, "1000000") })");
  host_.init();
  const kv::Status st = startLoopbackServer(port_, 2u << 20);
  ASSERT_TRUE(st.ok()) << st.message();
  RawCaClient client(tcpPort());
  const auto sids = client.open({"text.VALA"});
  ASSERT_EQ(sids.size(), 1u);
  resetPeak();
  const std::size_t before = peakResidentBytes();
  ASSERT_TRUE(client.send(ReadNotifyRequest{dbr::kString, 0, sids[0], 1}));
  ASSERT_TRUE(client.send(EventAddRequest{dbr::kString, 0, sids[0], 2, DBE_VALUE}));
  for (int i = 0; i < 2; ++i) {
    Header h;
    const std::uint8_t* payload;
    ASSERT_TRUE(client.next(&h, &payload));
    EXPECT_EQ(h.command, kError);
    EXPECT_EQ(h.param2, eca::kTooLarge);
  }
  const std::size_t grown = peakResidentBytes() - before;
  EXPECT_LT(grown, kShadowFactor * (std::size_t{16} << 20))
      << "resident memory grew by " << grown << " bytes";
}

// CPU time of the whole process so far, in seconds.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Out of descriptors: a client waits in the listener's queue. The accept
// loop backs off instead of spinning, says so once, and takes the client
// once descriptors are free again.
TEST_F(CaServer, AtTheDescriptorLimitTheAcceptLoopBacksOffAndReportsOnce) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer checks a dynamic type through a pipe of its
  // own; with no descriptor left it takes every object for an invalid one.
  GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
#endif
  startIoc(R"(record(kelVox, "r") {})");
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Clients until their own sockets reach the limit: the last ones wait,
  // connected, for an accept that has no descriptor to give them.
  std::vector<int> clients;
  int highest = dup(0);
  close(highest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int i = 0; i < 16; ++i) {
    const int fd = connectLoopback(tcpPort());
    if (fd < 0) break;
    clients.push_back(fd);
  }
  const double cpu0 = cpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double busy = cpuSeconds() - cpu0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_LT(busy, 0.2) << "the accept loop spun";
  std::size_t reports = 0;
  for (const std::string& line : host_.errors()) {
    if (line.find("cannot accept a client") != std::string::npos) ++reports;
  }
  EXPECT_EQ(reports, 1u);
  ASSERT_FALSE(clients.empty());
  // Descriptors free again: the last client is served (its VERSION comes).
  pollfd p{clients.back(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 3000), 1) << "the waiting client was never accepted";
  for (int fd : clients) close(fd);
}

// Record support writes up to 15 characters of units (the platform's
// buffer of 16); the wire carries at most 7 and a NUL.
TEST_F(CaServer, UnitsOfFifteenCharactersArriveCutToWhatTheWireCarries) {
  startIoc(R"(record(ai, "temp") { field(EGU, "degreesCelsius!") field(PREC, "2") })");
  RawCaClient client(tcpPort());
  const auto sids = client.open({"temp"});
  ASSERT_EQ(sids.size(), 1u);
  const std::uint16_t type = dbr::kCtrl + dbr::kDouble;
  ASSERT_TRUE(client.send(ReadNotifyRequest{type, 1, sids[0], 1}));
  Header h;
  const std::uint8_t* payload;
  ASSERT_TRUE(client.next(&h, &payload));
  ASSERT_EQ(h.command, kReadNotify);
  DbrValue value;
  ASSERT_TRUE(decodeDbr(*dbrLayout(type), 1, payload, h.payloadSize, &value));
  EXPECT_EQ(value.meta.units, "degrees");
  EXPECT_EQ(value.meta.precision, 2);
}

// A record processing flat out for two seconds, monitored as a scalar (VAL)
// and as a 1,000-element array (VALA) by a client that reads in small,
// slow pieces, so that the server's output keeps backing up. Every update
// arrives in order with the field's count, none stalls, and the last value
// of each arrives once processing stops. (A full queue drops its oldest
// update by design, so values may skip but never repeat or go back.)
TEST_F(CaServer, SoakOfARecordProcessingFlatOutDeliversInOrderWithoutStalls) {
  startIoc(R"(record(kelVox, "soak") {
    field(SNAM, "countInVala") field(FTVA, "DOUBLE") field(NOVA, "1000") })");
  RawCaClient client(tcpPort());
  const auto sids = client.open({"soak.VAL", "soak.VALA"});
  ASSERT_EQ(sids.size(), 2u);
  ASSERT_TRUE(client.send(EventAddRequest{dbr::kDouble, 0, sids[0], 0, DBE_VALUE}));
  ASSERT_TRUE(client.send(EventAddRequest{dbr::kDouble, 0, sids[1], 1, DBE_VALUE}));

  std::atomic<bool> processing{true};
  std::atomic<double> processed{0};
  std::thread processor([&] {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(2);
    double n = 0;
    while (Clock::now() < end) {
      host_.process("soak");
      processed = ++n;
    }
    processing = false;
  });

  const std::uint32_t wantCount[2] = {1, 1000};
  double last[2] = {-1, -1};
  std::size_t updates[2] = {0, 0};
  double longestGapMs = 0;
  std::string fault;
  Clock::time_point previous = Clock::now();
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  Header h;
  const std::uint8_t* payload;
  std::uint32_t subid;
  while (fault.empty() && Clock::now() < deadline) {
    const bool done = !processing && last[0] == processed && last[1] == processed;
    if (done) break;
    // Short waits, so that the end of processing is seen after its last update.
    if (!client.update(&subid, &payload, &h, 0.1)) {
      if (Clock::now() - previous > std::chrono::seconds(5)) fault = "no update for 5 s";
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (processing) {
      longestGapMs =
          std::max(longestGapMs, std::chrono::duration<double, std::milli>(now - previous).count());
    }
    previous = now;
    if (subid > 1) {
      fault = "unknown subscription " + std::to_string(subid);
    } else if (h.dataCount != wantCount[subid]) {
      fault = "count " + std::to_string(h.dataCount) + " on subscription " + std::to_string(subid);
    } else {
      const double v = beDouble(payload);
      if (v <= last[subid])
        fault = "value " + std::to_string(v) + " after " + std::to_string(last[subid]);
      last[subid] = v;
      ++updates[subid];
    }
    // Pauses now and then, so that the output backs up and then drains at once.
    if ((updates[0] + updates[1]) % 500 == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  processor.join();
  EXPECT_EQ(fault, "");
  EXPECT_EQ(last[0], processed.load()) << "the scalar's last value";
  EXPECT_EQ(last[1], processed.load()) << "the array's last value";
  EXPECT_LT(longestGapMs, 1000.0);
  EXPECT_GT(updates[0], 100u);
  EXPECT_GT(updates[1], 100u);
}

// The server in the IOC's life: started by iocInit on its init hook (the
// platform's C routine as much as ours) once registered, from the
// environment a start-up script sets, and stopped by iocShutdown before the
// records its clients' channels point at go.
class CaServerLifecycle : public CaServer {
 protected:
  void TearDown() override {
    for (const char* name : kVariables) unsetenv(name);
    CaServer::TearDown();
  }
  // This test's port, on loopback only, and registerServer.
  void serveFromEnvironment(const std::string& port) {
    const std::string values[] = {"127.0.0.1", port, "NO", "127.0.0.1", std::to_string(port_ + 1)};
    for (std::size_t i = 0; i < std::size(kVariables); ++i)
      setenv(kVariables[i], values[i].c_str(), 1);
    registerServer();
  }
  static constexpr const char* kVariables[] = {
      "EPICS_CAS_INTF_ADDR_LIST", "EPICS_CAS_SERVER_PORT", "EPICS_CAS_AUTO_BEACON_ADDR_LIST",
      "EPICS_CAS_BEACON_ADDR_LIST", "EPICS_CAS_BEACON_PORT"};
};

TEST_F(CaServerLifecycle, ThePlatformsIocInitStartsItAndIocShutdownStopsItUnderBusyClients) {
  serveFromEnvironment(std::to_string(port_));
  host_.loadRecords(R"(record(kelVox, "buf") { field(FTA, "DOUBLE") field(NOA, "4") })");
  ASSERT_EQ(::iocInit(), 0) << ::testing::PrintToString(host_.errors());
  ASSERT_TRUE(serverRunning());
  EXPECT_EQ(serverTcpPort(), port_);

  // One client holds a subscription, another writes as fast as it can,
  // while the records go.
  RawCaClient watcher(tcpPort());
  const auto watched = watcher.open({"buf.A"});
  ASSERT_EQ(watched.size(), 1u);
  ASSERT_TRUE(watcher.send(EventAddRequest{dbr::kDouble, 0, watched[0], 1, DBE_VALUE}));
  EXPECT_EQ(nextUpdate(watcher).size(), 4u);
  std::atomic<int> writes{0};
  std::atomic<bool> shutDown{false};
  std::thread writer([&] {
    RawCaClient client(tcpPort());
    const auto sids = client.open({"buf.A"});
    if (sids.size() != 1) return;
    for (int i = 0; !shutDown; ++i) {
      if (writeDoubles(client, sids[0], {double(i), 1, 2, 3}) != eca::kNormal) return;
      ++writes;
    }
  });
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (writes < 20 && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_GE(writes.load(), 20);

  iocShutdown();
  shutDown = true;  // the connection has closed by now; if not, the writer ends here
  writer.join();
  EXPECT_FALSE(serverRunning());
  EXPECT_EQ(findRecord("buf"), nullptr);
  Header h;
  const std::uint8_t* payload;
  while (watcher.next(&h, &payload, 5.0)) {
  }
  char byte;
  const ssize_t n = recv(watcher.fd(), &byte, 1, MSG_DONTWAIT);
  EXPECT_TRUE(n == 0 || (n < 0 && errno != EAGAIN)) << "the watcher's connection was closed";
}

TEST_F(CaServerLifecycle, ABadSettingFailsIocInitNamingItAndTheRecordsRunOn) {
  serveFromEnvironment("50x");
  host_.loadRecords(R"(record(kelVox, "buf") {})");
  const Status st = kv::iocInit();
  EXPECT_EQ(st.message().rfind("Channel Access server: ", 0), 0u) << st.message();
  EXPECT_NE(st.message().find("EPICS_CAS_SERVER_PORT"), std::string::npos) << st.message();
  EXPECT_FALSE(serverRunning());
  EXPECT_TRUE(iocRunning());
}

}  // namespace
}  // namespace kv::test
