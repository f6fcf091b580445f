// Loading definitions: menus, record types with their field descriptors and
// record support, devices, and the function()/registrar() statements. A load
// either succeeds as a whole or changes nothing.
#include <cstddef>
#include <sstream>

#include "host_state.h"
#include "source_loc.h"

namespace kv {
namespace {

// Support compiled into the process, for every IOC it runs.
struct Builtins {
  // Guards both maps. Registrations and lookups each take it, and a lookup copies its result out
  // before letting go.
  Mutex mutex;
  std::map<std::string, BuiltinSupport> support GUARDED_BY(mutex);
  // Keyed by the dset's name. The map holds bare pointers and does not own the tables.
  std::map<std::string, dset*> dsets GUARDED_BY(mutex);
};

// The static is built on the first call, so static initialisers in other libraries can register
// whatever order they run in. It is never deleted, so lookups made while the process exits still
// find it.
Builtins& builtins() {
  static Builtins* b = new Builtins;  // filled while libraries load, before main
  return *b;
}

Status loadError(const std::string& message) { return Status::Error(S_db_badField, message); }

// Empty parts are dropped: "a::b:" gives the two directories "a" and "b", and an empty path gives
// none.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> dirs;
  std::string dir;
  std::istringstream in(path);
  while (std::getline(in, dir, ':')) {
    if (!dir.empty()) dirs.push_back(dir);
  }
  return dirs;
}

// The C menu points into the vectors and the string store of the same MenuRt. The object may
// therefore change owner through its unique_ptr, but its vectors must not grow once this returns.
std::unique_ptr<MenuRt> buildMenu(const dbd::Menu& def) {
  auto m = std::make_unique<MenuRt>();
  for (const dbd::MenuChoice& c : def.choices) {
    m->cnames.push_back(m->strings.add(c.cname));
    m->texts.push_back(m->strings.add(c.text));
  }
  for (char* t : m->texts) m->choicePtrs.push_back(t);
  m->menu.name = m->strings.add(def.name);
  m->menu.nChoice = static_cast<int>(def.choices.size());
  // data() is taken only after the last push_back, since growth could move the arrays and leave
  // these pointers dangling.
  m->menu.papChoiceName = m->cnames.data();
  m->menu.papChoiceValue = m->texts.data();
  m->choices.strings = m->choicePtrs.data();
  m->choices.count = m->menu.nChoice;
  return m;
}

// The C size of a field's member as its type implies; 0 when the type leaves
// it open (NOACCESS) and -1 for strings, whose size the definition gives.
int impliedSize(int fieldType) {
  switch (fieldType) {
    case DBF_STRING:
      return -1;
    case DBF_CHAR:
    case DBF_UCHAR:
      return 1;
    case DBF_SHORT:
    case DBF_USHORT:
    case DBF_ENUM:
    case DBF_MENU:
    case DBF_DEVICE:
      // Menu and device fields hold the index of a choice, so they are as wide as an enum.
      return 2;
    case DBF_LONG:
    case DBF_ULONG:
    case DBF_FLOAT:
      return 4;
    case DBF_DOUBLE:
      return 8;
    case DBF_INLINK:
    case DBF_OUTLINK:
    case DBF_FWDLINK:
      return static_cast<int>(sizeof(DBLINK));
    // Types not listed above land here too; checkLayout then asks only for a size above 0.
    default:
      return 0;
  }
}

// The members of the common header that the host reads and writes directly;
// every record type must place them where dbCommon has them.
struct CommonMember {
  const char* field;
  std::size_t offset;
};
#define KV_COMMON(F, m) \
  { F, offsetof(dbCommon, m) }
// A member that the host starts to use directly needs an entry here, or a record type that places
// it elsewhere would load without an error.
const CommonMember kCommonMembers[] = {
    KV_COMMON("NAME", name), KV_COMMON("SCAN", scan), KV_COMMON("PINI", pini),
    KV_COMMON("PHAS", phas), KV_COMMON("DTYP", dtyp), KV_COMMON("DISV", disv),
    KV_COMMON("DISA", disa), KV_COMMON("SDIS", sdis), KV_COMMON("DISP", disp),
    KV_COMMON("PROC", proc), KV_COMMON("STAT", stat), KV_COMMON("SEVR", sevr),
    KV_COMMON("NSTA", nsta), KV_COMMON("NSEV", nsev), KV_COMMON("ACKS", acks),
    KV_COMMON("ACKT", ackt), KV_COMMON("DISS", diss), KV_COMMON("LCNT", lcnt),
    KV_COMMON("PACT", pact), KV_COMMON("PUTF", putf), KV_COMMON("RPRO", rpro),
    KV_COMMON("RSET", rset), KV_COMMON("DSET", dset), KV_COMMON("RDES", rdes),
    KV_COMMON("LSET", lset), KV_COMMON("TPRO", tpro), KV_COMMON("UDF", udf),
    KV_COMMON("TIME", time), KV_COMMON("FLNK", flnk),
};
#undef KV_COMMON

// Checks what the size/offset routine reported against the definition.
Status checkLayout(const RecordTypeRt& t) {
  const std::string where =
      dbd::formatLocation(t.def.loc.file, t.def.loc.line) + ": record type " + t.def.name + ": ";
  if (t.rt.rec_size < static_cast<int>(sizeof(dbCommon))) {
    return loadError(where + "record size " + std::to_string(t.rt.rec_size) +
                     " is smaller than the common header");
  }
  for (const dbFldDes& f : t.fields) {
    int implied = impliedSize(f.field_type);
    // indRecordType is the field's index in def.fields, set by buildRecordType. A string field
    // defined with size 40 must report 40 and a double must report 8, while an implied size of 0
    // accepts whatever positive size is reported.
    int expected = implied < 0 ? t.def.fields[f.indRecordType].size : implied;
    bool sizeOk = expected > 0 ? f.size == expected : f.size > 0;
    // The whole field has to lie inside the record: 8 bytes at offset 96 need a record size of at
    // least 104.
    if (!sizeOk || f.offset < 0 || f.offset + f.size > t.rt.rec_size) {
      return loadError(where + "field " + f.name + ": record support reports size " +
                       std::to_string(f.size) + " at offset " + std::to_string(f.offset) +
                       ", which does not match the definition");
    }
  }
  for (const CommonMember& m : kCommonMembers) {
    const dbFldDes* f = t.field(m.field);
    // A missing field fails like a misplaced one. Negative offsets were refused by the loop above,
    // so the cast cannot wrap.
    if (!f || static_cast<std::size_t>(f->offset) != m.offset) {
      return loadError(where + "field " + m.field + " is not where the common header has it");
    }
  }
  return Status::Ok();
}

using MenuLookup = std::function<MenuRt*(const std::string&)>;

// Builds the descriptors of one record type (without sizes and offsets).
Status buildRecordType(const dbd::RecordTypeDef& def, const MenuLookup& menuOf,
                       std::unique_ptr<RecordTypeRt>* out) {
  // The descriptors are built in an object of their own that reaches the caller only at the end,
  // so an error leaves *out as it was.
  auto t = std::make_unique<RecordTypeRt>();
  t->def = def;
  // Sized once, up front: papFldDes and pvalFldDes will hold addresses of these elements, so the
  // vector must not be resized later.
  t->fields.resize(def.fields.size());
  for (std::size_t i = 0; i < def.fields.size(); ++i) {
    const dbd::FieldDef& fd = def.fields[i];
    dbFldDes& f = t->fields[i];
    f.prompt = t->strings.add(fd.prompt);
    f.name = t->strings.add(fd.name);
    f.extra = t->strings.add(fd.extra);
    // The record type lives on the heap behind a unique_ptr, so this address survives the moves
    // into newTypes and then into the host.
    f.pdbRecordType = &t->rt;
    f.indRecordType = static_cast<short>(i);
    f.special = static_cast<short>(fd.special);
    f.field_type = static_cast<dbfType>(fd.type);
    f.process_passive = fd.pp ? 1 : 0;
    f.interest = static_cast<short>(fd.interest);
    f.as_level = fd.asl ? ASL1 : ASL0;
    f.base = fd.baseHex ? CT_HEX : CT_DECIMAL;
    f.initial = t->strings.add(fd.initial);
    if (fd.type == DBF_MENU) {
      // The menu may come from an earlier load or from this one; all new menus are built before
      // the first record type.
      MenuRt* m = menuOf(fd.menu);
      if (!m) {
        return loadError(dbd::formatLocation(fd.loc.file, fd.loc.line) + ": record type " +
                         def.name + " field " + fd.name + ": unknown menu " + fd.menu);
      }
      f.ftPvt = &m->menu;
    }
    t->fieldIndex.emplace(fd.name, static_cast<int>(i));
    // The range test relies on the three link types being neighbours in the enum. linkInd collects
    // the field indexes in definition order.
    if (fd.type >= DBF_INLINK && fd.type <= DBF_FWDLINK)
      t->linkInd.push_back(static_cast<short>(i));
  }
  for (dbFldDes& f : t->fields) t->papFldDes.push_back(&f);
  t->rt.name = t->strings.add(def.name);
  t->rt.no_fields = static_cast<short>(t->fields.size());
  t->rt.no_links = static_cast<short>(t->linkInd.size());
  t->rt.link_ind = t->linkInd.data();
  t->rt.papFldDes = t->papFldDes.data();
  auto val = t->fieldIndex.find("VAL");
  // Without a VAL field the two value members keep their initial state.
  if (val != t->fieldIndex.end()) {
    t->rt.pvalFldDes = t->papFldDes[val->second];
    t->rt.indvalFlddes = static_cast<short>(val->second);
  }
  *out = std::move(t);
  return Status::Ok();
}

// Finds record support for a type: compiled in, or exported by a loaded object.
Status attachSupport(RecordTypeRt& t) {
  const std::string& name = t.def.name;
  BuiltinSupport builtin;
  // Registered support wins; exported symbols are searched only for a type that has none
  // registered.
  if (builtinSupport(name, &builtin)) {
    t.rt.prset = builtin.prset;
    t.sizeOffset = builtin.sizeOffset;
  } else {
    // The export symbol names a variable that holds the pointer, so findSymbol yields the
    // variable's address and one more dereference is needed. Type "ai" looks for pvar_rset_aiRSET
    // and pvar_func_aiRecordSizeOffset.
    auto** prset = static_cast<rset**>(findSymbol("pvar_rset_" + name + "RSET"));
    auto* psizeOffset =
        static_cast<REGISTRAR*>(findSymbol("pvar_func_" + name + "RecordSizeOffset"));
    // A missing symbol and a variable that holds null end up the same here and fail in the checks
    // below.
    t.rt.prset = prset ? *prset : nullptr;
    t.sizeOffset = psizeOffset ? *psizeOffset : nullptr;
  }
  const std::string where =
      dbd::formatLocation(t.def.loc.file, t.def.loc.line) + ": record type " + name + ": ";
  if (!t.rt.prset) {
    return Status::Error(S_db_noRSET, where + "no record support (pvar_rset_" + name +
                                          "RSET not found; dlload its library first)");
  }
  if (!t.sizeOffset) {
    return Status::Error(S_rec_noSizeOffset, where + "no size/offset routine (pvar_func_" + name +
                                                 "RecordSizeOffset not found)");
  }
  // The generated routine has the registrar's type in its export variable but
  // takes the record type descriptor.
  auto sizeOffset = reinterpret_cast<int (*)(dbRecordType*)>(t.sizeOffset);
  // The routine reaches the fields through papFldDes, so buildRecordType must have run first. Its
  // return value is not used; checkLayout judges what it left in the descriptors.
  sizeOffset(&t.rt);
  return checkLayout(t);
}

// Must run after each change to deviceChoiceText. The pointers are all rebuilt, because adding a
// string may move the earlier ones and with them the characters that c_str() points to.
void refreshDeviceChoices(RecordTypeRt& t) {
  t.deviceChoicePtrs.clear();
  for (const std::string& s : t.deviceChoiceText) t.deviceChoicePtrs.push_back(s.c_str());
  t.deviceChoices.strings = t.deviceChoicePtrs.data();
  t.deviceChoices.count = static_cast<int>(t.deviceChoicePtrs.size());
}

// A registrar named in the definitions, found before anything is committed.
struct PendingRegistrar {
  std::string statement;  // for messages: "function(f)"
  // The routine itself, copied out of its export variable; findRegistrar queues no null.
  REGISTRAR func = nullptr;
};

// Only finds and queues the routine. The call waits until the commit is done, so a later statement
// that fails leaves no registrar half way through its work.
Status findRegistrar(const std::string& symbol, const std::string& statement,
                     const std::string& file, std::vector<PendingRegistrar>* out) {
  auto* p = static_cast<REGISTRAR*>(findSymbol(symbol));
  if (!p || !*p) {
    return Status::Error(S_db_BadSub, file + ": " + statement + ": " + symbol +
                                          " not found in the loaded libraries");
  }
  out->push_back({statement, *p});
  return Status::Ok();
}

using DefsLoader = std::function<bool(dbd::Definitions&, std::string*)>;

// The loader extends a copy of the definitions, and the entries beyond the old counts are this
// load's. Each step that can return an error comes before the commit and writes only to local
// objects, so an early return drops them and leaves the host unchanged. The loader must append and
// not reorder.
Status loadDefinitions(const std::string& fileName, const DefsLoader& loader) {
  Host& h = host();
  // Held for the whole load, registrars included. The mutex is recursive, so a registrar that
  // calls dlload on this thread does not block itself.
  RecursiveMutexLock lock(h.control);
  if (h.running) return loadError(fileName + ": definitions cannot be loaded after iocInit");

  dbd::Definitions next = h.defs;
  std::string error;
  if (!loader(next, &error)) return loadError(error);

  // New menus, looked up together with those loaded before.
  std::map<std::string, std::unique_ptr<MenuRt>> newMenus;
  // Entries below the old count are already built: with 3 menus before and 5 after, only indexes 3
  // and 4 are handled. The loops below pick out their new entries the same way.
  for (std::size_t i = h.defs.menus.size(); i < next.menus.size(); ++i) {
    newMenus[next.menus[i].name] = buildMenu(next.menus[i]);
  }
  // Pointers to this load's menus outlast the commit, which moves the unique_ptrs and not the
  // MenuRt objects.
  MenuLookup menuOf = [&](const std::string& name) -> MenuRt* {
    auto it = h.menus.find(name);
    if (it != h.menus.end()) return it->second.get();
    auto jt = newMenus.find(name);
    return jt == newMenus.end() ? nullptr : jt->second.get();
  };

  std::vector<std::unique_ptr<RecordTypeRt>> newTypes;
  for (std::size_t i = h.defs.recordTypes.size(); i < next.recordTypes.size(); ++i) {
    std::unique_ptr<RecordTypeRt> t;
    Status s = buildRecordType(next.recordTypes[i], menuOf, &t);
    if (s.ok()) s = attachSupport(*t);
    if (!s.ok()) return s;
    newTypes.push_back(std::move(t));
  }
  // Also searches the types of this load, so a device may belong to a record type defined along
  // with it.
  auto typeOf = [&](const std::string& name) -> RecordTypeRt* {
    auto it = h.typeByName.find(name);
    if (it != h.typeByName.end()) return it->second;
    for (auto& t : newTypes) {
      if (t->def.name == name) return t.get();
    }
    return nullptr;
  };
  // Checked before the commit so that typeOf cannot return null there.
  for (std::size_t i = h.defs.devices.size(); i < next.devices.size(); ++i) {
    const dbd::DeviceDef& d = next.devices[i];
    if (!typeOf(d.recordType)) {
      return loadError(dbd::formatLocation(d.loc.file, d.loc.line) + ": device(" + d.recordType +
                       ", ...): unknown record type " + d.recordType);
    }
  }

  std::vector<PendingRegistrar> registrars;
  for (std::size_t i = h.defs.registrars.size(); i < next.registrars.size(); ++i) {
    const std::string& f = next.registrars[i];
    // registrar(f) looks for pvar_func_f, while function(f) below looks for
    // pvar_func_register_func_f. Registrars are queued first and so also run first.
    Status s = findRegistrar("pvar_func_" + f, "registrar(" + f + ")", fileName, &registrars);
    if (!s.ok()) return s;
  }
  for (std::size_t i = h.defs.functions.size(); i < next.functions.size(); ++i) {
    const std::string& f = next.functions[i];
    Status s =
        findRegistrar("pvar_func_register_func_" + f, "function(" + f + ")", fileName, &registrars);
    if (!s.ok()) return s;
  }

  // Commit.
  for (std::size_t i = h.defs.devices.size(); i < next.devices.size(); ++i) {
    const dbd::DeviceDef& d = next.devices[i];
    RecordTypeRt* t = typeOf(d.recordType);
    t->deviceChoiceText.push_back(d.choice);
    // Texts and dset names grow together, so a choice's index also finds its dset name.
    t->deviceDsets.push_back(d.dset);
    refreshDeviceChoices(*t);
  }
  for (auto& m : newMenus) h.menus[m.first] = std::move(m.second);
  for (auto& t : newTypes) {
    // The raw pointer and the name are read before the next line moves t away. typeByName only
    // refers to the type; h.types owns it.
    h.typeByName[t->def.name] = t.get();
    h.types.push_back(std::move(t));
  }
  // Replaced last, because the old counts in h.defs mark where the new entries start.
  h.defs = std::move(next);
  // The registrars run after the commit, so they see the new definitions. They report no result,
  // and what they do cannot be undone.
  for (const PendingRegistrar& r : registrars) r.func();
  return Status::Ok();
}

}  // namespace

