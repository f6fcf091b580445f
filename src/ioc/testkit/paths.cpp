// The kit's file search.
#include "paths.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace kv::testkit {
namespace {

// Empty items are dropped: "a::b:" gives a and b, and an empty list gives no directories.
std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) out.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string packageLibDir() {
  Dl_info info{};
  // Looking up this function's own address yields the file it was loaded from, so the result
  // follows the library and not the working directory.
  if (dladdr(reinterpret_cast<void*>(&packageLibDir), &info) == 0 || !info.dli_fname) return ".";
  // Symbolic links are resolved so that the sibling dbd is sought in the real tree; if that fails,
  // the loader's name is used as it is.
  char* real = realpath(info.dli_fname, nullptr);
  std::string lib = real ? real : info.dli_fname;
  std::free(real);
  std::size_t slash = lib.rfind('/');
  return slash == std::string::npos ? "." : lib.substr(0, slash);
}

std::string packageDbdDir() {
  std::string lib = packageLibDir();
  std::size_t slash = lib.rfind('/');
  // "/opt/kv/lib" becomes "/opt/kv/dbd", and the fallback "." becomes "../dbd".
  return (slash == std::string::npos ? std::string("..") : lib.substr(0, slash)) + "/dbd";
}

std::vector<std::string> searchDirs(const std::string& path) {
  std::vector<std::string> dirs = split(path);
  if (const char* env = std::getenv("KELVOX_TEST_PATH")) {
    for (const std::string& d : split(env)) dirs.push_back(d);
  }
  dirs.push_back(packageDbdDir());
  return dirs;
}

std::string joinDirs(const std::vector<std::string>& dirs) {
  std::string out;
  for (const std::string& d : dirs) out += (out.empty() ? "" : ":") + d;
  return out;
}

// The name is tried as given first, so a file in the working directory wins over dirs; an absolute
// name is never joined to them.
std::string findFile(const std::string& file, const std::vector<std::string>& dirs) {
  if (isRegularFile(file)) return file;
  if (file.empty() || file[0] == '/') return "";
  for (const std::string& d : dirs) {
    if (isRegularFile(d + "/" + file)) return d + "/" + file;
  }
  return "";
}

}  // namespace kv::testkit
