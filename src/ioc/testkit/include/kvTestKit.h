// The kit's values, events and steps without GoogleTest: what kvTestIoc.h
// builds on and libkvTestKit.so implements. Names nothing of the host.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "caeventmask.h"
#include "dbFldTypes.h"
#include "epicsTime.h"
#include "epicsTypes.h"

struct dbCommon;

namespace kv {

// The request type that carries T.
template <class T>
struct TestDbr {
  static_assert(sizeof(T) == 0,
                "a field value is std::string, epicsInt8 .. epicsFloat64 or a std::vector of them");
};
template <>
struct TestDbr<std::string> : std::integral_constant<short, DBR_STRING> {};
template <>
struct TestDbr<epicsInt8> : std::integral_constant<short, DBR_CHAR> {};
template <>
struct TestDbr<epicsUInt8> : std::integral_constant<short, DBR_UCHAR> {};
template <>
struct TestDbr<epicsInt16> : std::integral_constant<short, DBR_SHORT> {};
template <>
struct TestDbr<epicsUInt16> : std::integral_constant<short, DBR_USHORT> {};
template <>
struct TestDbr<epicsInt32> : std::integral_constant<short, DBR_LONG> {};
template <>
struct TestDbr<epicsUInt32> : std::integral_constant<short, DBR_ULONG> {};
template <>
struct TestDbr<epicsFloat32> : std::integral_constant<short, DBR_FLOAT> {};
template <>
struct TestDbr<epicsFloat64> : std::integral_constant<short, DBR_DOUBLE> {};

template <class T>
struct TestIsVector : std::false_type {};
template <class T>
struct TestIsVector<std::vector<T>> : std::true_type {};

// A value as the bytes of its request type; DBR_STRING elements are 40-byte
// slots.
struct TestValue {
  static constexpr std::size_t kStringSize = 40;

  short dbrType = DBR_DOUBLE;
  long count = 0;
  std::vector<char> bytes;
  bool fits = true;  // false when a string was cut to fit its slot

  static std::size_t elementSize(short dbrType);

  // A scalar or a std::vector of the types above. A string longer than 39
  // characters is cut.
  template <class T>
  static TestValue of(const T& value) {
    TestValue v;
    if constexpr (TestIsVector<T>::value) {
      v.dbrType = TestDbr<typename T::value_type>::value;
      for (const auto& e : value) v.append(e);
    } else {
      v.dbrType = TestDbr<T>::value;
      v.append(value);
    }
    return v;
  }
  static TestValue of(const char* text) { return of(std::string(text)); }

  // Element i as E, which must be the type of dbrType.
  template <class E>
  E at(long i) const {
    const char* p = bytes.data() + static_cast<std::size_t>(i) * elementSize(dbrType);
    if constexpr (std::is_same_v<E, std::string>) {
      return std::string(p, strnlen(p, kStringSize));
    } else {
      E e;
      std::memcpy(&e, p, sizeof e);
      return e;
    }
  }
  template <class E>
  std::vector<E> elements() const {
    std::vector<E> out;
    for (long i = 0; i < count; ++i) out.push_back(at<E>(i));
    return out;
  }

  // Converted to another request type as a field read would convert it;
  // false (out unchanged) when the conversion is refused.
  bool convertTo(short dbrType, TestValue* out) const;
  // "DBR_DOUBLE[3] {1, 2, 3}", for messages.
  std::string describe() const;

 private:
  template <class E>
  void append(const E& e) {
    const std::size_t at = bytes.size();
    if constexpr (std::is_same_v<E, std::string>) {
      if (e.size() >= kStringSize) fits = false;
      bytes.resize(at + kStringSize, 0);
      std::memcpy(bytes.data() + at, e.data(), std::min(e.size(), kStringSize - 1));
    } else {
      bytes.resize(at + sizeof e);
      std::memcpy(bytes.data() + at, &e, sizeof e);
    }
    ++count;
  }
};

// One event as a monitor received it: the field's value in its own type
// and count at the time of the post, and the record's alarm and time stamp.
struct TestEvent {
  TestValue value;
  epicsUInt16 stat = 0;
  epicsUInt16 sevr = 0;
  epicsTimeStamp time{0, 0};
  unsigned mask = 0;  // the post's DBE_ bits

  // The first element as T, or T{} when the event has none or it does not
  // convert; as<std::vector<E>>() gives every element.
  template <class T>
  T as() const {
    TestValue v;
    if constexpr (TestIsVector<T>::value) {
      using E = typename T::value_type;
      if (!value.convertTo(TestDbr<E>::value, &v)) return T{};
      return v.elements<E>();
    } else {
      if (value.count < 1 || !value.convertTo(TestDbr<T>::value, &v)) return T{};
      return v.at<T>(0);
    }
  }
};

namespace testkit {

// The outcome of one step: the platform status (0 for success) and, on
// failure, one line naming the file, record or field and the reason.
struct Outcome {
  long status = 0;
  std::string message;
  bool ok() const { return status == 0 && message.empty(); }
};

// The steps behind TestIoc and dbUnitTest.h. The IOC is the process's one
// database: prepare drops whatever a test before left behind.
Outcome prepare();  // also loads the package's record library
void cleanup();
Outcome loadDatabase(const std::string& file, const std::string& path, const std::string& macros);
Outcome loadDatabaseText(const std::string& text, const std::string& name, const std::string& path);
Outcome loadRecords(const std::string& file, const std::string& path, const std::string& macros);
Outcome loadRecordsText(const std::string& text, const std::string& name,
                        const std::string& macros);
Outcome init();
void shutdown();
Outcome put(const std::string& pv, const TestValue& value);
// Up to count elements (0: the field's valid elements) as dbrType.
Outcome get(const std::string& pv, short dbrType, long count, TestValue* value);
Outcome process(const std::string& record);
dbCommon* findRecord(const std::string& name);
// "S_db_notFound (Process Variable Not Found)"; "0 (success)".
std::string statusName(long status);
// "MAJOR/SOFT (2/15)": severity and status by their names and numbers.
std::string alarmName(epicsUInt16 severity, epicsUInt16 status);
// Record errors (recGblRecordError lines, the host's error lines) since
// prepare() or clearErrors(), when capture is on; otherwise they print.
void captureErrors(bool on);
std::vector<std::string> errors();
void clearErrors();
// A fixed current time for every time stamp, through the platform's
// time-provider registration, until useRealClock(). The platform's clock
// never goes back: the time returned is t, or the latest time already read.
epicsTimeStamp setClock(epicsTimeStamp t);
void useRealClock();

}  // namespace testkit

// Events of one field, collected as they are posted. Copies share the same
// subscription; it ends with the last copy.
class TestMonitor {
 public:
  TestMonitor() = default;
  // Waits up to timeoutSeconds until n events have come in all.
  bool wait(std::size_t n = 1, double timeoutSeconds = 5.0);
  std::size_t count();
  const std::vector<TestEvent>& events();
  // The last event's value as T (T{} when none came).
  template <class T>
  T last() {
    const std::vector<TestEvent>& all = events();
    return all.empty() ? T{} : all.back().as<T>();
  }
  // Forgets the events received so far.
  void clear();
  bool valid() const { return state_ != nullptr; }

  // Subscribes; on failure the monitor is not valid and *outcome says why.
  static TestMonitor subscribe(const std::string& pv, unsigned mask, testkit::Outcome* outcome);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kv
