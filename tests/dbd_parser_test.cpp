// The .dbd parser: every statement form, the platform and kelVox definitions
// as shipped, exact error positions, includes, and that a failed load leaves
// the definitions as they were.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dbFldTypes.h"
#include "dbd_model.h"
#include "file_support.h"
#include "file_system.h"
#include "scratch_dir.h"
#include "special.h"

namespace kv::dbd {
namespace {

using kv::test::isPlaced;
using kv::test::readFile;
using kv::test::ScratchDir;

// Everything a load can change, as text, to see that a failed load changed nothing.
std::string summary(const Definitions& d) {
  // The text holds names and element counts in the order of the lists, one line per entry, so an
  // added, removed or reordered entry changes it. A menu with two choices gives "menu color 2",
  // and definitions with nothing in them give the empty string, which the include tests compare
  // against.
  std::ostringstream s;
  for (const Menu& m : d.menus) s << "menu " << m.name << " " << m.choices.size() << "\n";
  for (const RecordTypeDef& r : d.recordTypes)
    s << "rt " << r.name << " " << r.fields.size() << "\n";
  for (const DeviceDef& v : d.devices) s << "dev " << v.recordType << " " << v.choice << "\n";
  for (const std::string& x : d.drivers) s << "drv " << x << "\n";
  for (const std::string& x : d.registrars) s << "reg " << x << "\n";
  for (const std::string& x : d.functions) s << "fn " << x << "\n";
  for (const VariableDef& v : d.variables) s << "var " << v.name << " " << v.type << "\n";
  for (const Breaktable& b : d.breaktables) s << "bt " << b.name << " " << b.points.size() << "\n";
  for (const std::string& x : d.searchPath) s << "path " << x << "\n";
  return s.str();
}

// Shorthand for the tests that need no files on disk. The name in file is used for positions in
// messages, so a test can tell which of two loads a message came from by giving them different
// names.
bool load(const std::string& text, Definitions& defs, std::string* error,
          const std::vector<std::string>& searchPath = {}, const std::string& file = "t.dbd") {
  // The macro table is empty here, and with an empty table a reference such as $(WHAT) stays in
  // the text as written. Tests that need expansion call loadDbdText themselves.
  return loadDbdText(text, file, searchPath, MacroTable(), defs, error);
}

TEST(DbdParser, ReadsEveryStatementForm) {
  const char* text = R"(# a comment line
path "/p1:/p2"
addpath "/p3"
menu(color) {
  choice(colorRed, "Red")   # a trailing comment
  choice(colorGreen, "Green")
}
recordtype(demo) {
  field(NAME, DBF_STRING) { size(61) special(SPC_NOMOD) prompt("Record Name") }
  field(VAL, DBF_DOUBLE) {
    asl(ASL0) initial("1.5") promptgroup(GUI_INPUTS) prompt("Value \"quoted\"")
    pp(TRUE) interest(2) base(HEX)
  }
  field(CLR, DBF_MENU) { menu(color) initial("Green") }
  field(BUF, DBF_NOACCESS) { extra("char buf[8]") special(102) }
  field(INP, DBF_INLINK)
}
device(demo, INST_IO, devDemoSoft, "Soft Channel")
driver(drvDemo)
registrar(demoRegistrar)
function(demoFunction)
variable(demoDebug)
variable(demoGain, double)
breaktable(typeDemo) { 0 0.0, 4095 10.0
  -1e3 "2" }
)";
  Definitions d;
  std::string error;
  // ASSERT rather than EXPECT, because the checks below index into lists that would be empty after
  // a failed load.
  ASSERT_TRUE(load(text, d, &error)) << error;

  // One path string holds several directories separated by colons, and addpath appends to what
  // path set, so "/p1:/p2" and "/p3" give three entries in the order of the statements.
  EXPECT_EQ(d.searchPath, (std::vector<std::string>{"/p1", "/p2", "/p3"}));
  const Menu* color = d.findMenu("color");
  ASSERT_NE(color, nullptr);
  ASSERT_EQ(color->choices.size(), 2u);
  EXPECT_EQ(color->choices[1].cname, "colorGreen");
  EXPECT_EQ(color->choices[1].text, "Green");
  // A definition's place is that of its keyword, with line and column counted from 1.
  EXPECT_EQ(color->loc.str(), "t.dbd:4:1");