// Replaces an earlier entry of the same name. Record types already loaded keep the pointers they
// copied in attachSupport. Only the pointer is stored, so the table must outlive its use.
void registerRecordSupport(const std::string& recordType, rset* prset, REGISTRAR sizeOffset) {
  Builtins& b = builtins();
  MutexLock lock(b.mutex);
  b.support[recordType] = BuiltinSupport{prset, sizeOffset};
}

void registerDeviceSupport(const std::string& dsetName, dset* pdset) {
  Builtins& b = builtins();
  MutexLock lock(b.mutex);
  b.dsets[dsetName] = pdset;
}

// Copies the entry out under the lock. When it returns false, *support is untouched.
bool builtinSupport(const std::string& recordType, BuiltinSupport* support) {
  Builtins& b = builtins();
  MutexLock lock(b.mutex);
  auto it = b.support.find(recordType);
  if (it == b.support.end()) return false;
  *support = it->second;
  return true;
}

// Null when no dset of that name was registered.
dset* builtinDset(const std::string& dsetName) {
  Builtins& b = builtins();
  MutexLock lock(b.mutex);
  auto it = b.dsets.find(dsetName);
  return it == b.dsets.end() ? nullptr : it->second;
}

// The macros are parsed before the control lock is taken, so a bad macro string fails with
// S_db_errArg and no load begins.
Status loadDatabase(const std::string& file, const std::string& path, const std::string& macros) {
  dbd::MacroTable table;
  std::string error;
  if (!table.parse(macros, &error)) return Status::Error(S_db_errArg, file + ": " + error);
  std::vector<std::string> dirs = splitPath(path);
  return loadDefinitions(file, [&](dbd::Definitions& defs, std::string* err) {
    return dbd::loadDbdFile(file, dirs, table, defs, err);
  });
}

