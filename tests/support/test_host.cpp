// TestHost: a fresh host for each test, on the test kit's TestIoc.
#include "test_host.h"

#include <chrono>
#include <cstdlib>

namespace kv::test {

std::string sourcePath(const std::string& relative) {
  return std::string(KV_SOURCE_DIR) + "/" + relative;
}

std::string libPath(const std::string& file) { return std::string(KV_LIB_DIR) + "/" + file; }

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
  // A test's CA links search this machine only, never the network.
  setenv("EPICS_CA_AUTO_ADDR_LIST", "NO", 1);
  setenv("EPICS_CA_ADDR_LIST", "127.0.0.1", 1);
  releaseKvTestBuffers();
  clearProcessLog();
  const std::string dbdDir = KV_DBD_DIR;
  auto check = [](const Status& s) {
    if (!s.ok()) ADD_FAILURE() << s.message();
  };
  check(kv::loadDatabase(dbdDir + "/base.dbd", dbdDir));
  if (withKelVox) check(kv::loadDatabase(sourcePath("src/rec/kelVoxRecord.dbd"), dbdDir));
  if (withTestRecord) {
    registerKvTestRecord();
    check(kv::loadDatabase(sourcePath("tests/support/kvTestRecord.dbd"), dbdDir));
  }
}

TestHost::~TestHost() {
  iocShutdown();
  releaseKvTestBuffers();
  clearProcessLog();
}

Status TestHost::loadRecordsStatus(const std::string& dbText, const std::string& macros) {
  return kv::loadRecordsText(dbText, "test.db", macros);
}

Monitor TestHost::monitor(const std::string& pv, unsigned mask, TestWhere where) {
  Status s;
  std::shared_ptr<Subscription> sub = subscribe(pv, mask, &s);
  if (!sub) fail(where, s.message());
  return Monitor(std::move(sub));
}

}  // namespace kv::test

// The kelVox record keeps its channel buffers for the life of the process by
// design; once a test's records are freed, LeakSanitizer would count them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libkelVox.so\n"; }
