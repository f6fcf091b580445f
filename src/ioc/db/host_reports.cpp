// The host's state as the report commands see it: lock sets, aliases and
// device support (scan lists in scan.cpp, subscriptions in events.cpp).
#include "host_reports.h"

#include <map>

#include "host_state.h"

namespace kv {

// Under the control lock, which start-up, shutdown and the lock sets'
// rebuilding hold. A set is tried, never waited for: a report must not
// stall behind a record that is processing.
std::vector<LockSetInfo> lockSetReport() {
  Host& h = host();
  RecursiveMutexLock lock(h.control);
  std::vector<LockSetInfo> sets;
  std::map<const LockSet*, std::size_t> indexOf;
  for (const auto& r : h.records) {
    LockSet* set = r->lockSet.load();  // a run-time link change may move it meanwhile
    if (!set) continue;
    auto it = indexOf.find(set);
    if (it == indexOf.end()) {
      it = indexOf.emplace(set, sets.size()).first;
      sets.emplace_back();
      if (set->tryLock()) {
        set->unlock();
      } else {
        sets.back().locked = true;
      }
    }
    sets[it->second].records.push_back(r->precord);
  }
  return sets;
}

std::vector<std::pair<std::string, std::string>> recordAliases() {
  Host& h = host();
  RecursiveMutexLock lock(h.control);
  std::vector<std::pair<std::string, std::string>> list;
  for (const auto& r : h.records) {
    for (const std::string& alias : r->aliases) list.emplace_back(alias, r->precord->name);
  }
  return list;
}

std::vector<std::pair<std::string, std::string>> recordInfos(const dbCommon* precord) {
  RecursiveMutexLock lock(host().control);
  const lockRecord* r = hostRecord(precord);
  return r ? r->infos : std::vector<std::pair<std::string, std::string>>();
}

std::vector<DeviceSupportInfo> deviceSupports() {
  Host& h = host();
  RecursiveMutexLock lock(h.control);
  std::vector<DeviceSupportInfo> list;
  for (const auto& t : h.types) {
    for (std::size_t i = 0; i < t->deviceDsets.size(); ++i) {
      DeviceSupportInfo info;
      info.recordType = t->rt.name;
      info.choice = i < t->deviceChoiceText.size() ? t->deviceChoiceText[i] : "";
      info.dsetName = t->deviceDsets[i];
      info.pdset = builtinDset(info.dsetName);
      if (!info.pdset) {
        auto** pdset = static_cast<dset**>(findSymbol("pvar_dset_" + info.dsetName));
        info.pdset = pdset ? *pdset : nullptr;
      }
      list.push_back(std::move(info));
    }
  }
  return list;
}

}  // namespace kv
