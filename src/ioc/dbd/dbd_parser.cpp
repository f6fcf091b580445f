// The .dbd parser: menus, record types and their fields, devices, drivers,
// registrars, functions, variables, breaktables, path/addpath and include.
#include <exception>
#include <unordered_set>

#include "dbFldTypes.h"
#include "dbd_model.h"
#include "file_system.h"
#include "parse_util.h"
#include "parser_base.h"

namespace kv::dbd {
namespace {

// dbFldDes numbers fields and dbAddr holds field sizes in shorts.
constexpr int kMaxShort = 32767;

// Used only to test membership, so the order of the entries carries no meaning. The comparison is
// exact, including case.
const char* const kDeviceLinkTypes[] = {"CONSTANT",  "PV_LINK", "VME_IO",    "CAMAC_IO",
                                        "AB_IO",     "GPIB_IO", "BITBUS_IO", "INST_IO",
                                        "BBGPIB_IO", "RF_IO",   "VXI_IO"};

bool isDeviceLinkType(const std::string& name) {
  for (const char* t : kDeviceLinkTypes)
    if (name == t) return true;
  return false;
}

// Empty parts are dropped: ":a::b" gives "a" and "b", and an empty list gives no directories.
std::vector<std::string> splitPathList(const std::string& list) {
  std::vector<std::string> dirs;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t colon = list.find(':', start);
    // Treating the end as a last colon lets the final part go through the same code, and start
    // then becomes size() + 1, which ends the loop. With npos left in place, adding 1 would wrap
    // start to 0 and the loop would begin again.
    if (colon == std::string::npos) colon = list.size();
    if (colon > start) dirs.push_back(list.substr(start, colon - start));
    start = colon + 1;
  }
  return dirs;
}

// Keeps the order of first appearance; a repeated name is ignored, not an error.
void addUnique(std::vector<std::string>& list, const std::string& name) {
  for (const std::string& s : list)
    if (s == name) return;
  list.push_back(name);
}

// Writes straight into defs_ while parsing, so each statement sees what came before it, from this
// file or from earlier loads. That makes order matter: a menu has to precede the fields that use
// it, and a record type its devices. Undoing a failed load is left to runParser, which passes in a
// copy.
class DbdParser : public ParserBase {
 public:
  // macros may be null, meaning no substitution. searchPath and defs are kept by reference and
  // must outlive the parser.
  DbdParser(const std::vector<std::string>& searchPath, const MacroTable* macros, Definitions& defs)
      : ParserBase(macros), searchPath_(searchPath), defs_(defs) {}

 private:
  bool statement(const Token& kw) override {
    const std::string& k = kw.text;
    if (k == "include") return include();
    if (k == "path" || k == "addpath") return path(k == "addpath");
    if (k == "menu") return menu(kw);
    if (k == "recordtype") return recordType(kw);
    if (k == "device") return device(kw);
    if (k == "driver") return nameStatement("driver", defs_.drivers);
    if (k == "registrar") return nameStatement("registrar", defs_.registrars);
    if (k == "function") return nameStatement("function", defs_.functions);
    if (k == "variable") return variable(kw);
    if (k == "breaktable") return breaktable(kw);
    if (k == "field") return fail(kw, "field() outside a recordtype body");
    return fail(kw, "unknown statement " + quoteInput(k, '\''));
  }

  // Looks name up next to the including file, then along the search path
  // given to the load, then along path/addpath.
  std::string resolve(const std::string& name) const {
    // The empty string is the "not found" result that include() tests for, so an empty name must
    // not reach the directory lookups.
    if (name.empty()) return "";
    // An absolute name is tried as it stands and is not searched for in any directory.
    if (name[0] == '/') return fileSystem().isRegularFile(name) ? name : "";
    std::string candidate = joinPath(dir(), name);
    if (fileSystem().isRegularFile(candidate)) return candidate;
    // The second list is read at the moment of each include, so a path or addpath statement
    // affects only the includes that follow it.
    const std::vector<std::string>* lists[] = {&searchPath_, &defs_.searchPath};
    for (const std::vector<std::string>* dirs : lists) {
      for (const std::string& d : *dirs) {
        candidate = joinPath(d, name);
        if (fileSystem().isRegularFile(candidate)) return candidate;
      }
    }
    return "";
  }

