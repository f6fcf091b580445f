// The host's own state: run-time record types, menus, records and lock sets.
// Private to libkvIoc; record support reaches none of it except through the
// platform's C services.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "boundary.h"
#include "convert.h"
#include "dbAccess.h"
#include "dbCommon.h"
#include "dbd_model.h"
#include "devSup.h"
#include "epicsExport.h"
#include "host.h"
#include "mutex.h"

namespace kv {

struct SubState;  // events.cpp

// The subscriptions on one field, oldest first: a post finds its field once
// and then touches only the subscriptions on it.
struct FieldSubscriptions {
  const void* pfield = nullptr;
  std::vector<std::shared_ptr<SubState>> subs;
};

class CAPABILITY("lock set") LockSet {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // For reports that must not wait behind a processing record, and for a
  // run-time link change, which never waits on one set while holding another.
  bool tryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  int trace GUARDED_BY(this) = 0;  // non-zero while a TPRO record of this set is being traced

 private:
  std::recursive_mutex mutex_;
};

// Strings whose addresses are handed to C (dbFldDes names, menu choices):
// stable for the life of the pool.
class StringPool {
 public:
  char* add(const std::string& s) {
    strings_.push_back(s);
    return strings_.back().data();
  }

 private:
  std::deque<std::string> strings_;
};

// The run-time form of a menu: the platform's dbMenu plus the choice table the
// converter takes.
struct MenuRt {
  dbMenu menu{};
  std::vector<char*> cnames;
  std::vector<char*> texts;
  std::vector<const char*> choicePtrs;
  Choices choices;
  StringPool strings;
};

// The run-time form of a record type, built once when its definition loads.
struct RecordTypeRt {
  dbRecordType rt{};
  dbd::RecordTypeDef def;  // a copy: the definitions may grow later
  std::vector<dbFldDes> fields;
  std::vector<dbFldDes*> papFldDes;
  std::vector<short> linkInd;
  std::unordered_map<std::string, int> fieldIndex;
  // DBF_DEVICE choices, in the order device() statements were loaded.
  std::vector<std::string> deviceChoiceText;
  std::vector<std::string> deviceDsets;
  std::vector<const char*> deviceChoicePtrs;
  Choices deviceChoices;
  REGISTRAR sizeOffset = nullptr;
  StringPool strings;
  std::vector<char> defaults;  // a new record's image, once known to own nothing

  const dbFldDes* field(const std::string& name) const {
    auto it = fieldIndex.find(name);
    return it == fieldIndex.end() ? nullptr : papFldDes[it->second];
  }
};

}  // namespace kv

// The host's data of one record; dbCommon::lset points here. The platform
// leaves this structure private, so its shape is ours.
struct lockRecord {
  dbCommon* precord = nullptr;
  kv::RecordTypeRt* type = nullptr;
  // Changed at run time (a link change) only while both the old and the new
  // set are held, so whoever holds a set and then finds it here still has
  // the record's (lockRecordSet).
  std::atomic<kv::LockSet*> lockSet{nullptr};
  std::vector<std::pair<std::string, std::string>> infos;
  std::vector<std::string> aliases;
  // Set once a PV link was made for one of its fields (at load, by a put,
  // by a run-time change; setLinkText): only such a record can have a link
  // to resolve or a DB link that joins lock sets, so iocInit's passes over
  // links (resolution, lock sets, CA links) skip the others (most records of
  // a large database link nowhere).
  // Only ever set: a run-time change sets it before it takes the lock sets
  // that its new link is then applied under.
  std::atomic<bool> pvLinksMade{false};
  // Subscriptions on this record's fields, one entry per subscribed field;
  // guarded by eventsMutex, which a post holds while it queues its copy.
  kv::Mutex eventsMutex;
  std::vector<kv::FieldSubscriptions> subscribed GUARDED_BY(eventsMutex);
  std::atomic<int> nSubs{0};
  // Element counts of the array fields of more than one element, as record
  // initialisation left them (see learnCapacities).
  std::vector<std::pair<const dbFldDes*, long>> capacities;
  // The DBF_ENUM fields whose reads without get_enum_str have been reported
  // (once each); guarded by the lock set.
  std::vector<const dbFldDes*> enumStringReported;
  int loadIndex = 0;
};

namespace kv {

// Record support compiled into the program.
struct BuiltinSupport {
  rset* prset = nullptr;
  REGISTRAR sizeOffset = nullptr;
};

// The database of one IOC (kv::Ioc holds it).
struct Host {
  // Serialises loading, start-up and shut-down against each other.
  RecursiveMutex control;

  dbd::Definitions defs;
  std::vector<std::unique_ptr<RecordTypeRt>> types;
  std::unordered_map<std::string, RecordTypeRt*> typeByName;
  std::map<std::string, std::unique_ptr<MenuRt>> menus;
  std::vector<std::unique_ptr<lockRecord>> records;
  std::unordered_map<std::string, lockRecord*> recordByName;  // names and aliases
  // Every lock set made since start-up. A set that a run-time link change
  // leaves empty is never freed, since a thread may still be about to lock
  // it (and then finds its record gone, see lockRecordSet): it becomes a
  // spare, the next set a change needs, which is safe for the same reason.
  // So changes going back and forth do not add sets. lockSetsMutex guards
  // both while the IOC runs.
  std::vector<std::unique_ptr<LockSet>> lockSets;
  std::vector<LockSet*> spareLockSets;
  Mutex lockSetsMutex;
  std::vector<void*> libraries;  // dlload'ed handles, searched after RTLD_DEFAULT
  std::vector<std::function<void()>> shutdownHooks;  // atIocShutdown, run by iocShutdown
  std::atomic<bool> running{false};
};

// The current IOC's database (Ioc::current()).
Host& host();

// Support registered with registerRecordSupport / registerDeviceSupport:
// code of the process (the built-in types register theirs when libkvIoc.so
// loads, before any IOC exists), so kept for every IOC of the process.
// False / null when none is registered under the name.
bool builtinSupport(const std::string& recordType, BuiltinSupport* support);
dset* builtinDset(const std::string& dsetName);

// The platform's current time (epicsTimeGetCurrent of the common library:
// its highest-priority provider that answers).
epicsTimeStamp currentTime();

// The record's host data, or null for memory that is not a host record.
inline lockRecord* hostRecord(const dbCommon* precord) { return precord ? precord->lset : nullptr; }

// Finds a data symbol in the process or in a dlload'ed library; null when absent.
void* findSymbol(const std::string& name);

// Called by iocInit once every record is initialised, before scanning and
// PINI: records each array field's allocated length (fieldCapacity).
void learnCapacities();

// Called by iocShutdown.
void clearRegistry();
void releaseBuiltinRecordMemory();  // records/registry.cpp
void cancelAllSubscriptions();

}  // namespace kv

namespace kv {

// Locks the set the record belongs to and returns it (null for a record
// without one). A run-time link change may move the record to another set
// while this thread waits: it then lets go and takes the new one. Every
// holder of a lock set takes it here and lets go through unlockRecordSet
// (the guard, dbScanLock / dbScanUnlock), which count the sets a thread
// holds (lockSetsHeldHere).
LockSet* lockRecordSet(lockRecord* r);
void unlockRecordSet(LockSet* set);
// A run-time link change is refused while the thread holds a lock set: it
// may move the records the caller holds to other sets.
int lockSetsHeldHere();

}  // namespace kv
