/*
 * Drives parsing over a stack of files. parse pushes the outermost file and hands each statement's
 * first word to the derived class's statement, which can push an included file; the next token
 * then comes from that file, and its end resumes the including one. Macros are expanded before a
 * file gets its frame. Failures return false up the call chain, and the first error recorded is
 * kept.
 */
#include "parser_base.h"

#include "parse_util.h"

namespace kv::dbd {

// The lexer views the frame's own copy of the text, which never moves.
ParserBase::Frame::Frame(std::string f, std::string t)
    : file(std::move(f)), dir(dirOf(file)), text(std::move(t)), lexer(text) {}

// at is dereferenced only at the nesting limit, which the outermost file cannot reach, so null is
// fine there. The error is placed in the including file, since the new frame is not pushed yet.
bool ParserBase::pushFile(const std::string& name, std::string text, const Token* at) {
  if (frames_.size() >= kMaxIncludeDepth)
    return fail(*at, "include nesting deeper than " + std::to_string(kMaxIncludeDepth) +
                         " files at \"" + name + "\"");
  if (macros_ != nullptr && !expandLines(name, &text)) return false;
  frames_.push_back(std::make_unique<Frame>(name, std::move(text)));
  return true;
}

// Line by line, so that an expansion cannot join or split lines and every
// message keeps its line.
bool ParserBase::expandLines(const std::string& file, std::string* text) {
  if (text->find('$') == std::string::npos) return true;
  std::string out;
  out.reserve(text->size());
  int line = 1;
  // With <=, a text ending in a line break gets one last empty piece; no break is added after it,
  // so "a\n" stays "a\n".
  for (std::size_t start = 0; start <= text->size(); ++line) {
    std::size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    std::string piece = text->substr(start, end - start), expanded, message;
    std::vector<std::string> found;
    std::size_t column = 0;
    if (!macros_->expand(piece, &expanded, &message, &found, &column)) {
      // The location is built by hand because this file has no frame yet; locOf would use the
      // including file.
      if (error_.empty()) error_ = {{file, line, static_cast<int>(column)}, message};
      return false;
    }
    for (const std::string& w : found)
      warnings_.push_back(formatLocation(file, line) + ": warning: " + w);
    out += expanded;
    if (end < text->size()) out += '\n';
    start = end + 1;
  }
  *text = std::move(out);
  return true;
}

bool ParserBase::parse(const std::string& fileName, std::string text) {
  if (!pushFile(fileName, std::move(text), nullptr)) return false;
  for (;;) {
    Token t = next();
    if (t.kind == TokenKind::kEnd) {
      // The outermost frame stays on the stack, so file() and locOf remain usable after the end.
      if (depth() == 1) return true;
      popFile();
      continue;
    }
    if (t.kind != TokenKind::kWord) return unexpected(t, "a statement");
    if (!statement(t)) return false;
  }
}

bool ParserBase::fail(const Token& at, const std::string& message) {
  if (error_.empty()) error_ = {locOf(at), message};
  return false;
}

bool ParserBase::unexpected(const Token& found, const std::string& what) {
  // An error token carries the lexer's message as its text.
  if (found.kind == TokenKind::kError) return fail(found, found.text);
  return fail(found, "expected " + what + ", found " + describe(found));
}

bool ParserBase::expect(TokenKind kind, const std::string& what, Token* out) {
  Token t = next();
  if (t.kind != kind) return unexpected(t, what);
  if (out) *out = std::move(t);
  return true;
}

bool ParserBase::valueOf(const Token& tok, std::string* value) {
  // Only quoted strings have escapes resolved; a word keeps its backslashes.
  std::string text = tok.text;
  *value = tok.kind == TokenKind::kString ? unescape(text) : std::move(text);
  return true;
}

bool ParserBase::expectValue(const std::string& what, std::string* value, Token* tok) {
  Token t = next();
  if (t.kind != TokenKind::kWord && t.kind != TokenKind::kString) return unexpected(t, what);
  if (tok) *tok = t;
  return valueOf(t, value);
}

}  // namespace kv::dbd
