// TestHost: a fresh host for each test, with its errors captured.
#include "test_host.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "generalTimeSup.h"

namespace kv::test {
namespace {

// The test clock: a current-time provider ahead of the system clock that
// answers only while a test has fixed the time.
struct TestClock {
  std::mutex lock;
  bool fixed = false;
  epicsTimeStamp time{};
};

TestClock& testClock() {
  static TestClock clock;
  return clock;
}

int readTestClock(epicsTimeStamp* dest) {
  TestClock& c = testClock();
  std::lock_guard<std::mutex> guard(c.lock);
  if (!c.fixed) return -1;
  *dest = c.time;
  return 0;
}

void fixClock(bool fixed, epicsTimeStamp t) {
  static const int registered =
      generalTimeRegisterCurrentProvider("kelVox test clock", 1, readTestClock);
  if (registered != 0) ADD_FAILURE() << "the test clock could not register";
  TestClock& c = testClock();
  std::lock_guard<std::mutex> guard(c.lock);
  c.fixed = fixed;
  c.time = t;
}

}  // namespace

std::string sourcePath(const std::string& relative) {
  return std::string(KV_SOURCE_DIR) + "/" + relative;
}

std::string libPath(const std::string& file) { return std::string(KV_LIB_DIR) + "/" + file; }

namespace detail {

long put(const std::string& pv, const Raw& raw) {
  dbAddr addr;
  if (long st = dbNameToAddr(pv.c_str(), &addr)) return st;
  return dbPutField(&addr, raw.dbrType, raw.bytes.data(), raw.count);
}

long get(const std::string& pv, short dbrType, bool wholeArray, Raw* raw) {
  dbAddr addr;
  if (long st = dbNameToAddr(pv.c_str(), &addr)) return st;
  long n = wholeArray ? std::max(addr.no_elements, 1L) : 1;
  raw->dbrType = dbrType;
  raw->bytes.assign(static_cast<std::size_t>(n * dbrElementSize(dbrType)), 0);
  long st = dbGetField(&addr, dbrType, raw->bytes.data(), nullptr, &n, nullptr);
  raw->count = st ? 0 : n;
  return st;
}

std::string statusName(long status) {
  return status == 0 ? "0 (success)" : statusSymbol(status) + " (" + statusText(status) + ")";
}

}  // namespace detail

// --- Monitor ------------------------------------------------------------------

Monitor::Monitor(std::shared_ptr<Subscription> sub) : sub_(std::move(sub)) {}

void Monitor::drain() {
  if (!sub_) return;
  std::shared_ptr<const EventCopy> ev;
  while (sub_->pop(&ev, 0)) history_.push_back(ev);
}

bool Monitor::wait(std::size_t n, double timeoutSeconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
  drain();
  while (sub_ && history_.size() < n) {
    double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) break;
    std::shared_ptr<const EventCopy> ev;
    if (sub_->pop(&ev, left)) history_.push_back(ev);
  }
  return history_.size() >= n;
}

std::size_t Monitor::count() {
  drain();
  return history_.size();
}

const std::vector<std::shared_ptr<const EventCopy>>& Monitor::history() {
  drain();
  return history_;
}

// --- TestHost -----------------------------------------------------------------

TestHost::TestHost(bool withKelVox, bool withTestRecord) {
  iocShutdown();  // whatever a test before left behind
  // A test's CA links search this machine only, never the network.
  setenv("EPICS_CA_AUTO_ADDR_LIST", "NO", 1);
  setenv("EPICS_CA_ADDR_LIST", "127.0.0.1", 1);
  releaseKvTestBuffers();
  clearProcessLog();
  setErrorSink([this](const std::string& line) {
    std::lock_guard<std::mutex> lock(errorsMutex_);
    errors_.push_back(line);
  });
  const std::string dbdDir = KV_DBD_DIR;
  auto check = [](const Status& s) {
    if (!s.ok()) ADD_FAILURE() << s.message();
  };
  check(loadDatabase(dbdDir + "/base.dbd", dbdDir));
  if (withKelVox) {
    check(dlload(libPath("libkelVox.so")));
    check(loadDatabase(sourcePath("src/rec/kelVoxRecord.dbd"), dbdDir));
  }
  if (withTestRecord) {
    registerKvTestRecord();
    check(loadDatabase(sourcePath("tests/support/kvTestRecord.dbd"), dbdDir));
  }
}

TestHost::~TestHost() {
  iocShutdown();
  releaseKvTestBuffers();
  clearProcessLog();
  setErrorSink(nullptr);
  useRealClock();
}

void TestHost::loadDbd(const std::string& text) {
  Status s = loadDatabaseText(text, "test.dbd", KV_DBD_DIR);
  if (!s.ok()) ADD_FAILURE() << s.message();
}

void TestHost::loadRecords(const std::string& dbText, const std::string& macros) {
  Status s = loadRecordsStatus(dbText, macros);
  if (!s.ok()) ADD_FAILURE() << s.message();
}

Status TestHost::loadRecordsStatus(const std::string& dbText, const std::string& macros) {
  return loadRecordsText(dbText, "test.db", macros);
}

void TestHost::init() {
  Status s = iocInit();
  if (!s.ok()) ADD_FAILURE() << s.message();
}

epicsTimeStamp TestHost::setClock(epicsTimeStamp t) {
  fixClock(true, t);
  epicsTimeStamp now{};
  if (epicsTimeGetCurrent(&now) != 0) ADD_FAILURE() << "the clock gave no time";
  return now;
}

void TestHost::useRealClock() { fixClock(false, epicsTimeStamp{}); }

void TestHost::process(const std::string& recordName) {
  Status s = processRecord(recordName);
  if (!s.ok()) ADD_FAILURE() << s.message();
}

dbCommon* TestHost::record(const std::string& name) {
  dbCommon* prec = findRecord(name);
  if (!prec) ADD_FAILURE() << "no record " << name;
  return prec;
}

Monitor TestHost::monitor(const std::string& pv, unsigned mask) {
  Status s;
  std::shared_ptr<Subscription> sub = subscribe(pv, mask, &s);
  if (!sub) ADD_FAILURE() << s.message();
  return Monitor(std::move(sub));
}

}  // namespace kv::test

// The kelVox record keeps its channel buffers for the life of the process by
// design; once a test's records are freed, LeakSanitizer would count them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libkelVox.so\n"; }
