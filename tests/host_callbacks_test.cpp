// What routines call on the database side besides their own record:
// callbacks (three threads by priority, bounded queues, delayed requests,
// record completions), dbScanPassive, and the dbGetLink/dbPutLink forms.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "callback.h"
#include "dbAccess.h"
#include "dbCommon.h"
#include "epicsThread.h"
#include "kvTestRecord.h"
#include "test_host.h"

namespace kv::test {
namespace {

// What the callbacks saw, for the test thread to wait on.
struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> entries;
  bool open = true;  // a blocking callback waits while false

  void add(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back(s);
    changed.notify_all();
  }
  bool waitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return entries.size() >= n; });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
  void setOpen(bool o) {
    std::lock_guard<std::mutex> lock(mutex);
    open = o;
    changed.notify_all();
  }
};
Seen* gSeen = nullptr;

// A callback whose user is a label: notes the label and the thread.
void note(CALLBACK* pcb) {
  void* label = nullptr;
  callbackGetUser(label, pcb);
  gSeen->add(std::string(static_cast<const char*>(label)) + "@" + epicsThreadGetNameSelf());
}

// Holds its thread until the test opens the gate.
void block(CALLBACK*) {
  gSeen->add("blocking");
  std::unique_lock<std::mutex> lock(gSeen->mutex);
  gSeen->changed.wait(lock, [] { return gSeen->open; });
}

CALLBACK make(CALLBACKFUNC f, int priority, const char* label) {
  CALLBACK cb{};
  callbackSetCallback(f, &cb);
  callbackSetPriority(priority, &cb);
  callbackSetUser(label, &cb);
  return cb;
}

class Callbacks : public ::testing::Test {
 protected:
  void SetUp() override { gSeen = &seen_; }
  void TearDown() override {
    seen_.setOpen(true);
    host_.reset();  // stops the callback threads before seen_ goes
    gSeen = nullptr;
    callbackSetQueueSize(2000);  // the platform's default, for the next test
  }
  void start(const std::string& db = "") {
    host_ = std::make_unique<TestHost>(false, true);
    if (!db.empty()) host_->loadRecords(db);
    host_->init();
  }
  Seen seen_;
  std::unique_ptr<TestHost> host_;
};

TEST_F(Callbacks, EachPriorityRunsOnItsOwnThreadInRequestOrder) {
  start();
  CALLBACK low1 = make(note, priorityLow, "low1"), low2 = make(note, priorityLow, "low2");
  CALLBACK medium = make(note, priorityMedium, "medium"), high = make(note, priorityHigh, "high");
  for (CALLBACK* cb : {&low1, &low2, &medium, &high}) EXPECT_EQ(callbackRequest(cb), 0);
  ASSERT_TRUE(seen_.waitFor(4));
  std::vector<std::string> got = seen_.snapshot();
  std::vector<std::string> lows;
  for (const std::string& s : got) {
    if (s.rfind("low", 0) == 0) lows.push_back(s);
  }
  EXPECT_EQ(lows, (std::vector<std::string>{"low1@cbLow", "low2@cbLow"}));
  EXPECT_NE(std::find(got.begin(), got.end(), "medium@cbMedium"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "high@cbHigh"), got.end());
  EXPECT_LT(epicsThreadGetPriority(epicsThreadGetId("cbLow")),
            epicsThreadGetPriority(epicsThreadGetId("cbMedium")));
  EXPECT_LT(epicsThreadGetPriority(epicsThreadGetId("cbMedium")),
            epicsThreadGetPriority(epicsThreadGetId("cbHigh")));
}

TEST_F(Callbacks, BadRequestsAreRefusedWithAReason) {
  start();
  CALLBACK bad = make(note, 3, "bad");
  EXPECT_EQ(callbackRequest(&bad), S_db_badLset);
  EXPECT_EQ(callbackRequest(nullptr), S_db_notInit);
  EXPECT_EQ(callbackSetQueueSize(10), -1) << "the threads already run";
  EXPECT_EQ(host_->errors(),
            (std::vector<std::string>{"callbackRequest: invalid priority 3",
                                      "callbackRequest: no callback",
                                      "callbackSetQueueSize: the callback threads already run"}));
}

