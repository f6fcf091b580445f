/*
 * Turns the text of a substitutions file into a list of database loads, and a list of macros back
 * into one quoted string. A lexer cuts the text into tokens that carry their line number; the
 * parser pulls them one at a time and cannot put one back, so a method starts right after the
 * token its caller took. Globals gathered so far are copied into a row's load when its brace
 * opens, so their order in the text matters. The first error stops the parse, and the loads
 * already appended stay.
 */
#include "substitutions.h"

#include <cctype>
#include <cstring>

#include "parse_util.h"
#include "source_loc.h"

namespace kv::shell {

namespace {

using kv::dbd::quoteInput;

struct Token {
  enum Kind { kEnd, kWord, kString, kOpen, kClose, kComma, kEquals, kError } kind = kEnd;
  std::string text;
  int line = 0;
};

class Lexer {
 public:
  explicit Lexer(const std::string& text) : text_(text) {}

  Token next() {
    skipBlanks();
    Token t;
    // Taken after the blanks are skipped, so it is the line where the token starts. At the end of
    // the text the token goes back with its default kind, kEnd.
    t.line = line_;
    if (pos_ >= text_.size()) return t;
    char c = text_[pos_];
    if (std::strchr("{},=", c) != nullptr) {
      ++pos_;
      t.kind = c == '{'   ? Token::kOpen
               : c == '}' ? Token::kClose
               : c == ',' ? Token::kComma
                          : Token::kEquals;
      t.text = std::string(1, c);
      return t;
    }
    if (c == '"') return quoted(t);
    // A bare word also ends at punctuation, a quote or '#': x.db{ gives the word x.db and then the
    // brace.
    while (pos_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[pos_])) &&
           std::strchr("{},=\"#", text_[pos_]) == nullptr) {
      t.text.push_back(text_[pos_++]);
    }
    t.kind = Token::kWord;
    return t;
  }

 private:
  void skipBlanks() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else {
        return;
      }
    }
  }

  // Called with pos_ on the opening quote. A backslash is dropped and the character after it taken
  // as it is, so \" does not end the string and \n gives a plain n.
  Token quoted(Token t) {
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      // A bare line end stops the string, so a forgotten quote is reported at its own line and
      // does not swallow the rest of the file.
      if (text_[pos_] == '\n') break;
      if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) ++pos_;
      t.text.push_back(text_[pos_++]);
    }
    if (pos_ >= text_.size() || text_[pos_] != '"') {
      t.kind = Token::kError;
      t.text = "unclosed quote";
      return t;
    }
    ++pos_;
    t.kind = Token::kString;
    return t;
  }

  // A reference: the text must outlive the lexer.
  const std::string& text_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

using Macros = std::vector<std::pair<std::string, std::string>>;

class Parser {
 public:
  Parser(const std::string& text, const std::string& fileName, std::vector<TemplateLoad>* loads)
      : lexer_(text), file_(fileName), loads_(loads) {}

  bool run() {
    for (;;) {
      Token t = lexer_.next();
      if (t.kind == Token::kEnd) return true;
      if (t.kind == Token::kWord && t.text == "global") {
        if (!definitions(&globals_)) return false;
      } else if (t.kind == Token::kWord && t.text == "file") {
        if (!fileBlock()) return false;
      } else {
        return unexpected(t, "'file' or 'global'");
      }
    }
  }
  const kv::dbd::ParseError& error() const { return error_; }

 private:
  bool fail(int line, const std::string& what) {
    if (error_.empty()) error_ = {{file_, line}, what};
    return false;
  }
  bool unexpected(const Token& t, const std::string& what) {
    // An error token holds the lexer's own message in its text, which says more than "expected
    // ...".
    if (t.kind == Token::kError) return fail(t.line, t.text);
    if (t.kind == Token::kEnd) return fail(t.line, "expected " + what + ", found the end");
    return fail(t.line, "expected " + what + ", found " + quoteInput(t.text, '\''));
  }
  bool isValue(const Token& t) { return t.kind == Token::kWord || t.kind == Token::kString; }

  // "{ A=1, B=2 }" after a keyword: the opening brace is read here.
  bool definitions(Macros* into) {
    Token open = lexer_.next();
    if (open.kind != Token::kOpen) return unexpected(open, "'{'");
    return definitionsBody(into);
  }

