// What the .dbd and .db parsers share: the stack of files being read (include
// pushes, end of file pops), token expectations, macro-expanded values and the
// first error with its "file:line:column".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dbd_model.h"
#include "lexer.h"

namespace kv::dbd {

class ParserBase {
 public:
  // Nesting limit of include statements; a file that includes itself stops here.
  static constexpr std::size_t kMaxIncludeDepth = 32;

  // macros: applied to each line of every file before it is read, as the
  // platform does (comments too); null for none.
  explicit ParserBase(const MacroTable* macros) : macros_(macros) {}
  virtual ~ParserBase() = default;

  // Reads the file and every file it includes, one statement at a time;
  // false at the first error.
  bool parse(const std::string& fileName, std::string text);
  const ParseError& error() const { return error_; }
  // Undefined and recursive macros met, "file:line: undefined macro $(X)".
  const std::vector<std::string>& warnings() const { return warnings_; }

 protected:
  // The file being read (innermost include) and its directory.
  const std::string& file() const { return frames_.back()->file; }
  const std::string& dir() const { return frames_.back()->dir; }
  std::size_t depth() const { return frames_.size(); }

  // One statement of the language, starting with its keyword.
  virtual bool statement(const Token& keyword) = 0;

  // Starts reading text as file; false (with the error at token) when the
  // include nesting limit is reached. token: the include's name, or null for
  // the outermost file.
  bool pushFile(const std::string& file, std::string text, const Token* at);
  void popFile() { frames_.pop_back(); }

  Token next() { return frames_.back()->lexer.next(); }
  const Token& peek() { return frames_.back()->lexer.peek(); }

  // Records the error at token's position in the current file; returns false.
  bool fail(const Token& at, const std::string& message);
  // A lexer error token, or "expected <what>, found <token>".
  bool unexpected(const Token& found, const std::string& what);
  // Consumes the next token and checks its kind.
  bool expect(TokenKind kind, const std::string& what, Token* out = nullptr);
  // Consumes a word or string and gives its value: for a string the escapes
  // resolved. tok receives the token for messages.
  bool expectValue(const std::string& what, std::string* value, Token* tok = nullptr);
  // The value of a word or string token already read.
  bool valueOf(const Token& tok, std::string* value);
  SourceLoc locOf(const Token& tok) const { return SourceLoc{file(), tok.line, tok.column}; }

 private:
  struct Frame {
    std::string file;
    std::string dir;
    std::string text;
    Lexer lexer;
    Frame(std::string f, std::string t);
  };

  bool expandLines(const std::string& file, std::string* text);

  const MacroTable* macros_;
  std::vector<std::unique_ptr<Frame>> frames_;
  ParseError error_;
  std::vector<std::string> warnings_;
};

}  // namespace kv::dbd