  const RecordTypeDef* rt = d.findRecordType("demo");
  ASSERT_NE(rt, nullptr);
  ASSERT_EQ(rt->fields.size(), 5u);
  const FieldDef& name = rt->fields[0];
  EXPECT_EQ(name.type, DBF_STRING);
  EXPECT_EQ(name.size, 61);
  EXPECT_EQ(name.special, SPC_NOMOD);
  const FieldDef& val = rt->fields[1];
  EXPECT_EQ(val.type, DBF_DOUBLE);
  EXPECT_EQ(val.asl, 0);
  EXPECT_EQ(val.initial, "1.5");
  EXPECT_EQ(val.promptgroup, "GUI_INPUTS");
  // The backslashes before the inner quotes are gone from the stored text, and an escaped quote
  // does not end the string.
  EXPECT_EQ(val.prompt, "Value \"quoted\"");
  EXPECT_TRUE(val.pp);
  EXPECT_EQ(val.interest, 2);
  EXPECT_TRUE(val.baseHex);
  EXPECT_EQ(val.loc.str(), "t.dbd:10:3");
  EXPECT_EQ(rt->fields[2].menu, "color");
  EXPECT_EQ(rt->fields[2].asl, 1);  // the default
  EXPECT_EQ(rt->fields[3].extra, "char buf[8]");
  // special() takes a number as well as a name: 102 in the text is the code of SPC_LINCONV.
  EXPECT_EQ(rt->fields[3].special, SPC_LINCONV);
  // For a field with extra(), the C member is the last name of that declaration without its array
  // bounds, so "char buf[8]" gives buf. A field without extra() uses its own name in lower case,
  // so VAL gives val.
  EXPECT_EQ(cMemberName(rt->fields[3]), "buf");
  EXPECT_EQ(cMemberName(rt->fields[1]), "val");
  EXPECT_EQ(rt->fields[4].type, DBF_INLINK);
  // The index is the field's position in the order of declaration, counted from 0, and -1 stands
  // for a name the record type does not have.
  EXPECT_EQ(rt->fieldIndex("INP"), 4);
  EXPECT_EQ(rt->fieldIndex("NOPE"), -1);

  ASSERT_EQ(d.devices.size(), 1u);
  EXPECT_EQ(d.devices[0].recordType, "demo");
  EXPECT_EQ(d.devices[0].linkType, "INST_IO");
  EXPECT_EQ(d.devices[0].dset, "devDemoSoft");
  EXPECT_EQ(d.devices[0].choice, "Soft Channel");
  EXPECT_EQ(d.drivers, std::vector<std::string>{"drvDemo"});
  EXPECT_EQ(d.registrars, std::vector<std::string>{"demoRegistrar"});
  EXPECT_EQ(d.functions, std::vector<std::string>{"demoFunction"});
  ASSERT_NE(d.findVariable("demoDebug"), nullptr);
  // variable(demoDebug) names no type, and int is the default.
  EXPECT_EQ(d.findVariable("demoDebug")->type, "int");
  EXPECT_EQ(d.findVariable("demoGain")->type, "double");
  ASSERT_EQ(d.breaktables.size(), 1u);
  // Numbers are taken in pairs, raw value first. The comma between pairs is optional, a number may
  // be quoted, and the points keep their order in the text: -1e3 and "2" become the last point
  // (-1000, 2), although its raw value is the lowest.
  EXPECT_EQ(d.breaktables[0].points,
            (std::vector<std::pair<double, double>>{{0, 0}, {4095, 10}, {-1000, 2}}));
}

TEST(DbdParser, FirstDefinitionOfMenuRecordTypeAndDeviceWins) {
  // Repeating a whole definition is not an error, unlike repeating a choice inside one menu or a
  // field inside one record type. The two device lines agree in record type, link type and choice
  // text and differ in the third argument.
  const char* text = R"(
menu(m) { choice(m0, "zero") choice(m1, "one") }
menu(m) { choice(mOther, "other") }
recordtype(r) { field(A, DBF_LONG) {} }
recordtype(r) { field(B, DBF_LONG) {} field(C, DBF_LONG) {} }
device(r, CONSTANT, devFirst, "Soft")
device(r, CONSTANT, devSecond, "Soft")
function(f) function(f)
variable(v, int) variable(v, double)
)";
  Definitions d;
  std::string error;
  ASSERT_TRUE(load(text, d, &error)) << error;
  ASSERT_EQ(d.menus.size(), 1u);
  // Two choices mean that the first menu was kept as it stood: a replacement would leave one and a
  // merge three.
  EXPECT_EQ(d.menus[0].choices.size(), 2u);
  ASSERT_EQ(d.recordTypes.size(), 1u);
  // The second recordtype(r) is parsed but contributes nothing, so field A stays first and B and C
  // are not added to it.
  EXPECT_EQ(d.recordTypes[0].fields[0].name, "A");
  ASSERT_EQ(d.devices.size(), 1u);
  EXPECT_EQ(d.devices[0].dset, "devFirst");
  EXPECT_EQ(d.functions.size(), 1u);
  // A repeated variable keeps its first type even when the second one differs.
  EXPECT_EQ(d.findVariable("v")->type, "int");
}

struct ErrorCase {
  const char* text;
  const char* where;    // exact "file:line:column" the message starts with
  const char* message;  // a part of the message
};

// Definitions every error case can refer to: menu mA and record type r.
const char kErrorBase[] =
    "menu(mA) { choice(mA0, \"zero\") }\nrecordtype(r) { field(VAL, DBF_LONG) {} }\n";

