// The platform's .substitutions files for dbLoadTemplate: blocks of
//   file "x.db" { pattern { A, B } { 1, 2 } { 3, 4 } }
//   file y.db { { A=1, B=2 } }
//   global { C=5 }
// Each row becomes one load of its file with the row's macros, after the
// global ones in force where the row stands.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kv::shell {

struct TemplateLoad {
  std::string dbFile;
  int line = 0;  // of the row, for messages
  // name, value in order: globals first, then the row's own.
  std::vector<std::pair<std::string, std::string>> macros;
};

// Reads text (the file's name for messages). Loads of the blocks before an
// error are kept in *loads; false with *error "file:line: what" at the first
// bad line.
bool parseSubstitutions(const std::string& text, const std::string& fileName,
                        std::vector<TemplateLoad>* loads, std::string* error);

// "A=\"1\",B=\"x,y\"": macros as a substitution string, each value quoted.
std::string substitutionString(const std::vector<std::pair<std::string, std::string>>& macros);

}  // namespace kv::shell
