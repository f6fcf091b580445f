// Reads a guarded member without its lock: the thread-safety build must
// refuse this file, or the annotations do not reach the compiler.
#include "mutex.h"

struct Probe {
  kv::Mutex mutex;
  int value GUARDED_BY(mutex) = 0;
};

int main() {
  Probe p;
  return p.value;
}