// Columns count from 1 and point at the piece of text that is wrong. In the first case the opening
// quote is character 22, and an unterminated string is placed there, not where the text ends. An
// attribute missing from a field is placed at the field's name, as in 2:9 after two spaces and
// "field(", while a bad value is placed at the value. Something missing at the end of the text is
// placed just past the last character, so "path" gives 1:5.
const ErrorCase kDbdErrors[] = {
    {"menu(m) { choice(m0, \"zero) }", "t.dbd:1:22", "unterminated string"},
    {"driver(drv) @", "t.dbd:1:13", "unexpected character '@'"},
    {"recrodtype(x) {}", "t.dbd:1:1", "unknown statement 'recrodtype'"},
    {"menu m {}", "t.dbd:1:6", "expected '(' after menu, found word 'm'"},
    {"}", "t.dbd:1:1", "expected a statement, found '}'"},
    {"path", "t.dbd:1:5", "expected a directory list after path, found end of file"},
    {"include \"nowhere.dbd\"", "t.dbd:1:9", "cannot find include file \"nowhere.dbd\""},
    {"menu(empty) {}", "t.dbd:1:6", "menu(empty) has no choices"},
    {"menu(m) {\n  choice(c, \"a\")\n  choice(c, \"b\")\n}", "t.dbd:3:10",
     "duplicate choice 'c' in menu(m)"},
    {"menu(m) { choice(\"a b\", \"x\") }", "t.dbd:1:18", "choice name 'a b' is not a C identifier"},
    {"menu(m) { field(A, DBF_LONG) }", "t.dbd:1:11",
     "expected choice or '}' in menu(m), found word 'field'"},
    {"recordtype(x) { recordtype(y) {} }", "t.dbd:1:17",
     "expected field, include or '}' in recordtype(x)"},
    {"recordtype(x) {\n  field(A, DBF_LONG) {}\n", "t.dbd:3:1",
     "end of file inside recordtype(x): missing '}'"},
    {"recordtype(x) {\n  field(A, DBF_INT) {}\n}", "t.dbd:2:12", "unknown field type 'DBF_INT'"},
    {"recordtype(x) {\n  field(A, DBF_LONG) {}\n  field(A, DBF_SHORT) {}\n}", "t.dbd:3:9",
     "duplicate field 'A' in recordtype(x)"},
    {"recordtype(x) {\n  field(S, DBF_STRING) {}\n}", "t.dbd:2:9",
     "field(S, DBF_STRING) needs size()"},
    {"recordtype(x) {\n  field(P, DBF_NOACCESS) {}\n}", "t.dbd:2:9",
     "field(P, DBF_NOACCESS) needs extra()"},
    {"recordtype(x) {\n  field(P, DBF_NOACCESS) { extra(\"void *\") }\n}", "t.dbd:2:9",
     "does not end with a member name"},
    {"recordtype(x) {\n  field(M, DBF_MENU) {}\n}", "t.dbd:2:9", "field(M, DBF_MENU) needs menu()"},
    // A menu must be defined before a field uses it.
    {"recordtype(x) {\n  field(M, DBF_MENU) { menu(mLater) }\n}\nmenu(mLater) { choice(l0, \"x\") "
     "}",
     "t.dbd:2:29", "undefined menu 'mLater'"},
    {"recordtype(x) {\n  field(A, DBF_LONG) { asl(ASL2) }\n}", "t.dbd:2:28",
     "bad asl(ASL2): expected ASL0 or ASL1"},
    {"recordtype(x) {\n  field(A, DBF_LONG) { pp(YES) }\n}", "t.dbd:2:27",
     "bad pp(YES): expected TRUE or FALSE"},
    {"recordtype(x) {\n  field(A, DBF_LONG) { base(OCTAL) }\n}", "t.dbd:2:29", "bad base(OCTAL)"},
    {"recordtype(x) {\n  field(A, DBF_LONG) { interest(-1) }\n}", "t.dbd:2:33", "bad interest(-1)"},
    {"recordtype(x) {\n  field(S, DBF_STRING) { size(0) }\n}", "t.dbd:2:31", "bad size(0)"},
    {"recordtype(x) {\n  field(S, DBF_STRING) { size(40x) }\n}", "t.dbd:2:31", "bad size(40x)"},
    {"recordtype(x) {\n  field(A, DBF_LONG) { special(SPC_BOGUS) }\n}", "t.dbd:2:32",
     "bad special(SPC_BOGUS)"},
    {"recordtype(x) {\n  field(A, DBF_LONG) { colour(\"red\") }\n}", "t.dbd:2:24",
     "unknown field attribute 'colour'"},
    {"recordtype(x) {\n  field(A, DBF_LONG) { prompt(\"a\" }\n}", "t.dbd:2:35",
     "expected ')' after the value of prompt(), found '}'"},
    {"device(nope, CONSTANT, devX, \"X\")", "t.dbd:1:8", "device for undefined record type 'nope'"},
    {"device(r, CAN_BUS, devX, \"X\")", "t.dbd:1:11", "unknown link type 'CAN_BUS'"},
    {"variable(v, float)", "t.dbd:1:13", "variable type 'float' is neither int nor double"},
    {"variable(v int)", "t.dbd:1:12", "expected ')' after variable, found word 'int'"},
    {"registrar(\"not an id\")", "t.dbd:1:11", "registrar name 'not an id' is not a C identifier"},
    {"breaktable(bt) { 0 1 2 }", "t.dbd:1:12", "needs pairs of raw and engineering values"},
    {"breaktable(bt) { 0 one }", "t.dbd:1:20", "'one' is not a number"},
};

