// MacroTable: substitution strings, expansion forms, and the errors that
// stop runaway or undefined references.
#include <gtest/gtest.h>

#include <string>

#include "dbd_model.h"

namespace kv::dbd {
namespace {

struct ExpandCase {
  const char* defs;
  const char* text;
  const char* expected;
};

const ExpandCase kExpansions[] = {
    {"A=1", "$(A)", "1"},
    {"A=1", "${A}", "1"},
    {"A=1", "x$(A)y${A}z", "x1y1z"},
    {"", "$(A=dflt)", "dflt"},
    {"", "$(A=)", ""},
    {"A=set", "$(A=dflt)", "set"},
    {"A=", "[$(A)]", "[]"},
    {"B=2,a_2=two", "$(a_$(B))", "two"},  // the name is expanded first
    {"B=2", "${a_$(B)=none}", "none"},
    {"D=deep", "$(X=$(Y=$(D)))", "deep"},  // defaults expand too
    {"A=$(B)/$(B),B=b", "$(A)", "b/b"},    // values are expanded when used
    {"", "$(F=f(x))", "f(x)"},             // brackets inside a default
    {"", "cost: $5, $ (not a reference)", "cost: $5, $ (not a reference)"},
    {"", "tail$", "tail$"},
    {"A=1", "$(A)$(A)$(A)", "111"},
};

TEST(MacroTable, Expands) {
  for (const ExpandCase& c : kExpansions) {
    SCOPED_TRACE(std::string(c.defs) + " | " + c.text);
    MacroTable m;
    std::string error, out;
    ASSERT_TRUE(m.parse(c.defs, &error)) << error;
    ASSERT_TRUE(m.expand(c.text, &out, &error)) << error;
    EXPECT_EQ(out, c.expected);
  }
}

struct ErrorCase {
  const char* defs;
  const char* text;
  const char* message;
};

const ErrorCase kExpandErrors[] = {
    {"", "$(X)", "undefined macro $(X)"},
    {"A=1", "a$(A)${Missing}", "undefined macro $(Missing)"},
    {"B=2", "$(a_$(B))", "undefined macro $(a_2)"},
    {"A=$(A)", "$(A)", "recursive macro $(A)"},
    {"A=x$(B),B=y$(A)", "$(A)", "recursive macro $(A)"},
    {"A=$(B=$(A))", "$(A)", "recursive macro $(A)"},
    {"", "$(A", "unterminated macro reference \"$(A\""},
    {"", "${A)", "unterminated macro reference \"${A)\""},
    {"", "$()", "empty macro name"},
    // Output that really grows past the bound (8^7 * 16 bytes).
    {"Z=0123456789abcdef,Y=$(Z)$(Z)$(Z)$(Z)$(Z)$(Z)$(Z)$(Z),X=$(Y)$(Y)$(Y)$(Y)$(Y)$(Y)$(Y)$(Y),"
     "W=$(X)$(X)$(X)$(X)$(X)$(X)$(X)$(X),V=$(W)$(W)$(W)$(W)$(W)$(W)$(W)$(W),"
     "U=$(V)$(V)$(V)$(V)$(V)$(V)$(V)$(V),T=$(U)$(U)$(U)$(U)$(U)$(U)$(U)$(U)",
     "$(T)", "macro expansion of \"$(T)\" longer than 1048576 bytes"},
};

TEST(MacroTable, ExpansionErrorsNameTheMacroAndLeaveOutputAlone) {
  for (const ErrorCase& c : kExpandErrors) {
    SCOPED_TRACE(c.text);
    MacroTable m;
    std::string error;
    ASSERT_TRUE(m.parse(c.defs, &error)) << error;
    std::string out = "untouched";
    EXPECT_FALSE(m.expand(c.text, &out, &error));
    EXPECT_EQ(error, c.message);
    EXPECT_TRUE(out == "untouched");  // no dump of a runaway expansion
  }
}

TEST(MacroTable, DeeplyNestedReferencesFailCleanly) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "$(";
  text += "A";
  for (int i = 0; i < 100000; ++i) text += ")";
  MacroTable m;
  std::string out, error;
  EXPECT_FALSE(m.expand(text, &out, &error));
  EXPECT_EQ(error, "macro references nested too deeply");
}

// Each level references the next twice: expanding every reference afresh
// would cost 2^21 references and hit the work limit.
TEST(MacroTable, RepeatedReferencesAreExpandedOnce) {
  MacroTable m;
  std::string defs, error;
  for (int i = 0; i < 21; ++i) {
    defs += "A" + std::to_string(i) + "=$(A" + std::to_string(i + 1) + ")$(A" +
            std::to_string(i + 1) + "),";
  }
  defs += "A21=";
  ASSERT_TRUE(m.parse(defs, &error)) << error;
  std::string out;
  EXPECT_TRUE(m.expand("<$(A0)>", &out, &error)) << error;
  EXPECT_EQ(out, "<>");
}

// Input far past what a message can repeat: the error names what is too
// long, cut to a readable length with the full size stated.
TEST(MacroTable, LongInputIsCutInMessagesAndPlainTextIsNoExpansion) {
  const std::string big(10 << 20, 'v');
  MacroTable m;
  std::string error, out;
  ASSERT_TRUE(m.parse("V=" + big.substr(0, 600000), &error)) << error;
  // Text without references is its own expansion, whatever its size: the
  // field it goes to decides whether it fits.
  ASSERT_TRUE(m.expand(big, &out, &error)) << error;
  EXPECT_EQ(out.size(), big.size());
  const std::pair<std::string, const char*> cases[] = {
      {"$(V)$(V)", "macro expansion of \"$(V)$(V)\" longer than 1048576 bytes"},
      {big + "$(V)",
       "macro expansion of \"vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv\xe2\x80\xa6\" "
       "(10485764 bytes) longer than 1048576 bytes"},
      {"$(" + big.substr(0, 500000) + ")",
       "undefined macro \"vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv\xe2\x80\xa6\" (500000 bytes)"},
      {"$(" + big,
       "unterminated macro reference \"$(vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv\xe2\x80"
       "\xa6\" (10485762 bytes)"},
      {std::string("$(A\0B)", 7), "undefined macro \"A\\0B\""},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(message);
    EXPECT_FALSE(m.expand(text, &out, &error));
    EXPECT_EQ(error, message);
  }
}

struct ParseCase {
  const char* defs;
  const char* name;
  const char* value;
};

const ParseCase kParses[] = {
    {"A=1,B=2", "B", "2"},
    {" A = spaced out , B=2", "A", "spaced out"},
    {"A=\"a, quoted\"", "A", "a, quoted"},
    {"A='single'", "A", "single"},
    {"A=\" kept blanks \"", "A", " kept blanks "},
    {"A=\"esc \\\" quote\"", "A", "esc \" quote"},
    {"A=one\"two\"three", "A", "onetwothree"},
    {"A=", "A", ""},
    {"A=1,,B=2,", "B", "2"},
    {"A=1,A=2", "A", "2"},    // the last definition wins
    {"P=$(Q)", "P", "$(Q)"},  // kept raw, expanded when used
};

TEST(MacroTable, ParsesSubstitutions) {
  for (const ParseCase& c : kParses) {
    SCOPED_TRACE(c.defs);
    MacroTable m;
    std::string error;
    ASSERT_TRUE(m.parse(c.defs, &error)) << error;
    ASSERT_TRUE(m.has(c.name));
    EXPECT_EQ(*m.find(c.name), c.value);
  }
  MacroTable empty;
  std::string error;
  EXPECT_TRUE(empty.parse("", &error));
  EXPECT_TRUE(empty.empty());
}

TEST(MacroTable, BadSubstitutionsChangeNothing) {
  const ParseCase kBad[] = {
      {"A=1,B", "missing '=' after macro name \"B\"", nullptr},
      {"=1", "empty macro name before '=' at position 1", nullptr},
      {"A=\"open", "unterminated quote in value of macro \"A\" at position 3", nullptr},
  };
  for (const ParseCase& c : kBad) {
    SCOPED_TRACE(c.defs);
    MacroTable m;
    std::string error;
    ASSERT_TRUE(m.parse("KEEP=1", &error));
    EXPECT_FALSE(m.parse(c.defs, &error));
    EXPECT_EQ(error, c.name);
    EXPECT_FALSE(m.has("A"));
    EXPECT_EQ(*m.find("KEEP"), "1");
  }
}

}  // namespace
}  // namespace kv::dbd
