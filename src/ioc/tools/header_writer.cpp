#include "header_writer.h"

#include <functional>
#include <set>

#include "dbFldTypes.h"

namespace kv::tools {
namespace {

using dbd::FieldDef;
using dbd::Menu;

// Words that C reserves (or that its standard headers take): a member,
// enumerator or type of that name cannot be declared.
const std::set<std::string>& cKeywords() {
  static const std::set<std::string> words = {"auto",         "bool",
                                              "break",        "case",
                                              "char",         "const",
                                              "continue",     "default",
                                              "do",           "double",
                                              "else",         "enum",
                                              "extern",       "false",
                                              "float",        "for",
                                              "goto",         "if",
                                              "inline",       "int",
                                              "long",         "register",
                                              "restrict",     "return",
                                              "short",        "signed",
                                              "sizeof",       "static",
                                              "struct",       "switch",
                                              "true",         "typedef",
                                              "union",        "unsigned",
                                              "void",         "volatile",
                                              "while",        "_Alignas",
                                              "_Alignof",     "_Atomic",
                                              "_Bool",        "_Complex",
                                              "_Generic",     "_Imaginary",
                                              "_Noreturn",    "_Static_assert",
                                              "_Thread_local"};
  return words;
}

// Words that only C++ reserves. A member of such a name (NOT -> not) keeps
// it in C and is declared with a trailing '_' in C++ (not_): same layout.
const std::set<std::string>& cppOnlyKeywords() {
  static const std::set<std::string> words = {"alignas",
                                              "alignof",
                                              "and",
                                              "and_eq",
                                              "asm",
                                              "bitand",
                                              "bitor",
                                              "catch",
                                              "char8_t",
                                              "char16_t",
                                              "char32_t",
                                              "class",
                                              "compl",
                                              "concept",
                                              "consteval",
                                              "constexpr",
                                              "constinit",
                                              "const_cast",
                                              "co_await",
                                              "co_return",
                                              "co_yield",
                                              "decltype",
                                              "delete",
                                              "dynamic_cast",
                                              "explicit",
                                              "export",
                                              "friend",
                                              "mutable",
                                              "namespace",
                                              "new",
                                              "noexcept",
                                              "not",
                                              "not_eq",
                                              "nullptr",
                                              "operator",
                                              "or",
                                              "or_eq",
                                              "private",
                                              "protected",
                                              "public",
                                              "reinterpret_cast",
                                              "requires",
                                              "static_assert",
                                              "static_cast",
                                              "template",
                                              "this",
                                              "thread_local",
                                              "throw",
                                              "try",
                                              "typeid",
                                              "typename",
                                              "using",
                                              "virtual",
                                              "wchar_t",
                                              "xor",
                                              "xor_eq"};
  return words;
}

bool isKeyword(const std::string& name) {
  return cKeywords().count(name) > 0 || cppOnlyKeywords().count(name) > 0;
}

// Text safe inside a C comment on one line.
std::string commentText(const std::string& s) {
  std::string out;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
    // Breaks "*/" (ends the comment) and "/*" (-Wcomment) apart.
    if ((c == '/' && !out.empty() && out.back() == '*') ||
        (c == '*' && !out.empty() && out.back() == '/'))
      out += ' ';
    out += c;
  }
  return out;
}

const char* scalarType(int type) {
  switch (type) {
    case DBF_CHAR:
      return "epicsInt8";
    case DBF_UCHAR:
      return "epicsUInt8";
    case DBF_SHORT:
      return "epicsInt16";
    case DBF_USHORT:
      return "epicsUInt16";
    case DBF_LONG:
      return "epicsInt32";
    case DBF_ULONG:
      return "epicsUInt32";
    case DBF_FLOAT:
      return "epicsFloat32";
    case DBF_DOUBLE:
      return "epicsFloat64";
    case DBF_ENUM:
    case DBF_MENU:
    case DBF_DEVICE:
      return "epicsEnum16";
    case DBF_INLINK:
    case DBF_OUTLINK:
    case DBF_FWDLINK:
      return "DBLINK";
    default:
      return nullptr;
  }
}

// member: the C name, or its C++ form (see cppOnlyKeywords).
std::string memberDeclaration(const FieldDef& f, const std::string& member) {
  if (f.type == DBF_NOACCESS) return f.extra;
  if (f.type == DBF_STRING) return "char " + member + "[" + std::to_string(f.size) + "]";
  const char* type = scalarType(f.type);
  return std::string(type ? type : "epicsInt32") + " " + member;
}

void padTo(std::string& line, std::size_t column) {
  if (line.size() < column)
    line.append(column - line.size(), ' ');
  else
    line += ' ';
}

void writeMenuEnum(std::string& out, const Menu& m) {
  out += "typedef enum {\n";
  for (std::size_t i = 0; i < m.choices.size(); ++i) {
    std::string line = "    " + m.choices[i].cname;
    line += i + 1 < m.choices.size() ? "," : "";
    padTo(line, 36);
    out += line + "/* " + commentText(m.choices[i].text) + " */\n";
  }
  out += "} " + m.name + ";\n";
  out += "#define " + m.name + "_NUM_CHOICES " + std::to_string(m.choices.size()) + "\n";
}

// Lines for one member, in both languages where C++ needs another name.
void writeForBoth(std::string& out, const std::string& member,
                  const std::function<std::string(const std::string&)>& lines) {
  if (cppOnlyKeywords().count(member) == 0) {
    out += lines(member);
    return;
  }
  out += "#ifdef __cplusplus\n" + lines(member + "_") + "#else\n" + lines(member) + "#endif\n";
}

void writeStruct(std::string& out, const StructSpec& s) {
  out += "typedef struct " + s.name + " {\n";
  for (const FieldDef& f : s.def->fields) {
    writeForBoth(out, dbd::cMemberName(f), [&](const std::string& member) {
      std::string line = "    " + memberDeclaration(f, member) + ";";
      padTo(line, 40);
      std::string about = f.prompt.empty() ? f.name : f.name + ": " + commentText(f.prompt);
      return line + "/* " + about + " */\n";
    });
  }
  out += "} " + s.name + ";\n\n";
  for (std::size_t i = 0; i < s.def->fields.size(); ++i)
    out += "#define " + s.name + s.def->fields[i].name + " " + std::to_string(i) + "\n";
  out += "\n";
}

void writeSizeOffset(std::string& out, const StructSpec& s) {
  const std::string fn = s.name + "SizeOffset";
  out += "static int " + fn + "(dbRecordType *pRecordType)\n{\n";
  for (const FieldDef& f : s.def->fields) {
    const std::string des = "    pRecordType->papFldDes[" + s.name + f.name + "]";
    writeForBoth(out, dbd::cMemberName(f), [&](const std::string& member) {
      return des + "->size = sizeof(((" + s.name + " *)0)->" + member + ");\n" + des +
             "->offset = offsetof(" + s.name + ", " + member + ");\n";
    });
  }
  out += "    pRecordType->rec_size = sizeof(" + s.name + ");\n";
  out += "    return 0;\n}\n";
  out += "epicsExportRegistrar(" + fn + ");\n\n";
}

const char kOpenC[] = "#ifdef __cplusplus\nextern \"C\" {\n#endif\n\n";
const char kCloseC[] = "#ifdef __cplusplus\n}\n#endif\n";

std::string banner(const std::string& sourceName) {
  return "/* generated from " + sourceName + " - do not edit */\n";
}

}  // namespace