TEST(DbdParser, ErrorsNamePlaceAndLeaveDefinitionsUnchanged) {
  for (const ErrorCase& c : kDbdErrors) {
    SCOPED_TRACE(c.text);
    Definitions d;
    std::string error;
    // The base is loaded under another file name, so a message starting with t.dbd can come only
    // from the case's own text.
    ASSERT_TRUE(load(kErrorBase, d, &error, {}, "base.dbd")) << error;
    const std::string before = summary(d);
    EXPECT_FALSE(load(c.text, d, &error));
    // rfind with start position 0 can match at the very beginning only, which makes it a test for
    // a prefix. The added ": " closes the column number, so that an expected 1:1 does not accept
    // 1:12.
    EXPECT_EQ(error.rfind(std::string(c.where) + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // The base definitions are in d already, so this shows both that nothing of the failed text
    // was added and that nothing loaded before was lost.
    EXPECT_EQ(summary(d), before);
  }
}

TEST(DbdParser, FailedLoadKeepsEarlierStatementsOfTheSameFileOut) {
  Definitions d;
  std::string error;
  ASSERT_TRUE(load(kErrorBase, d, &error)) << error;
  const std::string before = summary(d);
  const char* text = R"(
path "/somewhere"
menu(fresh) { choice(fresh0, "x") }
recordtype(fresh) { field(A, DBF_LONG) {} }
function(freshFn)
variable(freshVar)
recordtype(broken) { field(A, DBF_LONG) { bogus(1) } }
)";
  EXPECT_FALSE(load(text, d, &error));
  EXPECT_EQ(error.rfind("t.dbd:7:43: ", 0), 0u) << error;
  EXPECT_EQ(summary(d), before);
}

// The definitions the platform and the kelVox record ship with, as the IOC
// loads them: base.dbd first, then the record's file.
class ShippedDefinitions : public ::testing::Test {
 protected:
  // A fatal failure here keeps googletest from running the test body, so the tests of this fixture
  // can use kelVox without checking it for null.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(loadDbdFile(std::string(KV_DBD_DIR) + "/base.dbd", {}, MacroTable(), defs, &error))
        << error;
    // The second load adds to the same defs. The directory of the platform's definitions is passed
    // as search path because the record's file includes dbCommon.dbd, which lies there and not
    // beside it. Fields also need their menus defined before them, so base.dbd has to come first.
    ASSERT_TRUE(loadDbdFile(std::string(KV_SOURCE_DIR) + "/src/rec/kelVoxRecord.dbd", {KV_DBD_DIR},
                            MacroTable(), defs, &error))
        << error;
    kelVox = defs.findRecordType("kelVox");
    ASSERT_NE(kelVox, nullptr);
  }
  Definitions defs;
  const RecordTypeDef* kelVox = nullptr;
};

TEST_F(ShippedDefinitions, KelVoxHasItsFieldsAtTheIndicesCodeRelieson) {
  // The 43 common fields take indices 0 to 42 and the record's own fields 43 to 307. A field
  // inserted anywhere moves all later ones, and the spot checks below show roughly where: U is A
  // plus 20, VALU is VALA plus 20, and TOVU is the last field.
  ASSERT_EQ(kelVox->fields.size(), 308u);
  EXPECT_EQ(kelVox->fieldIndex("VERS"), 43);
  EXPECT_EQ(kelVox->fieldIndex("A"), 98);
  EXPECT_EQ(kelVox->fieldIndex("U"), 118);
  EXPECT_EQ(kelVox->fieldIndex("VALA"), 203);
  EXPECT_EQ(kelVox->fieldIndex("VALU"), 223);
  EXPECT_EQ(kelVox->fieldIndex("TOVU"), 307);
  // dbCommon.dbd came in through the include inside the recordtype body.
  EXPECT_EQ(kelVox->fields[0].loc.file, std::string(KV_DBD_DIR) + "/dbCommon.dbd");
  // The host's base.dbd declares the library's flag for `var`.
  ASSERT_NE(defs.findVariable("CHECKkelvoxLINKS"), nullptr);
  EXPECT_EQ(defs.findVariable("CHECKkelvoxLINKS")->type, "int");
}

