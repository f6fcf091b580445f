// TestHost: a fresh host per test. Loads definitions and records, starts the
// IOC, and offers typed field access, captured record errors and monitors.
// Everything it loads is dropped again when it goes out of scope.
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

struct dbCommon;

namespace kv::test {

// The request type that carries T: std::string as DBR_STRING (40-byte slots),
// the fixed-width integers and floating types as their DBR_ type.
template <class T>
struct DbrOf;
template <>
struct DbrOf<std::string> : std::integral_constant<short, DBR_STRING> {};
template <>
struct DbrOf<epicsInt8> : std::integral_constant<short, DBR_CHAR> {};
template <>
struct DbrOf<epicsUInt8> : std::integral_constant<short, DBR_UCHAR> {};
template <>
struct DbrOf<epicsInt16> : std::integral_constant<short, DBR_SHORT> {};
template <>
struct DbrOf<epicsUInt16> : std::integral_constant<short, DBR_USHORT> {};
template <>
struct DbrOf<epicsInt32> : std::integral_constant<short, DBR_LONG> {};
template <>
struct DbrOf<epicsUInt32> : std::integral_constant<short, DBR_ULONG> {};
template <>
struct DbrOf<epicsFloat32> : std::integral_constant<short, DBR_FLOAT> {};
template <>
struct DbrOf<epicsFloat64> : std::integral_constant<short, DBR_DOUBLE> {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

namespace detail {

// Values as the bytes of their request type.
struct Raw {
  short dbrType = DBR_DOUBLE;
  long count = 0;
  std::vector<char> bytes;
};

template <class T>
void appendElement(Raw& raw, const T& v) {
  const std::size_t at = raw.bytes.size();
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.size() >= MAX_STRING_SIZE) {
      ADD_FAILURE() << "\"" << v << "\" does not fit a DBR_STRING; use putFieldText";
    }
    raw.bytes.resize(at + MAX_STRING_SIZE, 0);
    std::memcpy(raw.bytes.data() + at, v.data(),
                std::min<std::size_t>(v.size(), MAX_STRING_SIZE - 1));
  } else {
    raw.bytes.resize(at + sizeof v);
    std::memcpy(raw.bytes.data() + at, &v, sizeof v);
  }
}

template <class T>
Raw encode(const T& value) {
  Raw raw;
  if constexpr (IsVector<T>::value) {
    raw.dbrType = DbrOf<typename T::value_type>::value;
    for (const auto& v : value) appendElement(raw, v);
    raw.count = static_cast<long>(value.size());
  } else {
    raw.dbrType = DbrOf<T>::value;
    appendElement(raw, value);
    raw.count = 1;
  }
  return raw;
}

template <class E>
E elementAt(const char* p) {
  if constexpr (std::is_same_v<E, std::string>) {
    return std::string(p, strnlen(p, MAX_STRING_SIZE));
  } else {
    E v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
}

// dbNameToAddr + dbPutField / dbGetField; the status of the first that fails.
long put(const std::string& pv, const Raw& raw);
long get(const std::string& pv, short dbrType, bool wholeArray, Raw* raw);
std::string statusName(long status);

}  // namespace detail

// Registers the kvTest record support (done by TestHost withTestRecord).
void registerKvTestRecord();
// Names of kvTest records in the order their processing completed (before
// their forward link), since the last clearProcessLog().
std::vector<std::string> processLog();
void clearProcessLog();
// Frees the kvTest array buffers; after iocShutdown only.
void releaseKvTestBuffers();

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
  T last() {
    drain();
    if (history_.empty() || history_.back()->count < 1) return T{};
    const EventCopy& ev = *history_.back();
    char slot[MAX_STRING_SIZE] = {};
    if (convertArray(ev.dbrType, ev.data.data(), DbrOf<T>::value, slot, 1) != 0) return T{};
    return detail::elementAt<T>(slot);
  }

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
  // last clearErrors(). A copy: scan threads may be adding lines.
  std::vector<std::string> errors() const {
    std::lock_guard<std::mutex> lock(errorsMutex_);
    return errors_;
  }
  void clearErrors() {
    std::lock_guard<std::mutex> lock(errorsMutex_);
    errors_.clear();
  }

  // Fixed clock for time stamps, through the platform's provider
  // registration: every epicsTimeGetCurrent returns the same time until
  // useRealClock(). The platform's clock never goes back, so that time is t,
  // or the latest time already read when t is earlier; it is returned.
  epicsTimeStamp setClock(epicsTimeStamp t);
  void useRealClock();

  // Typed field access through dbNameToAddr + dbPutField / dbGetField.
  // T: std::string, epicsInt8..epicsFloat64 scalars; std::vector<T> for arrays.
  template <class T>
  void putOk(const std::string& pv, const T& value) {
    long st = detail::put(pv, detail::encode(value));
    EXPECT_EQ(st, 0) << pv << ": " << detail::statusName(st);
  }
  template <class T>
  void putFails(long expectedStatus, const std::string& pv, const T& value) {
    long st = detail::put(pv, detail::encode(value));
    EXPECT_EQ(st, expectedStatus) << pv << ": expected " << detail::statusName(expectedStatus)
                                  << ", got " << detail::statusName(st);
  }
  // Scalars: the first element. Vectors: every element delivered.
  template <class T>
  T get(const std::string& pv) {
    detail::Raw raw;
    if constexpr (IsVector<T>::value) {
      using E = typename T::value_type;
      long st = detail::get(pv, DbrOf<E>::value, true, &raw);
      EXPECT_EQ(st, 0) << pv << ": " << detail::statusName(st);
      T out;
      const std::size_t size = static_cast<std::size_t>(dbrElementSize(DbrOf<E>::value));
      for (long i = 0; i < raw.count; ++i) {
        out.push_back(detail::elementAt<E>(raw.bytes.data() + static_cast<std::size_t>(i) * size));
      }
      return out;
    } else {
      long st = detail::get(pv, DbrOf<T>::value, false, &raw);
      EXPECT_EQ(st, 0) << pv << ": " << detail::statusName(st);
      if (st || raw.count < 1) return T{};
      return detail::elementAt<T>(raw.bytes.data());
    }
  }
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
  mutable std::mutex errorsMutex_;
  std::vector<std::string> errors_;
};

// Path helpers for files of the source and build trees.
std::string sourcePath(const std::string& relative);
std::string libPath(const std::string& file);  // build/lib/<file>

}  // namespace kv::test
