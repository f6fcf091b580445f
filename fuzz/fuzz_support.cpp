#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace kv::fuzz {
namespace {

std::map<std::string, std::string>& fakeFiles() {
  static auto* files = new std::map<std::string, std::string>;  // never freed: no exit order
  return *files;
}

std::string readOrAbort(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "fuzz setup: cannot read %s\n", path.c_str());
    std::abort();
  }
  return text.str();
}

}  // namespace

std::string fakePath(const std::string& name) { return kFakeDir + "/" + name; }

void addFakeFile(const std::string& name, const std::string& text) {
  fakeFiles()[fakePath(name)] = text;
}

void addSourceFile(const std::string& path) {
  addFakeFile(path.substr(path.rfind('/') + 1), readOrAbort(path));
}

void addIncludeFixtures() {
  const std::filesystem::path dir = KV_FUZZ_INCLUDE_FILES;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file())
      addFakeFile(entry.path().lexically_relative(dir).string(), readOrAbort(entry.path()));
  }
}

void fail(const std::string& what, const std::string& input, const std::string& detail) {
  std::fprintf(stderr, "\n*** fuzz property broken: %s\n", what.c_str());
  if (!detail.empty()) std::fprintf(stderr, "*** %s\n", detail.c_str());
  std::fprintf(stderr, "*** input (%zu bytes):\n", input.size());
  std::fwrite(input.data(), 1, input.size(), stderr);
  std::fprintf(stderr, "\n");
  std::abort();
}

void note(const std::string& line) {
  static const bool verbose = std::getenv("KV_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "%s\n", line.c_str());
}

void checkErrorMessage(const std::string& error, const std::string& input) {
  if (error.compare(0, kFakeDir.size() + 1, kFakeDir + "/") != 0)
    fail("a parser error does not start with the file name", input, "error: " + error);
}

}  // namespace kv::fuzz

// The parsers' file helpers (parse_util.h), replaced at link time by
// -Wl,--wrap with their mangled names (fuzz/CMakeLists.txt). Referencing the
// real ones keeps the link failing, rather than silently reading the disk,
// should those names ever change.
bool wrappedIsRegularFile(const std::string& path) __asm__(
    "__wrap__ZN2kv3dbd13isRegularFileERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
bool realIsRegularFile(const std::string& path) __asm__(
    "__real__ZN2kv3dbd13isRegularFileERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE");
bool wrappedReadTextFile(const std::string& path, std::string* out) __asm__(
    "__wrap__ZN2kv3dbd12readTextFileERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPS6_");
bool realReadTextFile(const std::string& path, std::string* out) __asm__(
    "__real__ZN2kv3dbd12readTextFileERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPS6_");

bool wrappedIsRegularFile(const std::string& path) {
  return kv::fuzz::fakeFiles().count(path) != 0;
}

bool wrappedReadTextFile(const std::string& path, std::string* out) {
  const auto it = kv::fuzz::fakeFiles().find(path);
  if (it == kv::fuzz::fakeFiles().end()) return false;
  *out = it->second;
  return true;
}

// Never called; external so that the link needs the real helpers.
bool (*gRealReadTextFile)(const std::string&, std::string*) = realReadTextFile;
bool (*gRealIsRegularFile)(const std::string&) = realIsRegularFile;