  // Serves both the top level and recordtype bodies. It only pushes the file; its tokens are then
  // read by whichever loop is running, so inside a body the included text has to consist of fields
  // or further includes.
  bool include() {
    Token tok;
    std::string name;
    if (!expectValue("a file name after include", &name, &tok)) return false;
    std::string found = resolve(name);
    std::string text;
    if (found.empty() || !fileSystem().readTextFile(found, &text))
      return fail(tok, "cannot find include file " + quoteInput(name));
    return pushFile(found, std::move(text), &tok);
  }

  bool path(bool add) {
    std::string list;
    if (!expectValue(add ? "a directory list after addpath" : "a directory list after path", &list))
      return false;
    // path replaces the list and addpath extends it: addpath "c" followed by path "a:b" leaves a
    // and b. The caller's searchPath_ is not touched. The list is part of the definitions, so it
    // carries over to later loads into the same Definitions.
    if (!add) defs_.searchPath.clear();
    for (const std::string& d : splitPathList(list)) defs_.searchPath.push_back(d);
    return true;
  }

  // "(" name ")" where name must be a C identifier.
  bool nameInParens(const std::string& what, std::string* name, Token* tok) {
    if (!expect(TokenKind::kLParen, "'(' after " + what)) return false;
    if (!expectIdentifier(what + " name", name, tok)) return false;
    return expect(TokenKind::kRParen, "')' after " + what + " name");
  }

  // Hands back the token on success, so that callers can point later errors, such as a duplicate
  // name, at the place where the name stands.
  bool expectIdentifier(const std::string& what, std::string* name, Token* tok = nullptr) {
    Token t;
    if (!expectValue(what, name, &t)) return false;
    if (!isCIdentifier(*name))
      return fail(t, what + " " + quoteInput(*name, '\'') + " is not a C identifier");
    if (tok) *tok = t;
    return true;
  }

  bool menu(const Token& kw) {
    Menu m;
    m.loc = locOf(kw);
    Token nameTok;
    if (!nameInParens("menu", &m.name, &nameTok)) return false;
    if (!expect(TokenKind::kLBrace, "'{' after menu(" + m.name + ")")) return false;
    for (;;) {
      Token t = next();
      if (t.kind == TokenKind::kRBrace) break;
      // Only choice is accepted here; include inside a menu body is an error, unlike in a
      // recordtype body.
      if (t.kind != TokenKind::kWord || t.text != "choice")
        return unexpected(t, "choice or '}' in menu(" + m.name + ")");
      MenuChoice c;
      Token cTok;
      if (!expect(TokenKind::kLParen, "'(' after choice") ||
          !expectIdentifier("choice name", &c.cname, &cTok) ||
          !expect(TokenKind::kComma, "',' after choice name") ||
          !expectValue("choice string", &c.text) ||
          !expect(TokenKind::kRParen, "')' after choice string"))
        return false;
      // Only the C names must differ; two choices may share the same string.
      for (const MenuChoice& other : m.choices)
        if (other.cname == c.cname)
          return fail(cTok, "duplicate choice '" + c.cname + "' in menu(" + m.name + ")");
      m.choices.push_back(std::move(c));
    }
    if (m.choices.empty()) return fail(nameTok, "menu(" + m.name + ") has no choices");
    // A menu that is already defined stays as it is, and the new one is dropped without an error
    // even if its choices differ. Its body has still been checked in full by then.
    if (defs_.findMenu(m.name) == nullptr) defs_.menus.push_back(std::move(m));
    return true;
  }

  bool recordType(const Token& kw) {
    RecordTypeDef rt;
    rt.loc = locOf(kw);
    if (!nameInParens("recordtype", &rt.name, nullptr)) return false;
    if (!expect(TokenKind::kLBrace, "'{' after recordtype(" + rt.name + ")")) return false;
    // The file nesting level at the opening brace. An include in the body raises depth() above it,
    // and the closing brace must be found back at this level, so that an included file cannot end
    // the record type that includes it.
    std::size_t base = depth();
    std::unordered_set<std::string> names;  // for the duplicate check
    for (;;) {
      Token t = next();
      if (t.kind == TokenKind::kRBrace) {
        if (depth() != base)
          return fail(t, "'}' in a file included into recordtype(" + rt.name + ")");
        break;
      }
      if (t.kind == TokenKind::kEnd) {
        // At the base level the file itself has run out before the '}'. Deeper down only an
        // included file has ended, so it is popped and reading resumes after its include
        // statement.
        if (depth() == base)
          return fail(t, "end of file inside recordtype(" + rt.name + "): missing '}'");
        popFile();
        continue;
      }
      bool ok;
      if (t.kind == TokenKind::kWord && t.text == "field") {
        ok = field(rt, names, t);
      } else if (t.kind == TokenKind::kWord && t.text == "include") {
        ok = include();
      } else {
        ok = unexpected(t, "field, include or '}' in recordtype(" + rt.name + ")");
      }
      if (!ok) return false;
    }
    // As with menus, the first definition wins and a later one is parsed, checked and dropped.
    if (defs_.findRecordType(rt.name) == nullptr) defs_.recordTypes.push_back(std::move(rt));
    return true;
  }

