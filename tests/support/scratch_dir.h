// The one way tests make files: a fresh directory under $TMPDIR (else /tmp),
// removed with everything in it when the ScratchDir goes out of scope, so no
// test leaves files behind, whatever it wrote there or had a program write.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv::test {

class ScratchDir {
 public:
  // prefix names the directory ("<prefix>-XXXXXX") for whoever finds one
  // that a killed test left.
  explicit ScratchDir(const std::string& prefix = "kv-test") {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::vector<char> pattern(base.begin(), base.end());
    const std::string tail = "/" + prefix + "-XXXXXX";
    pattern.insert(pattern.end(), tail.begin(), tail.end());
    pattern.push_back('\0');
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a scratch directory in " + base + ": " +
                               std::strerror(errno));
    path_ = pattern.data();
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // The full path of name in the directory (nothing is created).
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes text to name (sub-directories created) and returns the full path.
  std::string write(const std::string& name, const std::string& text) const {
    const std::string full = file(name);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary) << text;
    return full;
  }

 private:
  std::string path_;
};

}  // namespace kv::test
