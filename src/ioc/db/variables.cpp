// variable(name[, int|double]) of the definitions: values the shell sets and
// shows, found in the loaded objects by the platform's export name.
#include "host_state.h"
#include "parse_util.h"

namespace kv {
namespace {

// The variable's storage: pvar_<type>_<name> points at it; failing that, a
// data symbol of the variable's own name.
void* variableAddress(const dbd::VariableDef& v) {
  if (void** p = static_cast<void**>(findSymbol("pvar_" + v.type + "_" + v.name))) return *p;
  return findSymbol(v.name);
}

Status findVariable(const std::string& name, const dbd::VariableDef** def, void** address) {
  *def = host().defs.findVariable(name);
  if (!*def) return Status::Error(S_db_notFound, "variable " + name + " is not declared");
  *address = variableAddress(**def);
  if (!*address) {
    return Status::Error(S_db_notFound, "variable " + name + ": not found in the loaded libraries");
  }
  return Status::Ok();
}

short dbrTypeOf(const dbd::VariableDef& v) { return v.type == "double" ? DBR_DOUBLE : DBR_LONG; }

}  // namespace

void* variableStorage(const std::string& name) {
  const dbd::VariableDef* def = host().defs.findVariable(name);
  return def != nullptr ? variableAddress(*def) : nullptr;
}

Status setVariable(const std::string& name, const std::string& value) {
  const dbd::VariableDef* def;
  void* address;
  Status s = findVariable(name, &def, &address);
  if (!s.ok()) return s;
  if (long st = valueFromString(value, dbrTypeOf(*def), address)) {
    return Status::Error(st, "variable " + name + ": " + dbd::quoteInput(value) +
                                 " is not a valid " + def->type + " value");
  }
  return Status::Ok();
}

Status getVariable(const std::string& name, std::string* value) {
  const dbd::VariableDef* def;
  void* address;
  Status s = findVariable(name, &def, &address);
  if (!s.ok()) return s;
  *value = valueToString(dbrTypeOf(*def), address);
  return Status::Ok();
}

}  // namespace kv
