// CA links. Between two hosts: kvioc processes on 127.0.0.1, each serving
// on a port of its own and searching the other's. A kelVox record reads an
// array over a CP link and writes arrays back, a forward link processes a
// record over CA, and the target host going away and coming back
// disconnects and reconnects the links by themselves. Within one host: links
// named with CA through the host's own server, while the test keeps
// processing their source, so that libca's threads, the put thread and the
// scan threads meet in one process. With a scripted client in libca's place:
// updates from a foreign thread racing processing, puts coalescing, MS,
// disconnection, a callback that must not wait for a held lock set, and
// links changed at run time (the tests ThreadSanitizer runs, since libca
// itself cannot run under it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include "alarm.h"
#include "ca_link_module.h"
#include "ca_server.h"
#include "dbAccess.h"
#include "dbCommon.h"
#include "dbScan.h"
#include "free_port.h"
#include "host_state.h"
#include "kelVoxRecord.h"
#include "links.h"
#include "loopback_server.h"
#include "menuScan.h"
#include "registryFunction.h"
#include "scratch_dir.h"
#include "test_host.h"

namespace {

// Waits up to `seconds` for pred().
template <class Pred>
bool waitFor(Pred pred, double seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One kvioc running a script: serving on `port`, its CA links searching
// `peerPort`. output() waits for its end.
class Kvioc {
 public:
  Kvioc(const std::string& name, int port, int peerPort, const std::string& db,
        const std::string& commands) {
    base_ = scratch_.file(name);
    std::ofstream(base_ + ".db") << db;
    std::ofstream(base_ + ".cmd") << "dlload " KV_LIB_DIR "/libkelVox.so\n"
                                  << "dlload " KV_LIB_DIR "/libdemo.so\n"
                                  << "dbLoadDatabase(\"demo.dbd\", \"" KV_DBD_DIR ":" KV_SOURCE_DIR
                                     "/src/rec:" KV_SOURCE_DIR "/examples/demo\")\n"
                                  << "dbLoadRecords(\"" << base_ << ".db\")\niocInit\n"
                                  << commands;
    const std::string p = std::to_string(port);
    const std::string command =
        "EPICS_CAS_SERVER_PORT=" + p + " EPICS_CAS_BEACON_PORT=" + std::to_string(port + 1) +
        " EPICS_CA_REPEATER_PORT=" + std::to_string(port + 1) +
        " EPICS_CA_SERVER_PORT=" + std::to_string(peerPort) +
        " EPICS_CA_AUTO_ADDR_LIST=NO EPICS_CA_ADDR_LIST=127.0.0.1 timeout 60 " KV_BIN_DIR
        "/kvioc " +
        base_ + ".cmd </dev/null 2>&1";
    pipe_ = popen(command.c_str(), "r");
  }
  ~Kvioc() { output(); }
  const std::string& output() {
    if (!pipe_) return output_;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe_)) > 0) output_.append(buffer, n);
    status_ = pclose(pipe_);
    pipe_ = nullptr;
    return output_;
  }
  int status() {
    output();
    return status_;
  }

 private:
  kv::test::ScratchDir scratch_{"kv-ca-link"};
  std::string base_;
  FILE* pipe_ = nullptr;
  std::string output_;
  int status_ = -1;
};

// The text kvioc prints after `command` up to the next command echo.
std::string answer(const std::string& out, const std::string& command) {
  const size_t at = out.find("\n" + command + "\n");
  if (at == std::string::npos) return "<no " + command + ">";
  const size_t from = at + command.size() + 2;
  const size_t end = out.find('\n', from);
  return out.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// The target host: a 5-element wave, a record the other host writes into,
// and one it processes through a forward link.
constexpr const char* kTargetDb = R"(
record(kelVox, "t:wave") {
  field(SNAM, "waveGen")
  field(FTVA, "DOUBLE")
  field(NOVA, "5")
}
record(kelVox, "t:res") {
  field(FTA, "DOUBLE")
  field(NOA, "5")
  field(FTB, "DOUBLE")
}
record(kelVox, "t:kick") {
  field(SNAM, "waveGen")
}
)";

