// Restoring a save file into the database. Pass 0 runs before record
// initialisation and stores scalar values as a .db file's field() does (so
// a channel's count and type size its buffer as the database would); pass 1
// runs after it and writes every value as dbPut does (buffers, strings,
// menus), running no record. A PV that no longer exists or a value that does not
// convert is reported as file:line and skipped; the rest restores.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kv::autosave {

enum class Pass {
  kBeforeInit,  // pass 0
  kAfterInit,   // pass 1: written as dbPut does, without processing the record
  kRunning,     // fdbrestore: written as a client's put, processing as that would
};

// The file a restore reads, with its fallbacks: path itself when it is
// complete (ends with <END>), else path + "B", else the newest complete
// sequence file path + "0", "1", ...
struct RestoreSource {
  std::string path;  // empty: none usable
  std::string text;
  std::string note;  // empty, or why path was not used and which file was instead
};
RestoreSource chooseRestoreFile(const std::string& path);

struct RestoreCounts {
  int restored = 0;
  int skipped = 0;
};

using Report = std::function<void(const std::string& line)>;

// Restores the entries of a save file's text (named fileName in messages).
// macros ("P=x,Q=y") expand $(NAME) in each line first when given.
RestoreCounts restoreText(const std::string& text, const std::string& fileName,
                          const std::string& macros, Pass pass, const Report& report);

}  // namespace kv::autosave