// A platform application's registration turns every variable() of the
// definitions it builds into a reference to pvar_<type>_<name>; the library
// exports no such symbol, so the record's own file must declare none.
TEST(RecordDefinitionFile, DeclaresOnlyTheRecordTypeSoAPlatformApplicationLinks) {
  Definitions defs;
  std::string error;
  // menuGlobal.dbd stands in for base.dbd here because base.dbd declares a variable itself, which
  // would hide whether the record's file declares one.
  ASSERT_TRUE(
      loadDbdFile(std::string(KV_DBD_DIR) + "/menuGlobal.dbd", {}, MacroTable(), defs, &error))
      << error;
  ASSERT_TRUE(loadDbdFile(std::string(KV_SOURCE_DIR) + "/src/rec/kelVoxRecord.dbd", {KV_DBD_DIR},
                          MacroTable(), defs, &error))
      << error;
  EXPECT_TRUE(defs.variables.empty());
  EXPECT_TRUE(defs.functions.empty());
  EXPECT_TRUE(defs.registrars.empty());
  EXPECT_EQ(defs.recordTypes.size(), 1u);
}

TEST_F(ShippedDefinitions, CommonHeaderMatchesThePlatform) {
  struct Common {
    const char* name;
    int type;
  };
  // The position in this table is part of the check: entry i must be field i of the record type,
  // so the rows have to stay in the order of the declaration.
  const Common kCommon[] = {
      {"NAME", DBF_STRING},   {"DESC", DBF_STRING},   {"ASG", DBF_STRING},
      {"SCAN", DBF_MENU},     {"PINI", DBF_MENU},     {"PHAS", DBF_SHORT},
      {"EVNT", DBF_SHORT},    {"TSE", DBF_SHORT},     {"TSEL", DBF_INLINK},
      {"DTYP", DBF_DEVICE},   {"DISV", DBF_SHORT},    {"DISA", DBF_SHORT},
      {"SDIS", DBF_INLINK},   {"MLOK", DBF_NOACCESS}, {"MLIS", DBF_NOACCESS},
      {"DISP", DBF_UCHAR},    {"PROC", DBF_UCHAR},    {"STAT", DBF_MENU},
      {"SEVR", DBF_MENU},     {"NSTA", DBF_MENU},     {"NSEV", DBF_MENU},
      {"ACKS", DBF_MENU},     {"ACKT", DBF_MENU},     {"DISS", DBF_MENU},
      {"LCNT", DBF_UCHAR},    {"PACT", DBF_UCHAR},    {"PUTF", DBF_UCHAR},
      {"RPRO", DBF_UCHAR},    {"ASP", DBF_NOACCESS},  {"PPN", DBF_NOACCESS},
      {"PPNR", DBF_NOACCESS}, {"SPVT", DBF_NOACCESS}, {"RSET", DBF_NOACCESS},
      {"DSET", DBF_NOACCESS}, {"DPVT", DBF_NOACCESS}, {"RDES", DBF_NOACCESS},
      {"LSET", DBF_NOACCESS}, {"PRIO", DBF_MENU},     {"TPRO", DBF_UCHAR},
      {"BKPT", DBF_NOACCESS}, {"UDF", DBF_UCHAR},     {"TIME", DBF_NOACCESS},
      {"FLNK", DBF_FWDLINK},
  };
  // Guards the table itself. With 43 entries it ends right before VERS, the first field of the
  // record's own at index 43.
  ASSERT_EQ(std::size(kCommon), 43u);
  for (std::size_t i = 0; i < std::size(kCommon); ++i) {
    EXPECT_EQ(kelVox->fields[i].name, kCommon[i].name) << i;
    EXPECT_EQ(kelVox->fields[i].type, kCommon[i].type) << kCommon[i].name;
  }
  EXPECT_EQ(kelVox->fields[0].size, 61);
  EXPECT_EQ(kelVox->fields[10].initial, "1");          // DISV
  EXPECT_EQ(kelVox->fields[17].initial, "UDF");        // STAT
  EXPECT_EQ(kelVox->fields[22].menu, "menuYesNo");     // ACKT
  EXPECT_EQ(cMemberName(kelVox->fields[41]), "time");  // extra("epicsTimeStamp time")
}

