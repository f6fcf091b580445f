// Tokens of the definition (.dbd) and database (.db) languages. Both share one
// lexical form: bare words, quoted strings, ( ) { } , and '#' comments.
#pragma once

#include <string>
#include <string_view>

namespace kv::dbd {

enum class TokenKind { kWord, kString, kLParen, kRParen, kLBrace, kRBrace, kComma, kEnd, kError };

struct Token {
  TokenKind kind = TokenKind::kEnd;
  // kWord: the word; kString: the raw text between the quotes (escapes and
  // macro references not yet resolved); kError: the message.
  std::string text;
  int line = 0;
  int column = 0;
};

// The characters of a bare word (outside macro references).
bool isWordChar(char c);

// Splits text into tokens. A bare word is a run of letters, digits and
// _ - + : . [ ] < > ; * and may embed macro references $(...) / ${...}, whose
// brackets are taken whole so that "$(P)x" stays one word.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next token; kEnd at the end, kError (with a message) on bad input.
  // After kEnd or kError every further call returns the same token.
  Token next();
  // The token next() would return, without consuming it.
  const Token& peek();

 private:
  Token scan();
  void skipBlanksAndComments();
  Token scanString(int line, int column);
  Token scanWord(int line, int column);
  char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
  void advance();

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  int column_ = 1;
  bool peeked_ = false;
  Token peekToken_;
  bool stopped_ = false;  // kEnd or kError seen: repeat it
  Token last_;
};

// Describes a token for messages: "'('", "word 'abc'", "string \"x\"", "end of file".
std::string describe(const Token& token);

}  // namespace kv::dbd
