// Limits on shell lines and the few readings of a line the shell makes
// itself before libCom's iocsh runs it: the macro nesting, the words of an
// include ("< file"), and the pieces of `kvioc -x 'a; b'`.
#pragma once

#include <string>
#include <vector>

namespace kv::shell {

// The longest line the shell reads, and the longest it lets one become by
// expanding macros: longer ones are refused with an error, not run. Room
// for a dbpf of a million array elements.
constexpr std::size_t kMaxLineBytes = 16 << 20;
// How deep macro references may nest inside names and defaults: libCom's
// macro library expands them recursively, and its time grows about
// threefold with each level of nested defaults, so deeper ones never reach it.
constexpr int kMaxMacroNesting = 10;

// libCom's macro library reads a macro's whole value at each reference (and
// then keeps 256 characters of it), so a line's work is its references times
// the length of their values: both are bounded.
constexpr std::size_t kMaxMacroReferences = 1000;
constexpr std::size_t kMaxMacroValueBytes = 64 << 10;

// The deepest nesting of $( and ${ references in text, and their number.
struct MacroUse {
  int nesting = 0;
  std::size_t references = 0;
};
MacroUse macroUse(const std::string& text);
// "" when text is within the limits above, else what is over them.
std::string macroLimitError(const std::string& text);

// Splits text into words as iocsh does: blanks, tabs, parentheses and commas
// separate; "..." and '...' keep them; a backslash takes the next character.
// A '#' that starts a word ends the line. False with *error for an unclosed
// quote.
bool splitWords(const std::string& text, std::vector<std::string>* words, std::string* error);

// Splits text at ';' and newlines outside quotes, for `kvioc -x 'a; b'`.
// Pieces keep their quotes; blank pieces are dropped.
std::vector<std::string> splitCommands(const std::string& text);

}  // namespace kv::shell
