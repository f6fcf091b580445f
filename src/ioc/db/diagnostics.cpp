// The error sink, the one process-wide hook the tests replace (it is read
// from scan threads, so it sits behind a mutex; like the platform's errlog it
// serves the whole process), the current IOC's database, and the host's
// clock: the platform's current time, whose providers the common library
// keeps.
#include <cstdio>

#include "epicsTime.h"
#include "host_state.h"
#include "ioc.h"

namespace kv {
namespace {

struct ErrorHook {
  Mutex mutex;
  MessageSink sink GUARDED_BY(mutex);
};

ErrorHook& errorHook() {
  static ErrorHook hook;
  return hook;
}

}  // namespace

Host& host() { return Ioc::current().host(); }

void setErrorSink(MessageSink sink) {
  ErrorHook& hook = errorHook();
  MutexLock lock(hook.mutex);
  hook.sink = std::move(sink);
}

void reportError(const std::string& line) {
  ErrorHook& hook = errorHook();
  MutexLock lock(hook.mutex);
  if (hook.sink) {
    hook.sink(line);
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
