// The .db parser: record blocks and their statements, macros in names,
// values and bare words, exact error positions, includes, and that a failed
// load appends nothing.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dbd_model.h"
#include "file_support.h"
#include "scratch_dir.h"

namespace kv::dbd {
namespace {

using kv::test::isPlaced;
using kv::test::readFile;
using kv::test::ScratchDir;

// EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
// returns one. Definitions that do not parse mark the test as failed, but the table is still
// handed back.
MacroTable macros(const std::string& defs) {
  MacroTable m;
  std::string error;
  EXPECT_TRUE(m.parse(defs, &error)) << error;
  return m;
}

// Flattens a parsed file to text in stored order, so that one comparison covers records, fields,
// infos and aliases together. Locations and warnings are left out and need checks of their own.
std::string summary(const DbFile& f) {
  std::ostringstream s;
  for (const RecordInstance& r : f.records) {
    s << r.type << " " << r.name << "\n";
    for (const FieldValue& v : r.fields) s << "  " << v.field << "=" << v.value << "\n";
    for (const InfoItem& i : r.infos) s << "  info " << i.name << "=" << i.value << "\n";
    for (const std::string& a : r.aliases) s << "  alias " << a << "\n";
  }
  for (const AliasDef& a : f.aliases) s << "alias " << a.record << " " << a.alias << "\n";
  return s.str();
}

TEST(DbParser, ReadsRecordsFieldsInfosAndAliases) {
  const char* text = R"db(# a database
record(ai, "$(P)temp") {
  field(DESC, "Temperature in $(UNIT=C)")   # default taken
  field(SCAN, "1 second")
  field(INP, "$(P)raw.VAL PP MS")
  field(PREC, 3)
  field(CALC, "a\"b\\c")
  info(autosaveFields, "VAL")
  alias("$(P)t")
}
grecord(calc, $(P)sum)
record("*", "$(P)temp") { field(HOPR, 100) }
record(*, $(P)temp) { field(LOPR, -1.5e3) }
alias("$(P)sum", "$(P)total")
record(bo, "a_b-c+d:e[f]<g>;h") {}
)db";
  DbFile f;
  std::string error;
  ASSERT_TRUE(loadDbText(text, "t.db", macros("P=lab:"), f, &error)) << error;
  // The blocks of type * stay entries of their own, in file order; the parser does not merge them
  // into lab:temp. An alias inside a record belongs to that record, while the alias statement
  // outside lands in the file's own list.
  EXPECT_EQ(summary(f),
            "ai lab:temp\n"
            "  DESC=Temperature in C\n"
            "  SCAN=1 second\n"
            "  INP=lab:raw.VAL PP MS\n"
            "  PREC=3\n"
            "  CALC=a\"b\\c\n"
            "  info autosaveFields=VAL\n"
            "  alias lab:t\n"
            "calc lab:sum\n"
            "* lab:temp\n"
            "  HOPR=100\n"
            "* lab:temp\n"
            "  LOPR=-1.5e3\n"
            "bo a_b-c+d:e[f]<g>;h\n"
            "alias lab:sum lab:total\n");
  EXPECT_EQ(f.records[0].loc.str(), "t.db:2:1");
  EXPECT_EQ(f.records[0].fields[2].loc.str(), "t.db:5:3");
  EXPECT_EQ(f.aliases[0].loc.str(), "t.db:14:1");
}

// One faulty text with the error it must give. The place is written as if the text were the whole
// file, and the message may be just a part of the full one.
struct ErrorCase {
  const char* text;
  const char* where;  // exact "file:line:column" the message starts with
  const char* message;
};

// With macros P=ok: and SELF=$(SELF).
const ErrorCase kDbErrors[] = {
    {"record(ai, $(P)x", "t.db:1:16", "expected ')' after record name, found end of file"},
    {"record(ai, $(P x", "t.db:1:12", "unterminated macro reference in \"record(ai, $(P x\""},
    {"record(ai, \"x)", "t.db:1:12", "unterminated string"},
    {"record(ai, \"a b\")", "t.db:1:12", "record name 'a b' has the character ' '"},
    {"record(ai, \"a.b\")", "t.db:1:12", "record name 'a.b' has the character '.'"},
    {"record(ai, \"\")", "t.db:1:12", "record name is empty"},
    {"record(ai, \"x234567890123456789012345678901234567890123456789012345678901\")", "t.db:1:12",
     "is longer than 60 characters"},
    {"record(\"a-b\", \"x\")", "t.db:1:8", "record type 'a-b' is not a name"},
    {"recrod(ai, \"x\")", "t.db:1:1", "unknown statement 'recrod'"},
    {"record(ai, \"x\") {\n  feld(VAL, 1)\n}", "t.db:2:3", "unknown statement 'feld' in record(x)"},
    {"record(ai, \"x\") { field(VAL, \"1\" }", "t.db:1:34",
     "expected ')' after field value, found '}'"},
    {"record(ai, \"x\") { field(\"V-L\", 1) }", "t.db:1:25", "field name 'V-L' is not a name"},
    {"record(ai, \"x\") { field(VAL, @dev) }", "t.db:1:30", "unexpected character '@'"},
    {"record(ai, \"x\") {\n  field(VAL, 1)\n", "t.db:3:1",
     "expected field, info, alias or '}' in record(x), found end of file"},
    {"record(ai, \"x\") { alias(\"bad name\") }", "t.db:1:25", "alias name 'bad name'"},
    {"alias(\"x\", \"y z\")", "t.db:1:12", "alias name 'y z'"},
    {"alias(\"x\")", "t.db:1:10", "expected ',' after record name, found ')'"},
    {"include \"missing.db\"", "t.db:1:9", "cannot find include file \"missing.db\""},
};

// Each case loads a good text first and then a faulty one into the same DbFile, which must come
// out of the failed load as it went in.
TEST(DbParser, ErrorsNamePlaceAndAppendNothing) {
  for (const ErrorCase& c : kDbErrors) {
    SCOPED_TRACE(c.text);
    DbFile f;
    std::string error;
    // The record kept here makes the later comparison tell "nothing appended" from "everything
    // cleared".
    ASSERT_TRUE(
        loadDbText("record(ai, \"kept\") { field(VAL, 1) }", "first.db", MacroTable(), f, &error));
    const std::string before = summary(f);
    // The extra first line parses without error, so the load has a finished record in hand when it
    // meets the fault. It also moves the case's text down by one line.
    std::string text = std::string("record(ao, \"before\") {}\n") + c.text;  // lost with the error
    EXPECT_FALSE(loadDbText(text, "t.db", macros("P=ok:,SELF=$(SELF)"), f, &error));
    // The case's line numbers count from its own first line.
    std::string where = c.where;
    // Takes the line number from between the two colons and adds one for the extra line: in
    // "t.db:1:16" it sits at index 5 and ends at 6, so the place becomes "t.db:2:16".
    std::size_t lineAt = where.find(':') + 1;
    std::size_t lineEnd = where.find(':', lineAt);
    int line = std::stoi(where.substr(lineAt, lineEnd - lineAt)) + 1;
    where = where.substr(0, lineAt) + std::to_string(line) + where.substr(lineEnd);
    // Searching backwards from index 0 can match only at the start, so this checks that the
    // message begins with the place.
    EXPECT_EQ(error.rfind(where + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(summary(f), before);
  }
}

// Each line is expanded before it is read, comments too, as the platform
// does: an undefined or recursive macro stays in the text as the platform
// leaves it, with a warning naming the file, the line and the macro.
TEST(DbParser, UndefinedAndRecursiveMacrosWarnAndTheLoadGoesOn) {
  DbFile f;
  std::string error;
  ASSERT_TRUE(
      loadDbText("# $(C)\n"
                 "record(ai, \"$(P)x\") {\n"
                 "  field(DESC, \"$(SELF)\") field(EGU, \"$(Q)\")\n"
                 "}\n",
                 "t.db", macros("P=ok:,SELF=$(SELF)"), f, &error))
      << error;
  ASSERT_EQ(f.records.size(), 1u);
  EXPECT_EQ(f.records[0].name, "ok:x");
  EXPECT_EQ(f.records[0].fields[0].value, "$(SELF,recursive)");
  EXPECT_EQ(f.records[0].fields[1].value, "$(Q,undefined)");
  EXPECT_EQ(f.warnings, (std::vector<std::string>{"t.db:1: warning: undefined macro $(C)",
                                                  "t.db:3: warning: recursive macro $(SELF)",
                                                  "t.db:3: warning: undefined macro $(Q)"}));
}

// part.db names leaf.db without a directory, and the file exists only under sub, so the load
// succeeds only if the search begins beside part.db rather than beside top.db. The included
// records stand where the include was, ahead of top, and the macro P reaches all three files.
TEST(DbParser, IncludeIsRelativeToTheIncludingFile) {
  ScratchDir dir;
  dir.write("sub/part.db", "record(ai, \"$(P)part\")\ninclude \"leaf.db\"\n");
  dir.write("sub/leaf.db", "record(ai, \"$(P)leaf\")\n");
  std::string top = dir.write("top.db", "include \"sub/part.db\"\nrecord(ai, \"$(P)top\")\n");
  DbFile f;
  std::string error;
  ASSERT_TRUE(loadDbFile(top, macros("P=x:"), f, &error)) << error;
  ASSERT_EQ(f.records.size(), 3u);
  EXPECT_EQ(f.records[0].name, "x:part");
  EXPECT_EQ(f.records[1].name, "x:leaf");
  EXPECT_EQ(f.records[1].loc.str(), dir.path() + "/sub/leaf.db:1:1");
  EXPECT_EQ(f.records[2].name, "x:top");
}

TEST(DbParser, ErrorsInIncludedFilesNameThatFile) {
  // The fault sits on the second line of the included file, after one good record there and
  // another in the top file; neither may survive the failure.
  ScratchDir dir;
  dir.write("bad.db", "record(ai, \"a\")\nrecord(ai, \"a b\")\n");
  // This file includes itself, so only the nesting limit ends the load.
  dir.write("loop.db", "include \"loop.db\"\n");
  std::string bad = dir.write("top1.db", "record(ai, \"top\")\ninclude \"bad.db\"\n");
  std::string loop = dir.write("top2.db", "include \"loop.db\"\n");
  DbFile f;
  std::string error;
  EXPECT_FALSE(loadDbFile(bad, MacroTable(), f, &error));
  EXPECT_EQ(error.rfind(dir.path() + "/bad.db:2:12: record name 'a b' has the character ' '", 0),
            0u)
      << error;
  EXPECT_FALSE(loadDbFile(loop, MacroTable(), f, &error));
  EXPECT_EQ(error.rfind(dir.path() + "/loop.db:1:9: include nesting deeper than 32", 0), 0u)
      << error;
  // One DbFile went through both failed loads, so this check covers them together.
  EXPECT_TRUE(f.records.empty());
  EXPECT_FALSE(loadDbFile(dir.path() + "/none.db", MacroTable(), f, &error));
  // A top file that cannot be opened has no line or column to name, so the message carries just
  // the path.
  EXPECT_EQ(error, dir.path() + "/none.db: cannot open file");
}

// Every prefix of the demo database and damaged copies of it: a load either
// succeeds or fails with a placed message and appends nothing.
TEST(DbParser, DamagedDatabasesNeverCrashOrCorrupt) {
  const std::string text = readFile(std::string(KV_SOURCE_DIR) + "/examples/demo/demo.db");
  // Guards against an empty or tiny demo file, which would leave little to damage and, at size 0,
  // make the modulo below divide by zero.
  ASSERT_GT(text.size(), 100u);
  const MacroTable m = macros("P=demo:");
  std::vector<std::string> damaged;
  // The bound is inclusive, so the cuts run from the empty text to the whole, undamaged one.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) damaged.push_back(text.substr(0, cut));
  // An array of single characters has no terminator, so sizeof is exactly the 12 entries, and the
  // zero byte among them is one to be written.
  const char kNoise[] = {'{', '}', '(', ')', ',', '"', '$', '\0', '\n', ' ', '\\', '.'};
  for (std::size_t i = 0; i < 300; ++i) {
    std::string t = text;
    // The stride of 131 spreads the damage over the text and wraps at its end, while the noise
    // cycles through its 12 characters. For i = 13 it is byte 1703, modulo the size, that becomes
    // '}'.
    t[(i * 131) % t.size()] = kNoise[i % sizeof kNoise];
    damaged.push_back(t);
  }
  // Each text gets a new DbFile, so an empty one after a failure shows that nothing was appended.
  // Some damage leaves valid input, such as a changed letter in a comment; a load that succeeds is
  // accepted without looking at its records.
  for (const std::string& t : damaged) {
    DbFile f;
    std::string error;
    if (!loadDbText(t, "demo.db", m, f, &error)) {
      EXPECT_TRUE(isPlaced(error) && error.rfind("demo.db:", 0) == 0) << error;
      EXPECT_TRUE(f.records.empty() && f.aliases.empty());
    }
  }
}

}  // namespace
}  // namespace kv::dbd
