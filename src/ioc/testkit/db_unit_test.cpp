// dbUnitTest.h: the C test API, one TAP line per check through the common
// library's epicsUnitTest. A step that fails prints a "not ok" line naming
// it and returns, so the program goes on and the count at the end shows it.
#include <cstring>
#include <string>

#include "boundary.h"
#include "dbAccessDefs.h"
#include "dbUnitTest.h"
#include "host.h"
#include "kvTestKit.h"

using kv::TestValue;
namespace testkit = kv::testkit;

namespace {

// The varargs value of a request type: promoted as C passes it.
bool valueFromArgs(int dbrType, va_list ap, TestValue* v) {
  // va_arg must name the promoted type: the small integers arrive as int and a float as double.
  // Each is then narrowed to the request type. An unknown type returns false without consuming an
  // argument.
  switch (dbrType) {
    case DBR_STRING: {
      // A null pointer stands for the empty string, as std::string cannot be built from null.
      const char* s = va_arg(ap, const char*);
      *v = TestValue::of(std::string(s ? s : ""));
      return true;
    }
    case DBR_CHAR:
      *v = TestValue::of(static_cast<epicsInt8>(va_arg(ap, int)));
      return true;
    // Narrowing keeps the low bits, so 300 given as DBR_UCHAR becomes 44.
    case DBR_UCHAR:
      *v = TestValue::of(static_cast<epicsUInt8>(va_arg(ap, int)));
      return true;
    case DBR_SHORT:
      *v = TestValue::of(static_cast<epicsInt16>(va_arg(ap, int)));
      return true;
    case DBR_USHORT:
    case DBR_ENUM:
      *v = TestValue::of(static_cast<epicsUInt16>(va_arg(ap, int)));
      // TestValue::of marks an epicsUInt16 as DBR_USHORT. The requested type is put back so that
      // an ENUM expectation matches an ENUM read in sameElements, which compares types first.
      v->dbrType = static_cast<short>(dbrType);
      return true;
    case DBR_LONG:
      *v = TestValue::of(static_cast<epicsInt32>(va_arg(ap, int)));
      return true;
    case DBR_ULONG:
      *v = TestValue::of(static_cast<epicsUInt32>(va_arg(ap, unsigned int)));
      return true;
    case DBR_FLOAT:
      *v = TestValue::of(static_cast<epicsFloat32>(va_arg(ap, double)));
      return true;
    case DBR_DOUBLE:
      *v = TestValue::of(static_cast<epicsFloat64>(va_arg(ap, double)));
      return true;
    default:
      return false;
  }
}

// count elements of dbrType from a caller's buffer.
TestValue valueFromBuffer(short dbrType, unsigned long count, const void* buf) {
  // The size copied is count times the element size, so 3 of DBR_DOUBLE take 24 bytes. Callers
  // reject types of element size 0 beforehand.
  TestValue v;
  v.dbrType = dbrType;
  v.count = static_cast<long>(count);
  const char* p = static_cast<const char*>(buf);
  if (p) v.bytes.assign(p, p + count * TestValue::elementSize(dbrType));
  return v;
}

bool sameElements(const TestValue& a, const TestValue& b) {
  if (a.dbrType != b.dbrType || a.count != b.count) return false;
  // Numbers are compared bit for bit, with no tolerance: 0.0 and -0.0 differ, while a NaN equals
  // one with the same bits.
  if (a.dbrType != DBR_STRING) return a.bytes == b.bytes;
  // Strings are compared only up to their terminator, because the rest of a 40-byte slot in a
  // caller's buffer may hold anything.
  for (long i = 0; i < a.count; ++i) {
    if (a.at<std::string>(i) != b.at<std::string>(i)) return false;
  }
  return true;
}

std::string unknownType(const char* routine, const char* pv, int dbrType) {
  return std::string(routine) + " " + (pv ? pv : "(null)") + ": unknown request type " +
         std::to_string(dbrType);
}

// The status is returned and also left in *o with its message, so callers can use either. A null
// name or unknown type gives S_db_badDbrtype without attempting a write.
long putFromArgs(const char* pv, int dbrType, va_list ap, testkit::Outcome* o) {
  TestValue v;
  if (!pv || !valueFromArgs(dbrType, ap, &v)) {
    *o = {S_db_badDbrtype, unknownType("put", pv, dbrType)};
  } else {
    *o = testkit::put(pv, v);
  }
  return o->status;
}

// The TAP line of a read: its failure, or the value against the expected one.
void checkRead(const char* pv, const testkit::Outcome& read, const TestValue& actual,
               const TestValue& expected) {
  // A failed read is reported by its own message, before actual is looked at, since it may hold
  // nothing useful then.
  if (!read.ok()) {
    testFail("%s", read.message.c_str());
  } else if (sameElements(actual, expected)) {
    testPass("%s %s", pv, actual.describe().c_str());
  } else {
    testFail("%s is %s, expected %s", pv, actual.describe().c_str(), expected.describe().c_str());
  }
}

// One check of a field's first element against an expected value.
void getFieldEqual(const char* pv, int dbrType, va_list ap) {
  TestValue expected, actual;
  if (!pv || !valueFromArgs(dbrType, ap, &expected)) {
    testFail("%s", unknownType("get", pv, dbrType).c_str());
    return;
  }
  // The get call fills actual before checkRead's body runs, so the reference passed beside it
  // shows the value read. The expected count is 1, so a field that delivers no element fails the
  // check.
  checkRead(pv, testkit::get(pv, static_cast<short>(dbrType), 1, &actual), actual, expected);
}

}  // namespace

