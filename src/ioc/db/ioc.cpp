// The owner's life: making an instance current, the process's first-use
// instance, the services, and the end of an instance. Start-up and
// shut-down themselves are in ioc_init.cpp.
#include "ioc.h"

#include <algorithm>

#include "host_state.h"

namespace kv {
namespace {

Mutex& currentMutex() {
  static Mutex* m = new Mutex;  // C callers may outlive static destructors
  return *m;
}

// The instance made on first use, when it is the current one.
Ioc* firstUseInstance GUARDED_BY(currentMutex()) = nullptr;

}  // namespace

std::atomic<Ioc*> Ioc::current_{nullptr};

Ioc::Ioc()
    : host_(std::make_unique<Host>()),
      registry_(makePart<Registry>()),
      scanner_(makePart<Scanner>()),
      callbacks_(makePart<Callbacks>()),
      events_(makePart<Events>()),
      caLinks_(makePart<CaLinks>()) {}

std::unique_ptr<Ioc> Ioc::create(Status* status) {
  MutexLock lock(currentMutex());
  Ioc* now = current_.load(std::memory_order_acquire);
  if (now && now != firstUseInstance) {
    if (status) {
      *status = Status::Error(S_db_errArg,
                              "an IOC is already running in this process: the platform's "
                              "services act on one database");
    }
    return nullptr;
  }
  if (now) {
    // Shut down and gone before the new one takes over; its destructor
    // takes no lock of ours.
    firstUseInstance = nullptr;
    delete now;
  }
  std::unique_ptr<Ioc> ioc(new Ioc);
  current_.store(ioc.get(), std::memory_order_release);
  if (status) *status = Status::Ok();
  return ioc;
}

Ioc& Ioc::firstUse() {
  MutexLock lock(currentMutex());
  if (Ioc* now = current_.load(std::memory_order_acquire)) return *now;
  firstUseInstance = new Ioc;  // kept to the end of the process
  current_.store(firstUseInstance, std::memory_order_release);
  return *firstUseInstance;
}

Ioc::~Ioc() {
  shutdown();
  // Newest first: a service may use one made before it.
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> services;
  {
    MutexLock lock(servicesMutex_);
    services.swap(services_);
  }
  while (!services.empty()) services.pop_back();
  Ioc* self = this;
  current_.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

void* Ioc::service(std::type_index type, std::shared_ptr<void> (*make)()) {
  {
    MutexLock lock(servicesMutex_);
    for (auto& [t, s] : services_) {
      if (t == type) return s.get();
    }
  }
  std::shared_ptr<void> made = make();  // outside the lock: it may take others
  MutexLock lock(servicesMutex_);
  for (auto& [t, s] : services_) {
    if (t == type) return s.get();  // another thread was first
  }
  services_.emplace_back(type, std::move(made));
  return services_.back().second.get();
}

void Ioc::failInit(const Status& why) {
  MutexLock lock(initErrorMutex_);
  if (initError_.ok()) initError_ = why;
}

}  // namespace kv
