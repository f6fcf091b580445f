// Where the kit finds files: the package's own directories, found beside
// the kit's library, and the search path of a test.
#pragma once

#include <string>
#include <vector>

namespace kv::testkit {

// <prefix>/lib and <prefix>/dbd of the tree the kit's library lies in.
std::string packageLibDir();
std::string packageDbdDir();

// The directories a test's files are looked for in: path (':'-list), then
// KELVOX_TEST_PATH, then the package's dbd/.
std::vector<std::string> searchDirs(const std::string& path);
std::string joinDirs(const std::vector<std::string>& dirs);

// file itself when it is a regular file, else (a relative name) the first
// dir/file that is; empty when none is.
std::string findFile(const std::string& file, const std::vector<std::string>& dirs);

}  // namespace kv::testkit
