// The function registry: routines found by name (subroutines, init and size
// routines). Hashed; the first registration of a name stays.
#include <string>
#include <unordered_map>

#include "boundary.h"
#include "ioc.h"
#include "mutex.h"
#include "registryFunction.h"

namespace kv {

// The current IOC's registry.
struct Registry {
  Mutex mutex;
  std::unordered_map<std::string, REGISTRYFUNCTION> functions GUARDED_BY(mutex);
};

template <>
std::shared_ptr<Registry> makePart() {
  return std::make_shared<Registry>();
}

namespace {

Registry& registry() { return Ioc::current().registry(); }

}  // namespace

void clearRegistry() {
  Registry& r = registry();
  MutexLock lock(r.mutex);
  r.functions.clear();
}

}  // namespace kv

extern "C" int registryFunctionAdd(const char* name, REGISTRYFUNCTION func) {
  return kv::cBoundary("registryFunctionAdd", 0, [&] {
    if (!name || !func) return 0;
    kv::Registry& r = kv::registry();
    kv::MutexLock lock(r.mutex);
    return r.functions.emplace(name, func).second ? 1 : 0;
  });
}

extern "C" REGISTRYFUNCTION registryFunctionFind(const char* name) {
  return kv::cBoundary("registryFunctionFind", static_cast<REGISTRYFUNCTION>(nullptr), [&] {
    if (!name) return static_cast<REGISTRYFUNCTION>(nullptr);
    kv::Registry& r = kv::registry();
    kv::MutexLock lock(r.mutex);
    auto it = r.functions.find(name);
    return it == r.functions.end() ? static_cast<REGISTRYFUNCTION>(nullptr) : it->second;
  });
}
