#include "command_line.h"

#include <cstdlib>
#include <cstring>

#include "parse_util.h"

namespace kv::shell {

EnvLookup processEnvironment() {
  return [](const std::string& name, std::string* value) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return false;
    *value = v;
    return true;
  };
}

namespace {

bool isSeparator(char c) { return std::strchr(" \t\r\n(),", c) != nullptr; }

using kv::dbd::quoteInput;

std::string tooLong(const char* what) {
  return std::string(what) + " longer than " + std::to_string(kMaxLineBytes) + " bytes";
}

// Expands macro references in one pass over the line. Each reference is
// read by a recursive call, so nested references in a name or a default are
// expanded before the lookup; the nesting is bounded so that no line can
// exhaust the stack.
class MacroExpander {
 public:
  MacroExpander(const std::string& text, const EnvLookup& env) : text_(text), env_(env) {}

  bool expandLine(std::string* out) {
    bool inDouble = false;  // inside "...": ' and # are plain characters
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\\' && pos_ + 1 < text_.size()) {
        out->append(text_, pos_, 2);
        pos_ += 2;
      } else if (c == '"') {
        inDouble = !inDouble;
        out->push_back(c);
        ++pos_;
      } else if (c == '\'' && !inDouble) {
        // Single-quoted text is literal; an unclosed quote is left for the
        // word splitter to report.
        std::size_t end = text_.find('\'', pos_ + 1);
        std::size_t stop = end == std::string::npos ? text_.size() : end + 1;
        out->append(text_, pos_, stop - pos_);
        pos_ = stop;
      } else if (c == '#' && !inDouble && (pos_ == 0 || isSeparator(text_[pos_ - 1]))) {
        out->append(text_, pos_, std::string::npos);  // a comment stays as written
        pos_ = text_.size();
      } else if (startsReference()) {
        if (!expandReference(out)) return false;
      } else {
        out->push_back(c);
        ++pos_;
      }
    }
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  bool startsReference() const {
    return text_[pos_] == '$' && pos_ + 1 < text_.size() &&
           (text_[pos_ + 1] == '(' || text_[pos_ + 1] == '{');
  }

  // At "$(" or "${": reads NAME or NAME=default up to the matching closer.
  bool expandReference(std::string* out) {
    std::size_t start = pos_;
    if (nesting_ >= kMaxMacroNesting) {
      error_ = "macro references nested deeper than " + std::to_string(kMaxMacroNesting);
      return false;
    }
    struct Nest {
      int& depth;
      explicit Nest(int& d) : depth(++d) {}
      ~Nest() { --depth; }
    } nest(nesting_);
    char close = text_[pos_ + 1] == '(' ? ')' : '}';
    pos_ += 2;
    std::string name;
    if (!expandUntil(close, true, &name)) return unclosed(start);
    bool hasDefault = false;
    std::string fallback;
    if (text_[pos_] == '=') {
      ++pos_;
      hasDefault = true;
      if (!expandUntil(close, false, &fallback)) return unclosed(start);
    }
    ++pos_;  // the closer
    if (name.empty()) {
      error_ = "empty macro name in " + quoteInput(text_.substr(start, pos_ - start), '\'');
      return false;
    }
    std::string value;
    if (env_(name, &value)) {
      out->append(value);
    } else if (hasDefault) {
      out->append(fallback);
    } else {
      error_ = "undefined macro " + kv::dbd::macroReference(name);
      return false;
    }
    if (out->size() > kMaxLineBytes) {
      error_ = tooLong("macro expansion");
      return false;
    }
    return true;
  }

  // Expands text up to the closer (and, for a name, up to '='), leaving pos_
  // on it. Unmatched opening brackets of the closer's kind in a default are
  // kept as text together with their closers. False when the text ends first.
  bool expandUntil(char close, bool stopAtEquals, std::string* out) {
    char open = close == ')' ? '(' : '{';
    int depth = 0;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (depth == 0 && (c == close || (stopAtEquals && c == '='))) return true;
      if (startsReference()) {
        if (!expandReference(out)) return false;
        continue;
      }
      if (c == open) ++depth;
      if (c == close) --depth;
      out->push_back(c);
      ++pos_;
    }
    return false;
  }

  bool unclosed(std::size_t start) {
    if (error_.empty())
      error_ =
          "unclosed macro reference " + quoteInput(std::string_view(text_).substr(start), '\'');
    return false;
  }

  const std::string& text_;
  const EnvLookup& env_;
  std::size_t pos_ = 0;
  int nesting_ = 0;  // references being read, outermost first
  std::string error_;
};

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
        i += 2;
      } else if (c == '"' || c == '\'') {
        std::size_t j = i + 1;
        for (; j < text.size() && text[j] != c; ++j) {
          if (c == '"' && text[j] == '\\' && j + 1 < text.size()) ++j;
          word.push_back(text[j]);
        }
        if (j >= text.size()) {
          // Quoted with the other quote, so the open one shows as it is.
          *error = "unclosed quote in " + quoteInput(text.substr(i), c == '"' ? '\'' : '"');
          return false;
        }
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

}  // namespace

bool expandMacros(const std::string& line, const EnvLookup& env, std::string* out,
                  std::string* error) {
  MacroExpander expander(line, env);
  out->clear();
  if (expander.expandLine(out)) return true;
  *error = expander.error();
  return false;
}

bool parseCommandLine(const std::string& line, const EnvLookup& env, CommandLine* out,
                      std::string* error) {
  *out = CommandLine();
  if (line.size() > kMaxLineBytes) {
    *error = tooLong("line") + " (" + std::to_string(line.size()) + " bytes)";
    return false;
  }
  // Names reach C interfaces, which would end them at a NUL unseen.
  std::size_t nul = line.find('\0');
  if (nul != std::string::npos) {
    *error = "NUL character at byte " + std::to_string(nul + 1) + " of the line";
    return false;
  }
  std::size_t first = line.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || line[first] == '#') return true;

  std::string expanded;
  if (!expandMacros(line, env, &expanded, error)) return false;
  bool include = line[first] == '<';
  std::vector<std::string> words;
  std::string rest = include ? expanded.substr(expanded.find('<') + 1) : expanded;
  if (!splitWords(rest, &words, error)) return false;

  if (include) {
    if (words.size() != 1) {
      *error = "'<' takes exactly one script file name";
      return false;
    }
    out->kind = CommandLine::Kind::Include;
    out->file = words[0];
    return true;
  }
  if (words.empty()) return true;
  out->kind = CommandLine::Kind::Command;
  out->name = words[0];
  out->args.assign(words.begin() + 1, words.end());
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
      i = end - 1;
      continue;
    }
    piece.push_back(c);
    if (c == '\\' && quote != '\'' && i + 1 < text.size()) {
      piece.push_back(text[++i]);
    } else if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (c == quote) {
      quote = 0;
    }
  }
  pieces.push_back(piece);
  std::vector<std::string> commands;
  for (auto& p : pieces) {
    if (p.find_first_not_of(" \t\r") != std::string::npos) commands.push_back(p);
  }
  return commands;
}

}  // namespace kv::shell
