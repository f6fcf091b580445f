// kv::Ioc: the owner of one running IOC. It holds the database, the
// function registry, the scanner, the callback threads, the event system's
// owners lock, the CA links and, through services, what other libraries
// keep per IOC (the CA server, its access rules). The platform's C services
// take no IOC argument, so they act on the current instance: one at a time
// in a process (docs/architecture.md says why).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

#include "mutex.h"
#include "status.h"

namespace kv {

struct Host;
struct Registry;
struct Scanner;
struct Callbacks;
struct Events;
struct CaLinks;

// Each part is defined, and made, in the file that works on it (scan.cpp,
// ...), so that its members stay private to that file; shared_ptr deletes
// it without seeing its definition.
template <class T>
std::shared_ptr<T> makePart();

class Ioc {
 public:
  // A new instance, current from now on. Refused (null, and the status says
  // why) while another instance made here is alive; the instance a process
  // got on first use (current()) is shut down and dropped instead. Call
  // while no other thread uses the IOC.
  static std::unique_ptr<Ioc> create(Status* status = nullptr);

  // The current instance. A process that made none (kvioc, a C program, a
  // fuzz target) gets one on first use, kept to the end of the process.
  static Ioc& current() {
    Ioc* ioc = current_.load(std::memory_order_acquire);
    return ioc ? *ioc : firstUse();
  }

  // Shuts down (as iocShutdown), drops the services newest first; then no
  // instance is current.
  ~Ioc();
  Ioc(const Ioc&) = delete;
  Ioc& operator=(const Ioc&) = delete;

  // iocInit: the platform's steps, announced through libCom's init hooks.
  // Also fails when a piece an init hook started could not start
  // (failInit); the database runs on then.
  Status init();
  // iocShutdown: every teardown registered since the last one, newest
  // first, then the records, definitions and registry go. The instance
  // stays current and may load and start again.
  void shutdown();
  bool running() const;

  // A stop for what was just started (atIocShutdown): shutdown runs it
  // before any record is freed, newest first.
  void atShutdown(std::function<void()> stop);
  // From an init hook: a piece that could not start. init returns the first.
  void failInit(const Status& why);

  Host& host() { return *host_; }
  Registry& registry() { return *registry_; }
  Scanner& scanner() { return *scanner_; }
  Callbacks& callbacks() { return *callbacks_; }
  Events& events() { return *events_; }
  CaLinks& caLinks() { return *caLinks_; }

  // What a piece outside this library keeps per IOC: made (default
  // constructed) on first use, kept across shutdown, destroyed with the
  // instance, newest first. T's constructor must not ask for services.
  template <class T>
  T& service() {
    return *static_cast<T*>(
        service(typeid(T), [] { return std::shared_ptr<void>(std::make_shared<T>()); }));
  }

 private:
  Ioc();
  static Ioc& firstUse();
  void* service(std::type_index type, std::shared_ptr<void> (*make)());

  static std::atomic<Ioc*> current_;

  std::unique_ptr<Host> host_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Scanner> scanner_;
  std::shared_ptr<Callbacks> callbacks_;
  std::shared_ptr<Events> events_;
  std::shared_ptr<CaLinks> caLinks_;
  Mutex servicesMutex_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> services_
      GUARDED_BY(servicesMutex_);
  Mutex initErrorMutex_;
  Status initError_ GUARDED_BY(initErrorMutex_);
};

}  // namespace kv
