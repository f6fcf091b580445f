// kvDbdToRecordH: generates C headers from definition files.
//
//   kvDbdToRecordH [-I dir]... -o out.h file.dbd             record header
//   kvDbdToRecordH [-I dir]... --common -o dbCommon.h dbCommon.dbd
//   kvDbdToRecordH [-I dir]... --menus -o outdir menuGlobal.dbd
//
// A record header holds the menus and record types defined in file.dbd
// itself (not those of included files). Menus used but not defined there come
// from menuGlobal.dbd, read first when it is found next to file.dbd or in a
// -I directory. Errors go to standard error as "file:line:column: message";
// on error no output file is written.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "dbd_model.h"
#include "header_writer.h"
#include "parse_util.h"

namespace {

namespace fs = std::filesystem;
using kv::dbd::Definitions;

const char kUsage[] =
    "usage: kvDbdToRecordH [-I dir]... -o out.h file.dbd\n"
    "       kvDbdToRecordH [-I dir]... --common -o dbCommon.h dbCommon.dbd\n"
    "       kvDbdToRecordH [-I dir]... --menus -o outdir menuGlobal.dbd\n";

enum class Mode { kRecord, kCommon, kMenus };

struct Options {
  Mode mode = Mode::kRecord;
  std::vector<std::string> includeDirs;
  std::string output;
  std::string input;
};

bool parseArgs(int argc, char** argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string* dest) {
      if (i + 1 >= argc) {
        *error = "option " + a + " needs a value";
        return false;
      }
      *dest = argv[++i];
      return true;
    };
    if (a == "-I") {
      std::string d;
      if (!value(&d)) return false;
      o->includeDirs.push_back(d);
    } else if (a.size() > 2 && a.compare(0, 2, "-I") == 0) {
      o->includeDirs.push_back(a.substr(2));
    } else if (a == "-o") {
      if (!value(&o->output)) return false;
    } else if (a == "--common") {
      o->mode = Mode::kCommon;
    } else if (a == "--menus") {
      o->mode = Mode::kMenus;
    } else if (!a.empty() && a[0] == '-') {
      *error = "unknown option " + a;
      return false;
    } else if (o->input.empty()) {
      o->input = a;
    } else {
      *error = "more than one input file";
      return false;
    }
  }
  if (o->input.empty() || o->output.empty()) {
    *error = "an input file and -o are required";
    return false;
  }
  return true;
}

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

// Writes through a temporary file, so that a failed run leaves no partial header.
bool writeFile(const std::string& path, const std::string& text, std::string* error) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      *error = "cannot write " + tmp;
      return false;
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec);
}

// Loads menuGlobal.dbd from beside the input or from a -I directory, unless
// the input is that file.
bool preloadGlobalMenus(const Options& o, Definitions& defs, std::string* error) {
  std::vector<std::string> dirs{fs::path(o.input).parent_path().string()};
  dirs.insert(dirs.end(), o.includeDirs.begin(), o.includeDirs.end());
  for (const std::string& d : dirs) {
    std::string candidate = (fs::path(d.empty() ? "." : d) / "menuGlobal.dbd").string();
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    if (sameFile(candidate, o.input)) return true;
    return kv::dbd::loadDbdFile(candidate, o.includeDirs, kv::dbd::MacroTable(), defs, error);
  }
  return true;
}

bool generate(const Options& o, std::string* error) {
  std::error_code ec;
  if (!fs::is_regular_file(o.input, ec)) {
    *error = o.input + ": cannot open file";
    return false;
  }
  Definitions defs;
  kv::dbd::MacroTable noMacros;
  if (o.mode != Mode::kMenus && !preloadGlobalMenus(o, defs, error)) return false;

  kv::tools::HeaderContent content;
  content.sourceName = baseName(o.input);
  content.guard = kv::tools::guardStem(o.output);

  if (o.mode == Mode::kCommon) {
    // The file holds a bare field list, as it appears inside a recordtype body.
    const std::string wrapper =
        "recordtype(dbCommon) {\ninclude " + kv::dbd::quoteString(o.input) + "\n}\n";
    if (!kv::dbd::loadDbdText(wrapper, "<command line>", o.includeDirs, noMacros, defs, error))
      return false;
    content.structs.push_back({"dbCommon", defs.findRecordType("dbCommon")});
    content.sizeOffset = false;
  } else {
    if (!kv::dbd::loadDbdFile(o.input, o.includeDirs, noMacros, defs, error)) return false;
    for (const kv::dbd::Menu& m : defs.menus)
      if (m.loc.file == o.input) content.menus.push_back(&m);
    if (o.mode == Mode::kRecord) {
      for (const kv::dbd::RecordTypeDef& rt : defs.recordTypes)
        if (rt.loc.file == o.input) content.structs.push_back({rt.name + "Record", &rt});
    }
  }

  *error = kv::tools::checkCNames(content);
  if (!error->empty()) return false;

  if (o.mode != Mode::kMenus) return writeFile(o.output, kv::tools::headerText(content), error);
  fs::create_directories(o.output, ec);
  for (const kv::dbd::Menu* m : content.menus) {
    std::string path = (fs::path(o.output) / (m->name + ".h")).string();
    if (!writeFile(path, kv::tools::menuHeader(content.sourceName, *m), error)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!parseArgs(argc, argv, &options, &error)) {
    std::fprintf(stderr, "kvDbdToRecordH: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  try {
    if (!generate(options, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvDbdToRecordH: %s\n", e.what());
    return 1;
  }
  return 0;
}
