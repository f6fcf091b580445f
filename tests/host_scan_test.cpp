// Start-up and scanning: init order and failures, PINI by phase, periodic
// scan threads, scan-once, the processing rules (active, disabled), and
// concurrent client access while records scan (run it under TSan too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "alarm.h"
#include "dbAccess.h"
#include "dbCommon.h"
#include "dbScan.h"
#include "kvTestRecord.h"
#include "test_host.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// Polls until pred holds or the time is up.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 2000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Startup, FailingInitRecordIsReportedAndTheRecordStillRuns) {
  TestHost host(false, true);
  host.loadRecords(R"(
    record(kvTest, "bad") { field(IERR, "0x01F50023") }
    record(kvTest, "good") {}
  )");
  host.init();
  std::vector<std::string> errors = host.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("record bad"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("failed: Subroutine not found"), std::string::npos) << errors[0];
  host.process("bad");
  host.getEq<epicsUInt32>("bad.NPRC", 1);
}

TEST(Startup, PiniRecordsProcessInPhaseOrder) {
  TestHost host(false, true);
  host.loadRecords(R"(
    record(kvTest, "p2") { field(PINI, "YES") field(PHAS, "2") }
    record(kvTest, "p0") { field(PINI, "YES") }
    record(kvTest, "none") {}
    record(kvTest, "p1") { field(PINI, "YES") field(PHAS, "1") }
    record(kvTest, "p0b") { field(PINI, "YES") }
  )");
  host.init();
  EXPECT_EQ(processLog(), (std::vector<std::string>{"p0", "p0b", "p1", "p2"}));
}

TEST(Startup, SecondInitAndLateLoadsAreRefused) {
  TestHost host(false, true);
  host.loadRecords(R"(record(kvTest, "a") {})");
  host.init();
  EXPECT_FALSE(iocInit().ok());
  EXPECT_FALSE(host.loadRecordsStatus(R"(record(kvTest, "b") {})").ok());
  EXPECT_EQ(findRecord("b"), nullptr);
}

TEST(Scanning, PeriodicRecordsRunAtTheirRate) {
  TestHost host(false, true);
  host.loadRecords(R"(
    record(kvTest, "fast") { field(SCAN, ".1 second") }
    record(kvTest, "slow") { field(SCAN, "10 second") }
  )");
  host.init();
  std::this_thread::sleep_for(550ms);
  epicsUInt32 n = host.get<epicsUInt32>("fast.NPRC");
  EXPECT_GE(n, 3u);
  EXPECT_LE(n, 7u);
  host.getEq<epicsUInt32>("slow.NPRC", 0);
}

TEST(Scanning, ChangingScanMovesTheRecord) {
  TestHost host(false, true);
  host.loadRecords(R"(record(kvTest, "r") {})");
  host.init();
  host.putOk("r.SCAN", std::string(".1 second"));
  EXPECT_TRUE(eventually([&] { return host.get<epicsUInt32>("r.NPRC") >= 2; }));
  host.putOk("r.SCAN", std::string("Passive"));
  std::this_thread::sleep_for(150ms);  // a scan already under way may finish
  epicsUInt32 n = host.get<epicsUInt32>("r.NPRC");
  std::this_thread::sleep_for(300ms);
  host.getEq<epicsUInt32>("r.NPRC", n);
}

TEST(Scanning, ScanOnceProcessesOnItsThread) {
  TestHost host(false, true);
  host.loadRecords(R"(record(kvTest, "r") {})");
  host.init();
  EXPECT_EQ(scanOnce(host.record("r")), 0);
  EXPECT_TRUE(eventually([&] { return host.get<epicsUInt32>("r.NPRC") == 1; }));
}

TEST(Processing, AnActiveRecordIsNotProcessedAgain) {
  TestHost host(false, true);
  host.loadRecords(R"(record(kvTest, "r") {})");
  host.init();
  host.process("r");  // out of its initial INVALID alarm
  dbCommon* prec = host.record("r");
  dbScanLock(prec);
  prec->pact = 1;
  for (int i = 0; i < 11; ++i) EXPECT_EQ(dbProcess(prec), 0);
  // The eleventh attempt on a busy record raises a SCAN alarm.
  EXPECT_EQ(prec->stat, epicsAlarmScan);
  EXPECT_EQ(prec->sevr, epicsSevInvalid);
  prec->pact = 0;
  dbScanUnlock(prec);
  host.getEq<epicsUInt32>("r.NPRC", 1);
}

TEST(Processing, ADisabledRecordTakesTheDisableAlarm) {
  TestHost host(false, true);
  host.loadRecords(R"(
    record(kvTest, "sw") { field(LVAL, "1") }
    record(kvTest, "r") { field(SDIS, "sw.LVAL") field(DISS, "MAJOR") }
  )");
  host.init();
  host.process("r");
  host.getEq<epicsUInt32>("r.NPRC", 0);
  host.getEq<std::string>("r.STAT", "DISABLE");
  host.getEq<std::string>("r.SEVR", "MAJOR");
  host.putOk("sw.LVAL", epicsInt32{0});
  host.process("r");
  host.getEq<epicsUInt32>("r.NPRC", 1);
  host.getEq<std::string>("r.SEVR", "NO_ALARM");
}

// Scan threads process linked records while client threads put, get and
// subscribe. The assertions are light: the run is for ThreadSanitizer.
TEST(Scanning, PeriodicScanningWithConcurrentClients) {
  TestHost host(false, true);
  host.loadRecords(R"(
    record(kvTest, "src") { field(SCAN, ".1 second") field(NELM, "16") }
    record(kvTest, "mid") { field(SCAN, ".1 second") field(INP, "src.VAL") field(OUT, "dst.VAL PP") }
    record(kvTest, "dst") { field(FLNK, "tail") }
    record(kvTest, "tail") { field(INP, "dst.VAL") }
    record(kvTest, "other") { field(SCAN, ".1 second") }
  )");
  host.init();
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 3; ++c) {
    clients.emplace_back([&, c] {
      Status st;
      auto sub = subscribe(c == 0 ? "tail.VAL" : "src.ARR", DBE_VALUE, &st, 4);
      std::vector<std::string> text;
      double v = c;
      while (!stop) {
        dbAddr a;
        if (dbNameToAddr("src.VAL", &a) == 0) dbPutField(&a, DBR_DOUBLE, &v, 1);
        putFieldText("src.ARR", {"1", "2", "3"});
        getFieldText("tail.VAL", &text);
        processRecord("other");
        std::shared_ptr<const EventCopy> ev;
        if (sub) sub->pop(&ev, 0);
        v += 1;
      }
    });
  }
  // The clients keep going until the chain has run a few times: a fixed
  // wall-clock window says nothing on a slow or serialising machine.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(eventually([&] { return host.get<epicsUInt32>("tail.NPRC") >= 3; }, 60s));
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_TRUE(host.errors().empty());
}

}  // namespace
}  // namespace kv::test
