// The .db parser: record/grecord blocks with field, info and alias, top-level
// alias and include, with macro substitution in every word and string.
#include <exception>

#include "dbDefs.h"
#include "dbd_model.h"
#include "file_system.h"
#include "parse_util.h"
#include "parser_base.h"

namespace kv::dbd {
namespace {

// A record name is a bare word without '.', which starts a field name, and
// without '*'.
bool isRecordNameChar(char c) { return isWordChar(c) && c != '.' && c != '*'; }

// Reads one .db source and the files it includes into out_, as plain strings. No definitions are
// at hand, so whether a record type, field or alias target exists is not checked here. A failure
// can leave some records in out_, which is why runParser hands it a scratch DbFile.
class DbParser : public ParserBase {
 public:
  // The macro table is passed on even when it is empty, unlike in DbdParser, which gets null then
  // and leaves references as written.
  DbParser(const MacroTable& macros, DbFile& out) : ParserBase(&macros), out_(out) {}

 private:
  // record and grecord share one path; the keyword is passed along only for the location and the
  // wording of errors.
  bool statement(const Token& t) override {
    if (t.text == "record" || t.text == "grecord") return record(t);
    if (t.text == "alias") return topAlias(t);
    if (t.text == "include") return include();
    return fail(t, "unknown statement " + quoteInput(t.text, '\''));
  }

  // A record name (or alias) after macro expansion.
  bool expectRecordName(const std::string& what, std::string* name) {
    Token tok;
    if (!expectValue(what, name, &tok)) return false;
    if (name->empty()) return fail(tok, what + " is empty");
    // PVNAME_STRINGSZ includes the terminating NUL, so a name of exactly that many characters is
    // already one too long.
    if (name->size() >= PVNAME_STRINGSZ)
      return fail(tok, what + " " + quoteInput(*name, '\'') + " is longer than " +
                           std::to_string(PVNAME_STRINGSZ - 1) + " characters");
    // The check sees the expanded text: with P defined as "a.b", the name "$(P)c" becomes "a.bc"
    // and fails on the dot.
    for (char c : *name)
      if (!isRecordNameChar(c))
        return fail(tok, what + " " + quoteInput(*name, '\'') + " has the character " +
                             quoteInput(std::string_view(&c, 1), '\'') +
                             " (allowed: letters, digits and _ - + : [ ] < > ;)");
    return true;
  }

  // Builds the block in a local and appends it only once it is complete. Blocks that name the same
  // record are not merged; each becomes its own entry, in file order.
  bool record(const Token& kw) {
    RecordInstance r;
    r.loc = locOf(kw);
    Token typeTok;
    if (!expect(TokenKind::kLParen, "'(' after " + kw.text) ||
        !expectValue("record type", &r.type, &typeTok))
      return false;
    // "*" marks a block that adds to an existing record, so it is let through although it is no
    // identifier.
    if (r.type != "*" && !isCIdentifier(r.type))
      return fail(typeTok, "record type " + quoteInput(r.type, '\'') + " is not a name");
    if (!expect(TokenKind::kComma, "',' after record type") ||
        !expectRecordName("record name", &r.name) ||
        !expect(TokenKind::kRParen, "')' after record name"))
      return false;
    // The body is optional. Peeking leaves the next token unread, so that after a record without
    // braces it still starts the following statement.
    if (peek().kind == TokenKind::kLBrace) {
      next();
      for (;;) {
        Token t = next();
        if (t.kind == TokenKind::kRBrace) break;
        // The end of the input is not a word either, so a body without its '}' stops here with an
        // error instead of looping.
        if (t.kind != TokenKind::kWord)
          return unexpected(t, "field, info, alias or '}' in record(" + r.name + ")");
        bool ok;
        if (t.text == "field") {
          ok = field(r, t);
        } else if (t.text == "info") {
          ok = info(r, t);
        } else if (t.text == "alias") {
          // Only the new name is needed, because the enclosing block already says which record it
          // belongs to; topAlias has to read both names.
          std::string alias;
          ok = expect(TokenKind::kLParen, "'(' after alias") &&
               expectRecordName("alias name", &alias) &&
               expect(TokenKind::kRParen, "')' after alias name");
          if (ok) r.aliases.push_back(std::move(alias));
        } else {
          ok = fail(t,
                    "unknown statement " + quoteInput(t.text, '\'') + " in record(" + r.name + ")");
        }
        if (!ok) return false;
      }
    }
    out_.records.push_back(std::move(r));
    return true;
  }