std::string headerText(const HeaderContent& c) {
  const std::string guard = "INC_" + c.guard + "_H";
  std::string out = banner(c.sourceName);
  out += "#ifndef " + guard + "\n#define " + guard + "\n\n";
  out += "#include \"epicsTypes.h\"\n#include \"link.h\"\n#include \"epicsMutex.h\"\n";
  out += "#include \"ellLib.h\"\n#include \"epicsTime.h\"\n\n";
  out += kOpenC;
  for (const Menu* m : c.menus) {
    // The guard of the menu's own header: either may come first.
    out += "#ifndef INC_" + m->name + "_H\n#define INC_" + m->name + "_H\n";
    writeMenuEnum(out, *m);
    out += "#endif /* INC_" + m->name + "_H */\n\n";
  }
  for (const StructSpec& s : c.structs) writeStruct(out, s);
  out += kCloseC;
  out += "#endif /* " + guard + " */\n";
  if (c.sizeOffset && !c.structs.empty()) {
    // Outside the main guard, so that a file that saw the header before can
    // still define GEN_SIZE_OFFSET and include it again for the routines.
    const std::string sizeGuard = "INC_" + c.guard + "_SizeOffset_H";
    out += "\n#if defined(GEN_SIZE_OFFSET) && !defined(" + sizeGuard + ")\n";
    out += "#define " + sizeGuard + "\n";
    out += "#include <stddef.h>\n#include \"dbBase.h\"\n#include \"epicsExport.h\"\n\n";
    out += kOpenC;
    for (const StructSpec& s : c.structs) writeSizeOffset(out, s);
    out += kCloseC;
    out += "#endif /* GEN_SIZE_OFFSET */\n";
  }
  return out;
}

