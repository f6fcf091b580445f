// CA links at run time: the host's side of the Channel Access link client.
// libca's callback threads only copy into the link's CaLinkPvt under its
// small mutex and ask for processing through the scan-once queue; they
// never take a lock set nor read the holder record, so they never wait for
// record processing nor it for them.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>

#include "alarm.h"
#include "ca_link_module.h"
#include "ca_put_queue.h"
#include "convert.h"
#include "dbScan.h"
#include "host_state.h"
#include "host_types.h"
#include "ioc.h"
#include "links.h"
#include "recGbl.h"
#include "scan.h"

namespace kv {
namespace {

// A CA field type is a wire base type (0..6); libca's updates are DBR_TIME.
using ca::requestTypeOf;
using ca::dbr::kTimeValueOffset;
constexpr int kCaTypes = ca::dbr::kBases;

struct TimeHeader {
  epicsInt16 status;
  epicsInt16 severity;
  epicsUInt32 seconds;
  epicsUInt32 nanoseconds;
};

}  // namespace

// The current IOC's link client.
struct CaLinks {
  const KvCaLinkApi* client = nullptr;       // while CA links run
  const KvCaLinkApi* replacement = nullptr;  // setCaLinkClient
  void* module = nullptr;                    // kvCaLink.so, once loaded: never closed
  CaPutQueue putQueue;
};

template <>
std::shared_ptr<CaLinks> makePart() {
  return std::make_shared<CaLinks>();
}

namespace {

CaLinks& links() { return Ioc::current().caLinks(); }

// A CP input link processes its record on each update, as does a CPP link
// of a Passive record: whether it is Passive is for the scan-once thread to
// see under the record's lock set, not for libca's thread.
void processOnChange(const CaLinkPvt* pvt) {
  if (!pvt->holder) return;
  if (pvt->pvlMask & pvlOptCP) {
    scanOnce(pvt->holder);
  } else if (pvt->pvlMask & pvlOptCPP) {
    scanOnceIfPassive(pvt->holder);
  }
}

void onConnection(void* user, int up, short caType, unsigned long count) noexcept {
  auto* pvt = static_cast<CaLinkPvt*>(user);
  const bool usable = up && caType >= 0 && caType < kCaTypes;
  {
    MutexLock guard(pvt->lock);
    pvt->incoming.hasValue = false;
    if (usable) {
      pvt->incoming.caType = caType;
      pvt->incoming.nativeCount = static_cast<long>(count);
    }
  }
  const bool was = pvt->connected.exchange(usable, std::memory_order_acq_rel);
  // Lost: the record processes once more, so that its failing input fetch
  // raises LINK/INVALID instead of leaving the last value looking current.
  if (was && !usable) processOnChange(pvt);
}

void onUpdate(void* user, long dbrType, long count, const void* dbr) noexcept {
  auto* pvt = static_cast<CaLinkPvt*>(user);
  const long caType = dbrType - ca::dbr::kTime;
  if (caType < 0 || caType >= kCaTypes || count < 0) return;
  const short native = requestTypeOf(static_cast<std::uint16_t>(caType));
  const size_t bytes = static_cast<size_t>(count) * dbrElementSize(native);
  TimeHeader header;
  std::memcpy(&header, dbr, sizeof header);
  try {
    MutexLock guard(pvt->lock);
    CaLinkPvt::Incoming& in = pvt->incoming;
    const char* first = static_cast<const char*>(dbr) + kTimeValueOffset[caType];
    in.value.assign(first, first + bytes);
    in.count = count;
    in.valueType = native;
    in.stat = static_cast<epicsEnum16>(header.status);
    in.sevr = static_cast<epicsEnum16>(header.severity);
    in.time.secPastEpoch = header.seconds;
    in.time.nsec = header.nanoseconds;
    in.hasValue = true;
  } catch (...) {
    return;  // out of memory: the link keeps its previous value
  }
  pvt->updates.fetch_add(1, std::memory_order_relaxed);
  processOnChange(pvt);
}

// Whoever waits for the put is told outside the link's lock.
void tellDone(const CaLinkPvt::Waiter& waiter) {
  if (waiter.done) waiter.done(waiter.arg);
}

void onPutDone(void* user, int ok) noexcept {
  auto* pvt = static_cast<CaLinkPvt*>(user);
  if (!ok) pvt->failedPuts.fetch_add(1, std::memory_order_relaxed);
  CaLinkPvt::Waiter waiter;
  {
    MutexLock guard(pvt->lock);
    std::swap(waiter, pvt->sendingDone);
  }
  tellDone(waiter);
}

const KvCaLinkHooks hooks = {onConnection, onUpdate, onPutDone};

// kvCaLink.so sits beside libkvIoc.so.
std::string modulePath() {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&modulePath), &info) || !info.dli_fname) return "";
  std::string self = info.dli_fname;
  const size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/kvCaLink.so";
}

