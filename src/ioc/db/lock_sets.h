// Lock sets: records joined by DB links (in either direction, any link
// field) share one recursive mutex. Built at iocInit; a run-time link change
// recomputes the sets it touches.
#pragma once

#include <vector>

struct lockRecord;

namespace kv {

class LockSet;

// At iocInit, once links are resolved: one set for each group of records
// that DB links join.
void buildLockSets();

// The records of `members` grouped by the DB links among them (links to
// records outside `members` are not followed), groups in the order of their
// first member.
std::vector<std::vector<lockRecord*>> groupsByDbLinks(const std::vector<lockRecord*>& members);

// While the IOC runs, after a link of a record in `a` changed: the records
// of a and b (both held by this thread; they may be the same) are grouped
// anew. The group of `keep` keeps set a, another takes b, any further one a
// spare or new set (held until the change ends: see heldNew). *emptied is b
// when no group kept it, else null: the caller gives it to spareLockSet once
// it has let go of it.
void regroupLockSets(lockRecord* keep, LockSet* a, LockSet* b, std::vector<LockSet*>* heldNew,
                     LockSet** emptied);
// A set no record is in any more, not held by the caller: the next set a
// change needs.
void spareLockSet(LockSet* set);

}  // namespace kv