  // names is shared by the whole recordtype, so a field repeated through an included file is
  // caught like one repeated in the body itself.
  bool field(RecordTypeDef& rt, std::unordered_set<std::string>& names, const Token& kw) {
    FieldDef f;
    f.loc = locOf(kw);
    Token nameTok, typeTok;
    std::string typeName;
    if (!expect(TokenKind::kLParen, "'(' after field") ||
        !expectIdentifier("field name", &f.name, &nameTok) ||
        !expect(TokenKind::kComma, "',' after field name") ||
        !expectValue("field type", &typeName, &typeTok) ||
        !expect(TokenKind::kRParen, "')' after field type"))
      return false;
    f.type = dbfTypeFromName(typeName);
    if (f.type < 0) return fail(typeTok, "unknown field type " + quoteInput(typeName, '\''));
    // insert() both tests and records the name; its second result is false when the name was
    // already there.
    if (!names.insert(f.name).second)
      return fail(nameTok, "duplicate field '" + f.name + "' in recordtype(" + rt.name + ")");
    // Tested before the append, so the count stops at 32767 and the highest index, 32766, still
    // fits a short.
    if (rt.fields.size() >= static_cast<std::size_t>(kMaxShort))
      return fail(nameTok, "too many fields in recordtype(" + rt.name + ")");
    if (peek().kind == TokenKind::kLBrace) {
      next();
      for (;;) {
        Token t = next();
        if (t.kind == TokenKind::kRBrace) break;
        if (t.kind != TokenKind::kWord)
          return unexpected(t, "a field attribute or '}' in field(" + f.name + ")");
        if (!attribute(f, t)) return false;
      }
    }
    // Has to wait until the whole body is read, since attributes come in any order. It also runs
    // for a field without a body, which fails here if its type requires an attribute.
    if (!checkField(f, nameTok)) return false;
    rt.fields.push_back(std::move(f));
    return true;
  }

  // The attributes that a field's type requires.
  bool checkField(const FieldDef& f, const Token& nameTok) {
    const std::string what = "field(" + f.name + ", " + dbfTypeName(f.type) + ")";
    // Zero can only mean that size() was not given, because attribute() refuses values below 1.
    if (f.type == DBF_STRING && f.size == 0) return fail(nameTok, what + " needs size()");
    if (f.type == DBF_MENU && f.menu.empty()) return fail(nameTok, what + " needs menu()");
    if (f.type == DBF_NOACCESS) {
      if (f.extra.empty()) return fail(nameTok, what + " needs extra()");
      // The member name in the record structure is taken from this declaration, as in "void *a",
      // which declares a.
      if (declaratorName(f.extra).empty())
        return fail(nameTok, what + ": extra(\"" + f.extra + "\") does not end with a member name");
    }
    return true;
  }