// The reading host: stats of the wave (CP) written back as a scalar and,
// through a forward link, a new wave written back as an array (CA), whose
// forward link processes t:kick over CA.
constexpr const char* kReaderDb = R"(
record(kelVox, "r:stats") {
  field(SNAM, "waveStats")
  field(INPA, "t:wave.VALA CP MS")
  field(NOA, "5")
  field(OUTA, "t:res.B")
  field(FLNK, "r:gen")
}
record(kelVox, "r:gen") {
  field(SNAM, "waveGen")
  field(FTVA, "DOUBLE")
  field(NOVA, "5")
  field(OUTA, "t:res.A CA")
  field(FLNK, "t:kick")
}
record(kelVox, "r:cppPassive") {
  field(INPA, "t:wave.VALA CPP")
  field(NOA, "5")
  field(SNAM, "waveStats")
}
record(kelVox, "r:cppOnEvent") {
  field(SCAN, "Event")
  field(EVNT, "77")
  field(INPA, "t:wave.VALA CPP")
  field(NOA, "5")
  field(SNAM, "waveStats")
}
)";

class CaLinks : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // When a circuit drops, libca's common library detaches a thread it has
    // already joined, which stops the ThreadSanitizer runtime in the host
    // whose peer went away; the in-process tests below cover the threads.
    GTEST_SKIP() << "two-host CA links are not run under ThreadSanitizer";
#endif
    targetPort_ = kv::test::freeLoopbackPort();
    readerPort_ = kv::test::freeLoopbackPort();
    ASSERT_NE(targetPort_, 0);
    ASSERT_NE(readerPort_, 0);
    ASSERT_NE(targetPort_, readerPort_);
  }
  int targetPort_ = 0;
  int readerPort_ = 0;
};

TEST_F(CaLinks, ArraysTravelBothWaysAndCpProcessesOnEachUpdate) {
  Kvioc target("target", targetPort_, readerPort_, kTargetDb,
               "epicsThreadSleep 2\n"
               "dbpf t:wave.PROC 1\n"
               "dbgf t:wave.VALA\n"
               "epicsThreadSleep 1.5\n"
               "dbgf t:res.A\n"
               "dbgf t:res.B\n"
               "dbgf t:kick.A\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Kvioc reader("reader", readerPort_, targetPort_, kReaderDb,
               "epicsThreadSleep 3\n"
               "dbgf r:stats.A\n"
               "dbgf r:stats.VALA\n"
               "dbgf r:gen.VALA\n"
               "dbgf r:cppPassive.A\n"
               "dbgf r:cppOnEvent.A\n"
               "dbcar r:stats 1\n"
               "dbcar\n");
  const std::string& t = target.output();
  const std::string& r = reader.output();
  EXPECT_EQ(target.status(), 0) << t;
  EXPECT_EQ(reader.status(), 0) << r;

  const std::string wave = answer(t, "dbgf t:wave.VALA");
  EXPECT_NE(wave.find("DBR_DOUBLE[5]:      0 0.95"), std::string::npos) << t;
  // The processed wave arrived whole and CP processed the reader with it.
  EXPECT_EQ(answer(r, "dbgf r:stats.A"), wave) << r;
  EXPECT_EQ(answer(t, "dbgf t:res.B"), answer(r, "dbgf r:stats.VALA")) << t << r;
  EXPECT_EQ(answer(t, "dbgf t:res.A"), answer(r, "dbgf r:gen.VALA")) << t << r;
  // Once for the first value at connection, once for the processed wave.
  EXPECT_EQ(answer(t, "dbgf t:kick.A"), "DBR_DOUBLE:         0.2") << t;
  EXPECT_TRUE(std::regex_search(
      r, std::regex("r:stats.INPA --> t:wave.VALA  connected  updates 2  failed puts 0")))
      << r;
  // CPP processes only a passive holder.
  EXPECT_EQ(answer(r, "dbgf r:cppPassive.A"), wave) << r;
  EXPECT_EQ(answer(r, "dbgf r:cppOnEvent.A"), "DBR_DOUBLE[5]:      0 0 0 0 0") << r;
  EXPECT_TRUE(std::regex_search(r, std::regex("CA links 6, connected 6, disconnected 0"))) << r;
}

