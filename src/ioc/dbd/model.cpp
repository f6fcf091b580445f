// Lookups and name tables of the static definition model.
#include <cctype>

#include "dbFldTypes.h"
#include "dbd_model.h"
#include "parse_util.h"

namespace kv::dbd {
namespace {

// Translates between the names and the numbers of field types and special codes, and finds menus,
// record types, variables and fields by name. Each lookup scans linearly and compares
// case-sensitively. A type's number is its position in this table, so DBF_STRING is 0 and
// DBF_NOACCESS is 15; inserting or reordering a name changes what the lookups in both directions
// return.
const char* const kDbfNames[] = {
    "DBF_STRING", "DBF_CHAR",    "DBF_UCHAR",   "DBF_SHORT",    "DBF_USHORT", "DBF_LONG",
    "DBF_ULONG",  "DBF_FLOAT",   "DBF_DOUBLE",  "DBF_ENUM",     "DBF_MENU",   "DBF_DEVICE",
    "DBF_INLINK", "DBF_OUTLINK", "DBF_FWDLINK", "DBF_NOACCESS",
};
constexpr int kDbfCount = sizeof kDbfNames / sizeof kDbfNames[0];

struct SpecialName {
  const char* name;
  int value;
};
// The numbers of special.h.
const SpecialName kSpecials[] = {
    {"SPC_NOMOD", 1},     {"SPC_DBADDR", 2},    {"SPC_SCAN", 3},  {"SPC_ALARMACK", 5},
    {"SPC_AS", 6},        {"SPC_ATTRIBUTE", 7}, {"SPC_MOD", 100}, {"SPC_RESET", 101},
    {"SPC_LINCONV", 102}, {"SPC_CALC", 103},
};

// With duplicate names the first one wins. The pointer refers to an element of the vector itself,
// so adding items later can invalidate it.
template <class T>
const T* findByName(const std::vector<T>& items, const std::string& name) {
  for (const T& item : items)
    if (item.name == name) return &item;
  return nullptr;
}

}  // namespace

int RecordTypeDef::fieldIndex(const std::string& field) const {
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].name == field) return static_cast<int>(i);
  return -1;
}

const Menu* Definitions::findMenu(const std::string& name) const { return findByName(menus, name); }

const RecordTypeDef* Definitions::findRecordType(const std::string& name) const {
  return findByName(recordTypes, name);
}

const VariableDef* Definitions::findVariable(const std::string& name) const {
  return findByName(variables, name);
}

int dbfTypeFromName(const std::string& name) {
  for (int i = 0; i < kDbfCount; ++i)
    if (name == kDbfNames[i]) return i;
  return -1;
}

// A number outside the table gives a printable placeholder rather than null, unlike specialName.
const char* dbfTypeName(int type) {
  return type >= 0 && type < kDbfCount ? kDbfNames[type] : "DBF_unknown";
}

int specialFromName(const std::string& name) {
  for (const SpecialName& s : kSpecials)
    if (name == s.name) return s.value;
  return -1;
}

// Null for a number without an entry, such as 4, so the caller has to test the result before
// printing it.
const char* specialName(int special) {
  for (const SpecialName& s : kSpecials)
    if (special == s.value) return s.name;
  return nullptr;
}

std::string cMemberName(const FieldDef& field) {
  // The member of a NOACCESS field is named by its C declaration, which need not resemble the
  // field name. When no name can be read from it, the lower-cased field name is used.
  if (field.type == DBF_NOACCESS) {
    std::string declared = declaratorName(field.extra);
    if (!declared.empty()) return declared;
  }
  std::string lower = field.name;
  // The cast matters: tolower is undefined for a negative char other than EOF.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace kv::dbd