  // Each attribute takes exactly one value in parentheses, and giving an attribute again replaces
  // the earlier value. A menu() attribute is the only one checked against other definitions; what
  // the field's type requires is left to checkField.
  bool attribute(FieldDef& f, const Token& attr) {
    const std::string& a = attr.text;
    Token vTok;
    std::string v;
    if (!expect(TokenKind::kLParen, "'(' after " + a) ||
        !expectValue("a value for " + a + "()", &v, &vTok) ||
        !expect(TokenKind::kRParen, "')' after the value of " + a + "()"))
      return false;
    // Reports at the value's token, not at the attribute's name.
    auto bad = [&](const std::string& expected) {
      return fail(vTok, "bad " + a + "(" + v + "): expected " + expected);
    };
    int n = 0;
    if (a == "asl") {
      if (v != "ASL0" && v != "ASL1") return bad("ASL0 or ASL1");
      f.asl = v == "ASL0" ? 0 : 1;
    } else if (a == "initial") {
      f.initial = v;
    } else if (a == "promptgroup") {
      f.promptgroup = v;
    } else if (a == "prompt") {
      f.prompt = v;
    } else if (a == "special") {
      // Tries the symbolic name first and falls back to a number: "100" is no SPC_ name, so n is
      // -1, then parseCInt sets it to 100, which is in range. A misspelled name fails both ways.
      n = specialFromName(v);
      if (n < 0 && !(parseCInt(v, &n) && n >= 0 && n <= kMaxShort))
        return bad("an SPC_ name or a number from 0 to 32767");
      f.special = n;
    } else if (a == "pp") {
      if (v != "TRUE" && v != "FALSE") return bad("TRUE or FALSE");
      f.pp = v == "TRUE";
    } else if (a == "interest") {
      if (!parseCInt(v, &n) || n < 0 || n > kMaxShort) return bad("a number from 0 to 32767");
      f.interest = n;
    } else if (a == "base") {
      if (v != "DECIMAL" && v != "HEX") return bad("DECIMAL or HEX");
      f.baseHex = v == "HEX";
    } else if (a == "size") {
      if (!parseCInt(v, &n) || n < 1 || n > kMaxShort) return bad("a number from 1 to 32767");
      f.size = n;
    } else if (a == "extra") {
      f.extra = v;
    } else if (a == "menu") {
      // The menu must already be known, from above in this load or from an earlier one; a forward
      // reference is an error.
      if (defs_.findMenu(v) == nullptr) return fail(vTok, "undefined menu " + quoteInput(v, '\''));
      f.menu = v;
    } else {
      return fail(attr, "unknown field attribute " + quoteInput(a, '\''));
    }
    return true;
  }

  bool device(const Token& kw) {
    DeviceDef d;
    d.loc = locOf(kw);
    Token rtTok, linkTok;
    if (!expect(TokenKind::kLParen, "'(' after device") ||
        !expectValue("record type", &d.recordType, &rtTok) ||
        !expect(TokenKind::kComma, "',' after record type") ||
        !expectValue("link type", &d.linkType, &linkTok) ||
        !expect(TokenKind::kComma, "',' after link type") ||
        !expectIdentifier("device support", &d.dset) ||
        !expect(TokenKind::kComma, "',' after device support") ||
        !expectValue("device choice string", &d.choice) ||
        !expect(TokenKind::kRParen, "')' after device choice string"))
      return false;
    // Needs the recordtype statement to come first, in this load or an earlier one.
    if (defs_.findRecordType(d.recordType) == nullptr)
      return fail(rtTok, "device for undefined record type '" + d.recordType + "'");
    if (!isDeviceLinkType(d.linkType))
      return fail(linkTok, "unknown link type '" + d.linkType + "'");
    // Record type and choice string together identify a device. After device(ai, INST_IO, devA,
    // "X"), a second device(ai, VME_IO, devB, "X") is accepted but ignored, so devA stays; the
    // same "X" for another record type is a separate entry.
    for (const DeviceDef& other : defs_.devices)
      if (other.recordType == d.recordType && other.choice == d.choice) return true;
    defs_.devices.push_back(std::move(d));
    return true;
  }

  // list is one of the name lists inside defs_, so a new name is recorded there directly.
  bool nameStatement(const std::string& what, std::vector<std::string>& list) {
    std::string name;
    if (!nameInParens(what, &name, nullptr)) return false;
    addUnique(list, name);
    return true;
  }

  bool variable(const Token& kw) {
    VariableDef v;
    v.loc = locOf(kw);
    if (!expect(TokenKind::kLParen, "'(' after variable") ||
        !expectIdentifier("variable name", &v.name))
      return false;
    // The token after the name decides the form: ')' ends variable(x), which keeps the default
    // type int, while ',' announces a type.
    Token t = next();
    if (t.kind == TokenKind::kComma) {
      Token typeTok;
      if (!expectValue("variable type", &v.type, &typeTok)) return false;
      if (v.type != "int" && v.type != "double")
        return fail(typeTok, "variable type '" + v.type + "' is neither int nor double");
      // Moves on to the token after the type, so that one check for ')' covers both forms.
      t = next();
    }
    if (t.kind != TokenKind::kRParen) return unexpected(t, "')' after variable");
    // The first declaration stays even if a later one gives another type. The type matters beyond
    // parsing, since the shell's access to the variable uses it to build the symbol name and to
    // convert values.
    if (defs_.findVariable(v.name) == nullptr) defs_.variables.push_back(std::move(v));
    return true;
  }