TEST_F(CaLinks, TargetHostGoingAwayDisconnectsAndItsReturnReconnects) {
  const std::string reading =
      "var CHECKkelvoxLINKS 1\n"
      "epicsThreadSleep 2.5\n"
      "dbgf r:stats.A\n"
      "epicsThreadSleep 1\n"
      "dbpf r:stats.PROC 1\n"
      "dbgf r:stats.SEVR\n"
      "dbcar r:stats 1\n"
      "epicsThreadSleep 8\n"
      "dbcar * 1\n"
      "dbgf r:stats.A\n";
  std::string first, second;
  {
    Kvioc reader("reader", readerPort_, targetPort_, kReaderDb, reading);
    {
      Kvioc target("target", targetPort_, readerPort_, kTargetDb, "epicsThreadSleep 2\n");
      first = target.output();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    {
      Kvioc target("target2", targetPort_, readerPort_, kTargetDb,
                   "epicsThreadSleep 1\ndbpf t:wave.PROC 1\ndbpf t:wave.PROC 1\n"
                   "dbgf t:wave.VALA\nepicsThreadSleep 9\n");
      second = target.output();
    }
    const std::string& r = reader.output();
    EXPECT_EQ(answer(r, "dbgf r:stats.A"),
              "DBR_DOUBLE[5]:      0 0 0 0 0");  // first connection: the wave never processed
    EXPECT_NE(r.find("kelVox=\"r:stats\""), std::string::npos) << r;
    EXPECT_NE(r.find(", Disconnected Link (A) to \"t:wave.VALA\""), std::string::npos) << r;
    EXPECT_EQ(answer(r, "dbgf r:stats.SEVR"), "DBR_STRING:          \"INVALID\"") << r;
    EXPECT_NE(r.find("r:stats.INPA --> t:wave.VALA  disconnected"), std::string::npos) << r;
    // Back by itself, with the restarted host's wave.
    const size_t last = r.rfind("dbcar * 1");
    ASSERT_NE(last, std::string::npos) << r;
    EXPECT_NE(r.find("r:stats.INPA --> t:wave.VALA  connected", last), std::string::npos) << r;
    const std::string wave = answer(second, "dbgf t:wave.VALA");
    EXPECT_EQ(r.substr(r.rfind("dbgf r:stats.A\n") + 15, wave.size()), wave) << r << second;
  }
}

// Within one host. src counts its processings into VALA; reader copies
// what its CP link brings, writes it back over CA into sink and processes
// kick through a forward link over CA.
std::atomic<int> sourceRuns{0};
std::atomic<int> kickRuns{0};

long countUp(kelVoxRecord* rec) {
  auto* out = static_cast<double*>(rec->vala);
  const int k = ++sourceRuns;
  for (unsigned long i = 0; i < rec->nova; ++i) out[i] = k + static_cast<double>(i);
  return 0;
}
long copyA(kelVoxRecord* rec) {
  for (unsigned long i = 0; i < rec->nova && i < rec->noa; ++i) {
    static_cast<double*>(rec->vala)[i] = static_cast<const double*>(rec->a)[i];
  }
  return 0;
}
long countKick(kelVoxRecord*) {
  ++kickRuns;
  return 0;
}

constexpr const char* kLoopDb = R"(
record(kelVox, "src") {
  field(SNAM, "countUp")
  field(FTVA, "DOUBLE")
  field(NOVA, "4")
}
record(kelVox, "reader") {
  field(SNAM, "copyA")
  field(INPA, "src.VALA CA CP MS")
  field(NOA, "4")
  field(FTVA, "DOUBLE")
  field(NOVA, "4")
  field(OUTA, "sink.A CA PP")
  field(FLNK, "kick CA")
}
record(kelVox, "sink") {
  field(FTA, "DOUBLE")
  field(NOA, "4")
}
record(kelVox, "kick") {
  field(SNAM, "countKick")
}
)";

class CaLinksInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "libca's circuits stop the ThreadSanitizer runtime (see CaLinks)";
#endif
    port_ = kv::test::freeLoopbackPort();
    ASSERT_NE(port_, 0);
    // libca reads these when iocInit creates its context.
    setenv("EPICS_CA_AUTO_ADDR_LIST", "NO", 1);
    setenv("EPICS_CA_ADDR_LIST", "127.0.0.1", 1);
    setenv("EPICS_CA_SERVER_PORT", std::to_string(port_).c_str(), 1);
    setenv("EPICS_CA_REPEATER_PORT", std::to_string(port_ + 1).c_str(), 1);
    sourceRuns = 0;
    kickRuns = 0;
    for (auto [name, routine] : {std::pair{"countUp", countUp}, std::pair{"copyA", copyA},
                                 std::pair{"countKick", countKick}}) {
      ASSERT_NE(registryFunctionAdd(name, reinterpret_cast<REGISTRYFUNCTION>(routine)), 0);
    }
  }
  void TearDown() override {
    // The links' client first, then the server, both before the host frees
    // the records.
    kv::stopCaLinks();
    kv::ca::stopServer();
  }
  void startServer() {
    kv::Status st = kv::test::startLoopbackServer(port_);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // A field's value read under its record's lock set, as a scan thread
  // would see it.
  std::vector<double> doubles(const std::string& pv) {
    dbCommon* rec = host_.record(pv.substr(0, pv.find('.')));
    dbScanLock(rec);
    auto v = host_.get<std::vector<double>>(pv);
    dbScanUnlock(rec);
    return v;
  }
  int port_ = 0;
  kv::test::TestHost host_;
};

TEST_F(CaLinksInProcess, UpdatesFlowThroughTheHostsOwnServerWhileItsSourceKeepsProcessing) {
  host_.loadRecords(kLoopDb);
  host_.init();
  startServer();
  const std::vector<double> lastWave = {200, 201, 202, 203};
  ASSERT_TRUE(waitFor([&] {
    return kv::caLinkReport("reader", 1).find("INPA --> src.VALA  connected") !=
               std::string::npos &&
           kv::caLinkReport(nullptr, 0).find("disconnected 0") != std::string::npos;
  })) << kv::caLinkReport(nullptr, 1);

  // Processing src from here races libca's callbacks, the CP processing of
  // reader on the scan thread and the put thread's writes into sink.
  for (int i = 0; i < 200; ++i) {
    host_.putOk<epicsUInt8>("src.PROC", 1);
    if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Every step is "newest wins", so the last wave reaches sink whatever was
  // coalesced on the way.
  EXPECT_TRUE(waitFor([&] { return doubles("sink.A") == lastWave; }))
      << ::testing::PrintToString(doubles("sink.A")) << "\n"
      << kv::caLinkReport(nullptr, 2);
  EXPECT_EQ(doubles("reader.A"), lastWave);
  EXPECT_TRUE(waitFor([&] { return kickRuns > 0; }));
  const std::string report = kv::caLinkReport(nullptr, 1);
  EXPECT_NE(report.find("reader.OUTA --> sink.A  connected"), std::string::npos) << report;
  EXPECT_NE(report.find("reader.FLNK --> kick.PROC  connected"), std::string::npos) << report;
  EXPECT_NE(report.find("failed puts 0"), std::string::npos) << report;
  EXPECT_EQ(report.find("failed puts 1"), std::string::npos) << report;
}

// libca's side, scripted: channels are opened by name, the test connects
// them and sends updates from threads of its own, and puts are recorded.
namespace scripted {

struct Channel {
  std::string name;
  void* user = nullptr;
};

const KvCaLinkHooks* hooks = nullptr;
std::mutex mutex;
std::vector<std::unique_ptr<Channel>> channels;
std::vector<std::pair<std::string, std::vector<double>>> puts;  // DOUBLE, LONG and CHAR puts
std::vector<long> putTypes;                                     // the CA type of each
std::vector<std::string> closed;                                // channels closed, in order

int start(const KvCaLinkHooks* h) {
  hooks = h;
  return 0;
}
void* open(const char* name, void* user, int) {
  std::lock_guard<std::mutex> lock(mutex);
  channels.push_back(std::make_unique<Channel>(Channel{name, user}));
  return channels.back().get();
}
int put(void* channel, long type, unsigned long count, const void* value, int) {
  std::vector<double> v;
  for (unsigned long i = 0; i < count; ++i) {
    v.push_back(type == 6   ? static_cast<const double*>(value)[i]
                : type == 5 ? static_cast<const epicsInt32*>(value)[i]
                            : static_cast<const epicsUInt8*>(value)[i]);
  }
  std::lock_guard<std::mutex> lock(mutex);
  puts.emplace_back(static_cast<Channel*>(channel)->name, v);
  putTypes.push_back(type);
  return 0;
}
void close(void* channel) {
  std::lock_guard<std::mutex> lock(mutex);
  closed.push_back(static_cast<Channel*>(channel)->name);
}
void stop() {}
const KvCaLinkApi api = {start, open, put, close, stop};

void* userOf(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex);
  for (auto& c : channels) {
    if (c->name == name) return c->user;
  }
  return nullptr;
}

// A DBR_TIME_DOUBLE payload: status, severity, stamp, pad, then the values.
void sendWave(const std::string& name, double first, int count, epicsInt16 severity) {
  std::vector<char> dbr(16 + sizeof(double) * static_cast<size_t>(count), 0);
  const epicsInt16 status = severity ? 3 : 0;  // HIGH when alarmed
  std::memcpy(dbr.data(), &status, 2);
  std::memcpy(dbr.data() + 2, &severity, 2);
  for (int i = 0; i < count; ++i) {
    const double v = first + i;
    std::memcpy(dbr.data() + 16 + sizeof v * static_cast<size_t>(i), &v, sizeof v);
  }
  hooks->update(userOf(name), 14 + 6, count, dbr.data());
}

std::vector<std::vector<double>> putsTo(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::vector<double>> out;
  for (auto& p : puts) {
    if (p.first == name) out.push_back(p.second);
  }
  return out;
}

}  // namespace scripted