// A full queue refuses plain requests (the platform's line, once per
// overflow) but keeps every record completion, which runs once there is room.
TEST_F(Callbacks, AFullQueueRefusesRequestsButKeepsRecordCompletions) {
  ASSERT_EQ(callbackSetQueueSize(2), 0);
  start(R"(record(kvTest, "done1") {} record(kvTest, "done2") {})");
  seen_.setOpen(false);
  CALLBACK blocker = make(block, priorityLow, "blocker");
  ASSERT_EQ(callbackRequest(&blocker), 0);
  ASSERT_TRUE(seen_.waitFor(1));  // the thread is now held: the queue is empty
  CALLBACK a = make(note, priorityLow, "a"), b = make(note, priorityLow, "b");
  CALLBACK c = make(note, priorityLow, "c"), d = make(note, priorityLow, "d");
  EXPECT_EQ(callbackRequest(&a), 0);
  EXPECT_EQ(callbackRequest(&b), 0);
  EXPECT_EQ(callbackRequest(&c), S_db_bufFull);
  EXPECT_EQ(callbackRequest(&d), S_db_bufFull);
  CALLBACK complete1{}, complete2{};
  callbackRequestProcessCallback(&complete1, priorityLow, host_->record("done1"));
  callbackRequestProcessCallback(&complete2, priorityLow, host_->record("done2"));
  CALLBACK other = make(note, priorityMedium, "other");
  EXPECT_EQ(callbackRequest(&other), 0) << "the other queues are not full";
  EXPECT_EQ(host_->errors(), std::vector<std::string>{"callbackRequest: cbLow ring buffer full"});
  seen_.setOpen(true);
  ASSERT_TRUE(seen_.waitFor(4));
  for (int i = 0; i < 1000 && processLog().size() < 2; ++i) epicsThreadSleep(0.01);
  EXPECT_EQ(processLog(), (std::vector<std::string>{"done1", "done2"}));
  std::vector<std::string> got = seen_.snapshot();
  EXPECT_EQ(std::count(got.begin(), got.end(), "c@cbLow"), 0);
  // Room again: requests are taken, and the next overflow is reported again.
  CALLBACK e = make(note, priorityLow, "e");
  EXPECT_EQ(callbackRequest(&e), 0);
  ASSERT_TRUE(seen_.waitFor(5));
}

TEST_F(Callbacks, DelayedRequestsRunAfterTheirDelayUnlessCancelled) {
  start();
  CALLBACK cancelled = make(note, priorityHigh, "cancelled");
  CALLBACK later = make(note, priorityHigh, "later");
  CALLBACK restarted = make(note, priorityHigh, "restarted");
  // Delays long enough that a loaded machine cannot let one expire before
  // the cancel or the restart that follows it.
  const auto t0 = std::chrono::steady_clock::now();
  callbackRequestDelayed(&cancelled, 0.3);
  callbackRequestDelayed(&restarted, 0.25);
  callbackRequestDelayed(&restarted, 0.1);  // starts over: runs once, after 0.1 s
  callbackRequestDelayed(&later, 0.2);
  callbackCancelDelayed(&cancelled);
  ASSERT_TRUE(seen_.waitFor(2));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  // Past the cancelled one's and the first restart's times: neither ran.
  std::this_thread::sleep_until(t0 + std::chrono::milliseconds(500));
  EXPECT_EQ(seen_.snapshot(), (std::vector<std::string>{"restarted@cbHigh", "later@cbHigh"}));
}

TEST_F(Callbacks, AProcessCallbackRunsTheRecordSupport) {
  start(R"(record(kvTest, "r") {})");
  clearProcessLog();
  CALLBACK cb{};
  callbackRequestProcessCallbackDelayed(&cb, priorityMedium, host_->record("r"), 0.001);
  for (int i = 0; i < 1000 && processLog().empty(); ++i) epicsThreadSleep(0.01);
  EXPECT_EQ(processLog(), std::vector<std::string>{"r"});
  EXPECT_EQ(cb.priority, priorityMedium);
  EXPECT_EQ(cb.user, host_->record("r"));
}

TEST(ScanPassive, ProcessesOnlyAPassiveTarget) {
  TestHost host(false, true);
  host.loadRecords(R"(record(kvTest, "from") {} record(kvTest, "passive") {}
      record(kvTest, "periodic") { field(SCAN, "10 second") })");
  host.init();
  clearProcessLog();
  dbCommon* from = host.record("from");
  dbScanLock(from);
  EXPECT_EQ(dbScanPassive(from, host.record("passive")), 0);
  EXPECT_EQ(dbScanPassive(from, host.record("periodic")), 0);
  dbScanUnlock(from);
  EXPECT_EQ(processLog(), std::vector<std::string>{"passive"});
  EXPECT_EQ(dbScanPassive(from, nullptr), S_db_errArg);
}

TEST(LinkForms, ConstantLinksAreSkippedAndOthersReadAndWrite) {
  TestHost host(false, true);
  host.loadRecords(R"(record(kvTest, "src") { field(VAL, "2.5") }
      record(kvTest, "dst") {}
      record(kvTest, "r") { field(INP, "src.VAL") field(OUT, "dst.VAL") }
      record(kvTest, "c") { field(INP, "7") field(OUT, "") })");
  host.init();
  auto* r = reinterpret_cast<kvTestRecord*>(host.record("r"));
  auto* c = reinterpret_cast<kvTestRecord*>(host.record("c"));
  double v = -1;
  dbScanLock(host.record("c"));
  EXPECT_EQ(dbGetLink(&c->inp, DBR_DOUBLE, &v, 0, 0), 0);
  EXPECT_EQ(v, -1) << "a CONSTANT link is left alone";
  EXPECT_EQ(dbPutLink(&c->out, DBR_DOUBLE, &v, 1), 0);
  dbScanUnlock(host.record("c"));
  dbScanLock(host.record("r"));
  EXPECT_EQ(dbGetLink(&r->inp, DBR_DOUBLE, &v, 0, 0), 0);
  EXPECT_EQ(v, 2.5);
  const double out = 4.5;
  EXPECT_EQ(dbPutLink(&r->out, DBR_DOUBLE, &out, 1), 0);
  dbScanUnlock(host.record("r"));
  EXPECT_EQ(host.get<double>("dst.VAL"), 4.5);
}

}  // namespace
}  // namespace kv::test
