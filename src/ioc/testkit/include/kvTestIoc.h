// kv::TestIoc: one IOC for one GoogleTest test. It loads definitions and
// records, starts the IOC, writes, processes and reads fields by name,
// checks alarms and collects events; it shuts the IOC down and frees
// everything when it goes out of scope, so the next test starts from
// nothing.
//
//   TEST(SumA, AddsTheInputs) {
//     kv::TestIoc ioc;
//     ioc.loadDatabase("my.dbd");
//     ioc.loadRecords("my.db", "P=my:");
//     ioc.init();
//     ioc.put("my:sum.A", std::vector<double>{1, 2, 3, 4.5});
//     ioc.process("my:sum");
//     EXPECT_EQ(ioc.get<double>("my:sum.VALA"), 10.5);
//   }
//
// A step that fails (a file not found, a field name unknown, a write
// refused) adds a non-fatal failure at the caller's line whose message
// names the file or field and the reason; the test goes on. Files are found
// as dbUnitTest.h describes. Values are typed: std::string (DBR_STRING),
// epicsInt8 .. epicsFloat64 (DBR_CHAR .. DBR_DOUBLE) and std::vector of
// those for arrays.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvTestKit.h"

namespace kv {

// The caller's file and line: default arguments are evaluated where the
// call is written, so failures point at the test, not at this header.
struct TestWhere {
  TestWhere(const char* f = __builtin_FILE(), int l = __builtin_LINE()) : file(f), line(l) {}
  const char* file;
  int line;
};

class TestIoc {
 public:
  // Drops whatever a test before left running and starts an empty database
  // (no definitions yet: a user's .dbd includes base.dbd). Record errors are
  // collected for errors() instead of printed.
  explicit TestIoc(TestWhere where = {}) {
    check(testkit::prepare(), where);
    testkit::captureErrors(true);
  }
  ~TestIoc() {
    testkit::cleanup();
    testkit::captureErrors(false);
  }
  TestIoc(const TestIoc&) = delete;
  TestIoc& operator=(const TestIoc&) = delete;

  // Definitions (.dbd) with include path (':'-list) and macros "A=1,B=2".
  void loadDatabase(const std::string& file, const std::string& path = "",
                    const std::string& macros = "", TestWhere where = {}) {
    check(testkit::loadDatabase(file, path, macros), where);
  }
  // Records (.db) with macros.
  void loadRecords(const std::string& file, const std::string& macros = "", TestWhere where = {}) {
    check(testkit::loadRecords(file, "", macros), where);
  }
  // The same from text in the test, named "test.dbd" / "test.db" in messages.
  void loadDatabaseText(const std::string& text, TestWhere where = {}) {
    check(testkit::loadDatabaseText(text, "test.dbd", ""), where);
  }
  void loadRecordsText(const std::string& text, const std::string& macros = "",
                       TestWhere where = {}) {
    check(testkit::loadRecordsText(text, "test.db", macros), where);
  }
  // iocInit: record initialisation, links, scanning.
  void init(TestWhere where = {}) { check(testkit::init(), where); }
  // Stops the IOC and drops its records and definitions, as the destructor
  // does; a test may load and init again after it.
  void shutdown() { testkit::shutdown(); }

  // Writes "rec.FIELD" as dbPutField does (a write to PROC processes).
  template <class T>
  void put(const std::string& pv, const T& value, TestWhere where = {}) {
    TestValue v = TestValue::of(value);
    if (!v.fits)
      return fail(where, "put " + pv + ": a string of " + v.describe() +
                             " does not fit a DBR_STRING (39 characters)");
    check(testkit::put(pv, v), where);
  }
  void put(const std::string& pv, const char* text, TestWhere where = {}) {
    put(pv, std::string(text), where);
  }
  // Expects the write to be refused with expectedStatus (0: any status).
  template <class T>
  void putFails(const std::string& pv, const T& value, long expectedStatus = 0,
                TestWhere where = {}) {
    testkit::Outcome o = testkit::put(pv, TestValue::of(value));
    if (o.status == 0 || (expectedStatus != 0 && o.status != expectedStatus)) {
      fail(where, "put " + pv + " " + TestValue::of(value).describe() + ": expected " +
                      (expectedStatus ? testkit::statusName(expectedStatus) : "a failure") +
                      ", got " + testkit::statusName(o.status));
    }
  }
  void putFails(const std::string& pv, const char* text, long expectedStatus = 0,
                TestWhere where = {}) {
    putFails(pv, std::string(text), expectedStatus, where);
  }

  // Reads one element as T (T{} after a failure).
  template <class T>
  T get(const std::string& pv, TestWhere where = {}) {
    TestValue v;
    if (!check(testkit::get(pv, TestDbr<T>::value, 1, &v), where) || v.count < 1) return T{};
    return v.at<T>(0);
  }
  // Reads every valid element as E.
  template <class E>
  std::vector<E> getArray(const std::string& pv, TestWhere where = {}) {
    TestValue v;
    if (!check(testkit::get(pv, TestDbr<E>::value, 0, &v), where)) return {};
    return v.elements<E>();
  }

  // Processes the record once, under its lock, as dbtr does.
  void process(const std::string& record, TestWhere where = {}) {
    check(testkit::process(record), where);
  }

  // Expects the record's alarm severity and status (alarm.h: epicsSevMajor,
  // epicsAlarmSoft ...). The message names both by their menu strings.
  void expectAlarm(const std::string& record, epicsUInt16 severity, epicsUInt16 status,
                   TestWhere where = {}) {
    const epicsUInt16 sevr = get<epicsUInt16>(record + ".SEVR", where);
    const epicsUInt16 stat = get<epicsUInt16>(record + ".STAT", where);
    if (sevr != severity || stat != status) {
      fail(where, record + ": alarm " + testkit::alarmName(sevr, stat) + ", expected " +
                      testkit::alarmName(severity, status));
    }
  }

  // Collects the events of "rec.FIELD" that share a bit with mask.
  TestMonitor monitor(const std::string& pv, unsigned mask = DBE_VALUE | DBE_LOG | DBE_ALARM,
                      TestWhere where = {}) {
    testkit::Outcome o;
    TestMonitor m = TestMonitor::subscribe(pv, mask, &o);
    check(o, where);
    return m;
  }

  // The record itself, for checks of members; nullptr (and a failure) when absent.
  dbCommon* record(const std::string& name, TestWhere where = {}) {
    dbCommon* prec = testkit::findRecord(name);
    if (!prec) fail(where, "no record " + name);
    return prec;
  }
  template <class R>
  R* recordAs(const std::string& name, TestWhere where = {}) {
    return reinterpret_cast<R*>(record(name, where));
  }

  // Record error lines since the start or clearErrors(). A copy: scan
  // threads may be adding lines.
  std::vector<std::string> errors() const { return testkit::errors(); }
  void clearErrors() { testkit::clearErrors(); }

  epicsTimeStamp setClock(epicsTimeStamp t) { return testkit::setClock(t); }
  void useRealClock() { testkit::useRealClock(); }

 protected:
  static bool check(const testkit::Outcome& o, const TestWhere& where) {
    if (o.ok()) return true;
    fail(where, o.message);
    return false;
  }
  static void fail(const TestWhere& where, const std::string& message) {
    ADD_FAILURE_AT(where.file, where.line) << message;
  }
};

}  // namespace kv