bool loadClient() {
  CaLinks& l = links();
  if (l.client) return true;
  if (l.replacement) {
    if (l.replacement->start(&hooks) != 0) return false;
    l.client = l.replacement;
    return true;
  }
  const std::string path = modulePath();
  l.module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!l.module) {
    const char* why = dlerror();
    reportError("iocInit: CA links stay disconnected: " + std::string(why ? why : path));
    return false;
  }
  auto entry = reinterpret_cast<KvCaLinkEntry>(dlsym(l.module, KV_CA_LINK_ENTRY));
  const KvCaLinkApi* api = entry ? entry() : nullptr;
  if (!api || api->start(&hooks) != 0) {
    reportError("iocInit: CA links stay disconnected: the Channel Access client did not start");
    return false;
  }
  l.client = api;
  return true;
}

void forEachCaLink(const std::function<void(lockRecord*, const dbFldDes*, DBLINK*)>& fn) {
  forEachLinkOfLinkedRecords([&](lockRecord* r, const dbFldDes* f, DBLINK* plink) {
    if (plink->type == CA_LINK && plink->value.pv_link.pvt) fn(r, f, plink);
  });
}

CaLinkPvt* pvtOf(const DBLINK* plink) { return static_cast<CaLinkPvt*>(plink->value.pv_link.pvt); }

// Runs on the put thread: hands the link's newest value to libca.
void sendPut(CaLinkPvt* pvt) {
  long count;
  short caType;
  bool callback;
  {
    MutexLock guard(pvt->lock);
    CaLinkPvt::Outgoing& out = pvt->outgoing;
    pvt->sending.swap(out.value);
    count = out.count;
    caType = out.caType;
    callback = out.callback;
    out.queued = false;
    pvt->sendingDone = out.waiter;
    out.waiter = CaLinkPvt::Waiter{};
  }
  if (links().client->put(pvt->channel, caType, static_cast<unsigned long>(count),
                          pvt->sending.data(), callback) != 0) {
    pvt->failedPuts.fetch_add(1, std::memory_order_relaxed);
    onPutDone(pvt, 1);  // not sent: nobody waits for it
  }
}

CaPutQueue& putQueue() { return links().putQueue; }

void openChannel(lockRecord* r, const dbFldDes* f, DBLINK* plink, const char* who) {
  CaLinkPvt* pvt = pvtOf(plink);
  pvt->holder = r->precord;
  pvt->pvlMask = plink->value.pv_link.pvlMask;
  pvt->input = f->field_type == DBF_INLINK;
  pvt->channel = links().client->open(pvt->pvname.c_str(), pvt, pvt->input ? 1 : 0);
  if (!pvt->channel) {
    reportError(std::string(who) + ": record " + r->precord->name + " link " + f->name +
                ": no channel for " + pvt->pvname);
  }
}

}  // namespace

void makeCaLink(DBLINK* plink, const dbFldDes* f) {
  auto* pvt = new CaLinkPvt;
  pvt->pvname = plink->value.pv_link.pvname ? plink->value.pv_link.pvname : "";
  // A forward link over CA processes its target by writing PROC.
  if (f->field_type == DBF_FWDLINK && pvt->pvname.find('.') == std::string::npos) {
    pvt->pvname += ".PROC";
  }
  plink->value.pv_link.pvt = pvt;
  plink->type = CA_LINK;
}

void startCaLinks() {
  bool any = false;
  forEachCaLink([&](lockRecord*, const dbFldDes*, DBLINK*) { any = true; });
  if (!any || !loadClient()) return;
  forEachCaLink([&](lockRecord* r, const dbFldDes* f, DBLINK* plink) {
    openChannel(r, f, plink, "iocInit");
  });
  putQueue().start(sendPut);
}

void openCaLink(lockRecord* r, const dbFldDes* f, DBLINK* plink) {
  if (!loadClient()) return;
  putQueue().start(sendPut);  // once: the first CA link may come now
  openChannel(r, f, plink, "dbPutField");
}

void setCaLinkClient(const KvCaLinkApi* api) { links().replacement = api; }

void closeCaLink(CaLinkPvt* pvt) {
  const KvCaLinkApi* client = links().client;
  if (!pvt || !pvt->channel || !client) return;
  putQueue().forget(pvt);
  client->close(pvt->channel);
  pvt->channel = nullptr;
  pvt->connected.store(false);
  // The put thread is gone with whatever it still held: a later start
  // queues this link's puts afresh.
  MutexLock guard(pvt->lock);
  pvt->outgoing.queued = false;
}

void stopCaLinks() {
  CaLinks& l = links();
  if (!l.client) return;
  // The put thread first: after it, only this thread calls the client.
  l.putQueue.stop();
  forEachCaLink([](lockRecord*, const dbFldDes*, DBLINK* plink) { closeCaLink(pvtOf(plink)); });
  l.client->stop();
  l.client = nullptr;
  // The module stays loaded: libca's threads may still be unwinding.
}

