// Commands on the database: loading, start-up, listing, reading, writing
// and processing records, record type layouts and exported variables.
#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <set>
#include <sstream>

#include "dbAccess.h"
#include "dbBase.h"
#include "dbCommon.h"
#include "dbd_model.h"
#include "field_text.h"
#include "host.h"
#include "iocsh.h"
#include "record_report.h"
#include "report_util.h"
#include "shell.h"
#include "special.h"
#include "substitutions.h"
#include "value_format.h"

namespace kv::shell {

namespace {

// A .substitutions file is read whole, so it is bounded.
constexpr std::size_t kMaxTemplateBytes = 64 << 20;

bool dlload(Shell& shell, const Args& args) { return reportFailure(shell, args, kv::dlload(args.str(0))); }

bool loadDatabase(Shell& shell, const Args& args) {
  return reportFailure(shell, args, kv::loadDatabase(args.str(0), args.str(1), args.str(2)));
}

bool loadRecords(Shell& shell, const Args& args) {
  return reportFailure(shell, args, kv::loadRecords(args.str(0), args.str(1)));
}

// Each row of a .substitutions file loads its database with the row's
// macros over the command's; a failing row is reported and the rest load.
bool loadTemplate(Shell& shell, const Args& args) {
  std::string text, why;
  if (!kv::dbd::readBoundedFile(args.str(0), kMaxTemplateBytes, &text, &why)) {
    shell.fail(args.command(), "cannot open " + quoteInput(args.str(0), '\'') + ": " + why);
    return false;
  }
  std::vector<TemplateLoad> loads;
  std::string error;
  bool ok = parseSubstitutions(text, args.str(0), &loads, &error);
  for (const TemplateLoad& load : loads) {
    std::string macros = args.str(1);
    std::string row = substitutionString(load.macros);
    if (!row.empty()) macros += (macros.empty() ? "" : ",") + row;
    Status status = kv::loadRecords(load.dbFile, macros);
    if (!status.ok()) {
      shell.fail(args.command(),
                 kv::dbd::formatLocation(args.str(0), load.line) + ": " + statusLine(status));
      ok = false;
    }
  }
  if (!error.empty()) shell.fail(args.command(), error);
  return ok;
}

// The Channel Access server starts on its init hook, once the records run,
// as on the platform (kvioc registers it).
bool iocInit(Shell& shell, const Args& args) { return reportFailure(shell, args, kv::iocInit()); }

// dbl [type] ["FIELD FIELD"]: every record ("" or "*": of every type), each
// with the named fields' values quoted: t:ao, "2.5", "".
bool listRecords(Shell& shell, const Args& args) {
  std::string type = args.str(0);
  if (type == "*") type.clear();
  if (!type.empty() && kv::findRecordType(type) == nullptr) {
    shell.fail(args.command(), "unknown record type " + quoteInput(type, '\''));
    return false;
  }
  std::vector<std::string> fields;
  std::string error;
  splitWords(args.str(1), &fields, &error);
  std::string text;
  for (const dbCommon* record : kv::records(type)) {
    text += record->name;
    for (const std::string& field : fields) {
      FieldText value;
      bool ok = readField(std::string(record->name) + "." + field, &value).ok();
      // An array shows its first element, a CHAR array its text.
      const bool shown = ok && !value.elements.empty();
      text += ", \"" + (shown ? value.elements[0] : std::string()) + "\"";
    }
    text += "\n";
  }
  shell.print(text);
  return true;
}

// dbgrep pattern: the records whose names match the glob, one a line.
bool grepRecords(Shell& shell, const Args& args) {
  std::string text;
  for (const dbCommon* record : kv::records()) {
    if (::fnmatch(args.str(0).c_str(), record->name, 0) == 0)
      text += std::string(record->name) + "\n";
  }
  shell.print(text);
  return true;
}

// dbpr accepts "rec" and "rec.FIELD" alike.
std::string recordPart(const std::string& name) { return name.substr(0, name.find('.')); }

bool printRecord(Shell& shell, const Args& args, const std::string& record, long level) {
  std::string text;
  if (!reportFailure(shell, args, recordReport(record, level, &text))) return false;
  shell.print(text);
  return true;
}

bool dbpr(Shell& shell, const Args& args) {
  return printRecord(shell, args, recordPart(args.str(0)), args.integer(1, 0));
}

// Processes the record, then shows it as dbpr at level 3 does (TIME included).
bool dbtr(Shell& shell, const Args& args) {
  std::string record = recordPart(args.str(0));
  if (!reportFailure(shell, args, kv::processRecord(record))) return false;
  return printRecord(shell, args, record, 3);
}

bool dbgf(Shell& shell, const Args& args) {
  FieldText value;
  if (!reportFailure(shell, args, readField(args.str(0), &value))) return false;
  shell.print(dbgfText(value));
  return true;
}

// Numbers of an array may come as separate words or in one word separated by
// blanks or commas; strings are one element per word.
std::vector<std::string> arrayElements(const std::vector<std::string>& words, bool strings) {
  if (strings) return words;
  std::vector<std::string> elements;
  for (const std::string& word : words) {
    std::size_t i = 0;
    while (i < word.size()) {
      std::size_t start = word.find_first_not_of(" \t,", i);
      if (start == std::string::npos) break;
      std::size_t end = word.find_first_of(" \t,", start);
      if (end == std::string::npos) end = word.size();
      elements.push_back(word.substr(start, end - start));
      i = end;
    }
  }
  return elements;
}

// A CHAR array takes text as its characters and a NUL, when there is room
// for it.
bool textElements(const std::string& text, const dbAddr& addr, std::vector<std::string>* out) {
  const std::size_t capacity = static_cast<std::size_t>(kv::fieldCapacity(addr));
  if (text.size() > capacity) return false;
  for (char c : text) out->push_back(std::to_string(static_cast<int>(static_cast<signed char>(c))));
  if (text.size() < capacity) out->push_back("0");
  return true;
}

// The text did not convert to the field's type (not a number, not a choice).
bool conversionFailed(const dbAddr& addr, const Status& status) {
  const bool converted = addr.dbr_field_type > DBR_STRING && addr.dbr_field_type <= DBR_ENUM &&
                         addr.field_type <= DBF_MENU;
  return converted && (status.code() == S_db_badField || status.code() == S_db_badChoice);
}

bool dbpf(Shell& shell, const Args& args) {
  const std::string& pv = args.str(0);
  dbAddr addr{};
  if (!reportFailure(shell, args, lookUp(pv, &addr))) return false;
  std::vector<std::string> words = args.from(1);
  std::vector<std::string> elements;
  // The capacity decides, not the current count: an array whose count a
  // short write dropped to 1 is still an array.
  const long capacity = kv::fieldCapacity(addr);
  if (holdsText(addr) && words.size() == 1) {
    if (!textElements(words[0], addr, &elements)) {
      shell.fail(args.command(), shownName(pv) + ": text of " + std::to_string(words[0].size()) +
                                     " characters, the field holds " + std::to_string(capacity));
      return false;
    }
  } else if (capacity > 1 && !holdsText(addr)) {
    elements = arrayElements(words, addr.field_type == DBF_STRING);
    if (elements.empty()) {
      shell.fail(args.command(), shownName(pv) + ": no elements given");
      return false;
    }
    // A write as a client's would keep the first elements silently.
    if (elements.size() > static_cast<std::size_t>(capacity)) {
      shell.fail(args.command(), shownName(pv) + ": " + std::to_string(elements.size()) +
                                     " elements given, the field holds " +
                                     std::to_string(capacity));
      return false;
    }
  } else if (words.size() == 1) {
    elements = words;
  } else {
    shell.fail(args.command(), shownName(pv) + " takes one value; quote text that contains blanks");
    return false;
  }
  Status status = kv::putFieldText(pv, elements);
  if (conversionFailed(addr, status)) {
    std::string from = elements.size() == 1 ? " (" + quoteInput(elements[0], '\'') + ")" : "";
    shell.fail(args.command(), shownName(pv) + ": Value conversion from STRING to " +
                                   (dbrTypeName(addr.dbr_field_type) + 4) + " failed" + from);
    return false;
  }
  if (!reportFailure(shell, args, status)) return false;
  FieldText value;
  if (!reportFailure(shell, args, readField(pv, &value))) return false;
  shell.print(dbgfText(value));
  return true;
}

std::string recordTypeDump(const dbRecordType& type) {
  std::string text = std::string("recordtype(") + type.name +
                     "): " + std::to_string(type.no_fields) + " fields, record size " +
                     std::to_string(type.rec_size) + "\n";
  for (int i = 0; i < type.no_fields; ++i) {
    const dbFldDes* field = type.papFldDes[i];
    if (field == nullptr) continue;
    char line[160];
    std::snprintf(line, sizeof line, "%4d %-5s %-13s size %6d offset %7u\n", i, field->name,
                  kv::dbd::dbfTypeName(field->field_type), field->size, field->offset);
    text += line;
  }
  return text;
}

bool dumpRecordType(Shell& shell, const Args& args) {
  std::vector<dbRecordType*> types;
  if (args.has(0)) {
    dbRecordType* type = kv::findRecordType(args.str(0));
    if (type == nullptr) {
      shell.fail(args.command(), "unknown record type " + quoteInput(args.str(0), '\''));
      return false;
    }
    types.push_back(type);
  } else {
    types = kv::recordTypes();
  }
  std::string text;
  for (const dbRecordType* type : types) text += recordTypeDump(*type);
  shell.print(text);
  return true;
}

bool printVariable(Shell& shell, const Args& args, const std::string& name) {
  std::string value;
  if (!reportFailure(shell, args, kv::getVariable(name, &value))) return false;
  shell.print(name + " = " + value + "\n");
  return true;
}

// The definitions' variables become iocsh variables as well, so that
// libCom's var lists them beside those a library registers itself.
void registerVariables() {
  static std::deque<std::string> names;
  static std::deque<std::array<iocshVarDef, 2>> defs;
  static std::set<std::string> done;
  for (const kv::dbd::VariableDef& v : kv::definitions().variables) {
    if (done.count(v.name) != 0) continue;
    void* storage = kv::variableStorage(v.name);
    if (storage == nullptr) continue;  // a library not loaded (yet)
    names.push_back(v.name);
    iocshArgType type = v.type == "double" ? iocshArgDouble : iocshArgInt;
    defs.push_back({{{names.back().c_str(), type, storage}, {nullptr, iocshArgInt, nullptr}}});
    iocshRegisterVariable(defs.back().data());
    done.insert(v.name);
  }
}

// The names of every iocsh variable, from libCom's listing ("name = value"
// lines): its iocshFindVariable cannot be asked about a name it lacks.
std::vector<std::string> iocshVariables() {
  std::vector<std::string> names;
  std::istringstream lines(capturedOutput([] { runLibComCommand("var", {}); }));
  for (std::string line; std::getline(lines, line);) {
    std::size_t end = line.find(" = ");
    if (end != std::string::npos) names.push_back(line.substr(0, end));
  }
  return names;
}

// var lists every iocsh variable; a variable of the definitions is set with
// a checked value, one a library registered goes to libCom's var.
bool var(Shell& shell, const Args& args) {
  registerVariables();
  if (!args.has(0)) return runLibComCommand("var", {});
  const std::string& name = args.str(0);
  if (kv::definitions().findVariable(name) == nullptr) {
    std::vector<std::string> known = iocshVariables();
    if (std::find(known.begin(), known.end(), name) != known.end()) {
      std::vector<std::string> words{name};
      if (args.has(1)) words.push_back(args.str(1));
      return runLibComCommand("var", words);
    }
    shell.fail(args.command(), "no variable " + quoteInput(name, '\'') + " (var lists them)");
    return false;
  }
  if (args.has(1) && !reportFailure(shell, args, kv::setVariable(name, args.str(1)))) return false;
  return printVariable(shell, args, name);
}

}  // namespace

void addDatabaseCommands(CommandTable& table) {
  const ArgType S = ArgType::String;
  table.add({"dlload",
             {{"path name"}},
             "Loads a shared library (record support, routines) with its symbols global.",
             &guarded<dlload>});
  table.add({"dbLoadDatabase",
             {{"file name"}, {"path", S, true}, {"substitutions", S, true}},
             "Loads definitions (.dbd); path: ':'-separated include directories; macros: "
             "\"A=1,B=2\".",
             &guarded<loadDatabase>});
  table.add({"dbLoadRecords",
             {{"file name"}, {"substitutions", S, true}},
             "Loads records (.db) with $(NAME) macros set from \"NAME=value,...\".",
             &guarded<loadRecords>});
  table.add({"dbLoadTemplate",
             {{"file name"}, {"substitutions", S, true}},
             "Loads each row of a .substitutions file (file \"x.db\" { pattern {A} {1} }, "
             "{ A=1 } rows, global { B=2 }) with its macros.",
             &guarded<loadTemplate>});
  table.add({"iocInit",
             {},
             "Starts the IOC: record initialisation, links, scanning, the Channel Access server.",
             &guarded<iocInit>});
  table.add({"dbl",
             {{"record type", S, true}, {"fields", S, true}},
             "Lists the records (of one record type; \"\" or \"*\": all), each with the values "
             "of the fields named in \"FIELD FIELD\".",
             &guarded<listRecords>});
  table.add({"dbgrep",
             {{"record name"}},
             "Lists the records whose names match the glob pattern (\"t:*\").",
             &guarded<grepRecords>});
  table.add({"dbpr",
             {{"record name"}, {"interest level", ArgType::Int, true}},
             "Prints a record's fields of interest level <= level (default 0) as NAME: value, "
             "sorted, in columns; a link as NAME:TYPE target.",
             &guarded<dbpr>});
  table.add({"dbgf",
             {{"record name"}},
             "Prints a field (rec.FIELD) with its DBR_ type; arrays with their element count, "
             "a CHAR array as text.",
             &guarded<dbgf>});
  table.add({"dbpf",
             {{"record name"}, {"value", S, false, true}},
             "Writes a field as a client does; array elements separated by blanks or commas, a "
             "CHAR array as text. Prints the value read back.",
             &guarded<dbpf>});
  table.add({"dbtr",
             {{"record name"}},
             "Processes a record once and prints it as dbpr at level 3 does.",
             &guarded<dbtr>});
  table.add({"dbDumpRecordType",
             {{"record type", S, true}},
             "Prints each field of a record type: index, name, DBF type, size, offset.",
             &guarded<dumpRecordType>});
  table.add({"var",
             {{"[variable", S, true}, {"[value]]", S, true}},
             "Lists, prints or sets the variables: those the definitions declare with variable() "
             "and those libraries register.",
             &guarded<var>});
}

}  // namespace kv::shell
