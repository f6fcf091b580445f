// One PV of a save set, resolved once: each read takes its record's lock set
// for that one field only, and the value is turned into text after the lock
// is released.
#pragma once

#include <string>
#include <vector>

#include "dbAddr.h"

namespace kv::autosave {

class SavedPv {
 public:
  // Resolves "rec.FIELD" in the running IOC; false with *why when it does
  // not exist or has no value to save.
  static bool resolve(const std::string& pv, SavedPv* out, std::string* why);

  const std::string& name() const { return name_; }
  // Reads the current value and appends its save file line. Numbers keep
  // every digit (the text reads back the same value); strings, menus and
  // links are saved as their text. An array field (allocated for more
  // than one element) is saved in the array form, with its valid elements.
  bool appendLine(std::string* out, std::string* why);

 private:
  std::string name_;
  dbAddr addr_{};
  long capacity_ = 1;
  bool asText_ = false;
  std::vector<char> buffer_;  // one read's elements, reused
};

}  // namespace kv::autosave