TEST_F(ShippedDefinitions, KelVoxChannelFamiliesHaveTheirTypes) {
  struct Family {
    int first;
    const char* prefix;  // field name = prefix + channel letter
    int type;
    int size;  // STRING
    const char* menu;
  };
  // Twelve families of 21 channels cover indices 56 to 307 without a gap: each first is the
  // previous one plus 21, and 287 + 20 = 307 is the record's last field. The loop below adds the
  // channel number k to first, so UFC, for instance, is 77 + 2 = 79.
  const Family kFamilies[] = {
      {56, "INP", DBF_INLINK, 0, ""},    {77, "UF", DBF_STRING, 40, ""},
      {98, "", DBF_NOACCESS, 0, ""},     {119, "FT", DBF_MENU, 0, "menuFtype"},
      {140, "NO", DBF_ULONG, 0, ""},     {161, "OUT", DBF_OUTLINK, 0, ""},
      {182, "UFV", DBF_STRING, 40, ""},  {203, "VAL", DBF_NOACCESS, 0, ""},
      {224, "OVL", DBF_NOACCESS, 0, ""}, {245, "FTV", DBF_MENU, 0, "menuFtype"},
      {266, "NOV", DBF_ULONG, 0, ""},    {287, "TOV", DBF_ULONG, 0, ""},
  };
  // The buffers A..U and VALA..VALU, and no other field, ask cvt_dbaddr.
  for (std::size_t i = 0; i < kelVox->fields.size(); ++i) {
    bool buffer = (i >= 98 && i <= 118) || (i >= 203 && i <= 223);
    // Comparing two truth values checks both directions at once: a buffer field without SPC_DBADDR
    // fails, and so does any other field that has it. OVLA to OVLU are DBF_NOACCESS too, yet have
    // to compare false here.
    EXPECT_EQ(kelVox->fields[i].special == SPC_DBADDR, buffer) << kelVox->fields[i].name;
  }
  for (const Family& fam : kFamilies) {
    for (int k = 0; k < 21; ++k) {
      const FieldDef& f = kelVox->fields[fam.first + k];
      SCOPED_TRACE(f.name);
      // The prefix of the value family at 98 is empty, so its names are the bare letters A to U.
      EXPECT_EQ(f.name, std::string(fam.prefix) + static_cast<char>('A' + k));
      EXPECT_EQ(f.type, fam.type);
      EXPECT_EQ(f.size, fam.size);
      EXPECT_EQ(f.menu, fam.menu);
      if (f.type == DBF_NOACCESS) {
        // The member name is itself taken from extra, so this pins down the rest of the
        // declaration: exactly "void *" in front of the name and nothing, such as array bounds,
        // after it.
        EXPECT_EQ(f.extra, "void *" + cMemberName(f));
      }
    }
  }
  // Writes are refused only where start-up sized a buffer from the field:
  // FTA..FTU, NOA..NOU, FTVA..FTVU, NOVA..NOVU, TOVA..TOVU.
  for (std::size_t i = 43; i < kelVox->fields.size(); ++i) {
    const bool sizing = (i >= 119 && i <= 160) || (i >= 245 && i <= 307);
    EXPECT_EQ(kelVox->fields[i].special == SPC_NOMOD, sizing) << kelVox->fields[i].name;
  }
  EXPECT_EQ(kelVox->fields[52].name, "SNAM");
  // SPC_MOD lets a put through and has the record's special routine called for it, which a record
  // needs to notice a new subroutine name while it runs.
  EXPECT_EQ(kelVox->fields[52].special, SPC_MOD);
  EXPECT_EQ(kelVox->fields[54].menu, "menuAlarmSevr");  // BRSV
  const Menu* lflg = defs.findMenu("kelVoxLFLG");
  ASSERT_NE(lflg, nullptr);
  ASSERT_EQ(lflg->choices.size(), 2u);
  EXPECT_EQ(lflg->choices[1].cname, "kelVoxLFLG_READ");
}

// Damaged copies of the real record definition: every load either succeeds
// or fails with a placed message, and a failure changes nothing.
TEST_F(ShippedDefinitions, DamagedDefinitionsNeverCrashOrCorrupt) {
  const std::string text = readFile(std::string(KV_SOURCE_DIR) + "/src/rec/kelVoxRecord.dbd");
  // Makes sure that the real file was read. An empty text would leave nothing to damage and would
  // make the remainder below a division by zero.
  ASSERT_GT(text.size(), 1000u);
  Definitions base;
  std::string error;
  ASSERT_TRUE(
      loadDbdFile(std::string(KV_DBD_DIR) + "/menuGlobal.dbd", {}, MacroTable(), base, &error));
  const std::string before = summary(base);
  std::vector<std::string> damaged;
  // Each copy is a prefix of the file, 97 characters longer than the one before. The first is
  // empty, and others end in the middle of a word, a string or a block.
  for (std::size_t cut = 0; cut < text.size(); cut += 97) damaged.push_back(text.substr(0, cut));
  const char kNoise[] = {'{', '}', '(', ')', ',', '"', '#', '$', '\0', '\n', 'x', '\\'};
  for (std::size_t i = 0; i < 240; ++i) {
    std::string t = text;
    // Overwrites one character and keeps the length. The large step scatters the positions over
    // the file, with the remainder bringing them back into range, while i % 12 goes through the
    // noise characters in turn, so that each is used 20 times in 240 copies. sizeof counts the
    // null character in the list as well, because the array is no string literal.
    t[(i * 7919) % t.size()] = kNoise[i % sizeof kNoise];
    damaged.push_back(t);
  }
  for (const std::string& t : damaged) {
    // Each load gets a fresh copy, because a damaged text that still loads adds its definitions to
    // d and would spoil the comparison for the next one.
    Definitions d = base;
    if (!loadDbdText(t, "k.dbd", {KV_DBD_DIR}, MacroTable(), d, &error)) {
      EXPECT_TRUE(isPlaced(error)) << error;
      EXPECT_EQ(summary(d), before);
    }
  }
}

