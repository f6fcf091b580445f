// The loaded definitions and records written back in the definition
// languages, as the platform's dbDump* commands write them: functions,
// variables, registrars, menus, records, and the descriptors of fields.
// Like the platform's, each takes pdbbase first (the one database; "",
// "pdbbase" and "0" name it).
#include <cstdlib>

#include "dbBase.h"
#include "dbCommon.h"
#include "dbd_model.h"
#include "host.h"
#include "host_reports.h"
#include "parse_util.h"
#include "report_util.h"
#include "shell.h"

namespace kv::shell {

namespace {

// Called before a command prints anything. It reports a wrong name itself, so the caller has
// nothing left to do but return false.
bool databaseArgument(Shell& shell, const Args& args) {
  const std::string& base = args.str(0);
  if (base.empty() || base == "pdbbase" || base == "0") return true;
  shell.fail(args.command(), "expected pdbbase as the first argument, not " +
                                 quoteInput(base, '\'') + " (usage: " + args.command() +
                                 " pdbbase ...)");
  return false;
}

// "" and "*" are every name.
bool allNames(const std::string& name) { return name.empty() || name == "*"; }

// Writes one statement(name) line for each entry of names. The entries go between the parentheses
// unchanged, so a caller with several values joins them with commas first. An empty list prints an
// empty text and still succeeds.
bool dumpLines(Shell& shell, const Args& args, const char* statement,
               const std::vector<std::string>& names) {
  if (!databaseArgument(shell, args)) return false;
  std::string text;
  for (const std::string& name : names) text += std::string(statement) + "(" + name + ")\n";
  shell.print(text);
  return true;
}

bool dumpFunction(Shell& shell, const Args& args) {
  return dumpLines(shell, args, "function", kv::definitions().functions);
}

bool dumpRegistrar(Shell& shell, const Args& args) {
  return dumpLines(shell, args, "registrar", kv::definitions().registrars);
}

// Each entry is built as "name,type", so that the single pair of parentheses dumpLines adds gives
// variable(name,type).
bool dumpVariable(Shell& shell, const Args& args) {
  std::vector<std::string> names;
  for (const kv::dbd::VariableDef& v : kv::definitions().variables)
    names.push_back(v.name + "," + v.type);
  return dumpLines(shell, args, "variable", names);
}

bool dumpMenu(Shell& shell, const Args& args) {
  if (!databaseArgument(shell, args)) return false;
  const std::string& name = args.str(1);
  const kv::dbd::Definitions& defs = kv::definitions();
  // An unknown name is refused here because the loop below would only skip every menu, print
  // nothing and report success.
  if (!allNames(name) && defs.findMenu(name) == nullptr) {
    shell.fail(args.command(), "unknown menu " + quoteInput(name, '\''));
    return false;
  }
  std::string text;
  for (const kv::dbd::Menu& menu : defs.menus) {
    // For one name the loop still walks all menus and passes over the others, so both uses share
    // the same writing code.
    if (!allNames(name) && menu.name != name) continue;
    text += "menu(" + menu.name + ") {\n";
    for (const kv::dbd::MenuChoice& c : menu.choices)
      text += "\tchoice(" + c.cname + ",\"" + c.text + "\")\n";
    text += "}\n";
  }
  shell.print(text);
  return true;
}

// The record types a command names: one, or every one for "" and "*".
bool namedTypes(Shell& shell, const Args& args, const std::string& name,
                std::vector<const kv::dbd::RecordTypeDef*>* types) {
  // Types are appended, not replaced, so callers pass an empty vector. The pointers taken in the
  // loop refer to elements of the loaded definitions themselves and hold only while that list is
  // unchanged.
  const kv::dbd::Definitions& defs = kv::definitions();
  if (allNames(name)) {
    for (const kv::dbd::RecordTypeDef& t : defs.recordTypes) types->push_back(&t);
    return true;
  }
  const kv::dbd::RecordTypeDef* type = defs.findRecordType(name);
  if (type == nullptr) {
    shell.fail(args.command(), "unknown record type " + quoteInput(name, '\''));
    return false;
  }
  types->push_back(type);
  return true;
}

// Whether a field's current text is what a new record of the type holds.
bool isDefault(const kv::dbd::FieldDef& field, const dbCommon& record, const std::string& text) {
  const kv::dbd::Definitions& defs = kv::definitions();
  // The comparison depends on the type because equal values can be spelled differently in the
  // definition and in the field's text.
  switch (field.type) {
    case DBF_CHAR:
    case DBF_UCHAR:
    case DBF_SHORT:
    case DBF_USHORT:
    case DBF_LONG:
    case DBF_ULONG:
    case DBF_FLOAT:
    case DBF_DOUBLE: {
      char* end = nullptr;
      const double now = std::strtod(text.c_str(), &end);
      // strtod took nothing, so the text is not a number (an empty one, for instance) and only an
      // identical initial counts as the default.
      if (end == text.c_str()) return text == field.initial;
      // Numbers are compared by value: an initial of "10" matches a text of "10.0", and "0x10"
      // matches "16". A field without an initial starts at 0.
      return now == std::strtod(field.initial.empty() ? "0" : field.initial.c_str(), nullptr);
    }
    case DBF_MENU: {
      const kv::dbd::Menu* menu = defs.findMenu(field.menu);
      // With no choices to compare against, the field counts as unchanged and level 0 leaves it
      // out.
      if (menu == nullptr || menu->choices.empty()) return true;
      // Without an initial a menu field stands at its first choice.
      if (field.initial.empty()) return text == menu->choices[0].text;
      char* end = nullptr;
      // An initial may be an index or the choice's own text. It is an index only if strtol uses it
      // up and it lies within the menu: "1" stands for choices[1], while "1 second" stops at the
      // space and is compared as text below.
      const long index = std::strtol(field.initial.c_str(), &end, 0);
      if (*end == '\0' && index >= 0 && index < static_cast<long>(menu->choices.size()))
        return text == menu->choices[index].text;
      return text == field.initial;
    }
    case DBF_DEVICE:
      // Without an initial the default is device choice 0, which is read from the record's dtyp,
      // as the definition has no text for it.
      return field.initial.empty() ? record.dtyp == 0 : text == field.initial;
    default:
      return text == field.initial;
  }
}

// dbDumpRecord pdbbase [type] [level]: each record as a .db file holds it.
// Level 0: the fields that differ from their defaults; 1: every field (but
// NAME and the NOACCESS ones, which a .db file cannot set).
bool dumpRecord(Shell& shell, const Args& args) {
  if (!databaseArgument(shell, args)) return false;
  std::vector<const kv::dbd::RecordTypeDef*> types;
  if (!namedTypes(shell, args, args.str(1), &types)) return false;
  // Any level other than 0 writes every field, since only 0 is tested below.
  const long level = args.integer(2, 0);
  // Fetched once for the whole dump; the list is then searched for each record to find the aliases
  // that point to it.
  const auto aliases = kv::recordAliases();
  std::string text;
  for (const kv::dbd::RecordTypeDef* type : types) {
    for (const dbCommon* record : kv::records(type->name)) {
      const std::string name = record->name;
      text += "record(" + type->name + "," + kv::dbd::quoteString(name) + ") {\n";
      for (const kv::dbd::FieldDef& field : type->fields) {
        // The name already stands in the record() line above.
        if (field.name == "NAME" || field.type == DBF_NOACCESS) continue;
        // The value is read by its "record.FIELD" name, and the same text is used for the test
        // against the default and for the output.
        std::string value = fieldText(name + "." + field.name);
        if (level == 0 && isDefault(field, *record, value)) continue;
        text += "\tfield(" + field.name + "," + kv::dbd::quoteString(value) + ")\n";
      }
      // Info items and aliases have no default to compare with, so they are written at both
      // levels.
      for (const auto& [item, value] : kv::recordInfos(record))
        text += "\tinfo(" + kv::dbd::quoteString(item) + "," + kv::dbd::quoteString(value) + ")\n";
      for (const auto& [alias, target] : aliases) {
        if (target == name) text += "\talias(" + kv::dbd::quoteString(alias) + ")\n";
      }
      text += "}\n";
    }
  }
  shell.print(text);
  return true;
}

// A special without a name is shown as its number, so the row is never blank for an unknown one.
std::string specialText(int special) {
  const char* name = kv::dbd::specialName(special);
  return name != nullptr ? name : std::to_string(special);
}

// Joins two descriptions of the same field: the rows up to menu come from the loaded definition,
// while size and offset come from the database's own descriptor. The caller must pass a matching
// pair; index is the field's position in the record type.
std::string fieldDump(const kv::dbd::FieldDef& def, const dbFldDes& field, int index) {
  std::string text = "    " + def.name + "\n";
  auto row = [&](const char* label, const std::string& value) {
    // Labels are right-aligned in 24 columns so that the colons line up: "prompt" gets 18 spaces
    // before it.
    text += formatted("%24s: %s\n", label, value.c_str());
  };
  row("prompt", def.prompt);
  row("extra", def.extra);
  row("indRecordType", std::to_string(index));
  row("special", specialText(def.special));
  row("field_type", kv::dbd::dbfTypeName(def.type));
  row("process_passive", def.pp ? "1" : "0");
  row("base", def.baseHex ? "HEX" : "DECIMAL");
  row("promptgroup", def.promptgroup);
  row("interest", std::to_string(def.interest));
  // Any level but 0 is shown as ASL1.
  row("as_level", def.asl == 0 ? "ASL0" : "ASL1");
  row("initial", def.initial);
  if (def.type == DBF_MENU) row("menu", def.menu);
  row("size", std::to_string(field.size));
  row("offset", std::to_string(field.offset));
  return text;
}

// dbDumpField pdbbase [type] [field]: the descriptor of each field (of one
// type, one field) with its size and offset in the record.
bool dumpField(Shell& shell, const Args& args) {
  if (!databaseArgument(shell, args)) return false;
  std::vector<const kv::dbd::RecordTypeDef*> types;
  if (!namedTypes(shell, args, args.str(1), &types)) return false;
  const std::string& only = args.str(2);
  std::string text;
  for (const kv::dbd::RecordTypeDef* type : types) {
    // Size and offset exist only in the database's record type, so a definition without one is
    // passed over.
    dbRecordType* rt = kv::findRecordType(type->name);
    if (rt == nullptr) continue;
    // The text is printed only after the loop, so when one of the chosen types lacks the field,
    // the command ends with this error and no partial output. With several types, the field must
    // exist in each one that is looked at.
    if (!only.empty() && type->fieldIndex(only) < 0) {
      shell.fail(args.command(),
                 "record type " + type->name + " has no field " + quoteInput(only, '\''));
      return false;
    }
    text += "recordtype(" + type->name + ")\n";
    // Position i must mean the same field in both lists. The loop stops at the end of the shorter
    // one, so neither is read past its end.
    for (int i = 0; i < rt->no_fields && i < static_cast<int>(type->fields.size()); ++i) {
      if (!only.empty() && type->fields[i].name != only) continue;
      // An empty slot in the descriptor table is skipped, as fieldDump takes the descriptor by
      // reference.
      if (rt->papFldDes[i] != nullptr) text += fieldDump(type->fields[i], *rt->papFldDes[i], i);
    }
  }
  shell.print(text);
  return true;
}

}  // namespace

// The order of the parameters is a contract with the handlers, which fetch them by position: base
// must stay first because databaseArgument reads argument 0, and the type, menu, level and field
// names follow at 1 and 2.
void addDumpCommands(CommandTable& table) {
  const ArgType S = ArgType::String;
  const Param base{"pdbbase", S, true};
  table.add({"dbDumpFunction",
             {base},
             "Writes the function() statements of the loaded definitions.",
             &guarded<dumpFunction>});
  table.add({"dbDumpVariable",
             {base},
             "Writes the variable() statements of the loaded definitions.",
             &guarded<dumpVariable>});
  table.add({"dbDumpRegistrar",
             {base},
             "Writes the registrar() statements of the loaded definitions.",
             &guarded<dumpRegistrar>});
  table.add({"dbDumpMenu",
             {base, {"menuName", S, true}},
             "Writes a menu (all with none) as its menu() definition.",
             &guarded<dumpMenu>});
  table.add({"dbDumpRecord",
             {base, {"recordTypeName", S, true}, {"interest level", ArgType::Int, true}},
             "Writes the records (of one type) as a .db file: level 0 the fields that differ "
             "from their defaults, 1 every field.",
             &guarded<dumpRecord>});
  table.add({"dbDumpField",
             {base, {"recordTypeName", S, true}, {"fieldName", S, true}},
             "Prints the descriptor of each field (of one record type, one field): prompt, "
             "type, special, menu, size, offset.",
             &guarded<dumpField>});
}

}  // namespace kv::shell
