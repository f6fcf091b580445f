/*
 * Gives the fuzz targets an in-memory file map and installs it as the parsers' file system during
 * static initialisation, so it is in place before a fuzzer's setup runs. Setup code fills the map
 * from real files, aborting if one cannot be read; after that a parser's lookups go to the map
 * alone. A broken property is printed with its input and ends the process, while notes appear only
 * when asked for.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "file_system.h"

namespace kv::fuzz {
namespace {

std::map<std::string, std::string>& fakeFiles() {
  // A local static is built on first use, so the map exists even when another file's static
  // initialiser asks for it first.
  static auto* files = new std::map<std::string, std::string>;  // never freed: no exit order
  return *files;
}

// The parsers' file system in every fuzz target, from before main.
class FakeFiles final : public dbd::FileSystem {
 public:
  bool isRegularFile(const std::string& path) const override {
    return fakeFiles().count(path) != 0;
  }
  bool readTextFile(const std::string& path, std::string* out) const override {
    const auto it = fakeFiles().find(path);
    if (it == fakeFiles().end()) return false;
    *out = it->second;
    return true;
  }
};

const FakeFiles kFakeFiles;
// The initialiser runs for its side effect. It must stay below kFakeFiles, because statics of one
// file are built from top to bottom.
[[maybe_unused]] const dbd::FileSystem* const kReplaced = dbd::useFileSystem(&kFakeFiles);

std::string readOrAbort(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A failed open is caught here. An empty file passes and gives an empty string, since inserting
  // nothing marks only the output stream as failed.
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
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path becomes the name.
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
  // Written by length, since fuzz input may hold NUL bytes that would cut a %s short.
  std::fwrite(input.data(), 1, input.size(), stderr);
  std::fprintf(stderr, "\n");
  std::abort();
}

void note(const std::string& line) {
  static const bool verbose = std::getenv("KV_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "%s\n", line.c_str());
}

void checkErrorMessage(const std::string& error, const std::string& input) {
  // Compares the first 8 characters with "/kvfuzz/". A shorter or empty message compares unequal
  // and so fails as well.
  if (error.compare(0, kFakeDir.size() + 1, kFakeDir + "/") != 0)
    fail("a parser error does not start with the file name", input, "error: " + error);
}

}  // namespace kv::fuzz