TEST(DbdInclude, LooksBesideTheIncluderThenSearchPathThenPathStatements) {
  ScratchDir dir;
  // Each of the included files lies in one directory only, so every include that succeeds proves
  // that its place is searched. more.dbd lies in sub, which is not on the search path: it is found
  // because the file that includes it is there, even though top.dbd is one level up.
  dir.write("sub/menus.dbd", "include \"more.dbd\"\n");  // beside sub/menus.dbd
  dir.write("sub/more.dbd", "menu(mSub) { choice(mSub0, \"x\") }\n");
  dir.write("searched/fromSearch.dbd", "function(fromSearch)\n");
  dir.write("added/fromPath.dbd", "function(fromPath)\n");
  // A file of bare field statements is valid only when included inside a recordtype body.
  dir.write("common.dbd", "  field(NAME, DBF_STRING) { size(61) }\n  field(FLNK, DBF_FWDLINK)\n");
  // addpath takes effect from its place onwards, so it has to stand before the include of
  // fromPath.dbd, whose directory is not in the search path given to the load.
  std::string top =
      dir.write("top.dbd",
                "include \"sub/menus.dbd\"\n"
                "include \"fromSearch.dbd\"\n"
                "addpath \"" +
                    dir.path() +
                    "/added\"\n"
                    "include \"fromPath.dbd\"\n"
                    "recordtype(t) {\n  include \"common.dbd\"\n  field(VAL, DBF_LONG)\n}\n");
  Definitions d;
  std::string error;
  ASSERT_TRUE(loadDbdFile(top, {dir.path() + "/searched"}, MacroTable(), d, &error)) << error;
  EXPECT_NE(d.findMenu("mSub"), nullptr);
  // The place names the file that holds the text, with the directory where it was found, and
  // counts lines from the start of that file.
  EXPECT_EQ(d.findMenu("mSub")->loc.str(), dir.path() + "/sub/more.dbd:1:1");
  EXPECT_EQ(d.functions, (std::vector<std::string>{"fromSearch", "fromPath"}));
  const RecordTypeDef* t = d.findRecordType("t");
  ASSERT_NE(t, nullptr);
  // The included fields go in where the include stands: NAME and FLNK first, then VAL.
  ASSERT_EQ(t->fields.size(), 3u);
  EXPECT_EQ(t->fields[1].name, "FLNK");
  EXPECT_EQ(t->fields[2].name, "VAL");
}