constexpr const char* kScriptedDb = R"(
record(kelVox, "reader") {
  field(SNAM, "copyA")
  field(INPA, "far:wave CP MS")
  field(NOA, "4")
  field(FTVA, "DOUBLE")
  field(NOVA, "4")
  field(OUTA, "far:sink PP")
  field(FLNK, "far:kick")
}
record(calc, "counter") {
  field(INPA, "far:count CPP")
  field(CALC, "VAL+1")
}
record(calc, "tick") {
  field(CALC, "VAL+1")
}
record(waveform, "near") {
  field(FTVL, "DOUBLE")
  field(NELM, "4")
}
)";

class CaLinksScripted : public ::testing::Test {
 protected:
  CaLinksScripted() {
    scripted::channels.clear();
    scripted::puts.clear();
    scripted::putTypes.clear();
    scripted::closed.clear();
    kv::setCaLinkClient(&scripted::api);
    EXPECT_NE(registryFunctionAdd("copyA", reinterpret_cast<REGISTRYFUNCTION>(copyA)), 0);
    host_.loadRecords(kScriptedDb);
    host_.init();
  }
  ~CaLinksScripted() override {
    kv::stopCaLinks();
    kv::setCaLinkClient(nullptr);
  }
  void connectAll() {
    scripted::hooks->connection(scripted::userOf("far:wave"), 1, 6, 4);
    scripted::hooks->connection(scripted::userOf("far:sink"), 1, 6, 4);
    scripted::hooks->connection(scripted::userOf("far:kick.PROC"), 1, 4, 1);
  }
  template <class T>
  T lockedGet(const std::string& pv) {
    dbCommon* rec = host_.record("reader");
    dbScanLock(rec);
    T v = host_.get<T>(pv);
    dbScanUnlock(rec);
    return v;
  }
  kv::test::TestHost host_;
};