  bool field(RecordInstance& r, const Token& kw) {
    FieldValue f;
    f.loc = locOf(kw);
    Token nameTok;
    if (!expect(TokenKind::kLParen, "'(' after field") ||
        !expectValue("field name", &f.field, &nameTok))
      return false;
    // Only the form of the name is checked. The value stays text, and a field given twice is
    // stored twice, in order.
    if (!isCIdentifier(f.field))
      return fail(nameTok, "field name " + quoteInput(f.field, '\'') + " is not a name");
    if (!expect(TokenKind::kComma, "',' after field name") ||
        !expectValue("field value", &f.value) ||
        !expect(TokenKind::kRParen, "')' after field value"))
      return false;
    r.fields.push_back(std::move(f));
    return true;
  }

  bool info(RecordInstance& r, const Token& kw) {
    InfoItem i;
    i.loc = locOf(kw);
    Token nameTok;
    if (!expect(TokenKind::kLParen, "'(' after info") ||
        !expectValue("info name", &i.name, &nameTok))
      return false;
    // An info name may hold characters that a field name may not, such as the colon in "a:b"; it
    // only has to be non-empty.
    if (i.name.empty()) return fail(nameTok, "info name is empty");
    if (!expect(TokenKind::kComma, "',' after info name") || !expectValue("info value", &i.value) ||
        !expect(TokenKind::kRParen, "')' after info value"))
      return false;
    r.infos.push_back(std::move(i));
    return true;
  }

  // The record may be defined elsewhere or later, since the pair is just stored for whoever
  // applies the file.
  bool topAlias(const Token& kw) {
    AliasDef a;
    a.loc = locOf(kw);
    if (!expect(TokenKind::kLParen, "'(' after alias") ||
        !expectRecordName("record name", &a.record) ||
        !expect(TokenKind::kComma, "',' after record name") ||
        !expectRecordName("alias name", &a.alias) ||
        !expect(TokenKind::kRParen, "')' after alias name"))
      return false;
    out_.aliases.push_back(std::move(a));
    return true;
  }

  // Looked up next to the including file, then as given.
  bool include() {
    Token tok;
    std::string name;
    if (!expectValue("a file name after include", &name, &tok)) return false;
    std::string found;
    // The first regular file wins, so a file beside the including one hides another of the same
    // name that is reachable as given. No search path is used for .db files.
    for (const std::string& candidate : {joinPath(dir(), name), name}) {
      if (fileSystem().isRegularFile(candidate)) {
        found = candidate;
        break;
      }
    }
    std::string text;
    if (found.empty() || !fileSystem().readTextFile(found, &text))
      return fail(tok, "cannot find include file " + quoteInput(name));
    return pushFile(found, std::move(text), &tok);
  }

  DbFile& out_;
};

// Parses into a scratch DbFile and appends it to out after success, so a syntax error adds nothing
// to what earlier loads put there. Exceptions are turned into an error message and false.
bool runParser(const std::string& text, const std::string& fileName, const MacroTable& macros,
               DbFile& out, std::string* error) {
  try {
    DbFile work;
    DbParser parser(macros, work);
    if (!parser.parse(fileName, text)) {
      *error = parser.error().str();
      return false;
    }
    // Reserve first so that the moves below cannot fail halfway.
    out.records.reserve(out.records.size() + work.records.size());
    out.aliases.reserve(out.aliases.size() + work.aliases.size());
    for (RecordInstance& r : work.records) out.records.push_back(std::move(r));
    for (AliasDef& a : work.aliases) out.aliases.push_back(std::move(a));
    out.warnings.insert(out.warnings.end(), parser.warnings().begin(), parser.warnings().end());
    return true;
  } catch (const std::exception& e) {
    *error = fileName + ": " + e.what();
    return false;
  }
}

}  // namespace

// The file is opened exactly as given, without a search. The same name then serves for messages
// and as the starting point for includes.
bool loadDbFile(const std::string& file, const MacroTable& macros, DbFile& out,
                std::string* error) {
  std::string text;
  if (!fileSystem().readTextFile(file, &text)) {
    *error = file + ": cannot open file";
    return false;
  }
  return runParser(text, file, macros, out, error);
}

bool loadDbText(const std::string& text, const std::string& fileName, const MacroTable& macros,
                DbFile& out, std::string* error) {
  return runParser(text, fileName, macros, out, error);
}

}  // namespace kv::dbd
