// The error sink and the time source: the two process-wide hooks the tests
// replace. Both are read from scan threads, so they sit behind a mutex.
#include <cstdio>
#include <ctime>
#include <mutex>

#include "boundary.h"
#include "epicsTime.h"
#include "host_state.h"

namespace kv {
namespace {

std::mutex& hookMutex() {
  static std::mutex m;
  return m;
}

MessageSink& errorSink() {
  static MessageSink sink;
  return sink;
}

TimeSource& timeSource() {
  static TimeSource source;
  return source;
}

epicsTimeStamp realTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  epicsTimeStamp t;
  t.secPastEpoch = static_cast<epicsUInt32>(ts.tv_sec - POSIX_TIME_AT_EPICS_EPOCH);
  t.nsec = static_cast<epicsUInt32>(ts.tv_nsec);
  return t;
}

}  // namespace

Host& host() {
  static Host* h = new Host;  // never destroyed: C callers may outlive static destructors
  return *h;
}

void setErrorSink(MessageSink sink) {
  std::lock_guard<std::mutex> lock(hookMutex());
  errorSink() = std::move(sink);
}

void reportError(const std::string& line) {
  std::lock_guard<std::mutex> lock(hookMutex());
  if (errorSink()) {
    errorSink()(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void setTimeSource(TimeSource source) {
  std::lock_guard<std::mutex> lock(hookMutex());
  timeSource() = std::move(source);
}

epicsTimeStamp currentTime() {
  std::lock_guard<std::mutex> lock(hookMutex());
  if (timeSource()) return timeSource()();
  return realTime();
}

}  // namespace kv

extern "C" int epicsTimeGetCurrent(epicsTimeStamp* pDest) {
  return kv::cBoundary("epicsTimeGetCurrent", -1, [&] {
    if (!pDest) return -1;
    *pDest = kv::currentTime();
    return 0;
  });
}
