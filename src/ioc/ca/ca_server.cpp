// The process-wide server: one provider on the database, one socket server.
#include "ca_server.h"

#include <exception>
#include <memory>
#include <mutex>

#include "access/acf.h"
#include "bridge/db_provider.h"
#include "dbAccessDefs.h"
#include "net/server.h"

namespace kv::ca {
namespace {

struct Running {
  std::unique_ptr<DbProvider> provider;
  std::unique_ptr<Server> server;
};

std::mutex& serverMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

Running& running() {
  static Running* r = new Running;  // still there when exit handlers stop the server
  return *r;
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
    std::lock_guard<std::mutex> lock(serverMutex());
    Running& r = running();
    if (r.server) return Status::Error(S_db_errArg, "Channel Access server already running");
    auto provider = std::make_unique<DbProvider>(accessPolicy());
    std::unique_ptr<Server> server;
    if (Status st = Server::start(config, *provider, &server); !st.ok()) return st;
    r.provider = std::move(provider);
    r.server = std::move(server);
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
    std::unique_ptr<Server> server;
    std::unique_ptr<DbProvider> provider;
    {
      std::lock_guard<std::mutex> lock(serverMutex());
      server = std::move(running().server);
      provider = std::move(running().provider);
    }
    server.reset();  // before the provider its circuits use
  } catch (...) {
  }
}

bool serverRunning() noexcept {
  std::lock_guard<std::mutex> lock(serverMutex());
  return running().server != nullptr;
}

int serverTcpPort() noexcept {
  std::lock_guard<std::mutex> lock(serverMutex());
  return running().server ? running().server->tcpPort() : 0;
}

void report(std::ostream& out, int level) noexcept {
  try {
    std::lock_guard<std::mutex> lock(serverMutex());
    const std::string acf = accessPolicy().fileName();
    if (!running().server) {
      out << "Channel Access server not running\n";
    } else {
      running().server->report(out, level);
    }
    out << "Access security: " << (acf.empty() ? "none (everyone reads and writes)" : acf) << "\n";
  } catch (...) {
  }
}

UpdateCounts updateCounts() noexcept {
  try {
    std::lock_guard<std::mutex> lock(serverMutex());
    return running().server ? running().server->updateCounts() : UpdateCounts{};
  } catch (...) {
    return {};
  }
}

Status setAccessSecurityFile(const std::string& path) noexcept {
  return guarded("asSetFilename", [&] {
    if (Status st = accessPolicy().load(path); !st.ok()) return st;
    std::lock_guard<std::mutex> lock(serverMutex());
    if (running().server) running().server->recheckAccess();
    return Status::Ok();
  });
}

}  // namespace kv::ca
