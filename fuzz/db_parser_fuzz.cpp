// The .db parser with macros. The first line of an input is a substitution
// string ("P=demo:,N=3") for a MacroTable, the rest the .db text, so both the
// macro definitions and their use are explored. No input may crash either; a
// failed parse of the substitutions changes no macro; a failed load says where
// and leaves what was loaded before untouched; a successful one keeps it and
// only adds records whose names are valid.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dbDefs.h"
#include "dbd_model.h"
#include "fuzz_support.h"

namespace {

using kv::dbd::DbFile;
using kv::dbd::MacroTable;

bool isRecordNameChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (char allowed : std::string("_-+:[]<>;"))
    if (c == allowed) return true;
  return false;
}

void checkRecordName(const std::string& name, const std::string& input) {
  if (name.empty() || name.size() >= PVNAME_STRINGSZ)
    kv::fuzz::fail("a loaded record or alias name has a bad length", input, name);
  for (char c : name)
    if (!isRecordNameChar(c)) kv::fuzz::fail("a loaded name has a bad character", input, name);
}

bool isCIdentifier(const std::string& s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// The record loaded before each input.
DbFile loadedBefore() {
  DbFile db;
  kv::dbd::RecordInstance r;
  r.type = "ai";
  r.name = "fuzz:loaded";
  r.fields.push_back({"DESC", "loaded before", {}});
  db.records.push_back(r);
  db.aliases.push_back({"fuzz:loaded", "fuzz:alias", {}});
  return db;
}

bool unchangedLoaded(const DbFile& db, std::size_t records, std::size_t aliases) {
  return db.records.size() == records && db.aliases.size() == aliases &&
         db.records[0].name == "fuzz:loaded" && db.records[0].fields.size() == 1 &&
         db.records[0].fields[0].value == "loaded before" && db.aliases[0].alias == "fuzz:alias";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kv::fuzz::addIncludeFixtures();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = input.find('\n');
  const std::string substitutions = input.substr(0, eol);
  const std::string text = eol == std::string::npos ? "" : input.substr(eol + 1);

  // A refused substitution string defines nothing and changes no macro.
  MacroTable fresh;
  std::string error;
  if (!fresh.parse(substitutions, &error) && (error.empty() || !fresh.empty()))
    kv::fuzz::fail("a refused substitution string defined macros", input, error);
  MacroTable macros;
  macros.set("FUZZ_SET", "before");
  error.clear();
  const bool macrosOk = macros.parse(substitutions, &error);
  kv::fuzz::note(macrosOk ? "macros parsed" : "macros refused: " + error);
  if (!macrosOk) {
    const std::string* kept = macros.find("FUZZ_SET");
    if (kept == nullptr || *kept != "before")
      kv::fuzz::fail("a refused substitution string changed a macro", input, error);
  }

  DbFile db = loadedBefore();
  error.clear();
  const bool ok = kv::dbd::loadDbText(text, kv::fuzz::fakePath("input.db"), macros, db, &error);
  kv::fuzz::note(ok ? "loaded " + std::to_string(db.records.size() - 1) + " record blocks"
                    : "refused: " + error);
  if (!ok) {
    kv::fuzz::checkErrorMessage(error, input);
    if (!unchangedLoaded(db, 1, 1))
      kv::fuzz::fail("a failed .db load changed what was loaded before", input, error);
    return 0;
  }
  if (!unchangedLoaded(db, db.records.size(), db.aliases.size()))
    kv::fuzz::fail("a .db load changed what was loaded before", input);
  for (std::size_t i = 1; i < db.records.size(); ++i) {
    const kv::dbd::RecordInstance& r = db.records[i];
    checkRecordName(r.name, input);
    if (r.type != "*" && !isCIdentifier(r.type))
      kv::fuzz::fail("a loaded record type is not a name", input, r.type);
    for (const auto& alias : r.aliases) checkRecordName(alias, input);
    for (const auto& f : r.fields)
      if (!isCIdentifier(f.field))
        kv::fuzz::fail("a loaded field name is not a name", input, f.field);
  }
  for (std::size_t i = 1; i < db.aliases.size(); ++i) {
    checkRecordName(db.aliases[i].record, input);
    checkRecordName(db.aliases[i].alias, input);
  }
  return 0;
}
