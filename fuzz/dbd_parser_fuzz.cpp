// The .dbd parser on top of definitions already loaded (the platform menus, a
// small record type and one of each other statement). No input may crash it; a failed load
// says where and leaves the loaded definitions exactly as they were; a
// successful one keeps everything loaded before (first definition wins).
// Inputs with '$' run once more with macros, as dbLoadDatabase with
// substitutions does.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dbd_model.h"
#include "fuzz_support.h"

namespace {

using kv::dbd::Definitions;
using kv::dbd::MacroTable;

// Every definition as one line of text, per kind, in load order.
using Listing = std::vector<std::vector<std::string>>;

std::string fieldLine(const kv::dbd::FieldDef& f) {
  return f.name + "," + std::to_string(f.type) + "," + f.prompt + "," + f.promptgroup + "," +
         f.initial + "," + f.extra + "," + f.menu + "," + std::to_string(f.size) + "," +
         std::to_string(f.special) + "," + std::to_string(f.pp) + "," + std::to_string(f.interest) +
         "," + std::to_string(f.asl) + "," + std::to_string(f.baseHex) + "@" + f.loc.str();
}

Listing listing(const Definitions& d) {
  Listing out(9);
  for (const auto& m : d.menus) {
    std::string line = m.name + "@" + m.loc.str();
    for (const auto& c : m.choices) line += "|" + c.cname + "=" + c.text;
    out[0].push_back(line);
  }
  for (const auto& rt : d.recordTypes) {
    std::string line = rt.name + "@" + rt.loc.str();
    for (const auto& f : rt.fields) line += "|" + fieldLine(f);
    out[1].push_back(line);
  }
  for (const auto& dev : d.devices)
    out[2].push_back(dev.recordType + "," + dev.linkType + "," + dev.dset + "," + dev.choice);
  out[3] = d.drivers;
  out[4] = d.registrars;
  out[5] = d.functions;
  for (const auto& v : d.variables) out[6].push_back(v.name + "," + v.type);
  for (const auto& b : d.breaktables) {
    std::string line = b.name;
    for (const auto& p : b.points)
      line += "|" + std::to_string(p.first) + "=" + std::to_string(p.second);
    out[7].push_back(line);
  }
  out[8] = d.searchPath;
  return out;
}

// The search path (kind 8) may be replaced by a path statement; every other
// kind only grows.
bool keepsEarlier(const Listing& before, const Listing& after) {
  for (std::size_t kind = 0; kind + 1 < before.size(); ++kind) {
    if (after[kind].size() < before[kind].size()) return false;
    for (std::size_t i = 0; i < before[kind].size(); ++i)
      if (after[kind][i] != before[kind][i]) return false;
  }
  return true;
}

const Definitions* gLoaded = nullptr;
const Listing* gLoadedListing = nullptr;
const MacroTable* gMacros = nullptr;

void loadOnce(const std::string& text, const MacroTable& macros) {
  Definitions defs = *gLoaded;
  std::string error;
  const bool ok =
      kv::dbd::loadDbdText(text, kv::fuzz::fakePath("input.dbd"), {}, macros, defs, &error);
  kv::fuzz::note(ok ? "loaded" + std::string(macros.empty() ? "" : " with macros")
                    : "refused: " + error);
  if (!ok) {
    kv::fuzz::checkErrorMessage(error, text);
    if (listing(defs) != *gLoadedListing)
      kv::fuzz::fail("a failed .dbd load changed the loaded definitions", text, error);
  } else if (!keepsEarlier(*gLoadedListing, listing(defs))) {
    kv::fuzz::fail("a .dbd load lost or changed an earlier definition", text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // base.dbd includes the host's other definition files: all of them.
  for (const auto& entry : std::filesystem::directory_iterator(KV_DBD_DIR)) {
    if (entry.is_regular_file() && entry.path().extension() == ".dbd")
      kv::fuzz::addSourceFile(entry.path().string());
  }
  kv::fuzz::addIncludeFixtures();

  auto* loaded = new Definitions;
  std::string error;
  const std::string setup =
      "include \"base.dbd\"\n"
      "recordtype(fuzzLoaded) {\n  field(NAME, DBF_STRING) { size(61) }\n"
      "  field(SCAN, DBF_MENU) { menu(menuScan) }\n  field(VAL, DBF_DOUBLE) { pp(TRUE) }\n}\n"
      "device(fuzzLoaded, CONSTANT, devFuzzLoaded, \"Soft Channel\")\n"
      "driver(drvFuzzLoaded)\nvariable(fuzzLoadedDebug, int)\n"
      "breaktable(fuzzLoaded) { 0 0 10 100 }\npath \"/kvfuzz\"\n";
  if (!kv::dbd::loadDbdText(setup, kv::fuzz::fakePath("setup.dbd"), {}, MacroTable(), *loaded,
                            &error))
    kv::fuzz::fail("the setup definitions do not load", setup, error);
  gLoaded = loaded;
  gLoadedListing = new Listing(listing(*loaded));

  auto* macros = new MacroTable;
  macros->set("P", "fz");
  macros->set("T", "DBF_LONG");
  macros->set("N", "$(P)n1");
  gMacros = macros;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  loadOnce(text, MacroTable());
  if (text.find('$') != std::string::npos) loadOnce(text, *gMacros);
  return 0;
}