std::string menuHeader(const std::string& sourceName, const Menu& menu) {
  const std::string guard = "INC_" + menu.name + "_H";
  std::string out = banner(sourceName);
  out += "#ifndef " + guard + "\n#define " + guard + "\n\n";
  out += kOpenC;
  writeMenuEnum(out, menu);
  out += "\n";
  out += kCloseC;
  out += "#endif /* " + guard + " */\n";
  return out;
}

std::string checkCNames(const HeaderContent& c) {
  std::set<std::string> global;  // type and enumerator names share one scope
  auto declare = [&](const std::string& name, const std::string& what,
                     const dbd::SourceLoc& loc) -> std::string {
    if (isKeyword(name)) return loc.str() + ": " + what + " '" + name + "' is a C or C++ keyword";
    if (!global.insert(name).second)
      return loc.str() + ": " + what + " '" + name + "' is declared twice";
    return "";
  };
  for (const Menu* m : c.menus) {
    std::string problem = declare(m->name, "menu", m->loc);
    for (std::size_t i = 0; problem.empty() && i < m->choices.size(); ++i)
      problem = declare(m->choices[i].cname, "choice of menu " + m->name, m->loc);
    if (!problem.empty()) return problem;
  }
  for (const StructSpec& s : c.structs) {
    std::string problem = declare(s.name, "structure", s.def->loc);
    if (!problem.empty()) return problem;
    if (s.def->fields.empty())
      return s.def->loc.str() + ": structure '" + s.name + "' has no fields";
    std::set<std::string> members;
    for (const FieldDef& f : s.def->fields) {
      std::string member = dbd::cMemberName(f);
      std::string where = f.loc.str() + ": field " + f.name + ": member '" + member + "'";
      bool cppOnly = cppOnlyKeywords().count(member) > 0;
      if (cKeywords().count(member)) return where + " is a C keyword";
      // The C++ form of a NOACCESS member would need its declaration rewritten.
      if (cppOnly && f.type == DBF_NOACCESS) return where + " declared by extra() is a C++ keyword";
      if (!members.insert(member).second || (cppOnly && !members.insert(member + "_").second))
        return where + " of " + s.name + " is declared twice";
    }
  }
  return "";
}

std::string guardStem(const std::string& fileName) {
  std::size_t slash = fileName.rfind('/');
  std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  std::size_t dot = base.rfind('.');
  if (dot != std::string::npos && dot > 0) base.resize(dot);
  for (char& ch : base) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!ok) ch = '_';
  }
  if (base.empty() || (base[0] >= '0' && base[0] <= '9')) base.insert(0, "_");
  return base;
}

}  // namespace kv::tools
