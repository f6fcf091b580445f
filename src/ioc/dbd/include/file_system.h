// Where the definition languages read their files: the disk, unless the
// program puts another file system in place, as leveldb's Env lets a
// program do. The fuzz targets serve an in-memory tree this way, so that no
// include or path statement in their input can reach a real file.
#pragma once

#include <string>

namespace kv::dbd {

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // A regular file of that name exists (not a directory, device or pipe).
  virtual bool isRegularFile(const std::string& path) const = 0;
  // Reads a regular file whole; false when it is missing or unreadable.
  virtual bool readTextFile(const std::string& path, std::string* out) const = 0;
};

// The disk (isRegularFile and readTextFile of parse_util.h).
const FileSystem& diskFileSystem();

// The file system the .dbd and .db parsers read includes and files from.
const FileSystem& fileSystem();
// Puts fs in place for the whole process, as the disk it stands for is, and
// returns the one it replaces; null puts the disk back. fs must outlive its
// use; set it before parsers run, not while they do.
const FileSystem* useFileSystem(const FileSystem* fs);

}  // namespace kv::dbd
