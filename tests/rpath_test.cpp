// Run paths of every built and installed binary and library, read from
// their dynamic sections: an empty entry means the working directory, so a
// library placed where the IOC is started would be loaded into it; a
// relative one depends on it too. Installed files find ours through $ORIGIN.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

std::string output(const std::string& command) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

bool isElf(const fs::path& file) {
  char magic[4] = {};
  std::ifstream(file, std::ios::binary).read(magic, sizeof magic);
  return std::string(magic, 4) ==
         "\x7f"
         "ELF";
}

std::vector<fs::path> elfFiles(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file() && isElf(entry.path())) files.push_back(entry.path());
  }
  return files;
}

// The entries of the RPATH and RUNPATH tags: readelf shows each as
// "Library runpath: [a:b]".
std::vector<std::string> runPathEntries(const fs::path& file) {
  std::vector<std::string> entries;
  const std::string dump = output("readelf -d '" + file.string() + "'");
  for (std::size_t at = dump.find("path: ["); at != std::string::npos;
       at = dump.find("path: [", at + 1)) {
    const std::size_t open = at + 7, close = dump.find(']', open);
    const std::string list = dump.substr(open, close - open);
    std::size_t start = 0;
    for (;;) {
      const std::size_t colon = list.find(':', start);
      entries.push_back(list.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return entries;
}

bool fromOrigin(const std::string& entry) {
  return entry.rfind("$ORIGIN", 0) == 0 || entry.rfind("${ORIGIN}", 0) == 0;
}

TEST(RunPath, BuiltFilesHaveNoEmptyOrRelativeEntry) {
  std::vector<fs::path> files = elfFiles(KV_BIN_DIR);
  for (const fs::path& f : elfFiles(KV_LIB_DIR)) files.push_back(f);
  ASSERT_GT(files.size(), 5u);
  for (const fs::path& file : files) {
    for (const std::string& entry : runPathEntries(file)) {
      EXPECT_TRUE(!entry.empty() && (entry[0] == '/' || fromOrigin(entry)))
          << file << ": run path entry '" << entry << "'";
    }
  }
  // The host's programs and libraries find ours at all.
  EXPECT_FALSE(runPathEntries(fs::path(KV_BIN_DIR) / "kvioc").empty());
}

TEST(RunPath, InstalledFilesFindTheirLibrariesThroughOrigin) {
  const kv::test::ScratchDir scratch("kv-rpath");
  const fs::path prefix = scratch.path();
  const std::string log = output("cmake --install '" + std::string(KV_BINARY_DIR) + "' --prefix '" +
                                 prefix.string() + "' && echo INSTALLED");
  ASSERT_NE(log.find("INSTALLED"), std::string::npos) << log;
  const std::vector<fs::path> files = elfFiles(prefix);
  EXPECT_GE(files.size(), 3u);  // kvioc, libkvIoc.so, libkelVox.so at least
  for (const fs::path& file : files) {
    for (const std::string& entry : runPathEntries(file)) {
      EXPECT_TRUE(fromOrigin(entry)) << file << ": run path entry '" << entry << "'";
    }
  }
  // kvioc runs from the installed tree, its libraries found beside it.
  EXPECT_NE(output("'" + (prefix / "bin/kvioc").string() + "' -x 'echo runs'").find("runs\n"),
            std::string::npos);
}

}  // namespace
