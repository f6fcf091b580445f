// Reading one shell line: environment macros, then words. The forms follow
// the platform's IOC shell, so startup scripts written for it read the same:
//   cmd arg1 arg2          cmd(arg1, "arg 2")       # comment
//   $(VAR) ${VAR} $(VAR=default)                    < file
// Blanks, tabs, parentheses and commas separate words; "..." and '...' keep
// them; a backslash takes the next character literally (not inside '...').
// Nothing here touches the process: the environment comes in as a lookup.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kv::shell {

// The longest line the shell reads, and the longest it makes of one by
// expanding macros: longer ones are refused with an error, not run. Room
// for a dbpf of a million array elements.
constexpr std::size_t kMaxLineBytes = 16 << 20;
// How deep macro references may nest inside names and defaults.
constexpr int kMaxMacroNesting = 100;

// Returns true and sets *value when name is defined.
using EnvLookup = std::function<bool(const std::string& name, std::string* value)>;

// The process environment as an EnvLookup.
EnvLookup processEnvironment();

// Replaces $(NAME), ${NAME}, $(NAME=default) and nested forms such as
// $(A_$(B)) by their values. Text inside '...' and text after a backslash are
// left as they are (the word splitter removes the quotes and backslashes).
// Values are inserted as they are, not expanded again. An undefined name
// without a default, a reference that is not closed, nesting deeper than
// kMaxMacroNesting or a result longer than kMaxLineBytes is an error:
// returns false with *error set and *out unspecified.
bool expandMacros(const std::string& line, const EnvLookup& env, std::string* out,
                  std::string* error);

struct CommandLine {
  enum class Kind { Empty, Command, Include };
  Kind kind = Kind::Empty;
  std::string name;               // Command: the command's name
  std::vector<std::string> args;  // Command: its arguments, quotes removed
  std::string file;               // Include: the script to read
};

// Expands macros, then splits the line into words. A '#' that starts a word
// (outside quotes) ends the line. A line whose first character is '<' names
// a script to include. Returns false with *error set for a line longer than
// kMaxLineBytes, a NUL character, an unclosed quote, a bad macro, or an include without
// exactly one file name.
bool parseCommandLine(const std::string& line, const EnvLookup& env, CommandLine* out,
                      std::string* error);

// Splits text at ';' and newlines outside quotes, for `kvioc -x 'a; b'`.
// Pieces keep their quotes; blank pieces are dropped.
std::vector<std::string> splitCommands(const std::string& text);

}  // namespace kv::shell
