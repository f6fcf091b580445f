// The static model of loaded definitions (.dbd) and database files (.db):
// plain value types, one per language element. The parsers fill them; the
// host builds its run-time descriptors from them.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "source_loc.h"

namespace kv::dbd {

struct MenuChoice {
  std::string cname;  // C enumerator, e.g. menuScanPassive
  std::string text;   // choice string, e.g. "Passive"
};

struct Menu {
  std::string name;
  std::vector<MenuChoice> choices;
  SourceLoc loc;
};

// One field(NAME, DBF_x) { ... } of a record type.
struct FieldDef {
  std::string name;
  int type = 0;  // dbfType
  std::string prompt;
  std::string promptgroup;
  std::string initial;
  std::string extra;  // C declaration of a DBF_NOACCESS field
  std::string menu;   // DBF_MENU: the menu's name
  int size = 0;       // DBF_STRING: bytes including the NUL
  int special = 0;    // SPC_x number, 0 when none
  bool pp = false;
  int interest = 0;
  int asl = 1;
  bool baseHex = false;
  SourceLoc loc;
};

struct RecordTypeDef {
  std::string name;
  std::vector<FieldDef> fields;  // in field order
  SourceLoc loc;
  int fieldIndex(const std::string& field) const;  // -1 when absent
};

struct DeviceDef {
  std::string recordType;
  std::string linkType;  // CONSTANT, INST_IO, ...
  std::string dset;
  std::string choice;
  SourceLoc loc;
};

struct VariableDef {
  std::string name;
  std::string type = "int";  // "int" or "double"
  SourceLoc loc;
};

struct Breaktable {
  std::string name;
  std::vector<std::pair<double, double>> points;  // raw, engineering
  SourceLoc loc;
};

// Everything loaded with dbLoadDatabase, in load order. For a duplicate menu
// or record type the first definition stays.
struct Definitions {
  std::vector<Menu> menus;
  std::vector<RecordTypeDef> recordTypes;
  std::vector<DeviceDef> devices;
  std::vector<std::string> drivers;
  std::vector<std::string> registrars;
  std::vector<std::string> functions;
  std::vector<VariableDef> variables;
  std::vector<Breaktable> breaktables;
  std::vector<std::string> searchPath;  // from path/addpath statements

  const Menu* findMenu(const std::string& name) const;
  const RecordTypeDef* findRecordType(const std::string& name) const;
  const VariableDef* findVariable(const std::string& name) const;
};

// One field("F", "value") of a record instance, value already macro-expanded.
struct FieldValue {
  std::string field;
  std::string value;
  SourceLoc loc;
};

struct InfoItem {
  std::string name;
  std::string value;
  SourceLoc loc;
};

// One record(type, "name") { ... } block. The same record may appear in
// several blocks; they are applied in order.
struct RecordInstance {
  std::string type;  // "*" in a block that only adds to an existing record
  std::string name;
  std::vector<FieldValue> fields;
  std::vector<InfoItem> infos;
  std::vector<std::string> aliases;
  SourceLoc loc;
};

struct AliasDef {
  std::string record;
  std::string alias;
  SourceLoc loc;
};

struct DbFile {
  std::vector<RecordInstance> records;  // in file order
  std::vector<AliasDef> aliases;        // top-level alias("rec", "other")
  std::vector<std::string> warnings;    // "file:line: undefined macro $(X)"
};

// --- macros ----------------------------------------------------------------

// Macro definitions from "A=1,B=2" substitution strings, expanded with
// libCom's macro library: the platform's rules and results.
class MacroTable {
 public:
  // Adds the definitions of "A=1,B=2" as libCom reads them: values keep
  // their quotes and escapes until they are used; "B" alone undefines B, and
  // a definition without a name is none. False with a message when the
  // library cannot read the text.
  bool parse(const std::string& substitutions, std::string* error);
  void set(const std::string& name, const std::string& value);
  void remove(const std::string& name);
  bool has(const std::string& name) const;
  // The raw (unexpanded) value of a macro; null when it is not defined.
  const std::string* find(const std::string& name) const;
  bool empty() const { return defs_.empty(); }
  // Expands $(n), ${n}, $(n=default), $(n,m=scoped) and nested forms in text
  // (one line). An undefined or recursive reference is left as the platform
  // leaves it ("$(X,undefined)", "$(A,recursive)") and, with warnings,
  // named there ("undefined macro $(X)"). False with a message (without
  // location; the caller adds it) for references nested too deep, too many
  // or too costly references, a reference left open (*column, when asked:
  // where it starts, from 1), or too long a result.
  bool expand(const std::string& text, std::string* out, std::string* error,
              std::vector<std::string>* warnings = nullptr, std::size_t* column = nullptr) const;

 private:
  struct Handle;
  const Handle& handle() const;
  void reach(Handle& h, const std::vector<std::string>& names, bool anyName) const;
  double work(Handle& h, const std::string& name) const;
  std::vector<std::pair<std::string, std::string>> defs_;  // name, raw value
  std::unordered_map<std::string, std::size_t> index_;     // name -> defs_ index
  mutable std::shared_ptr<Handle> handle_;                 // built on first expansion
};

// --- parsers ---------------------------------------------------------------
// All parsers are transactional: on error they return false, set *error to
// "file:line:column: message", and leave the output exactly as it was.

// Parses a .dbd file and merges it into defs. include statements are looked up
// relative to the including file's directory, then along searchPath and the
// path given by path/addpath statements. file itself is opened as given, else
// looked up along searchPath. A non-empty macro table is applied to every word
// and quoted string; an empty one leaves "$(x)" as written.
bool loadDbdFile(const std::string& file, const std::vector<std::string>& searchPath,
                 const MacroTable& macros, Definitions& defs, std::string* error);
// The same for text already in memory; fileName is used for messages and for
// resolving includes.
bool loadDbdText(const std::string& text, const std::string& fileName,
                 const std::vector<std::string>& searchPath, const MacroTable& macros,
                 Definitions& defs, std::string* error);

// Parses a .db file with macro substitution into out (appended).
bool loadDbFile(const std::string& file, const MacroTable& macros, DbFile& out, std::string* error);
bool loadDbText(const std::string& text, const std::string& fileName, const MacroTable& macros,
                DbFile& out, std::string* error);

// Field type names "DBF_STRING".."DBF_NOACCESS" <-> numbers; -1 when unknown.
int dbfTypeFromName(const std::string& name);
const char* dbfTypeName(int type);
// SPC_x names <-> numbers; -1 when unknown.
int specialFromName(const std::string& name);
// SPC_x for a special number; nullptr for a number with no name.
const char* specialName(int special);

// The field's member in the record structure: the name in lower case, or for
// DBF_NOACCESS the name its extra() declaration declares ("void *a" -> "a").
std::string cMemberName(const FieldDef& field);

}  // namespace kv::dbd
