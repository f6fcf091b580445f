// Files that a crash cannot leave half-written: the new content goes to a
// temporary file beside the target, is synced, and is renamed over the
// target, so the target holds either its previous or its new content whole.
#pragma once

#include <string>

#include "status.h"

namespace kv::autosave {

// Writes one file that way, in pieces: the device starts writing each piece
// as it comes, so the sync at the end has little left to wait for. On any
// failure (a full disk, an unwritable directory) the target is unchanged,
// the temporary file is removed, and the status says which file and why.
class DurableFile {
 public:
  explicit DurableFile(std::string path);
  ~DurableFile();  // without commit: the temporary file is removed
  DurableFile(const DurableFile&) = delete;
  DurableFile& operator=(const DurableFile&) = delete;

  // Appends text; the first failure is kept and later calls do nothing.
  Status write(const std::string& text);
  // Syncs and renames over the target, then syncs the directory. With
  // backup non-empty, the target's previous content (if any) becomes backup
  // first (a hard link, so the target never goes missing).
  Status commit(const std::string& backup = "");

 private:
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  long long written_ = 0;
  Status status_;
};

// The whole text at once.
Status writeDurably(const std::string& path, const std::string& text,
                    const std::string& backup = "");

// Makes `to` hold what `from` holds now (a hard link, else a durable copy),
// replacing `to` at once; later renames over `from` leave `to` as it is.
Status copyDurably(const std::string& from, const std::string& to);

}  // namespace kv::autosave