// Events are counted as the difference between the subscription's running total and base; a reset
// moves base and leaves the subscription alone.
struct testMonitor {
  std::shared_ptr<kv::Subscription> sub;
  std::string pv;
  std::uint64_t base = 0;  // received() at the last reset
};

extern "C" {

void testdbPrepare(void) {
  kv::cBoundaryVoid("testdbPrepare", [] {
    testkit::Outcome o = testkit::prepare();
    if (!o.ok()) testFail("testdbPrepare: %s", o.message.c_str());
  });
}

void testdbReadDatabase(const char* file, const char* path, const char* substitutions) {
  kv::cBoundaryVoid("testdbReadDatabase", [&] {
    // Null arguments become empty strings, which the testkit steps take in their place.
    const std::string name = file ? file : "";
    const std::string dirs = path ? path : "";
    const std::string macros = substitutions ? substitutions : "";
    // The suffix alone decides, and its case matters: "my.dbd" loads definitions, "my.db" loads
    // records. The length test keeps the subtraction from wrapping on short names.
    const bool definitions = name.size() > 4 && name.compare(name.size() - 4, 4, ".dbd") == 0;
    testkit::Outcome o = definitions ? testkit::loadDatabase(name, dirs, macros)
                                     : testkit::loadRecords(name, dirs, macros);
    if (!o.ok()) testFail("testdbReadDatabase(\"%s\"): %s", name.c_str(), o.message.c_str());
  });
}

void testIocInitOk(void) {
  kv::cBoundaryVoid("testIocInitOk", [] {
    testkit::Outcome o = testkit::init();
    if (!o.ok()) testFail("testIocInitOk: %s", o.message.c_str());
  });
}

void testIocShutdownOk(void) {
  kv::cBoundaryVoid("testIocShutdownOk", [] { testkit::shutdown(); });
}

void testdbCleanup(void) {
  kv::cBoundaryVoid("testdbCleanup", [] { testkit::cleanup(); });
}

long testdbVPutField(const char* pv, int dbrType, va_list ap) {
  // The message in the outcome is dropped here; the caller gets the status alone and no TAP line
  // is printed.
  return kv::cBoundary("testdbPutField", -1L, [&] {
    testkit::Outcome o;
    return putFromArgs(pv, dbrType, ap, &o);
  });
}

long testdbPutField(const char* pv, int dbrType, ...) {
  va_list ap;
  va_start(ap, dbrType);
  long st = testdbVPutField(pv, dbrType, ap);
  va_end(ap);
  return st;
}

void testdbPutFieldOk(const char* pv, int dbrType, ...) {
  va_list ap;
  va_start(ap, dbrType);
  kv::cBoundaryVoid("testdbPutFieldOk", [&] {
    testkit::Outcome o;
    if (putFromArgs(pv, dbrType, ap, &o) == 0) {
      testPass("put %s", pv);
    } else {
      testFail("%s", o.message.c_str());
    }
  });
  // Runs in the function that called va_start, as C requires, and only after the lambda has
  // finished with ap.
  va_end(ap);
}

void testdbPutFieldFail(long status, const char* pv, int dbrType, ...) {
  va_list ap;
  va_start(ap, dbrType);
  kv::cBoundaryVoid("testdbPutFieldFail", [&] {
    testkit::Outcome o;
    long st = putFromArgs(pv, dbrType, ap, &o);
    // Passes only on the exact status; the status that came instead is added to the line just on a
    // mismatch. An unsupported request type yields S_db_badDbrtype, which a test may expect here.
    testOk(st == status, "put %s fails with %s%s%s", pv ? pv : "(null)",
           testkit::statusName(status).c_str(), st == status ? "" : ", got ",
           st == status ? "" : testkit::statusName(st).c_str());
  });
  va_end(ap);
}

void testdbVGetFieldEqual(const char* pv, int dbrType, va_list ap) {
  kv::cBoundaryVoid("testdbGetFieldEqual", [&] { getFieldEqual(pv, dbrType, ap); });
}

void testdbGetFieldEqual(const char* pv, int dbrType, ...) {
  va_list ap;
  va_start(ap, dbrType);
  testdbVGetFieldEqual(pv, dbrType, ap);
  va_end(ap);
}

void testdbPutArrFieldOk(const char* pv, short dbrType, unsigned long count, const void* pbuf) {
  kv::cBoundaryVoid("testdbPutArrFieldOk", [&] {
    // An element size of 0 marks a type the kit does not know; it is caught before valueFromBuffer
    // computes a length from it.
    if (!pv || TestValue::elementSize(dbrType) == 0) {
      testFail("%s", unknownType("put", pv, dbrType).c_str());
      return;
    }
    testkit::Outcome o = testkit::put(pv, valueFromBuffer(dbrType, count, pbuf));
    if (o.ok()) {
      testPass("put %s [%lu]", pv, count);
    } else {
      testFail("%s", o.message.c_str());
    }
  });
}

void testdbGetArrFieldEqual(const char* pv, short dbfType, long nRequest, unsigned long pbufcnt,
                            const void* pbuf) {
  kv::cBoundaryVoid("testdbGetArrFieldEqual", [&] {
    if (!pv || TestValue::elementSize(dbfType) == 0) {
      testFail("%s", unknownType("get", pv, dbfType).c_str());
      return;
    }
    TestValue actual;
    const testkit::Outcome o = testkit::get(pv, dbfType, nRequest, &actual);
    // The number requested and the number expected are separate: asking for 10 from a field with 3
    // valid elements passes when pbufcnt is 3 and the contents match.
    checkRead(pv, o, actual, valueFromBuffer(dbfType, pbufcnt, pbuf));
  });
}

dbCommon* testdbRecordPtr(const char* pv) {
  return kv::cBoundary("testdbRecordPtr", static_cast<dbCommon*>(nullptr), [&] {
    std::string name = pv ? pv : "";
    // Cuts at the first dot, so "my:sum.VALA" becomes "my:sum". Without a dot, find gives npos and
    // substr keeps the whole name.
    name = name.substr(0, name.find('.'));
    dbCommon* prec = testkit::findRecord(name);
    if (!prec) testFail("testdbRecordPtr: no record %s", name.c_str());
    // The record belongs to the database; the pointer must not be used after the IOC is shut down.
    return prec;
  });
}

testMonitor* testMonitorCreate(const char* pvname, unsigned dbe_mask, unsigned opt) {
  (void)opt;
  return kv::cBoundary("testMonitorCreate", static_cast<testMonitor*>(nullptr), [&] {
    kv::Status s;
    const std::string pv = pvname ? pvname : "";
    std::shared_ptr<kv::Subscription> sub = kv::subscribe(pv, dbe_mask, &s);
    if (!sub) {
      testFail("testMonitorCreate %s: %s", pv.c_str(), s.message().c_str());
      // The cast gives both returns of the lambda the same type, which its return type deduction
      // needs.
      return static_cast<testMonitor*>(nullptr);
    }
    // base stays 0, so everything received since the subscription began counts until the first
    // reset. The caller owns the monitor and frees it with testMonitorDestroy.
    testMonitor* mon = new testMonitor;
    mon->sub = std::move(sub);
    mon->pv = pv;
    return mon;
  });
}

void testMonitorDestroy(testMonitor* mon) {
  // Drops this monitor's share of the subscription; deleting null does nothing.
  kv::cBoundaryVoid("testMonitorDestroy", [&] { delete mon; });
}

void testMonitorWait(testMonitor* mon) {
  // Bounded, so that a test whose event never comes still ends.
  constexpr double kTimeoutSeconds = 10.0;
  kv::cBoundaryVoid("testMonitorWait", [&] {
    if (!mon) return;
    std::shared_ptr<const kv::EventCopy> ev;
    // The running total decides, not the popped event: when events have already arrived since the
    // last reset this returns at once. Otherwise each pop waits for one and the total is looked at
    // again, so the time limit applies to each pop.
    while (mon->sub->received() == mon->base) {
      if (!mon->sub->pop(&ev, kTimeoutSeconds)) {
        // Only a diagnostic; a test that needs the event must check testMonitorCount afterwards.
        testDiag("testMonitorWait %s: no event in %.0f s", mon->pv.c_str(), kTimeoutSeconds);
        return;
      }
    }
  });
}

unsigned testMonitorCount(testMonitor* mon, unsigned reset) {
  return kv::cBoundary("testMonitorCount", 0u, [&] {
    if (!mon) return 0u;
    std::shared_ptr<const kv::EventCopy> ev;
    // Empties the queue without waiting, so that a later testMonitorWait does not wake for events
    // already queued here.
    while (mon->sub->pop(&ev, 0)) {
    }
    // Read once and used for both the result and the new base, so an event arriving in between is
    // left for the next count. With base 5 and a total of 8 the result is 3, and a reset moves
    // base to 8.
    const std::uint64_t received = mon->sub->received();
    const unsigned n = static_cast<unsigned>(received - mon->base);
    if (reset) mon->base = received;
    return n;
  });
}

}  // extern "C"
