// Loading record instances from .db text: records created with their
// defaults, then the file's values checked and stored by field type. An error
// names file:line, record and field; everything else of the load stays.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "expression.h"
#include "host_state.h"
#include "links.h"
#include "parse_util.h"
#include "postfix.h"
#include "source_loc.h"
#include "special.h"

namespace kv {
namespace {

// Turns parsed database text into live records in the shared host tables and sets fields from text
// before the IOC runs. Both load entry points pass a loader to loadInstances, which parses the
// whole input first, then applies each instance and finally the file's separate aliases. File
// values, record defaults and putDatabaseField all go through setFieldFromText, so they meet the
// same type checks. Failures inside the load are gathered in one LoadErrors while it goes on.
// Loading and putDatabaseField hold the host's control lock and refuse once the host is running.
std::string at(const dbd::SourceLoc& loc) { return dbd::formatLocation(loc.file, loc.line); }

bool isBlank(const std::string& s) { return s.find_first_not_of(" \t") == std::string::npos; }

// An expression field (SPC_CALC) is compiled at load, so that an error names
// the file and line; the text stays in the field, as the platform keeps it.
long checkExpression(const std::string& text, std::string* detail) {
  // The compiled program is scratch and is dropped on return; only the verdict counts. The size
  // passed to the macro includes the terminating null.
  std::vector<char> program(INFIX_TO_POSTFIX_SIZE(text.size() + 1) + 1);
  short error = 0;
  if (compileCalc(text.c_str(), program.data(), &error) == 0) return 0;
  const char* why = calcErrorStr(error);
  *detail = "\"" + text + "\" is not a valid expression: " + (why ? why : "error") +
            " (the field keeps the text)";
  return S_db_badField;
}

// Stores a field's value from database text: no specials, no processing.
// On failure the field keeps its value and *detail says why.
long setFieldFromText(lockRecord* r, const dbFldDes* f, const std::string& text,
                      std::string* detail) {
  char* p = reinterpret_cast<char*>(r->precord) + f->offset;
  const int type = f->field_type;
  // Index 0 is the name field. Changing it here would leave recordByName pointing at the record
  // under its old name.
  if (f->indRecordType == 0) {
    *detail = "the record name is set by record(), not by a field value";
    return S_db_noMod;
  }
  switch (type) {
    case DBF_STRING: {
      // One byte is kept for the terminator: a field of size 40 takes 39 characters, and 40 are
      // refused before anything is written.
      if (text.size() >= static_cast<std::size_t>(f->size)) {
        *detail = "value is " + std::to_string(text.size()) + " characters long, the field holds " +
                  std::to_string(f->size - 1);
        return S_db_badField;
      }
      // Clearing the whole field first supplies the terminator and leaves no tail of a longer
      // earlier value.
      std::memset(p, 0, static_cast<std::size_t>(f->size));
      std::memcpy(p, text.data(), text.size());
      // The text is already stored when it is compiled, which is why a bad expression reports an
      // error and yet stays in the field.
      if (f->special == SPC_CALC) return checkExpression(text, detail);
      return 0;
    }
    case DBF_MENU:
    case DBF_DEVICE: {
      Choices choices;
      std::string what;
      if (type == DBF_MENU) {
        const dbMenu* m = static_cast<const dbMenu*>(f->ftPvt);
        choices.strings = m->papChoiceValue;
        choices.count = m->nChoice;
        what = std::string("menu ") + m->name;
      } else {
        choices = r->type->deviceChoices;
        what = "the device choices of record type " + r->type->def.name;
        // A blank device choice means index 0 and skips the lookup, so it also works for a record
        // type that has no device choices.
        if (isBlank(text)) {
          std::memset(p, 0, sizeof(epicsEnum16));
          return 0;
        }
      }
      // Converted into a local first, so a refused choice leaves the field as it was.
      epicsEnum16 value = 0;
      long st = valueFromString(text, DBR_ENUM, &value, &choices);
      // An index past the end counts as a bad choice even if the conversion accepted it: with
      // three choices, 2 is the last valid value and 3 is refused.
      if (!st && value >= choices.count) st = S_db_badChoice;
      if (st) {
        *detail = dbd::quoteInput(text) + " is not a choice of " + what;
        return S_db_badChoice;
      }
      std::memcpy(p, &value, sizeof value);
      return 0;
    }
    case DBF_INLINK:
    case DBF_OUTLINK:
    case DBF_FWDLINK:
      if (!setLinkText(reinterpret_cast<DBLINK*>(p), text, type, r->precord, detail)) {
        return S_db_badField;
      }
      return 0;
    case DBF_NOACCESS:
      *detail = "the field is not accessible";
      return S_db_noMod;
    default: {
      // Numbers; a blank value is zero.
      const std::string value = isBlank(text) ? "0" : text;
      if (long st = valueFromString(value, type, p)) {
        *detail = dbd::quoteInput(text) + " is not a valid " + dbd::dbfTypeName(type) + " value (" +
                  statusText(st) + ")";
        return st;
      }
      return 0;
    }
  }
}

// Keeps the status of the first failure but the text of all of them, one per line. A zero code
// therefore means that nothing has failed so far in this load.
struct LoadErrors {
  long code = 0;
  std::string text;
  void add(long c, const std::string& line) {
    if (!code) code = c;
    if (!text.empty()) text += '\n';
    text += line;
  }
};

// The length must stay below PVNAME_STRINGSZ because createRecord copies the name with its
// terminator. A dot is refused because putDatabaseField splits record from field at the first one.
bool validRecordName(const std::string& name) {
  return !name.empty() && name.size() < PVNAME_STRINGSZ &&
         name.find_first_of(". \t\"'") == std::string::npos;
}

// Builds a record with its type's defaults and enters it in the host tables. The name must already
// be checked as valid and unused, since the map entry is simply overwritten. The first records of
// a type are set field by field; once an image of the defaults has been saved in the type, later
// ones copy it.
lockRecord* createRecord(RecordTypeRt* t, const std::string& name, LoadErrors& errors) {
  Host& h = host();
  void* mem = std::calloc(1, static_cast<std::size_t>(t->rt.rec_size));
  if (!mem) throw std::bad_alloc();
  auto r = std::make_unique<lockRecord>();
  r->precord = static_cast<dbCommon*>(mem);
  r->type = t;
  // The index is the position the record gets in h.records below, so nothing may be added there in
  // between.
  r->loadIndex = static_cast<int>(h.records.size());
  // Each record starts with a lock set of its own; buildLockSets later replaces these with sets
  // joined by links.
  h.lockSets.push_back(std::make_unique<LockSet>());
  r->lockSet = h.lockSets.back().get();
  r->precord->lset = r.get();
  r->precord->rdes = &t->rt;
  if (!t->defaults.empty()) {
    std::memcpy(mem, t->defaults.data(), t->defaults.size());
    // The copied image carries the lset pointer of the record it was taken from, so both pointers
    // are set again after the copy.
    r->precord->lset = r.get();
    r->precord->rdes = &t->rt;
  } else {
    std::string detail;
    // Every link field first gets an empty text, so that links without an initial value are set up
    // too.
    for (short index : t->linkInd) {
      setFieldFromText(r.get(), t->papFldDes[index], "", &detail);
    }
    for (const dbFldDes* f : t->papFldDes) {
      // Fields without an initial value keep the zeros from calloc, and the name is skipped
      // because setFieldFromText refuses it.
      if (!*f->initial || f->indRecordType == 0) continue;
      if (long st = setFieldFromText(r.get(), f, f->initial, &detail)) {
        const dbd::FieldDef& def = t->def.fields[f->indRecordType];
        errors.add(st, at(def.loc) + ": record type " + t->def.name + " field " + f->name +
                           ": initial value: " + detail);
      }
    }
    // The image is copied byte by byte, so it may be kept only if no link in it holds text that
    // two records would then share. An error earlier in the load also prevents saving; the next
    // record of the type then takes the slow path and tries again.
    bool ownsNothing = !errors.code;
    for (short index : t->linkInd) {
      const DBLINK* l =
          reinterpret_cast<const DBLINK*>(static_cast<char*>(mem) + t->papFldDes[index]->offset);
      if (l->type != CONSTANT || *l->value.constantStr || *l->text) ownsNothing = false;
    }
    if (ownsNothing) {
      t->defaults.assign(static_cast<char*>(mem), static_cast<char*>(mem) + t->rt.rec_size);
      // The image is saved without a name, as each record writes its own.
      std::memset(t->defaults.data() + offsetof(dbCommon, name), 0, sizeof r->precord->name);
    }
  }
  std::memcpy(r->precord->name, name.c_str(), name.size() + 1);
  lockRecord* raw = r.get();
  h.records.push_back(std::move(r));
  h.recordByName[name] = raw;
  return raw;
}

void addAlias(lockRecord* r, const std::string& alias, const dbd::SourceLoc& loc,
              LoadErrors& errors) {
  Host& h = host();
  if (!validRecordName(alias)) {
    errors.add(S_db_badField,
               at(loc) + ": alias " + dbd::quoteInput(alias) + ": not a valid record name");
    return;
  }
  auto it = h.recordByName.find(alias);
  if (it != h.recordByName.end()) {
    // A name that already leads to this same record is accepted silently, so repeating an alias
    // does no harm.
    if (it->second != r) {
      errors.add(S_db_badField, at(loc) + ": alias " + alias + " of " + r->precord->name +
                                    ": the name is already used by " + it->second->precord->name);
    }
    return;
  }
  h.recordByName[alias] = r;
  r->aliases.push_back(alias);
}

// Creates the record or adds to an existing one, then applies fields, infos and aliases in that
// order. The type "*" only adds and never creates. The lookup also finds aliases, so an instance
// may name its record by one.
void applyInstance(const dbd::RecordInstance& inst, LoadErrors& errors) {
  Host& h = host();
  const std::string where = at(inst.loc) + ": record " + dbd::shownName(inst.name);
  lockRecord* r = nullptr;
  auto found = h.recordByName.find(inst.name);
  if (found != h.recordByName.end()) {
    r = found->second;
    if (inst.type != "*" && inst.type != r->type->def.name) {
      errors.add(S_db_badField, where + ": already loaded as a " + r->type->def.name +
                                    " record, not " + inst.type);
      return;
    }
  } else if (inst.type == "*") {
    errors.add(S_db_notFound, where + ": no such record to add to");
    return;
  } else {
    auto t = h.typeByName.find(inst.type);
    if (t == h.typeByName.end()) {
      errors.add(S_db_notFound, where + ": unknown record type " + dbd::shownName(inst.type));
      return;
    }
    if (!validRecordName(inst.name)) {
      errors.add(S_db_badField, at(inst.loc) + ": record " + dbd::quoteInput(inst.name) +
                                    ": not a valid record name (at most " +
                                    std::to_string(PVNAME_STRINGSZ - 1) +
                                    " characters, no '.', blanks or quotes)");
      return;
    }
    r = createRecord(t->second, inst.name, errors);
  }
  for (const dbd::FieldValue& fv : inst.fields) {
    auto fieldWhere = [&] {
      return at(fv.loc) + ": record " + inst.name + " field " + dbd::shownName(fv.field) + ": ";
    };
    const dbFldDes* f = r->type->field(fv.field);
    if (!f) {
      errors.add(S_db_notFound, fieldWhere() + "no such field in record type " + r->type->def.name);
      // A bad field is noted and skipped; the remaining fields are still applied.
      continue;
    }
    std::string detail;
    if (long st = setFieldFromText(r, f, fv.value, &detail)) {
      errors.add(st, fieldWhere() + detail);
    } else if (f == r->type->rt.pvalFldDes) {
      r->precord->udf = FALSE;  // a value given in the database defines the record
    }
  }
  for (const dbd::InfoItem& info : inst.infos) {
    bool replaced = false;
    // A repeated info name replaces the earlier value instead of adding a second entry.
    for (auto& kv : r->infos) {
      if (kv.first == info.name) {
        kv.second = info.value;
        replaced = true;
      }
    }
    if (!replaced) r->infos.emplace_back(info.name, info.value);
  }
  for (const std::string& alias : inst.aliases) addAlias(r, alias, inst.loc, errors);
}

using DbLoader = std::function<bool(const dbd::MacroTable&, dbd::DbFile&, std::string*)>;

Status loadInstances(const std::string& fileName, const std::string& macros,
                     const DbLoader& loader) {
  Host& h = host();
  RecursiveMutexLock lock(h.control);
  if (h.running) {
    return Status::Error(S_db_errArg, fileName + ": records cannot be loaded after iocInit");
  }
  dbd::MacroTable table;
  std::string error;
  // Macro and parse failures return here or just below, before any record is applied.
  if (!table.parse(macros, &error)) return Status::Error(S_db_errArg, fileName + ": " + error);
  dbd::DbFile file;
  if (!loader(table, file, &error)) return Status::Error(S_db_badField, error);
  // The load goes on past an undefined macro, as the platform's does.
  for (const std::string& warning : file.warnings) reportError(warning);
  LoadErrors errors;
  for (const dbd::RecordInstance& inst : file.records) applyInstance(inst, errors);
  // Separate aliases come after all records, so one may stand in the file ahead of the record it
  // names.
  for (const dbd::AliasDef& a : file.aliases) {
    auto it = h.recordByName.find(a.record);
    if (it == h.recordByName.end()) {
      errors.add(S_db_notFound, at(a.loc) + ": alias " + a.alias + ": no record " + a.record);
      continue;
    }
    addAlias(it->second, a.alias, a.loc, errors);
  }
  if (errors.code) return Status::Error(errors.code, errors.text);
  return Status::Ok();
}

}  // namespace

Status putDatabaseField(const std::string& pv, const std::string& text) {
  Host& h = host();
  RecursiveMutexLock lock(h.control);
  if (h.running) return Status::Error(S_db_errArg, pv + ": only before iocInit");
  const std::size_t dot = pv.find('.');
  const std::string name = pv.substr(0, dot);
  // "rec.DESC" splits into "rec" and "DESC"; plain "rec" has no dot and means its VAL field.
  const std::string field = dot == std::string::npos ? "VAL" : pv.substr(dot + 1);
  auto it = h.recordByName.find(name);
  if (it == h.recordByName.end()) return Status::Error(S_db_notFound, pv + ": no such record");
  lockRecord* r = it->second;
  const dbFldDes* f = r->type->field(field);
  if (!f) {
    return Status::Error(S_db_notFound, pv + ": no such field in record type " + r->type->def.name);
  }
  std::string detail;
  if (long st = setFieldFromText(r, f, text, &detail)) return Status::Error(st, pv + ": " + detail);
  return Status::Ok();
}

Status loadRecords(const std::string& file, const std::string& macros) {
  return loadInstances(file, macros,
                       [&](const dbd::MacroTable& table, dbd::DbFile& out, std::string* err) {
                         return dbd::loadDbFile(file, table, out, err);
                       });
}

Status loadRecordsText(const std::string& text, const std::string& fileName,
                       const std::string& macros) {
  return loadInstances(fileName, macros,
                       [&](const dbd::MacroTable& table, dbd::DbFile& out, std::string* err) {
                         return dbd::loadDbText(text, fileName, table, out, err);
                       });
}

}  // namespace kv

// C callers get only 0 or -1, so the message is reported here. Null substitutions mean no macros,
// while a null file name fails.
extern "C" int dbLoadRecords(const char* file, const char* substitutions) {
  return kv::cBoundary("dbLoadRecords", -1, [&] {
    if (!file) return -1;
    kv::Status s = kv::loadRecords(file, substitutions ? substitutions : "");
    if (!s.ok()) kv::reportError(s.message());
    return s.ok() ? 0 : -1;
  });
}