// Takes no macros, so the table passed on is empty. fileName also names the source in error
// messages.
Status loadDatabaseText(const std::string& text, const std::string& fileName,
                        const std::string& path) {
  dbd::MacroTable table;
  std::vector<std::string> dirs = splitPath(path);
  return loadDefinitions(fileName, [&](dbd::Definitions& defs, std::string* err) {
    return dbd::loadDbdText(text, fileName, dirs, table, defs, err);
  });
}

// Refers to the host's live object and takes no lock; the next successful load replaces its
// contents.
const dbd::Definitions& definitions() { return host().defs; }

// Null for an unknown name. Later loads do not move the descriptor, since each type sits behind
// its own unique_ptr.
dbRecordType* findRecordType(const std::string& name) {
  Host& h = host();
  auto it = h.typeByName.find(name);
  return it == h.typeByName.end() ? nullptr : &it->second->rt;
}

std::vector<dbRecordType*> recordTypes() {
  std::vector<dbRecordType*> out;
  for (auto& t : host().types) out.push_back(&t->rt);
  return out;
}

}  // namespace kv

// A null file name fails with -1, while a null path or null substitutions count as none given. The
// message of a failed load is reported here, as the caller gets only -1.
extern "C" int dbLoadDatabase(const char* filename, const char* path, const char* substitutions) {
  return kv::cBoundary("dbLoadDatabase", -1, [&] {
    if (!filename) return -1;
    kv::Status s = kv::loadDatabase(filename, path ? path : "", substitutions ? substitutions : "");
    if (!s.ok()) kv::reportError(s.message());
    return s.ok() ? 0 : -1;
  });
}
