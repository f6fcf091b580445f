// Places in files and the faults found there, in the one form every message
// that points into a file takes: "file:line:column: what".
#pragma once

#include <string>

namespace kv::dbd {

// "file:line:column"; the column is left out when 0.
inline std::string formatLocation(const std::string& file, int line, int column = 0) {
  std::string s = file + ":" + std::to_string(line);
  if (column > 0) s += ":" + std::to_string(column);
  return s;
}

// Where a definition or a fault is.
struct SourceLoc {
  std::string file;
  int line = 0;
  int column = 0;
  std::string str() const { return formatLocation(file, line, column); }
};

// The first fault a parser met: where and what. Every parser (definitions,
// databases, substitutions, access security) reports this one value.
struct ParseError {
  SourceLoc loc;
  std::string message;  // empty: no fault
  bool empty() const { return message.empty(); }
  std::string str() const { return loc.str() + ": " + message; }
};

}  // namespace kv::dbd