  // Starts after the opening brace. Commas are skipped wherever a name may stand, so A=1 B=2 and
  // A=1,,B=2 read alike. A repeated name is appended, not replaced, and an empty value must be
  // written as "".
  bool definitionsBody(Macros* into) {
    for (;;) {
      Token name = lexer_.next();
      if (name.kind == Token::kClose) return true;
      if (name.kind == Token::kComma) continue;
      if (!isValue(name)) return unexpected(name, "a macro name or '}'");
      Token eq = lexer_.next();
      if (eq.kind != Token::kEquals)
        return unexpected(eq, "'=' after " + quoteInput(name.text, '\''));
      Token value = lexer_.next();
      if (!isValue(value)) return unexpected(value, "the value of " + quoteInput(name.text, '\''));
      into->emplace_back(name.text, value.text);
    }
  }

  bool fileBlock() {
    Token name = lexer_.next();
    if (!isValue(name)) return unexpected(name, "a database file name");
    Token open = lexer_.next();
    if (open.kind != Token::kOpen) return unexpected(open, "'{'");
    std::vector<std::string> pattern;
    bool havePattern = false;
    for (;;) {
      Token t = lexer_.next();
      if (t.kind == Token::kClose) return true;
      if (t.kind == Token::kWord && t.text == "pattern") {
        if (!patternNames(&pattern)) return false;
        // Kept apart from the list of names, because an empty pattern {} still makes the rows
        // plain values.
        havePattern = true;
      } else if (t.kind == Token::kWord && t.text == "global") {
        // These go to the same list as top-level globals, so they stay in force after this block
        // closes.
        if (!definitions(&globals_)) return false;
      } else if (t.kind == Token::kOpen) {
        TemplateLoad load{name.text, t.line, globals_};
        if (!(havePattern ? patternRow(pattern, &load.macros) : definitionsBody(&load.macros))) {
          return false;
        }
        loads_->push_back(std::move(load));
      } else {
        return unexpected(t, "'pattern', 'global', '{' or '}'");
      }
    }
  }

  bool patternNames(std::vector<std::string>* names) {
    names->clear();
    Token open = lexer_.next();
    if (open.kind != Token::kOpen) return unexpected(open, "'{' after pattern");
    for (;;) {
      Token t = lexer_.next();
      if (t.kind == Token::kClose) return true;
      if (t.kind == Token::kComma) continue;
      if (!isValue(t)) return unexpected(t, "a macro name or '}'");
      names->push_back(t.text);
    }
  }

  // With the names A and B, { 1, 2 } leaves i at 2 and passes, { 1 } fails at the brace with i at
  // 1, and { 1, 2, 3 } fails at the 3.
  bool patternRow(const std::vector<std::string>& names, Macros* into) {
    std::size_t i = 0;
    for (;;) {
      Token t = lexer_.next();
      if (t.kind == Token::kClose) {
        if (i < names.size()) {
          return fail(t.line, std::to_string(i) + " values for the " +
                                  std::to_string(names.size()) + " names of the pattern");
        }
        return true;
      }
      if (t.kind == Token::kComma) continue;
      if (!isValue(t)) return unexpected(t, "a value or '}'");
      if (i >= names.size()) {
        return fail(t.line, "more values than the " + std::to_string(names.size()) +
                                " names of the pattern");
      }
      into->emplace_back(names[i++], t.text);
    }
  }

  Lexer lexer_;
  std::string file_;
  std::vector<TemplateLoad>* loads_;
  Macros globals_;
  kv::dbd::ParseError error_;
};

}  // namespace

bool parseSubstitutions(const std::string& text, const std::string& fileName,
                        std::vector<TemplateLoad>* loads, std::string* error) {
  Parser parser(text, fileName, loads);
  if (parser.run()) return true;
  *error = parser.error().str();
  return false;
}

std::string substitutionString(const std::vector<std::pair<std::string, std::string>>& macros) {
  std::string text;
  for (const auto& [name, value] : macros) {
    if (!text.empty()) text += ',';
    text += name + "=\"";
    for (char c : value) {
      // The value x"y becomes "x\"y", so a quote inside it does not end it early.
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  return text;
}

}  // namespace kv::shell