TEST_F(CaLinksScripted, UpdatesFromForeignThreadsProcessTheHolderAndTheNewestPutWins) {
  ASSERT_NE(scripted::userOf("far:kick.PROC"), nullptr) << "a forward link writes PROC";
  connectAll();
  // Two "libca" threads send 300 waves between them while this thread reads
  // the record; the last wave is MAJOR.
  auto sender = [](int from) {
    for (int k = from; k < 300; k += 2) scripted::sendWave("far:wave", k * 10, 4, 0);
  };
  std::thread even(sender, 0), odd(sender, 1);
  for (int i = 0; i < 100; ++i) (void)lockedGet<epicsUInt16>("reader.SEVR");
  even.join();
  odd.join();
  scripted::sendWave("far:wave", 5000, 4, MAJOR_ALARM);
  const std::vector<double> last = {5000, 5001, 5002, 5003};
  ASSERT_TRUE(waitFor([&] {
    auto p = scripted::putsTo("far:sink");
    return !p.empty() && p.back() == last;
  })) << kv::caLinkReport(nullptr, 2);
  EXPECT_EQ(lockedGet<std::vector<double>>("reader.A"), last);
  EXPECT_TRUE(waitFor([&] { return lockedGet<epicsUInt16>("reader.SEVR") == MAJOR_ALARM; }));
  // Every processing wrote sink once, coalesced on the way; each put whole.
  const auto sinkPuts = scripted::putsTo("far:sink");
  EXPECT_LE(sinkPuts.size(), 301u);
  for (const auto& p : sinkPuts) EXPECT_EQ(p.size(), 4u);
  const auto kicks = scripted::putsTo("far:kick.PROC");
  ASSERT_FALSE(kicks.empty());
  EXPECT_EQ(kicks.back(), std::vector<double>{1});
  const std::string report = kv::caLinkReport("reader", 1);
  EXPECT_NE(report.find("reader.INPA --> far:wave  connected  updates 301  failed puts 0"),
            std::string::npos)
      << report;
}

