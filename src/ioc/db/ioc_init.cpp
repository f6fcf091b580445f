// Start-up and shut-down of an IOC (the platform's init hook order, one
// teardown), lock sets, and the record queries.
#include <cstdlib>
#include <exception>
#include <unordered_set>

#include "callbacks.h"
#include "field_access.h"
#include "host_state.h"
#include "initHooks.h"
#include "ioc.h"
#include "iocInit.h"
#include "links.h"
#include "lock_sets.h"
#include "scan.h"

namespace kv {
namespace {

using InitRecord = long (*)(dbCommon*, int);
using InitSupport = long (*)(int);

void attachSupport(lockRecord* r) {
  dbCommon* prec = r->precord;
  prec->rset = r->type->rt.prset;
  prec->rdes = &r->type->rt;
  const std::size_t dtyp = prec->dtyp;
  if (dtyp >= r->type->deviceDsets.size()) return;
  const std::string& dsetName = r->type->deviceDsets[dtyp];
  dset* builtin = builtinDset(dsetName);
  dset* const* pdset =
      builtin ? &builtin : static_cast<dset**>(findSymbol("pvar_dset_" + dsetName));
  if (pdset && *pdset) {
    prec->dset = *pdset;
  } else {
    reportError(std::string("iocInit: record ") + prec->name + ": device support " + dsetName +
                " (DTYP \"" + r->type->deviceChoiceText[dtyp] + "\") not found");
  }
}

// A record whose init_record fails has said why itself (recGblRecordError);
// the line added here names the record, once, even when both passes fail.
void initRecords(int pass, std::unordered_set<const lockRecord*>* failed) {
  for (auto& r : host().records) {
    rset* prset = r->precord->rset;
    if (!prset || !prset->init_record) continue;
    long st = rsetRoutine<InitRecord>(prset->init_record)(r->precord, pass);
    if (st && failed->insert(r.get()).second) {
      reportError(std::string("iocInit: record ") + r->precord->name + ": init_record pass " +
                  std::to_string(pass) + " failed: " + statusDescription(st));
    }
  }
}

}  // namespace

Status Ioc::init() {
  Host& h = host();
  RecursiveMutexLock lock(h.control);
  if (h.running) return Status::Error(S_db_errArg, "iocInit: the IOC is already running");
  {
    MutexLock errors(initErrorMutex_);
    initError_ = Status::Ok();
  }
  // The platform's start-up steps, announced in its order to the functions
  // registered with initHookRegister (restore passes, the CA server and
  // users' code among them). This host has no driver or device support
  // layer of its own: those steps pass with the record support's. Each
  // piece that starts threads leaves its stop for shutdown, which runs them
  // newest first.
  initHookAnnounce(initHookAtIocBuild);
  initHookAnnounce(initHookAtBeginning);
  callbacksStart();
  atShutdown(callbacksStop);
  initHookAnnounce(initHookAfterCallbackInit);
  initHookAnnounce(initHookAfterCaLinkInit);
  initHookAnnounce(initHookAfterInitDrvSup);
  for (auto& r : h.records) attachSupport(r.get());
  for (auto& t : h.types) {
    if (t->rt.prset && t->rt.prset->init) rsetRoutine<InitSupport>(t->rt.prset->init)(0);
  }
  initHookAnnounce(initHookAfterInitRecSup);
  initHookAnnounce(initHookAfterInitDevSup);
  std::unordered_set<const lockRecord*> initFailed;
  initRecords(0, &initFailed);
  resolveLinks();
  initRecords(1, &initFailed);
  buildLockSets();
  learnCapacities();
  initHookAnnounce(initHookAfterInitDatabase);
  initHookAnnounce(initHookAfterFinishDevSup);
  h.running = true;
  scanStart();
  atShutdown(scanStop);
  initHookAnnounce(initHookAfterScanInit);
  processPini();
  initHookAnnounce(initHookAfterInitialProcess);
  initHookAnnounce(initHookAfterCaServerInit);
  initHookAnnounce(initHookAfterIocBuilt);
  initHookAnnounce(initHookAtIocRun);
  startCaLinks();
  atShutdown(stopCaLinks);
  initHookAnnounce(initHookAfterDatabaseRunning);
  initHookAnnounce(initHookAfterInterruptAccept);
  initHookAnnounce(initHookAfterCaServerRunning);
  initHookAnnounce(initHookAtEnd);
  initHookAnnounce(initHookAfterIocRunning);
  MutexLock errors(initErrorMutex_);
  return initError_;
}

bool Ioc::running() const { return host_->running; }

void Ioc::atShutdown(std::function<void()> stop) {
  Host& h = host();
  RecursiveMutexLock lock(h.control);
  h.shutdownHooks.push_back(std::move(stop));
}

void Ioc::shutdown() {
  Host& h = host();
  RecursiveMutexLock lock(h.control);
  // The one teardown: whatever started (the pieces init hooks started, CA
  // links, scanning, the callback threads) stops newest first, while every
  // record still exists. A stop may register no other.
  std::vector<std::function<void()>> stops;
  stops.swap(h.shutdownHooks);
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) {
    try {
      (*it)();
    } catch (const std::exception& e) {
      reportError(std::string("iocShutdown: ") + e.what());
    }
  }
  // Pieces a test stopped itself, or an IOC that never ran: all of these
  // do nothing when already stopped.
  stopCaLinks();
  scanStop();
  callbacksStop();
  cancelAllSubscriptions();
  forEachLink([](lockRecord*, const dbFldDes*, DBLINK* plink) { freeLink(plink); });
  for (auto& r : h.records) std::free(r->precord);
  releaseBuiltinRecordMemory();
  h.records.clear();
  h.recordByName.clear();
  h.lockSets.clear();
  h.spareLockSets.clear();
  h.typeByName.clear();
  h.types.clear();
  h.menus.clear();
  h.defs = dbd::Definitions();
  h.libraries.clear();
  clearRegistry();
  h.running = false;
}

Status iocInit() { return Ioc::current().init(); }

bool iocRunning() { return Ioc::current().running(); }

void atIocShutdown(std::function<void()> stop) { Ioc::current().atShutdown(std::move(stop)); }

void iocShutdown() { Ioc::current().shutdown(); }

void iocInitFailed(const Status& why) { Ioc::current().failInit(why); }

dbCommon* findRecord(const std::string& name) {
  Host& h = host();
  auto it = h.recordByName.find(name);
  return it == h.recordByName.end() ? nullptr : it->second->precord;
}

std::vector<dbCommon*> records(const std::string& recordType) {
  std::vector<dbCommon*> out;
  for (auto& r : host().records) {
    if (recordType.empty() || r->type->def.name == recordType) out.push_back(r->precord);
  }
  return out;
}

}  // namespace kv

extern "C" int iocInit(void) {
  return kv::cBoundary("iocInit", -1, [] {
    kv::Status s = kv::iocInit();
    if (!s.ok()) kv::reportError(s.message());
    return s.ok() ? 0 : -1;
  });
}
