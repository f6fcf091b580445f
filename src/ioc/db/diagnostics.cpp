// The error sink, the one process-wide hook the tests replace (it is read
// from scan threads, so it sits behind a mutex), and the host's clock: the
// platform's current time, whose providers the common library keeps.
#include <cstdio>
#include <mutex>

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

epicsTimeStamp currentTime() {
  epicsTimeStamp t{};
  // Without any provider that answers, the stamp stays at the epoch.
  if (epicsTimeGetCurrent(&t) != 0) t = epicsTimeStamp{};
  return t;
}

}  // namespace kv