TEST_F(CaLinksScripted, AnUpdateNeverWaitsForTheHoldersLockSet) {
  connectAll();
  dbCommon* rec = host_.record("reader");
  dbScanLock(rec);
  auto delivered = std::async(std::launch::async, [] { scripted::sendWave("far:wave", 7, 4, 0); });
  EXPECT_EQ(delivered.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the callback waited for a lock set held by processing";
  dbScanUnlock(rec);
  delivered.wait();
  const std::vector<double> wave = {7, 8, 9, 10};
  EXPECT_TRUE(waitFor([&] { return lockedGet<std::vector<double>>("reader.A") == wave; }));
}

TEST_F(CaLinksScripted, DisconnectedLinksFailTheirGetsAndPuts) {
  connectAll();
  scripted::sendWave("far:wave", 1, 4, 0);
  ASSERT_TRUE(waitFor([] { return !scripted::putsTo("far:sink").empty(); }));
  scripted::hooks->connection(scripted::userOf("far:wave"), 0, -1, 0);
  scripted::hooks->connection(scripted::userOf("far:sink"), 0, -1, 0);
  host_.process("reader");
  EXPECT_EQ(lockedGet<epicsUInt16>("reader.SEVR"), INVALID_ALARM);
  EXPECT_EQ(lockedGet<epicsUInt16>("reader.STAT"), LINK_ALARM);
  long n = 4;
  double buffer[4];
  dbCommon* rec = host_.record("reader");
  auto* kv = reinterpret_cast<kelVoxRecord*>(rec);
  dbScanLock(rec);
  EXPECT_EQ(dbGetLinkValue(&kv->inpa, DBR_DOUBLE, buffer, nullptr, &n), S_db_notFound);
  EXPECT_EQ(dbPutLinkValue(&kv->outa, DBR_DOUBLE, buffer, 4), S_db_notFound);
  EXPECT_FALSE(dbIsLinkConnected(&kv->inpa));
  dbScanUnlock(rec);
  // The cycle stopped at the failed input, so only the put above failed.
  const std::string report = kv::caLinkReport("reader", 1);
  EXPECT_NE(report.find("reader.OUTA --> far:sink  disconnected  updates 0  failed puts 1"),
            std::string::npos)
      << report;
  // Connected again: the first value of the new connection is fetched anew.
  connectAll();
  dbScanLock(rec);
  EXPECT_EQ(dbGetLinkValue(&kv->inpa, DBR_DOUBLE, buffer, nullptr, &n), S_db_notFound)
      << "no value yet from the new connection";
  dbScanUnlock(rec);
  scripted::sendWave("far:wave", 40, 4, 0);
  const std::vector<double> wave = {40, 41, 42, 43};
  EXPECT_TRUE(waitFor([&] { return lockedGet<std::vector<double>>("reader.A") == wave; }));
}

// Whether a CPP input's holder is Passive is read under its lock set when
// the request's turn comes, never on libca's thread: an update that comes
// while the record is locked and turned from Passive does not process it.
TEST_F(CaLinksScripted, ACppInputProcessesItsHolderOnlyWhilePassive) {
  scripted::hooks->connection(scripted::userOf("far:count"), 1, 6, 1);
  scripted::sendWave("far:count", 1, 1, 0);
  ASSERT_TRUE(waitFor([&] { return host_.get<double>("counter.VAL") == 1; }));
  dbCommon* counter = host_.record("counter");
  dbScanLock(counter);
  scripted::sendWave("far:count", 2, 1, 0);
  counter->scan = menuScanEvent;
  dbScanUnlock(counter);
  // The scan-once queue is first in, first out: once tick has processed,
  // the update's request has had its turn.
  scanOnce(host_.record("tick"));
  ASSERT_TRUE(waitFor([&] { return host_.get<double>("tick.VAL") == 1; }));
  EXPECT_EQ(host_.get<double>("counter.VAL"), 1) << "processed while not Passive";
  dbScanLock(counter);
  counter->scan = menuScanPassive;
  dbScanUnlock(counter);
  scripted::sendWave("far:count", 3, 1, 0);
  EXPECT_TRUE(waitFor([&] { return host_.get<double>("counter.VAL") == 2; }));
}

// The holder of a CP input processes when the link goes down, and its
// failing fetch raises LINK/INVALID with no other processing.
TEST_F(CaLinksScripted, ACpInputThatDisconnectsProcessesItsRecordIntoLinkInvalid) {
  connectAll();
  scripted::sendWave("far:wave", 1, 4, 0);
  ASSERT_TRUE(waitFor([&] { return lockedGet<epicsUInt16>("reader.SEVR") == NO_ALARM; }));
  scripted::hooks->connection(scripted::userOf("far:wave"), 0, -1, 0);
  EXPECT_TRUE(waitFor([&] { return lockedGet<epicsUInt16>("reader.SEVR") == INVALID_ALARM; }));
  EXPECT_EQ(lockedGet<epicsUInt16>("reader.STAT"), LINK_ALARM);
}

// A target that comes back with another field type: libca keeps the
// subscription's type, so the held value stays as it came, while a write
// goes out in the target's new type.
TEST_F(CaLinksScripted, ATargetBackWithAnotherTypeIsWrittenInItsNewType) {
  connectAll();
  void* wave = scripted::userOf("far:wave");
  scripted::hooks->connection(wave, 0, -1, 0);
  scripted::hooks->connection(wave, 1, 5, 4);  // now a LONG array
  scripted::sendWave("far:wave", 20, 4, 0);    // still DBR_TIME_DOUBLE
  const std::vector<double> held = {20, 21, 22, 23};
  ASSERT_TRUE(waitFor([&] { return lockedGet<std::vector<double>>("reader.A") == held; }));
  dbCommon* rec = host_.record("reader");
  auto* kv = reinterpret_cast<kelVoxRecord*>(rec);
  const double out[4] = {-2, 3, 4, 5};
  dbScanLock(rec);
  EXPECT_EQ(dbPutLinkValue(&kv->inpa, DBR_DOUBLE, out, 4), 0);
  dbScanUnlock(rec);
  ASSERT_TRUE(waitFor([] { return !scripted::putsTo("far:wave").empty(); }));
  // The record's forward link may write far:kick.PROC after this put.
  std::lock_guard<std::mutex> lock(scripted::mutex);
  std::size_t last = scripted::puts.size() - 1;
  while (scripted::puts[last].first != "far:wave") --last;
  EXPECT_EQ(scripted::puts[last].second, (std::vector<double>{-2, 3, 4, 5}));
  EXPECT_EQ(scripted::putTypes[last], 5);
}

// libca hands over DBR_TIME_<type> payloads: the value starts after the
// status, severity and stamp, aligned for its type. One element of each CA
// type, the bytes around it set to junk, reads back through the link.
TEST_F(CaLinksScripted, AnUpdateOfEachCaTypeIsReadFromWhereItsValueStarts) {
  struct Case {
    short caType;
    int valueOffset;  // in the platform's dbr_time_<type> structure
    std::vector<unsigned char> value;
  };
  const epicsInt16 s16 = 42;
  const float f32 = 42.0f;
  const epicsInt32 s32 = 42;
  const double f64 = 42.0;
  auto bytes = [](const void* p, size_t n) {
    const auto* b = static_cast<const unsigned char*>(p);
    return std::vector<unsigned char>(b, b + n);
  };
  const Case cases[] = {
      {0, 12, {'4', '2', 0}},  {1, 14, bytes(&s16, 2)}, {2, 12, bytes(&f32, 4)},
      {3, 14, bytes(&s16, 2)}, {4, 15, {42}},           {5, 12, bytes(&s32, 4)},
      {6, 16, bytes(&f64, 8)},
  };
  void* wave = scripted::userOf("far:wave");
  dbCommon* rec = host_.record("reader");
  auto* kv = reinterpret_cast<kelVoxRecord*>(rec);
  for (const Case& c : cases) {
    SCOPED_TRACE("CA type " + std::to_string(c.caType));
    scripted::hooks->connection(wave, 1, c.caType, 1);
    std::vector<unsigned char> dbr(64, 0x7F);
    const epicsInt16 noAlarm[2] = {0, 0};
    std::memcpy(dbr.data(), noAlarm, sizeof noAlarm);
    std::memcpy(dbr.data() + c.valueOffset, c.value.data(), c.value.size());
    scripted::hooks->update(wave, 14 + c.caType, 1, dbr.data());
    double got[4] = {};
    long n = 4;
    dbScanLock(rec);
    EXPECT_EQ(dbGetLinkValue(&kv->inpa, DBR_DOUBLE, got, nullptr, &n), 0);
    dbScanUnlock(rec);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(got[0], 42.0);
  }
}

// A running record's input moves from CA to a record of this host, to CA
// under another name, and to a constant: values come from the new source
// only, the old channel is closed, and the lock sets follow the link.
TEST_F(CaLinksScripted, ALinkChangedAtRunTimeTakesItsValuesFromTheNewSource) {
  using Wave = std::vector<double>;
  auto setOf = [&](const char* name) { return host_.record(name)->lset->lockSet.load(); };
  auto closed = [] {
    std::lock_guard<std::mutex> lock(scripted::mutex);
    return scripted::closed;
  };
  connectAll();
  scripted::sendWave("far:wave", 1, 4, 0);
  ASSERT_TRUE(waitFor([&] { return lockedGet<Wave>("reader.A") == Wave{1, 2, 3, 4}; }));

  host_.putOk("reader.INPA", std::string("near"));
  EXPECT_EQ(closed(), std::vector<std::string>{"far:wave"});
  EXPECT_EQ(setOf("reader"), setOf("near"));
  host_.putOk("near", Wave{7, 8, 9, 10});
  host_.process("reader");
  EXPECT_EQ(lockedGet<Wave>("reader.A"), (Wave{7, 8, 9, 10}));

  host_.putOk("reader.INPA", std::string("far:other CP"));
  ASSERT_NE(scripted::userOf("far:other"), nullptr) << "a channel for the new name";
  EXPECT_NE(setOf("reader"), setOf("near"));
  scripted::hooks->connection(scripted::userOf("far:other"), 1, 6, 4);
  scripted::sendWave("far:other", 20, 4, 0);  // CP: the update processes reader
  EXPECT_TRUE(waitFor([&] { return lockedGet<Wave>("reader.A") == Wave{20, 21, 22, 23}; }));

  host_.putOk("reader.INPA", std::string(""));
  EXPECT_EQ(closed(), (std::vector<std::string>{"far:wave", "far:other"}));
  host_.putOk("near", Wave{0, 0, 0, 0});
  host_.process("reader");
  EXPECT_EQ(lockedGet<Wave>("reader.A"), (Wave{20, 21, 22, 23}));  // a constant leaves it
  EXPECT_EQ(kv::caLinkReport("reader", 1).find("reader.INPA"), std::string::npos);
}

}  // namespace
