// Reports on records and their support, as the platform's commands of the
// same names give them: dba (a field's address), dbnr (records by type),
// dbla (aliases), dbel (event subscriptions), dbior (driver and device
// support reports), dbhcr (hardware links), dbstat (breakpoints).
#include <algorithm>
#include <map>
#include <set>

#include "dbAccess.h"
#include "dbBase.h"
#include "dbCommon.h"
#include "dbEvent.h"
#include "dbd_model.h"
#include "devSup.h"
#include "field_text.h"
#include "host.h"
#include "host_reports.h"
#include "report_util.h"
#include "shell.h"
#include "value_format.h"

namespace kv::shell {

namespace {

// dba "rec.FIELD": the address dbNameToAddr gives, labelled as the platform's.
bool dba(Shell& shell, const Args& args) {
  dbAddr addr{};
  if (!reportFailure(shell, args, lookUp(args.str(0), &addr))) return false;
  const dbFldDes* field = addr.pfldDes;
  std::string text =
      formatted("Record Address: %p Field Address: %p Field Description: %p\n",
                static_cast<void*>(addr.precord), addr.pfield, static_cast<const void*>(field));
  text += formatted("%14s: %ld\n", "No Elements", addr.no_elements);
  text += formatted("%14s: %s\n", "Record Type",
                    field && field->pdbRecordType ? field->pdbRecordType->name : "");
  text += formatted("%14s: %d = %s\n", "Field Type", addr.field_type,
                    kv::dbd::dbfTypeName(addr.field_type));
  text += formatted("%14s: %d\n", "Field Size", addr.field_size);
  text += formatted("%14s: %d\n", "Special", addr.special);
  text += formatted("%14s: %d = %s\n", "DBR Field Type", addr.dbr_field_type,
                    dbrTypeName(addr.dbr_field_type));
  shell.print(text);
  return true;
}

// dbnr [verbose]: records and aliases of each record type (with verbose,
// also the types that have none).
bool dbnr(Shell& shell, const Args& args) {
  std::vector<dbRecordType*> types = kv::recordTypes();
  if (types.empty()) {
    shell.print("No record types loaded\n");
    return true;
  }
  std::map<std::string, int> aliasesOf;  // by record name
  for (const auto& alias : kv::recordAliases()) ++aliasesOf[alias.second];
  const bool verbose = args.integer(0, 0) != 0;
  std::string text = "Records  Aliases  Record Type\n";
  int records = 0, aliases = 0;
  for (const dbRecordType* type : types) {
    int n = 0, a = 0;
    for (const dbCommon* record : kv::records(type->name)) {
      ++n;
      auto it = aliasesOf.find(record->name);
      if (it != aliasesOf.end()) a += it->second;
    }
    records += n;
    aliases += a;
    if (verbose || n != 0) text += formatted(" %5d    %5d    %s\n", n, a, type->name);
  }
  text += formatted("Total %d records, %d aliases\n", records, aliases);
  shell.print(text);
  return true;
}

// dbla [pattern]: "alias -> record" for each alias matching the glob.
bool dbla(Shell& shell, const Args& args) {
  std::string text;
  for (const auto& [alias, record] : kv::recordAliases()) {
    if (matchesPattern(args.str(0), alias)) text += alias + " -> " + record + "\n";
  }
  shell.print(text);
  return true;
}

std::string maskText(unsigned mask) {
  std::string text = "{ ";
  if (mask & DBE_VALUE) text += "VALUE ";
  if (mask & DBE_LOG) text += "LOG ";
  if (mask & DBE_ALARM) text += "ALARM ";
  if (mask & DBE_PROPERTY) text += "PROPERTY ";
  return text + "}";
}

// dbel "rec" [level]: the record's event subscriptions (shell monitors, CA
// clients, save sets); level 1 each field and its event mask with what waits
// undelivered, level 2 also its counts.
bool dbel(Shell& shell, const Args& args) {
  const std::string& name = args.str(0);
  dbCommon* record = kv::findRecord(name.substr(0, name.find('.')));
  if (record == nullptr) {
    shell.fail(args.command(), "record " + quoteInput(name, '\'') + " not found");
    return false;
  }
  std::vector<SubscriptionInfo> subs = kv::subscriptionsOf(record);
  if (subs.empty()) {
    shell.print("\"" + name + "\": No PV event subscriptions ( monitors ).\n");
    return true;
  }
  std::string text = formatted("%zu PV Event Subscriptions ( monitors ).\n", subs.size());
  const long level = args.integer(1, 0);
  for (const SubscriptionInfo& s : level > 0 ? subs : std::vector<SubscriptionInfo>()) {
    text += formatted("%-4s %s", s.field.c_str(), maskText(s.mask).c_str());
    if (s.pending != 0) text += formatted(" undelivered=%zu", s.pending);
    if (level > 1) {
      text += formatted(" received=%llu dropped=%llu", static_cast<unsigned long long>(s.received),
                        static_cast<unsigned long long>(s.dropped));
    }
    text += "\n";
  }
  shell.print(text);
  return true;
}

// dbior [driver] [level]: the report routine of each device support that has
// one. Drivers do not exist in this host: a driver() definition is kept but
// no support table is ever loaded for it, so there is nothing to report.
bool dbior(Shell& shell, const Args& args) {
  const std::string& driver = args.str(0);
  const std::vector<std::string>& drivers = kv::definitions().drivers;
  if (!driver.empty() && std::find(drivers.begin(), drivers.end(), driver) == drivers.end()) {
    shell.fail(args.command(), "no driver " + quoteInput(driver, '\'') + " is defined");
    return false;
  }
  std::string text;
  if (drivers.empty()) {
    text += "No drivers: this host has no driver support\n";
  } else {
    for (const std::string& d : drivers) {
      if (driver.empty() || d == driver)
        text += "Driver: " + d + ": defined, but this host loads no driver support\n";
    }
  }
  shell.print(text);
  if (!driver.empty()) return true;
  // Each table once, even when several record types share it.
  std::set<const dset*> reported;
  const int level = static_cast<int>(args.integer(1, 0));
  for (const DeviceSupportInfo& d : kv::deviceSupports()) {
    const dset* table = d.pdset;
    if (table == nullptr || table->number < 1 || table->funcs[0] == nullptr) continue;
    if (!reported.insert(table).second) continue;
    shell.print("Device Support: " + d.dsetName + "\n");
    // The report writes to standard output itself.
    shell.print(capturedOutput([&] {
      reinterpret_cast<long (*)(int)>(reinterpret_cast<void (*)()>(table->funcs[0]))(level);
    }));
  }
  return true;
}

bool hardwareLink(short type) {
  return type != CONSTANT && type != PV_LINK && type != DB_LINK && type != CA_LINK &&
         type != MACRO_LINK;
}

// dbhcr: every input or output link that names a hardware address (INST_IO
// "@..." is the only such form this host reads), with its record and DTYP.
bool dbhcr(Shell& shell, const Args&) {
  std::string text;
  for (dbCommon* record : kv::records()) {
    forEachLinkField(record, false, [&](const dbFldDes& field, const link& plink) {
      if (!hardwareLink(plink.type)) return;
      const std::string pv = std::string(record->name) + ".";
      text += formatted("%-28s %-5s %-20s %s\n", record->name, field.name,
                        fieldText(pv + "DTYP").c_str(), fieldText(pv + field.name).c_str());
    });
  }
  if (text.empty()) text = "No hardware links: this host has no hardware drivers\n";
  shell.print(text);
  return true;
}

bool dbstat(Shell& shell, const Args&) {
  shell.print("No breakpoints: this host has none (dbb, dbd, dbc and dbs do not exist here)\n");
  return true;
}

}  // namespace

void addReportCommands(CommandTable& table) {
  const ArgType S = ArgType::String, I = ArgType::Int;
  table.add({"dba",
             {{"record name"}},
             "Prints the address of a field (rec.FIELD): record, field and descriptor, "
             "element count, types, size and special.",
             &guarded<dba>});
  table.add({"dbnr",
             {{"verbose", I, true}},
             "Counts the records and aliases of each record type (verbose: also the types "
             "without records).",
             &guarded<dbnr>});
  table.add({"dbla",
             {{"pattern", S, true}},
             "Lists the aliases matching the glob pattern (all with none) as alias -> record.",
             &guarded<dbla>});
  table.add({"dbel",
             {{"record name"}, {"level", I, true}},
             "Reports a record's event subscriptions: level 1 each field and its events, 2 "
             "also the events received and dropped.",
             &guarded<dbel>});
  table.add({"dbior",
             {{"driver name", S, true}, {"interest level", I, true}},
             "Runs the report of each device support that has one; this host has no driver "
             "support.",
             &guarded<dbior>});
  table.add({"dbhcr",
             {},
             "Lists the links with a hardware address (@...) with their record and DTYP.",
             &guarded<dbhcr>});
  table.add({"dbstat", {}, "Breakpoint status: this host has no breakpoints.", &guarded<dbstat>});
}

}  // namespace kv::shell
