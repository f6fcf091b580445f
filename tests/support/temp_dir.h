// A scratch directory for file fixtures, removed when it goes out of scope.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kv::test {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/kv_test_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes text to name (sub-directories created) and returns the full path.
  std::string write(const std::string& name, const std::string& text) const {
    std::string full = path + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full) << text;
    return full;
  }
};

}  // namespace kv::test
