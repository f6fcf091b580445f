// The save file's text (.sav), as the community save/restore module writes
// and reads it: a "# " header line, one "rec.FIELD value" line per PV,
// arrays as "rec.FIELD @array@ { "1" "2" }", and "<END>" last, which marks
// a complete file.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace kv::autosave {

// One PV's value: a scalar's text, or an array's elements.
struct SavedValue {
  bool array = false;
  std::vector<std::string> elements;  // a scalar: exactly one
};

// "# save/restore V5.11\tAutomatically generated - DO NOT MODIFY - 261224-091500\n"
std::string headerLine(std::time_t when);
void appendValueLine(std::string* out, const std::string& pv, const SavedValue& value);
// The same line for n numbers of a request type (DBR_CHAR..DBR_DOUBLE) at
// data, each as the shortest text that reads back the same value.
void appendNumberLine(std::string* out, const std::string& pv, bool array, short dbrType,
                      const void* data, long n);
// A PV of the request that this IOC does not have: written as a comment, as
// the module does, so the file still names it.
void appendMissingLine(std::string* out, const std::string& pv);
void appendEndLine(std::string* out);

// True when the last line that is not blank is <END>: the file was written whole.
bool isComplete(const std::string& text);

// One value line of a save file.
struct SavEntry {
  int line = 0;
  std::string pv;
  SavedValue value;
};

// Parses a save file's text. Comments, blank lines and everything after
// <END> are skipped; a malformed line goes to *errors as "file:line: why"
// and the rest is still read.
std::vector<SavEntry> parseSaveFile(const std::string& text, const std::string& fileName,
                                    std::vector<std::string>* errors);

}  // namespace kv::autosave
