// Reports on scanning and locking, as the platform's commands of the same
// names give them: scanppl (periodic scan lists), scanpel (event scanning),
// scanpiol (I/O interrupt scanning), dblsr (lock sets) and dbLockShowLocked.
#include <algorithm>
#include <cmath>

#include "dbCommon.h"
#include "dbScan.h"
#include "host.h"
#include "host_reports.h"
#include "report_util.h"
#include "shell.h"

namespace kv::shell {

namespace {

// scanppl [rate]: the records of each periodic scan list (of the list whose
// period is within 0.05 s of rate, when one is given), in processing order.
bool scanppl(Shell& shell, const Args& args) {
  if (!kv::iocRunning()) {
    shell.print("No periodic scan lists: iocInit builds them\n");
    return true;
  }
  const double rate = args.real(0, 0.0);
  std::string text;
  for (const ScanListInfo& list : kv::periodicScanLists()) {
    if (rate > 0 && std::fabs(rate - list.seconds) > 0.05) continue;
    if (list.records.empty()) continue;
    text += formatted("Scan Period= %f seconds\n", list.seconds);
    for (const dbCommon* record : list.records) text += std::string("    ") + record->name + "\n";
  }
  shell.print(text);
  return true;
}

// The records of one SCAN choice, in load order.
std::vector<dbCommon*> recordsScanned(epicsEnum16 scan) {
  std::vector<dbCommon*> list;
  for (dbCommon* record : kv::records()) {
    if (record->scan == scan) list.push_back(record);
  }
  return list;
}

// scanpel [event]: the records with SCAN "Event", by event number and
// priority as the platform groups them. Nothing here posts events to them.
bool scanpel(Shell& shell, const Args& args) {
  static const char* const kPriorities[] = {"LOW", "MEDIUM", "HIGH"};
  const long event = args.integer(0, 0);
  std::vector<dbCommon*> list = recordsScanned(SCAN_EVENT);
  std::stable_sort(list.begin(), list.end(), [](const dbCommon* a, const dbCommon* b) {
    return a->evnt != b->evnt ? a->evnt < b->evnt : a->prio < b->prio;
  });
  std::string text;
  const dbCommon* group = nullptr;
  for (const dbCommon* record : list) {
    if (event != 0 && record->evnt != event) continue;
    if (group == nullptr || group->evnt != record->evnt || group->prio != record->prio) {
      text += formatted("Event %d Priority %s\n", record->evnt,
                        record->prio < 3 ? kPriorities[record->prio] : "?");
      group = record;
    }
    text += std::string("    ") + record->name + "\n";
  }
  text +=
      "This host has no event scanning (post_event): these records process only when "
      "asked (PROC, links, dbtr)\n";
  shell.print(text);
  return true;
}

bool scanpiol(Shell& shell, const Args&) {
  std::string text =
      "This host has no I/O interrupt scanning (no device support here is asked for "
      "get_ioint_info)";
  std::vector<dbCommon*> list = recordsScanned(SCAN_IO_EVENT);
  text += list.empty() ? "\n" : "; records with SCAN \"I/O Intr\", never processed by it:\n";
  for (const dbCommon* record : list) text += std::string("    ") + record->name + "\n";
  shell.print(text);
  return true;
}

const char* linkKind(short fieldType) {
  switch (fieldType) {
    case DBF_INLINK:
      return " INLINK";
    case DBF_OUTLINK:
      return "OUTLINK";
    default:
      return "FWDLINK";
  }
}

// The lock set of a record by name; -1 when it has none.
int lockSetIndex(const std::vector<LockSetInfo>& sets, const dbCommon* record) {
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const auto& r = sets[i].records;
    if (std::find(r.begin(), r.end(), record) != r.end()) return static_cast<int>(i);
  }
  return -1;
}

std::string lockSetLine(const std::vector<LockSetInfo>& sets, std::size_t i) {
  return formatted("Lock Set %zu %zu members%s\n", i + 1, sets[i].records.size(),
                   sets[i].locked ? " (locked)" : "");
}

// dblsr [rec] [level]: each lock set (the one of rec, when named): level 1
// also its records, level 2 also the DB links that joined them.
bool dblsr(Shell& shell, const Args& args) {
  std::string name = args.str(0);
  if (name == "*") name.clear();
  dbCommon* only = nullptr;
  if (!name.empty() && (only = kv::findRecord(name)) == nullptr) {
    shell.fail(args.command(), "record " + quoteInput(name, '\'') + " not found");
    return false;
  }
  // Before iocInit every record is alone; the sets come from its links.
  if (!kv::iocRunning()) {
    shell.print("No lock sets: iocInit builds them\n");
    return true;
  }
  std::vector<LockSetInfo> sets = kv::lockSetReport();
  const long level = args.integer(1, 0);
  const int wanted = only != nullptr ? lockSetIndex(sets, only) : -1;
  std::string text;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (only != nullptr && static_cast<int>(i) != wanted) continue;
    text += lockSetLine(sets, i);
    for (dbCommon* record : level > 0 ? sets[i].records : std::vector<dbCommon*>()) {
      text += std::string(record->name) + "\n";
      if (level < 2) continue;
      forEachLinkField(record, true, [&](const dbFldDes& field, const link& plink) {
        if (plink.type != DB_LINK) return;
        text += formatted("\t%s\t%s %s\n", field.name, linkKind(field.field_type),
                          fieldText(std::string(record->name) + "." + field.name).c_str());
      });
    }
  }
  shell.print(text);
  return true;
}

// dbLockShowLocked [level]: the lock sets held at this moment (by a scan,
// a callback or a client's put); level 1 also their records.
bool dbLockShowLocked(Shell& shell, const Args& args) {
  std::vector<LockSetInfo> sets = kv::lockSetReport();
  const auto locked =
      std::count_if(sets.begin(), sets.end(), [](const LockSetInfo& s) { return s.locked; });
  std::string text =
      formatted("Lock sets: %zu, locked: %ld\n", sets.size(), static_cast<long>(locked));
  const long level = args.integer(0, 0);
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (!sets[i].locked) continue;
    text += lockSetLine(sets, i);
    for (const dbCommon* record : level > 0 ? sets[i].records : std::vector<dbCommon*>())
      text += std::string("    ") + record->name + "\n";
  }
  shell.print(text);
  return true;
}

}  // namespace

void addScanCommands(CommandTable& table) {
  const ArgType S = ArgType::String, I = ArgType::Int;
  table.add({"scanppl",
             {{"rate", ArgType::Double, true}},
             "Lists the records of each periodic scan list (of the one of that period in "
             "seconds).",
             &guarded<scanppl>});
  table.add({"scanpel",
             {{"event number", I, true}},
             "Lists the records with SCAN Event by event number and priority; this host has "
             "no event scanning.",
             &guarded<scanpel>});
  table.add({"scanpiol",
             {},
             "I/O interrupt scan lists: this host has none; lists the records that ask for one.",
             &guarded<scanpiol>});
  table.add({"dblsr",
             {{"record name", S, true}, {"interest level", I, true}},
             "Reports the lock sets (the one of a record): level 1 their records, 2 also the "
             "DB links that join them.",
             &guarded<dblsr>});
  table.add({"dbLockShowLocked",
             {{"interest level", I, true}},
             "Lists the lock sets locked at this moment (level 1: with their records).",
             &guarded<dbLockShowLocked>});
}

}  // namespace kv::shell
