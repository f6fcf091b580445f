/*
 * Gives the parsers one shared way to reach files: the disk, unless useFileSystem has installed a
 * replacement, which is not owned here and must outlive its use.
 */
#include "file_system.h"

#include <atomic>

#include "parse_util.h"

namespace kv::dbd {
namespace {

class Disk final : public FileSystem {
 public:
  bool isRegularFile(const std::string& path) const override { return dbd::isRegularFile(path); }
  bool readTextFile(const std::string& path, std::string* out) const override {
    return dbd::readTextFile(path, out);
  }
};

const Disk kDisk;
std::atomic<const FileSystem*> installed{nullptr};  // null: the disk

}  // namespace

const FileSystem& diskFileSystem() { return kDisk; }

const FileSystem& fileSystem() {
  const FileSystem* fs = installed.load(std::memory_order_acquire);
  return fs ? *fs : kDisk;
}

const FileSystem* useFileSystem(const FileSystem* fs) {
  const FileSystem* previous = installed.exchange(fs, std::memory_order_acq_rel);
  // Never null, so a caller can hand the result back later to restore the previous behaviour.
  return previous ? previous : &kDisk;
}

}  // namespace kv::dbd
