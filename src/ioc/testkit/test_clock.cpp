// The test clock: a current-time provider ahead of the system clock that
// answers only while a test has fixed the time.
#include <cstdio>

#include "generalTimeSup.h"
#include "kvTestKit.h"
#include "mutex.h"

namespace kv::testkit {
namespace {

struct TestClock {
  Mutex lock;
  bool fixed GUARDED_BY(lock) = false;
  epicsTimeStamp time GUARDED_BY(lock){};
};

TestClock& testClock() {
  static TestClock clock;
  return clock;
}

int readTestClock(epicsTimeStamp* dest) {
  TestClock& c = testClock();
  MutexLock guard(c.lock);
  if (!c.fixed) return -1;
  *dest = c.time;
  return 0;
}

void fixClock(bool fixed, epicsTimeStamp t) {
  static const int registered = [] {
    int st = generalTimeRegisterCurrentProvider("kelVox test clock", 1, readTestClock);
    if (st != 0) std::fprintf(stderr, "the test clock could not register (%d)\n", st);
    return st;
  }();
  (void)registered;
  TestClock& c = testClock();
  MutexLock guard(c.lock);
  c.fixed = fixed;
  c.time = t;
}

}  // namespace

epicsTimeStamp setClock(epicsTimeStamp t) {
  fixClock(true, t);
  epicsTimeStamp now{};
  epicsTimeGetCurrent(&now);
  return now;
}

void useRealClock() { fixClock(false, epicsTimeStamp{}); }

}  // namespace kv::testkit
