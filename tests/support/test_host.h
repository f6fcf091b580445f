// TestHost: the public kv::TestIoc with what the host's own tests add: base.dbd,
// the kelVox and kvTest record types loaded at the start, records from text,
// the checks our tests are written with, and monitors that show the host's
// own event copies. Everything it loads is dropped again when it goes out of
// scope.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "convert.h"
#include "dbAccess.h"
#include "host.h"
#include "kvTestIoc.h"

struct dbCommon;

namespace kv::test {

// Registers the kvTest record support (done by TestHost withTestRecord).
void registerKvTestRecord();
// Names of kvTest records in the order their processing completed (before
// their forward link), since the last clearProcessLog().
std::vector<std::string> processLog();
void clearProcessLog();
// Frees the kvTest array buffers; after iocShutdown only.
void releaseKvTestBuffers();

// A subscription seen from a test of the event path: counts and waits for
// events and shows the host's event copies themselves (one per post).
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
  T last() {
    drain();
    if (history_.empty() || history_.back()->count < 1) return T{};
    const EventCopy& ev = *history_.back();
    char slot[MAX_STRING_SIZE] = {};
    if (convertArray(ev.dbrType, ev.data.data(), TestDbr<T>::value, slot, 1) != 0) return T{};
    TestValue v;
    v.dbrType = TestDbr<T>::value;
    v.count = 1;
    v.bytes.assign(slot, slot + TestValue::elementSize(v.dbrType));
    return v.at<T>(0);
  }

 private:
  void drain();
  std::shared_ptr<Subscription> sub_;
  std::vector<std::shared_ptr<const EventCopy>> history_;
};

class TestHost : public TestIoc {
 public:
  // Loads dbd/base.dbd; with withKelVox, also src/rec/kelVoxRecord.dbd (the
  // kit loads libkelVox.so); with withTestRecord, registers and loads the
  // test-only record type kvTest (tests/support/kvTestRecord.dbd).
  explicit TestHost(bool withKelVox = true, bool withTestRecord = true);
  ~TestHost();

  // Definitions and records from text in the test.
  void loadDbd(const std::string& text, TestWhere where = {}) { loadDatabaseText(text, where); }
  void loadRecords(const std::string& dbText, const std::string& macros = "",
                   TestWhere where = {}) {
    loadRecordsText(dbText, macros, where);
  }
  Status loadRecordsStatus(const std::string& dbText, const std::string& macros = "");

  template <class T>
  void putOk(const std::string& pv, const T& value, TestWhere where = {}) {
    put(pv, value, where);
  }
  template <class T>
  void putFails(long expectedStatus, const std::string& pv, const T& value, TestWhere where = {}) {
    TestIoc::putFails(pv, value, expectedStatus, where);
  }
  // Scalars: the first element. Vectors: every element delivered.
  template <class T>
  T get(const std::string& pv, TestWhere where = {}) {
    if constexpr (TestIsVector<T>::value) {
      return getArray<typename T::value_type>(pv, where);
    } else {
      return TestIoc::get<T>(pv, where);
    }
  }
  template <class T>
  void getEq(const std::string& pv, const T& expected, TestWhere where = {}) {
    const T actual = get<T>(pv, where);
    if (!(actual == expected)) {
      fail(where, pv + " is " + ::testing::PrintToString(actual) + ", expected " +
                      ::testing::PrintToString(expected));
    }
  }
  template <class T>
  void arrayEq(const std::string& pv, const std::vector<T>& expected, TestWhere where = {}) {
    getEq(pv, expected, where);
  }

  Monitor monitor(const std::string& pv, unsigned mask = 7, TestWhere where = {});
};

// Path helpers for files of the source and build trees.
std::string sourcePath(const std::string& relative);
std::string libPath(const std::string& file);  // build/lib/<file>

}  // namespace kv::test
