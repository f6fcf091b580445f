// Files that a crash cannot leave half-written: the new content goes to a
// temporary file beside the target, is synced, and is renamed over the
// target, so the target holds either its previous or its new content whole.
#pragma once

#include <string>

#include "status.h"

namespace kv::autosave {

// Writes text to path as above; the directory is synced after the rename.
// With backup non-empty, the previous content of path (if any) becomes
// backup first (a hard link, so path itself never goes missing). On failure
// (a full disk, an unwritable directory) path is unchanged, the temporary
// file is removed, and the status says which file and why.
Status writeDurably(const std::string& path, const std::string& text,
                    const std::string& backup = "");

}  // namespace kv::autosave
