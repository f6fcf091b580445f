// Scanning: one thread per periodic rate of menuScan, each on absolute
// deadlines so that it does not drift; the scan-once queue; PINI.
#include "scan.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <thread>

#include "dbScan.h"
#include "host_reports.h"
#include "host_state.h"
#include "ioc.h"
#include "menuPini.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

// Scan-once requests waiting beyond this are refused (and reported).
constexpr std::size_t kScanOnceCapacity = 10000;

struct PeriodicList {
  // Zero for a menu choice without a positive number: it gets no thread, and listOf refuses it.
  Clock::duration period{};
  std::vector<lockRecord*> records;  // by PHAS, then load order
  // Raised under the mutex whenever a running list changes, which tells the rate's thread to copy
  // the records again.
  unsigned generation = 0;
};

// A scan-once request; passiveOnly: dropped unless the record is Passive
// when its turn comes.
struct OnceRequest {
  dbCommon* prec;
  bool passiveOnly;
};

}  // namespace

// The current IOC's scan threads, lists and scan-once queue.
struct Scanner {
  // Not held while a record processes. scanDeleteRecord and scanAddRecord take it with a lock set
  // already held, so taking a lock set while holding it could deadlock.
  Mutex mutex;
  CondVar wake;      // periodic threads: stopping
  CondVar onceWake;  // scan-once thread: a request or stopping
  bool stopping GUARDED_BY(mutex) = false;
  // List i serves SCAN = SCAN_1ST_PERIODIC + i.
  std::vector<PeriodicList> lists GUARDED_BY(mutex);
  std::deque<OnceRequest> once GUARDED_BY(mutex);
  // True from the first refused request until one is accepted again.
  bool onceOverflowReported GUARDED_BY(mutex) = false;
  std::vector<std::thread> threads GUARDED_BY(mutex);
};

template <>
std::shared_ptr<Scanner> makePart() {
  return std::make_shared<Scanner>();
}

namespace {

Scanner& scanner() { return Ioc::current().scanner(); }

bool scanOrder(const lockRecord* a, const lockRecord* b) {
  if (a->precord->phas != b->precord->phas) return a->precord->phas < b->precord->phas;
  return a->loadIndex < b->loadIndex;
}

// Null when SCAN is below the first periodic choice, when it is past the last list, or when its
// choice has no period. After scanStop the lists are empty, so it is null for every record.
PeriodicList* listOf(Scanner& s, const lockRecord* r) REQUIRES(s.mutex) {
  int i = static_cast<int>(r->precord->scan) - SCAN_1ST_PERIODIC;
  if (i < 0 || i >= static_cast<int>(s.lists.size())) return nullptr;
  PeriodicList& l = s.lists[i];
  return l.period.count() > 0 ? &l : nullptr;
}

void processUnderLock(dbCommon* prec) {
  LockSetGuard guard(prec);
  dbProcess(prec);
}

void periodicLoop(std::size_t index) {
  Scanner& s = scanner();
  MutexLock lock(s.mutex);
  // Indexing is valid for the thread's whole life, because scanStop joins the threads before it
  // clears the lists.
  const Clock::duration period = s.lists[index].period;
  Clock::time_point deadline = Clock::now() + period;
  std::vector<lockRecord*> snapshot;
  // Differs from the generation 0 that a list starts with, so the first cycle takes its copy.
  unsigned seen = ~0u;
  for (;;) {
    while (!s.stopping && Clock::now() < deadline) s.wake.waitUntil(lock, deadline);
    if (s.stopping) return;
    if (s.lists[index].generation != seen) {
      // Processing works on a copy, so a record can change its SCAN during the cycle without
      // disturbing the loop. Such a change takes effect from the next cycle on.
      snapshot = s.lists[index].records;
      seen = s.lists[index].generation;
    }
    lock.unlock();
    for (lockRecord* r : snapshot) processUnderLock(r->precord);
    // Next deadline on the grid; cycles that an overrun missed are skipped.
    deadline += period;
    // With a period of 1 s and a deadline at 10 s, a cycle that ends at 12.3 s moves the deadline
    // to 11, 12 and then 13 s, so the scans due at 11 and 12 s are dropped.
    const Clock::time_point now = Clock::now();
    while (deadline <= now) deadline += period;
    lock.lock();
  }
}

void onceLoop() {
  Scanner& s = scanner();
  MutexLock lock(s.mutex);
  for (;;) {
    while (!s.stopping && s.once.empty()) s.onceWake.wait(lock);
    if (s.stopping) return;
    const OnceRequest request = s.once.front();
    s.once.pop_front();
    lock.unlock();
    {
      LockSetGuard guard(request.prec);
      // SCAN is read here and not when the request was queued, since it may have changed while the
      // request waited.
      if (!request.passiveOnly || isPassive(request.prec)) dbProcess(request.prec);
    }
    lock.lock();
  }
}

std::vector<Clock::duration> periodicRates() {
  std::vector<Clock::duration> rates;
  Host& h = host();
  auto it = h.menus.find("menuScan");
  if (it == h.menus.end()) return rates;
  const dbMenu& m = it->second->menu;
  for (int i = SCAN_1ST_PERIODIC; i < m.nChoice; ++i) {
    // "10 second", ".5 second": the number is the period in seconds.
    double seconds = std::strtod(m.papChoiceValue[i], nullptr);
    // A choice without a usable number still gets an entry, as position i must stand for
    // SCAN_1ST_PERIODIC + i.
    rates.push_back(seconds > 0 ? std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds))
                                : Clock::duration::zero());
  }
  return rates;
}

}  // namespace

