// The server of the current IOC: one provider on the database, one socket
// server, kept as a service of the IOC (kv::Ioc). It starts on the
// platform's init hook after the initial processing, when asked to
// (registerServer), and its stop is the IOC's to run at shutdown, before any
// record goes.
#include "ca_server.h"

#include <exception>
#include <memory>
#include <mutex>

#include "access/acf.h"
#include "bridge/db_provider.h"
#include "dbAccessDefs.h"
#include "host.h"
#include "initHooks.h"
#include "ioc.h"
#include "mutex.h"
#include "net/server.h"

namespace kv::ca {
namespace {

// The server of one IOC, a service of it.
struct ServerState {
  Mutex mutex;
  std::unique_ptr<DbProvider> provider GUARDED_BY(mutex);
  std::unique_ptr<Server> server GUARDED_BY(mutex);
  bool startsOnInit GUARDED_BY(mutex) = false;    // registerServer was called for this IOC
  bool stopRegistered GUARDED_BY(mutex) = false;  // a stop waits in the IOC's teardown
};

ServerState& state() { return Ioc::current().service<ServerState>(); }

void onInitHook(initHookState step) {
  if (step != initHookAfterCaServerInit) return;
  ServerState& s = state();
  {
    MutexLock lock(s.mutex);
    if (!s.startsOnInit) return;
  }
  Status st = startServer();
  if (!st.ok()) iocInitFailed(Status::Error(st.code(), "Channel Access server: " + st.message()));
}

template <class F>
Status guarded(const char* what, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    return Status::Error(S_db_errArg, std::string(what) + ": internal error: " + e.what());
  } catch (...) {
    return Status::Error(S_db_errArg, std::string(what) + ": internal error");
  }
}

}  // namespace

Status startServer(const ServerConfig& config) noexcept {
  return guarded("startServer", [&] {
    ServerState& s = state();
    bool registerStop;
    {
      MutexLock lock(s.mutex);
      if (s.server) return Status::Error(S_db_errArg, "Channel Access server already running");
      auto provider = std::make_unique<DbProvider>(accessPolicy());
      std::unique_ptr<Server> server;
      if (Status st = Server::start(config, *provider, &server); !st.ok()) return st;
      s.provider = std::move(provider);
      s.server = std::move(server);
      registerStop = !s.stopRegistered;
      s.stopRegistered = true;
    }
    // Its clients go before the records their channels point at. (Outside
    // the server's mutex: the shutdown holds the host's lock when it stops
    // the server.)
    if (registerStop) {
      atIocShutdown([&s] {
        stopServer();
        MutexLock lock(s.mutex);
        s.stopRegistered = false;
      });
    }
    return Status::Ok();
  });
}

Status startServer() noexcept {
  return guarded("startServer", [&] {
    ServerConfig config;
    if (Status st = configFromEnvironment(&config); !st.ok()) return st;
    return startServer(config);
  });
}

void stopServer() noexcept {
  try {
    ServerState& s = state();
    std::unique_ptr<Server> server;
    std::unique_ptr<DbProvider> provider;
    {
      MutexLock lock(s.mutex);
      server = std::move(s.server);
      provider = std::move(s.provider);
    }
    server.reset();  // before the provider its circuits use
  } catch (...) {
  }
}

bool serverRunning() noexcept {
  ServerState& s = state();
  MutexLock lock(s.mutex);
  return s.server != nullptr;
}

int serverTcpPort() noexcept {
  ServerState& s = state();
  MutexLock lock(s.mutex);
  return s.server ? s.server->tcpPort() : 0;
}

void report(std::ostream& out, int level) noexcept {
  try {
    ServerState& s = state();
    MutexLock lock(s.mutex);
    const std::string acf = accessPolicy().fileName();
    if (!s.server) {
      out << "Channel Access server not running\n";
    } else {
      s.server->report(out, level);
    }
    out << "Access security: " << (acf.empty() ? "none (everyone reads and writes)" : acf) << "\n";
  } catch (...) {
  }
}

UpdateCounts updateCounts() noexcept {
  try {
    ServerState& s = state();
    MutexLock lock(s.mutex);
    return s.server ? s.server->updateCounts() : UpdateCounts{};
  } catch (...) {
    return {};
  }
}

Status setAccessSecurityFile(const std::string& path) noexcept {
  return guarded("asSetFilename", [&] {
    if (Status st = accessPolicy().load(path); !st.ok()) return st;
    ServerState& s = state();
    MutexLock lock(s.mutex);
    if (s.server) s.server->recheckAccess();
    return Status::Ok();
  });
}

void registerServer() noexcept {
  try {
    static std::once_flag once;
    std::call_once(once, [] { initHookRegister(onInitHook); });
    ServerState& s = state();
    MutexLock lock(s.mutex);
    s.startsOnInit = true;
  } catch (...) {
    reportError("registerServer: internal error");
  }
}

}  // namespace kv::ca