long caGetLinkValue(DBLINK* plink, short dbrType, void* pbuffer, long* nRequest) {
  CaLinkPvt* pvt = pvtOf(plink);
  if (!pvt || !pvt->connected.load(std::memory_order_acquire)) {
    if (nRequest) *nRequest = 0;
    return linkFailed(plink, S_db_notFound);
  }
  epicsEnum16 stat, sevr;
  {
    MutexLock guard(pvt->lock);
    CaLinkPvt::Incoming& in = pvt->incoming;
    if (!in.hasValue) {
      if (nRequest) *nRequest = 0;
      return linkFailed(plink, S_db_notFound);
    }
    const long want = nRequest ? *nRequest : 1;
    const long n = std::min(want, in.count);
    if (long st = convertArray(in.valueType, in.value.data(), dbrType, pbuffer, n)) {
      return linkFailed(plink, st);
    }
    if (nRequest) *nRequest = n;
    stat = in.stat;
    sevr = in.sevr;
  }
  plink->value.pv_link.lastGetdbrType = dbrType;
  if (short mode = plink->value.pv_link.pvlMask & pvlOptMsMode) {
    if (pvt->holder) inheritSeverity(pvt->holder, mode, stat, sevr);
  }
  return 0;
}

long caPutLinkValue(DBLINK* plink, short dbrType, const void* pbuffer, long nRequest) {
  return caPutLinkCallback(plink, dbrType, pbuffer, nRequest, nullptr, nullptr);
}

long caPutLinkCallback(DBLINK* plink, short dbrType, const void* pbuffer, long nRequest,
                       void (*done)(void*), void* arg) {
  CaLinkPvt* pvt = pvtOf(plink);
  if (!pvt) return linkFailed(plink, S_db_notFound);
  // Only a link with an open channel connects; the channel itself is the put
  // thread's to use.
  if (!pvt->connected.load(std::memory_order_acquire)) {
    pvt->failedPuts.fetch_add(1, std::memory_order_relaxed);
    return linkFailed(plink, S_db_notFound);
  }
  bool queue = false;
  CaLinkPvt::Waiter replaced{done, arg};
  {
    MutexLock guard(pvt->lock);
    CaLinkPvt::Outgoing& out = pvt->outgoing;
    // Written as the target's own type, whatever the subscription holds.
    const short caType = pvt->incoming.caType;
    const short native = requestTypeOf(static_cast<std::uint16_t>(caType));
    const long n = std::min(nRequest, std::max(pvt->incoming.nativeCount, 1L));
    if (n < 1) return done ? S_db_errArg : 0;
    try {
      out.value.resize(static_cast<size_t>(n) * dbrElementSize(native));
    } catch (...) {
      pvt->failedPuts.fetch_add(1, std::memory_order_relaxed);
      return linkFailed(plink, S_db_noMemory);
    }
    if (long st = convertArray(dbrType, pbuffer, native, out.value.data(), n)) {
      pvt->failedPuts.fetch_add(1, std::memory_order_relaxed);
      return linkFailed(plink, st);
    }
    out.count = n;
    out.caType = caType;
    out.callback = done || (plink->value.pv_link.pvlMask & pvlOptPP);
    // A newer write replaces one not sent yet: its waiter is told now.
    std::swap(out.waiter, replaced);
    queue = !out.queued;
    out.queued = true;
  }
  tellDone(replaced);
  if (queue) putQueue().push(pvt);
  return 0;
}

long caLinkElements(const DBLINK* plink, long* nelements) {
  CaLinkPvt* pvt = pvtOf(plink);
  if (!pvt || !pvt->connected.load(std::memory_order_acquire)) return S_db_notFound;
  MutexLock guard(pvt->lock);
  *nelements = pvt->incoming.nativeCount;
  return 0;
}

std::string caLinkReport(const char* recordName, int level) {
  std::ostringstream out;
  long links = 0, connected = 0;
  forEachCaLink([&](lockRecord* r, const dbFldDes* f, DBLINK* plink) {
    if (recordName && std::strcmp(recordName, r->precord->name) != 0) return;
    CaLinkPvt* pvt = pvtOf(plink);
    const bool up = pvt->connected.load();
    ++links;
    if (up) ++connected;
    if (level < 1) return;
    out << r->precord->name << "." << f->name << " --> " << pvt->pvname << "  "
        << (up ? "connected" : "disconnected") << "  updates " << pvt->updates.load()
        << "  failed puts " << pvt->failedPuts.load();
    if (level >= 2 && up) {
      MutexLock guard(pvt->lock);
      CaLinkPvt::Incoming& in = pvt->incoming;
      out << "  elements " << in.nativeCount << "  held " << in.count << "  sevr " << in.sevr;
    }
    out << "\n";
  });
  out << "CA links " << links << ", connected " << connected << ", disconnected "
      << (links - connected) << "\n";
  return out.str();
}

}  // namespace kv
