// TestHost: a fresh host per test. Loads definitions and records, starts the
// IOC, and offers typed field access, captured record errors and monitors.
// Everything it loads is dropped again when it goes out of scope.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host.h"

struct dbCommon;

namespace kv::test {

// A subscription seen from a test: counts and waits for events.
class Monitor {
 public:
  explicit Monitor(std::shared_ptr<Subscription> sub);
  // Waits up to timeoutSeconds for at least n events in all; true when they came.
  bool wait(std::size_t n = 1, double timeoutSeconds = 2.0);
  // Events received so far (drained from the queue into history()).
  std::size_t count();
  const std::vector<std::shared_ptr<const EventCopy>>& history();
  // The last event's value as T (first element), or T{} when none.
  template <class T>
  T last();

 private:
  void drain();
  std::shared_ptr<Subscription> sub_;
  std::vector<std::shared_ptr<const EventCopy>> history_;
};

class TestHost {
 public:
  // Loads dbd/base.dbd; with withKelVox, also dlloads build/lib/libkelVox.so
  // and loads src/rec/kelVoxRecord.dbd; with withTestRecord, registers and
  // loads the test-only record type kvTest (tests/support/kvTestRecord.dbd).
  explicit TestHost(bool withKelVox = true, bool withTestRecord = true);
  ~TestHost();  // iocShutdown(), restores error sink and time source

  // Loading; each fails the current test (ADD_FAILURE) on error unless the
  // *Status form is used.
  void loadDbd(const std::string& text);
  void loadRecords(const std::string& dbText, const std::string& macros = "");
  Status loadRecordsStatus(const std::string& dbText, const std::string& macros = "");
  void init();  // iocInit; fails the test on error

  // Record errors (recGblRecordError lines and host error lines) since the
  // last clearErrors().
  const std::vector<std::string>& errors() const { return errors_; }
  void clearErrors() { errors_.clear(); }

  // Fixed clock for time stamps: every reading returns t.
  void setClock(epicsTimeStamp t);

  // Typed field access through dbNameToAddr + dbPutField / dbGetField.
  // T: std::string, epicsInt8..epicsFloat64 scalars; std::vector<T> for arrays.
  template <class T>
  void putOk(const std::string& pv, const T& value);
  template <class T>
  void putFails(long expectedStatus, const std::string& pv, const T& value);
  template <class T>
  T get(const std::string& pv);
  template <class T>
  void getEq(const std::string& pv, const T& expected) {
    EXPECT_EQ(get<T>(pv), expected) << pv;
  }
  template <class T>
  void arrayEq(const std::string& pv, const std::vector<T>& expected) {
    EXPECT_EQ(get<std::vector<T>>(pv), expected) << pv;
  }

  void process(const std::string& recordName);  // processRecord, fails the test on error
  dbCommon* record(const std::string& name);    // fails the test when absent
  template <class R>
  R* recordAs(const std::string& name) {
    return reinterpret_cast<R*>(record(name));
  }

  Monitor monitor(const std::string& pv, unsigned mask = 7);

 private:
  std::vector<std::string> errors_;
};

// Path helpers for files of the source and build trees.
std::string sourcePath(const std::string& relative);
std::string libPath(const std::string& file);  // build/lib/<file>

}  // namespace kv::test