  bool breaktable(const Token& kw) {
    Breaktable b;
    b.loc = locOf(kw);
    Token nameTok;
    if (!nameInParens("breaktable", &b.name, &nameTok)) return false;
    if (!expect(TokenKind::kLBrace, "'{' after breaktable(" + b.name + ")")) return false;
    std::vector<double> values;
    for (;;) {
      Token t = next();
      if (t.kind == TokenKind::kRBrace) break;
      // Commas are skipped wherever they stand, so "0 0 10 5" and "0,0,10,5" read the same.
      if (t.kind == TokenKind::kComma) continue;
      if (t.kind != TokenKind::kWord && t.kind != TokenKind::kString)
        return unexpected(t, "a number or '}' in breaktable(" + b.name + ")");
      std::string text;
      if (!valueOf(t, &text)) return false;
      double v = 0;
      if (!parseDouble(text, &v)) return fail(t, "'" + text + "' is not a number");
      values.push_back(v);
    }
    // An odd count would leave the last raw value without a partner, and the pairing loop below
    // would read past the end.
    if (values.empty() || values.size() % 2 != 0)
      return fail(nameTok, "breaktable(" + b.name + ") needs pairs of raw and engineering values");
    // Pairs neighbours in file order: 0 0 10 5 becomes the points (0, 0) and (10, 5).
    for (std::size_t i = 0; i < values.size(); i += 2)
      b.points.emplace_back(values[i], values[i + 1]);
    // Looked up only now, so a repeated table is still checked for errors before it is ignored.
    for (const Breaktable& other : defs_.breaktables)
      if (other.name == b.name) return true;
    defs_.breaktables.push_back(std::move(b));
    return true;
  }

  // A reference to the caller's list, so a temporary must not be passed to a parser that outlives
  // the statement.
  const std::vector<std::string>& searchPath_;
  Definitions& defs_;
};

// Works on a copy of defs and moves it back only after the whole input has parsed. Starting from a
// copy and not from an empty model is what lets the new text refer to menus and record types of
// earlier loads.
bool runParser(const std::string& text, const std::string& fileName,
               const std::vector<std::string>& searchPath, const MacroTable& macros,
               Definitions& defs, std::string* error) {
  try {
    Definitions work = defs;
    // A null table switches substitution off, so with no macros given "$(x)" stays in the text as
    // written.
    DbdParser parser(searchPath, macros.empty() ? nullptr : &macros, work);
    if (!parser.parse(fileName, text)) {
      *error = parser.error().str();
      return false;
    }
    // The parser still refers to work, so it must not be used after this move.
    defs = std::move(work);
    return true;
  } catch (const std::exception& e) {
    *error = fileName + ": " + e.what();
    return false;
  }
}

}  // namespace

bool loadDbdFile(const std::string& file, const std::vector<std::string>& searchPath,
                 const MacroTable& macros, Definitions& defs, std::string* error) {
  std::string found = fileSystem().isRegularFile(file) ? file : "";
  // Only a relative name is searched for, and only along the caller's list; directories from path
  // and addpath statements serve includes, not the file named here.
  if (found.empty() && !file.empty() && file[0] != '/') {
    for (const std::string& d : searchPath) {
      if (fileSystem().isRegularFile(joinPath(d, file))) {
        found = joinPath(d, file);
        break;
      }
    }
  }
  std::string text;
  if (found.empty() || !fileSystem().readTextFile(found, &text)) {
    *error = file + ": cannot open file";
    return false;
  }
  // Passes the path that was found, not the name that was asked for, so that includes are looked
  // up beside the real file and messages name it.
  return runParser(text, found, searchPath, macros, defs, error);
}

// Nothing is opened under fileName, but its directory still counts for includes, which are read
// through fileSystem().
bool loadDbdText(const std::string& text, const std::string& fileName,
                 const std::vector<std::string>& searchPath, const MacroTable& macros,
                 Definitions& defs, std::string* error) {
  return runParser(text, fileName, searchPath, macros, defs, error);
}

}  // namespace kv::dbd
