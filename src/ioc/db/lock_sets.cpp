// Lock sets from the DB links: union-find over the records.
#include "lock_sets.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "host_state.h"
#include "links.h"

namespace kv {

std::vector<std::vector<lockRecord*>> groupsByDbLinks(const std::vector<lockRecord*>& members) {
  std::unordered_map<const lockRecord*, std::size_t> index;
  for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i], i);
  std::vector<std::size_t> parent(members.size());
  std::iota(parent.begin(), parent.end(), 0);
  auto root = [&](std::size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  for (std::size_t i = 0; i < members.size(); ++i) {
    const lockRecord* r = members[i];
    if (!r->pvLinksMade.load(std::memory_order_relaxed)) continue;  // no DB link of its own (others' may reach it)
    for (short field : r->type->linkInd) {
      const auto* plink = reinterpret_cast<const DBLINK*>(
          reinterpret_cast<const char*>(r->precord) + r->type->papFldDes[field]->offset);
      if (plink->type != DB_LINK) continue;
      const dbCommon* target =
          static_cast<const DbLinkPvt*>(plink->value.pv_link.pvt)->addr.precord;
      auto it = index.find(hostRecord(target));
      if (it != index.end()) parent[root(i)] = root(it->second);
    }
  }
  std::vector<std::vector<lockRecord*>> groups;
  std::vector<std::size_t> groupOfRoot(members.size(), members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::size_t& g = groupOfRoot[root(i)];
    if (g == members.size()) {
      g = groups.size();
      groups.emplace_back();
    }
    groups[g].push_back(members[i]);
  }
  return groups;
}

void buildLockSets() {
  Host& h = host();
  std::vector<lockRecord*> all;
  for (auto& r : h.records) all.push_back(r.get());
  std::vector<std::unique_ptr<LockSet>> sets;
  for (const auto& group : groupsByDbLinks(all)) {
    sets.push_back(std::make_unique<LockSet>());
    for (lockRecord* r : group) r->lockSet = sets.back().get();
  }
  h.lockSets.swap(sets);
  h.spareLockSets.clear();
}

// The new sets stay held past the return (heldNew), which no scope shows
// the analysis.
void regroupLockSets(lockRecord* keep, LockSet* a, LockSet* b, std::vector<LockSet*>* heldNew,
                     LockSet** emptied) NO_THREAD_SAFETY_ANALYSIS {
  Host& h = host();
  std::vector<lockRecord*> members;
  for (auto& r : h.records) {
    LockSet* set = r->lockSet.load();
    if (set == a || set == b) members.push_back(r.get());
  }
  auto groups = groupsByDbLinks(members);
  // The holder's group first: it keeps a.
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (std::find(groups[g].begin(), groups[g].end(), keep) != groups[g].end()) {
      std::swap(groups[0], groups[g]);
      break;
    }
  }
  for (std::size_t g = 0; g < groups.size(); ++g) {
    LockSet* set = g == 0 ? a : (g == 1 && b != a ? b : nullptr);
    if (!set) {
      MutexLock guard(h.lockSetsMutex);
      if (!h.spareLockSets.empty()) {
        set = h.spareLockSets.back();
        h.spareLockSets.pop_back();
      } else {
        h.lockSets.push_back(std::make_unique<LockSet>());
        set = h.lockSets.back().get();
      }
      // Taken before any record joins it, so a thread that finds a record
      // here waits until the change is complete. A spare may be held for a
      // moment by a thread that still looked for a record there: it lets
      // go at once, having found the record gone.
      set->lock();
      heldNew->push_back(set);
    }
    for (lockRecord* r : groups[g]) r->lockSet = set;
  }
  *emptied = b != a && groups.size() < 2 ? b : nullptr;
}

void spareLockSet(LockSet* set) {
  Host& h = host();
  MutexLock guard(h.lockSetsMutex);
  h.spareLockSets.push_back(set);
}

namespace {
thread_local int heldHere = 0;  // lock sets this thread holds
}  // namespace

LockSet* lockSetOf(const dbCommon* precord) {
  lockRecord* r = hostRecord(precord);
  return r ? r->lockSet.load() : nullptr;
}

// The analysis cannot follow a set found at run time: the callers say what
// they hold (LockSetGuard, dbScanLock).
LockSet* lockRecordSet(lockRecord* r) NO_THREAD_SAFETY_ANALYSIS {
  if (!r) return nullptr;
  for (;;) {
    LockSet* set = r->lockSet.load();
    if (!set) return nullptr;
    set->lock();
    if (r->lockSet.load() == set) {
      ++heldHere;
      return set;
    }
    set->unlock();  // moved by a link change meanwhile
  }
}

void unlockRecordSet(LockSet* set) NO_THREAD_SAFETY_ANALYSIS {
  if (!set) return;
  --heldHere;
  set->unlock();
}

int lockSetsHeldHere() { return heldHere; }

// The analysis cannot follow the null case: a record without a lock set is
// not locked.
LockSetGuard::LockSetGuard(const dbCommon* precord) NO_THREAD_SAFETY_ANALYSIS
    : set_(lockRecordSet(hostRecord(precord))) {}

LockSetGuard::~LockSetGuard() NO_THREAD_SAFETY_ANALYSIS { unlockRecordSet(set_); }

}  // namespace kv
