/*
 * Turns text into tokens on demand. next() hands out a token that peek() stored, then a remembered
 * end or error, and otherwise calls scan(), which skips blanks and comments and chooses by the
 * first character how to read on. The position moves through advance() alone, which keeps line and
 * column in step with it. Token text is copied out, but the lexer holds just a view, so the
 * caller's text must outlive it.
 */
#include "lexer.h"

#include <cstdio>

#include "parse_util.h"

namespace kv::dbd {
namespace {

// The cast keeps a byte above 0x7f from going negative where char is signed: 0xe9 would otherwise
// print as 0xffffffe9.
std::string quoteChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02x", u);
  return buf;
}

}  // namespace

bool isWordChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_':
    case '-':
    case '+':
    case ':':
    case '.':
    case '[':
    case ']':
    case '<':
    case '>':
    case ';':
    case '*':
      return true;
    default:
      return false;
  }
}

void Lexer::advance() {
  if (pos_ >= text_.size()) return;
  if (text_[pos_] == '\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
  ++pos_;
}

// A comment stops before its newline, which the next turn takes as a blank.
void Lexer::skipBlanksAndComments() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      advance();
    } else if (c == '#') {
      while (pos_ < text_.size() && text_[pos_] != '\n') advance();
    } else {
      return;
    }
  }
}

Token Lexer::scanString(int line, int column) {
  advance();  // opening quote
  std::size_t start = pos_;
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c == '"') {
      Token t{TokenKind::kString, std::string(text_.substr(start, pos_ - start)), line, column};
      advance();
      return t;
    }
    if (c == '\n') break;
    // Steps over the backslash so that an escaped quote does not close the string. A backslash
    // before a newline is not paired with it, so the newline still ends the string as an error.
    if (c == '\\' && pos_ + 1 < text_.size() && text_[pos_ + 1] != '\n') advance();
    advance();
  }
  return Token{TokenKind::kError, "unterminated string", line, column};
}

Token Lexer::scanWord(int line, int column) {
  std::size_t start = pos_;
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c == '$' && (at(pos_ + 1) == '(' || at(pos_ + 1) == '{')) {
      // A macro reference inside a word: keep its brackets balanced.
      char open = at(pos_ + 1);
      // Only brackets of the opening kind are counted: "$(A(b))" goes to depth 2 and back to 0,
      // while the brace in "$(A})" is passed over as text.
      char close = open == '(' ? ')' : '}';
      int mline = line_, mcolumn = column_;
      advance();
      advance();
      int depth = 1;
      while (depth > 0) {
        if (pos_ >= text_.size() || text_[pos_] == '\n')
          return Token{TokenKind::kError, "unterminated macro reference", mline, mcolumn};
        if (text_[pos_] == open) ++depth;
        if (text_[pos_] == close) --depth;
        advance();
      }
    } else if (isWordChar(c)) {
      advance();
    } else {
      break;
    }
  }
  return Token{TokenKind::kWord, std::string(text_.substr(start, pos_ - start)), line, column};
}

Token Lexer::scan() {
  skipBlanksAndComments();
  int line = line_, column = column_;
  if (pos_ >= text_.size()) return Token{TokenKind::kEnd, "", line, column};
  char c = text_[pos_];
  auto punct = [&](TokenKind kind) {
    advance();
    return Token{kind, std::string(1, c), line, column};
  };
  switch (c) {
    case '(':
      return punct(TokenKind::kLParen);
    case ')':
      return punct(TokenKind::kRParen);
    case '{':
      return punct(TokenKind::kLBrace);
    case '}':
      return punct(TokenKind::kRBrace);
    case ',':
      return punct(TokenKind::kComma);
    case '"':
      return scanString(line, column);
    default:
      break;
  }
  if (isWordChar(c) || (c == '$' && (at(pos_ + 1) == '(' || at(pos_ + 1) == '{')))
    return scanWord(line, column);
  return Token{TokenKind::kError, "unexpected character " + quoteChar(c), line, column};
}

Token Lexer::next() {
  // The stored token goes first, even when scanning has stopped; a peeked end is in last_ too, so
  // later calls repeat it.
  if (peeked_) {
    peeked_ = false;
    return peekToken_;
  }
  if (stopped_) return last_;
  Token t = scan();
  if (t.kind == TokenKind::kEnd || t.kind == TokenKind::kError) {
    stopped_ = true;
    last_ = t;
  }
  return t;
}

// The reference is to a member that a later peek() may overwrite, so copy the token to keep it
// longer.
const Token& Lexer::peek() {
  if (!peeked_) {
    peekToken_ = next();
    peeked_ = true;
  }
  return peekToken_;
}

std::string describe(const Token& token) {
  switch (token.kind) {
    case TokenKind::kWord:
      return "word " + quoteInput(token.text, '\'');
    case TokenKind::kString:
      return "string " + quoteInput(token.text);
    case TokenKind::kEnd:
      return "end of file";
    case TokenKind::kError:
      return token.text;
    default:
      return "'" + token.text + "'";
  }
}

}  // namespace kv::dbd
