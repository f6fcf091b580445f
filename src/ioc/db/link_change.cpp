// Run-time link changes: a new link text for a running record, with its
// lock sets recomputed and its CA channel connected.
#include <chrono>
#include <cstring>
#include <thread>

#include "host_state.h"
#include "links.h"
#include "lock_sets.h"

namespace kv {
namespace {

// How long a change waits for lock sets that processing keeps busy.
constexpr auto kLockPatience = std::chrono::seconds(10);

lockRecord* targetOf(const DBLINK& link) {
  if (link.type != DB_LINK) return nullptr;
  return hostRecord(static_cast<const DbLinkPvt*>(link.value.pv_link.pvt)->addr.precord);
}

}  // namespace

LinkChange::LinkChange(dbAddr* paddr, const std::string& text)
    : paddr_(paddr), holder_(hostRecord(paddr->precord)) {
  std::memset(&next_, 0, sizeof next_);
  if (holder_ && lockSetsHeldHere() > 0) {
    status_ = refuseInsideALockSet();
    return;
  }
  std::string error;
  if (!holder_ || !setLinkText(&next_, text, paddr->field_type, paddr->precord, &error)) {
    status_ = S_db_badField;
    return;
  }
  // Resolved before any lock set is taken: an array target's address asks
  // its record support, under the target's own lock set.
  if (next_.type == PV_LINK) resolveLink(holder_, paddr->pfldDes, &next_, "dbPutField");
  status_ = lockSets();
}

long LinkChange::refuseInsideALockSet() {
  reportError(std::string("dbPutField: ") + holder_->precord->name + "." + paddr_->pfldDes->name +
              ": a link is not changed from inside a held lock set (a routine while processing)");
  return S_db_Blocked;
}

// The sets held_ names were taken by lockSets() and regroupLockSets().
LinkChange::~LinkChange() NO_THREAD_SAFETY_ANALYSIS {
  freeLink(&next_);  // what apply() did not take
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) (*it)->unlock();
  if (emptied_) spareLockSet(emptied_);
}

// The holder's set and the new target's, each only tried while the other is
// held: a thread that holds one and waits for the other makes this one let
// go and try again.
long LinkChange::lockSets() NO_THREAD_SAFETY_ANALYSIS {
  const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
  lockRecord* target = targetOf(next_);
  for (;;) {
    LockSet* a = holder_->lockSet.load();
    LockSet* b = target ? target->lockSet.load() : a;
    if (a->tryLock()) {
      if (b == a || b->tryLock()) {
        if (holder_->lockSet.load() == a && (!target || target->lockSet.load() == b)) {
          held_.push_back(a);
          if (b != a) held_.push_back(b);
          return 0;
        }
        if (b != a) b->unlock();
      }
      a->unlock();
    }
    if (std::chrono::steady_clock::now() > deadline) {
      reportError(std::string("dbPutField: ") + holder_->precord->name + "." +
                  paddr_->pfldDes->name + ": link not changed: its lock sets stayed busy");
      return S_db_Blocked;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

long LinkChange::apply() {
  auto* plink = static_cast<DBLINK*>(paddr_->pfield);
  DBLINK old = *plink;
  *plink = next_;
  std::memset(&next_, 0, sizeof next_);
  LockSet* a = held_[0];
  LockSet* b = held_.size() > 1 ? held_[1] : a;
  regroupLockSets(holder_, a, b, &held_, &emptied_);
  if (plink->type == CA_LINK) openCaLink(holder_, paddr_->pfldDes, plink);
  freeLink(&old);  // a CA link's channel closes with it
  return 0;
}

}  // namespace kv
