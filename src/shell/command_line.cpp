/*
 * Scans shell text character by character without expanding it: to measure macro references
 * against the limits, to turn it into words, and to cut it into commands. Cutting into commands
 * leaves quotes and backslashes in place, so a piece can still be split into words afterwards;
 * splitting into words removes them.
 */
#include "command_line.h"

#include <algorithm>
#include <cstring>

#include "macro_scan.h"
#include "parse_util.h"

namespace kv::shell {

namespace {
// strchr also matches the terminating NUL, so a NUL byte in the text separates words too.
bool isSeparator(char c) { return std::strchr(" \t\r\n(),", c) != nullptr; }
using kv::dbd::quoteInput;
}  // namespace

MacroUse macroUse(const std::string& text) {
  MacroUse use;
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '$' && i + 1 < text.size() && (text[i + 1] == '(' || text[i + 1] == '{')) {
      use.nesting = std::max(use.nesting, ++depth);
      ++use.references;
      ++i;
    } else if ((c == ')' || c == '}') && depth > 0) {
      // Either bracket closes either form, and one with nothing open is ignored. "$(A=$(B))$(C)"
      // gives nesting 2 and references 3.
      --depth;
    }
  }
  return use;
}

std::string macroLimitError(const std::string& text) {
  MacroUse use = macroUse(text);
  if (use.nesting > kMaxMacroNesting) {
    return "macro references nested deeper than " + std::to_string(kMaxMacroNesting);
  }
  if (use.references > kMaxMacroReferences) {
    return "more than " + std::to_string(kMaxMacroReferences) + " macro references in one line";
  }
  if (kv::dbd::stallsMacroLibrary(text)) {
    return "unterminated macro reference in " + quoteInput(text);
  }
  return "";
}

// Splits expanded text into words. Quotes and backslashes are removed; a
// quoted empty string is a word of its own.
bool splitWords(const std::string& text, std::vector<std::string>* words, std::string* error) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (isSeparator(text[i])) {
      ++i;
      continue;
    }
    if (text[i] == '#') break;  // a comment: the rest of the line
    std::string word;
    while (i < text.size() && !isSeparator(text[i])) {
      char c = text[i];
      if (c == '\\') {
        if (i + 1 < text.size()) word.push_back(text[i + 1]);
        // After a final backslash this passes the end, which the loop conditions allow for.
        i += 2;
      } else if (c == '"' || c == '\'') {
        std::size_t j = i + 1;
        for (; j < text.size() && text[j] != c; ++j) {
          // Within single quotes a backslash is an ordinary character.
          if (c == '"' && text[j] == '\\' && j + 1 < text.size()) ++j;
          word.push_back(text[j]);
        }
        if (j >= text.size()) {
          // Quoted with the other quote, so the open one shows as it is.
          *error = "unclosed quote in " + quoteInput(text.substr(i), c == '"' ? '\'' : '"');
          // Words completed before the open quote remain in *words.
          return false;
        }
        // The word goes on after the closing quote: a"b c"d becomes the one word ab cd.
        i = j + 1;
      } else {
        word.push_back(c);
        ++i;
      }
    }
    words->push_back(std::move(word));
  }
  return true;
}

std::vector<std::string> splitCommands(const std::string& text) {
  std::vector<std::string> pieces;
  std::string piece;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote == 0 && (c == ';' || c == '\n')) {
      pieces.push_back(piece);
      piece.clear();
      continue;
    }
    if (quote == 0 && c == '#' && (piece.empty() || isSeparator(piece.back()))) {
      // A comment runs to the end of its line, quotes and ';' included.
      std::size_t end = text.find('\n', i);
      if (end == std::string::npos) end = text.size();
      piece.append(text, i, end - i);
      // Stops just before the newline, so the next pass ends the piece there.
      i = end - 1;
      continue;
    }
    piece.push_back(c);
    if (c == '\\' && quote != '\'' && i + 1 < text.size()) {
      // Copying the escaped character here keeps \; from splitting and \" from opening or closing
      // a quote.
      piece.push_back(text[++i]);
    } else if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    }
  }
  // An unclosed quote is no error here; the text after it stays in this last piece.
  pieces.push_back(piece);
  std::vector<std::string> commands;
  for (auto& p : pieces) {
    if (p.find_first_not_of(" \t\r") != std::string::npos) commands.push_back(p);
  }
  return commands;
}

}  // namespace kv::shell