TEST(DbdInclude, ErrorsInsideAnIncludedFileNameThatFile) {
  ScratchDir dir;
  dir.write("fields.dbd", "field(A, DBF_LONG)\nfield(B, DBF_STRING) {}\n");
  // The block is left open on purpose. The including text does supply a '}' after the include, but
  // the error must still come at the end of half.dbd, at 2:1 after its single line.
  dir.write("half.dbd", "recordtype(h) {\n");
  dir.write("closer.dbd", "}\n");
  // The file includes itself, so the depth limit is what ends the recursion. The error is placed
  // at the file name in the include statement, column 9.
  dir.write("self.dbd", "include \"self.dbd\"\n");
  struct Case {
    std::string text;
    std::string prefix;
    std::string message;
  };
  const Case cases[] = {
      {"recordtype(t) { include \"fields.dbd\" }",
       dir.path() + "/fields.dbd:2:7: ", "needs size()"},
      // Blocks open and close in one file.
      {"include \"half.dbd\"\n}\n", dir.path() + "/half.dbd:2:1: ", "missing '}'"},
      {"recordtype(t) { include \"closer.dbd\" }",
       dir.path() + "/closer.dbd:1:1: ", "'}' in a file included into recordtype(t)"},
      {"include \"self.dbd\"", dir.path() + "/self.dbd:1:9: ", "include nesting deeper than 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Definitions d;
    std::string error;
    // top.dbd is not written to the directory. Its name serves to give the text a place, so that
    // the includes are looked up beside it.
    EXPECT_FALSE(loadDbdText(c.text, dir.path() + "/top.dbd", {}, MacroTable(), d, &error));
    EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    // The definitions started out empty, so an unchanged summary is the empty string.
    EXPECT_EQ(summary(d), "");
  }
}

// Files in memory, put in place of the disk for one test.
class MemoryFiles final : public FileSystem {
 public:
  // useFileSystem installs the new file system and returns the one it replaces. The members are
  // initialised in the order of their declaration, so files_ is filled before this object is put
  // in place.
  explicit MemoryFiles(std::map<std::string, std::string> files)
      : files_(std::move(files)), replaced_(useFileSystem(this)) {}
  // Puts the earlier file system back, also when a failed ASSERT leaves the test early. Objects of
  // this class that overlap in time have to be destroyed in reverse order, or the wrong one ends
  // up in place.
  ~MemoryFiles() override { useFileSystem(replaced_); }
  bool isRegularFile(const std::string& path) const override { return files_.count(path) != 0; }
  bool readTextFile(const std::string& path, std::string* out) const override {
    const auto it = files_.find(path);
    // A path that is not in the map counts as a file that cannot be opened, and out keeps its
    // value. Paths are compared as exact text, so they have to be spelled the way the parser
    // composes them.
    if (it == files_.end()) return false;
    *out = it->second;
    return true;
  }

 private:
  std::map<std::string, std::string> files_;
  // Not owned, only kept to be restored; it has to outlive this object.
  const FileSystem* replaced_;
};

TEST(DbdInclude, BothParsersReadOnlyThroughTheFileSystemInPlace) {
  ScratchDir dir;
  // Written before the files in memory take over, so that a real file exists which the parsers
  // could find if they went to the disk directly.
  const std::string onDisk = dir.write("disk.dbd", "function(fromDisk)\n");
  {
    // inc.dbd lies in /mem/lib and is reached through the search path, while part.db lies beside
    // top.db. Both ways of finding an include therefore go through isRegularFile or readTextFile
    // of this object.
    MemoryFiles memory({{"/mem/top.dbd", "include \"inc.dbd\"\n"},
                        {"/mem/lib/inc.dbd", "function(fromMemory)\n"},
                        {"/mem/top.db", "include \"part.db\"\n"},
                        {"/mem/part.db", "record(ai, \"r\") {}\n"}});
    Definitions d;
    std::string error;
    ASSERT_TRUE(loadDbdFile("/mem/top.dbd", {"/mem/lib"}, MacroTable(), d, &error)) << error;
    EXPECT_EQ(d.functions, std::vector<std::string>{"fromMemory"});
    DbFile db;
    ASSERT_TRUE(loadDbFile("/mem/top.db", MacroTable(), db, &error)) << error;
    // Has to be an ASSERT, because back() on an empty list is undefined.
    ASSERT_FALSE(db.records.empty());
    EXPECT_EQ(db.records.back().name, "r");
    // A real file is out of reach, by name or through an include.
    EXPECT_FALSE(loadDbdFile(onDisk, {}, MacroTable(), d, &error));
    EXPECT_EQ(error, onDisk + ": cannot open file");
    EXPECT_FALSE(
        loadDbdText("include \"disk.dbd\"", "/mem/t.dbd", {dir.path()}, MacroTable(), d, &error));
    EXPECT_NE(error.find("cannot find include file"), std::string::npos) << error;
  }
  // The block has ended and with it memory, so the load that failed above now succeeds with the
  // same path. That shows the earlier file system is back in place.
  Definitions d;
  std::string error;
  ASSERT_TRUE(loadDbdFile(onDisk, {}, MacroTable(), d, &error)) << error;
  EXPECT_EQ(d.functions, std::vector<std::string>{"fromDisk"});
}

TEST(DbdParser, MissingFileIsAnError) {
  Definitions d;
  std::string error;
  EXPECT_FALSE(loadDbdFile("/nonexistent/x.dbd", {}, MacroTable(), d, &error));
  // A file that cannot be opened has no line or column, so the message is just the path and the
  // reason.
  EXPECT_EQ(error, "/nonexistent/x.dbd: cannot open file");
}

TEST(DbdParser, MacrosApplyOnlyWhenGiven) {
  const char* text = "menu(m) { choice(m0, \"$(WHAT)\") }";
  Definitions plain, expanded;
  std::string error;
  ASSERT_TRUE(load(text, plain, &error)) << error;
  // With no macros given, the reference is ordinary text inside the string and no error.
  EXPECT_EQ(plain.menus[0].choices[0].text, "$(WHAT)");
  MacroTable macros;
  ASSERT_TRUE(macros.parse("WHAT=zero", &error));
  ASSERT_TRUE(loadDbdText(text, "t.dbd", {}, macros, expanded, &error)) << error;
  EXPECT_EQ(expanded.menus[0].choices[0].text, "zero");
}

TEST(DbdNames, FieldTypesAndSpecials) {
  // Goes from code to name and back for each type, which relies on the codes from DBF_STRING to
  // DBF_NOACCESS being consecutive.
  for (int t = DBF_STRING; t <= DBF_NOACCESS; ++t) EXPECT_EQ(dbfTypeFromName(dbfTypeName(t)), t);
  // Unknown names give -1 and not 0, since 0 is the code of DBF_STRING.
  EXPECT_EQ(dbfTypeFromName("DBF_BOGUS"), -1);
  EXPECT_EQ(specialFromName("SPC_DBADDR"), SPC_DBADDR);
  EXPECT_EQ(specialFromName("SPC_CALC"), SPC_CALC);
  EXPECT_EQ(specialFromName("SPC_BOGUS"), -1);
}

}  // namespace
}  // namespace kv::dbd
