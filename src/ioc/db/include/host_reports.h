// What the shell's report commands (dblsr, scanppl, dbel, dbla, dbior...)
// read about the running host: lock sets, scan lists, subscriptions,
// aliases and device support. Each call returns a copy taken under the lock
// that guards the data, so a report never holds a lock while it prints.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct dbCommon;
struct dset;

namespace kv {

// One lock set: its records in load order, and whether another thread held
// it at the moment it was looked at.
struct LockSetInfo {
  std::vector<dbCommon*> records;
  bool locked = false;
};
// Every lock set in the order of its first record (before iocInit, every
// record is in a set of its own).
std::vector<LockSetInfo> lockSetReport();

// One periodic scan list: its period and its records in processing order.
struct ScanListInfo {
  double seconds = 0;
  std::vector<dbCommon*> records;
};
// The periodic scan lists, fastest last as menuScan orders them; empty while
// scanning is stopped.
std::vector<ScanListInfo> periodicScanLists();

// One subscription on a record's field.
struct SubscriptionInfo {
  std::string field;  // the field's name
  unsigned mask = 0;  // DBE_x bits it asked for
  std::size_t pending = 0;
  std::uint64_t dropped = 0;
  std::uint64_t received = 0;
};
// The record's subscriptions, oldest first.
std::vector<SubscriptionInfo> subscriptionsOf(const dbCommon* precord);

// Every alias with the name of its record, in the records' load order.
std::vector<std::pair<std::string, std::string>> recordAliases();

// The record's info(name, "value") items in load order.
std::vector<std::pair<std::string, std::string>> recordInfos(const dbCommon* precord);

// One device() definition of a loaded record type and its support table
// (null when neither a built-in nor a loaded pvar_dset_<name> provides it).
struct DeviceSupportInfo {
  std::string recordType;
  std::string choice;  // the DTYP text
  std::string dsetName;
  dset* pdset = nullptr;
};
std::vector<DeviceSupportInfo> deviceSupports();

}  // namespace kv