// Keeps the mutex to the end, so new threads wait at their first lock until the lists are
// complete.
void scanStart() {
  Scanner& s = scanner();
  MutexLock lock(s.mutex);
  s.stopping = false;
  s.lists.clear();
  for (Clock::duration period : periodicRates()) {
    PeriodicList l;
    l.period = period;
    s.lists.push_back(std::move(l));
  }
  for (auto& r : host().records) {
    if (PeriodicList* l = listOf(s, r.get())) l->records.push_back(r.get());
  }
  for (std::size_t i = 0; i < s.lists.size(); ++i) {
    std::stable_sort(s.lists[i].records.begin(), s.lists[i].records.end(), scanOrder);
    // A rate gets its thread even when its list is empty, because scanAddRecord may fill the list
    // later.
    if (s.lists[i].period.count() > 0) s.threads.emplace_back(periodicLoop, i);
  }
  s.threads.emplace_back(onceLoop);
}

// The threads are swapped out and joined without the mutex, which they need in order to see
// stopping. A cycle under way finishes its records first, so the caller must not hold a lock set
// that one of them needs, nor be a scan thread itself.
void scanStop() {
  Scanner& s = scanner();
  std::vector<std::thread> threads;
  {
    MutexLock lock(s.mutex);
    s.stopping = true;
    threads.swap(s.threads);
  }
  s.wake.notifyAll();
  s.onceWake.notifyAll();
  for (std::thread& t : threads) t.join();
  MutexLock lock(s.mutex);
  s.lists.clear();
  s.once.clear();
  s.onceOverflowReported = false;
}

// Searches all lists for the pointer, so it works whatever SCAN holds at the moment.
void scanDeleteRecord(lockRecord* r) {
  Scanner& s = scanner();
  MutexLock lock(s.mutex);
  for (PeriodicList& l : s.lists) {
    auto it = std::find(l.records.begin(), l.records.end(), r);
    if (it != l.records.end()) {
      l.records.erase(it);
      ++l.generation;
    }
  }
}

// Reads the record's current SCAN and PHAS, so it must follow the put that changes them. It does
// not look for an existing entry, so scanDeleteRecord has to come first.
void scanAddRecord(lockRecord* r) {
  Scanner& s = scanner();
  MutexLock lock(s.mutex);
  if (PeriodicList* l = listOf(s, r)) {
    l->records.insert(std::upper_bound(l->records.begin(), l->records.end(), r, scanOrder), r);
    ++l->generation;
  }
}

std::vector<ScanListInfo> periodicScanLists() {
  Scanner& s = scanner();
  MutexLock lock(s.mutex);
  std::vector<ScanListInfo> lists;
  for (const PeriodicList& l : s.lists) {
    if (l.period.count() <= 0) continue;
    ScanListInfo info;
    info.seconds = std::chrono::duration<double>(l.period).count();
    for (const lockRecord* r : l.records) info.records.push_back(r->precord);
    lists.push_back(std::move(info));
  }
  return lists;
}

void processPini() {
  std::vector<lockRecord*> pini;
  for (auto& r : host().records) {
    epicsEnum16 p = r->precord->pini;
    if (p == menuPiniYES || p == menuPiniRUN) pini.push_back(r.get());
  }
  std::stable_sort(pini.begin(), pini.end(), scanOrder);
  for (lockRecord* r : pini) processUnderLock(r->precord);
}

namespace {

int requestOnce(dbCommon* precord, bool passiveOnly) {
  Scanner& s = scanner();
  bool accepted = false, report = false;
  {
    MutexLock lock(s.mutex);
    accepted = s.once.size() < kScanOnceCapacity;
    if (accepted) {
      s.once.push_back(OnceRequest{precord, passiveOnly});
    } else {
      report = !s.onceOverflowReported;  // once per overflow, not per request
    }
    // With 10000 requests waiting, the next is refused and reported and further ones are refused
    // silently. Once a request is accepted, a new overflow is reported again.
    s.onceOverflowReported = !accepted;
  }
  if (report) {
    reportError(std::string("scanOnce: queue full, request for ") + precord->name + " refused");
  }
  if (!accepted) return -1;
  s.onceWake.notifyOne();
  return 0;
}

}  // namespace

int scanOnceIfPassive(dbCommon* precord) { return precord ? requestOnce(precord, true) : -1; }

}  // namespace kv

// Processes the record whatever its SCAN. Requests are not merged: a record queued twice is
// processed twice.
extern "C" int scanOnce(struct dbCommon* precord) {
  return kv::cBoundary("scanOnce", -1, [&] {
    if (!precord) return -1;
    return kv::requestOnce(precord, false);
  });
}
