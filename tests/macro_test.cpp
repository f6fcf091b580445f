// MacroTable on libCom's macro library: the platform's results for every
// case users meet, the warnings for undefined and recursive macros, and the
// limits that stop runaway references.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "dbd_model.h"
#include "parse_util.h"

namespace kv::dbd {
namespace {

struct ExpandCase {
  const char* defs;
  const char* text;
  const char* expected;
  const char* warning;  // the first warning expected, or "" for none
};

// Every row of the platform's macro table (A=1 unless stated), then forms
// that startup files use.
const ExpandCase kExpansions[] = {
    {"A=1", "$(A)", "1", ""},
    {"A=1", "${A}", "1", ""},
    {"A=1", "$(X=dflt)", "dflt", ""},
    {"N=M,M=two", "$($(N))", "two", ""},
    {"B=$(C),C=b", "$(B)/$(C)", "b/b", ""},
    {"A=1", "x$(X)y", "x$(X,undefined)y", "undefined macro $(X)"},
    {"A=$(A)", "$(A)", "$(A,recursive)", "recursive macro $(A)"},
    {"A=1", "$(X,X=inner)", "inner", ""},
    {"V=<$(I)>", "$(V,I=inner)", "<inner>", ""},
    {"A=1", "$(X=x,y)", "x", ""},
    {"A=1", "'$(A)'", "'$(A)'", ""},
    {"A=1", "\"$(A)\"", "\"1\"", ""},
    {"A=1", "\\$(A)", "\\$(A)", ""},
    {"A=1,B", "[$(A)][$(B)]", "[1][$(B,undefined)]", "undefined macro $(B)"},
    {"A='$(B)',B=2", "$(A)", "$(B)", ""},
    {"A=\"$(B)\",B=2", "$(A)", "2", ""},
    {"A=x\\,y", "$(A)", "x,y", ""},
    {"A= v ", "[$(A)]", "[v]", ""},
    {"=1,A=ok", "$(A)", "ok", ""},
    // more forms
    {"A=1", "x$(A)y${A}z", "x1y1z", ""},
    {"", "$(A=)", "", ""},
    {"A=set", "$(A=dflt)", "set", ""},
    {"D=deep", "$(X=$(Y=$(D)))", "deep", ""},
    {"", "cost: $5, $ (not a reference)", "cost: $5, $ (not a reference)", ""},
    {"A=1,A=2", "$(A)", "2", ""},  // the last definition wins
    {"A=x$(B),B=y$(A)", "$(A)", "xyx$(B,recursive)", "recursive macro $(B)"},
    // what the library reads as no reference at all
    {"A=1", "'$(A,' $(A)", "'$(A,' 1", ""},
    {"A=1", "\\$(A,", "\\$(A,", ""},
};

TEST(MacroTable, GivesThePlatformsResults) {
  for (const ExpandCase& c : kExpansions) {
    SCOPED_TRACE(std::string(c.defs) + " | " + c.text);
    MacroTable m;
    std::string error, out;
    std::vector<std::string> warnings;
    ASSERT_TRUE(m.parse(c.defs, &error)) << error;
    ASSERT_TRUE(m.expand(c.text, &out, &error, &warnings)) << error;
    EXPECT_EQ(out, c.expected);
    if (*c.warning == '\0') {
      EXPECT_TRUE(warnings.empty()) << warnings[0];
    } else {
      ASSERT_FALSE(warnings.empty());
      EXPECT_EQ(warnings[0], c.warning);
    }
  }
}

// A value longer than the library's 256 characters is cut there.
TEST(MacroTable, LongValuesAreCutAsThePlatformCutsThem) {
  MacroTable m;
  std::string error, out;
  ASSERT_TRUE(m.parse("A=" + std::string(300, 'v'), &error)) << error;
  ASSERT_TRUE(m.expand("[$(A)]", &out, &error)) << error;
  EXPECT_EQ(out, "[" + std::string(256, 'v') + "]");
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// A value holding a scoped reference, quoted or not, may lead the library
// back to that reference without its recursion check seeing it: such a
// value stays out, as if undefined, rather than let the library recurse
// until its stack runs out. Other values stay in.
TEST(MacroTable, AValueHoldingAScopedReferenceStaysOut) {
  for (const char* macros : {"B=plain,A='$(,=$(A))", "B=plain,A='$(,=$(A)),x'", "B=plain,A=$(,=$(A))"}) {
    SCOPED_TRACE(macros);
    MacroTable m;
    std::string error, out;
    ASSERT_TRUE(m.parse(macros, &error)) << error;
    m.expand("$(,=$(A))", &out, &error);  // returns
    m.expand("<$(A)>", &out, &error);
    ASSERT_TRUE(m.expand("<$(B)>", &out, &error)) << error;
    EXPECT_EQ(out, "<plain>");
  }
}

// The library recurses on nesting and expands a value afresh at each
// reference: input that would crash it or run for minutes is refused.
TEST(MacroTable, RunawayReferencesFailCleanly) {
  std::string chain;  // A0=$(A1)$(A1), A1=$(A2)$(A2), ...: 2^21 references
  for (int i = 0; i < 21; ++i) {
    chain += "A" + std::to_string(i) + "=$(A" + std::to_string(i + 1) + ")$(A" +
             std::to_string(i + 1) + "),";
  }
  const std::pair<std::string, std::string> cases[] = {
      {"", repeated("$(", 100000) + "A" + std::string(100000, ')')},
      {"", repeated("$(A=", 11) + "v" + std::string(11, ')')},
      {"", repeated("$(X)", 1001)},
      {chain + "A21=", "<$(A0)>"},
      {"", "x \"${Q\", \"${Qrd(ai,"},  // the library never returns from these
      {"", "x $(Q,"},
  };
  const char* messages[] = {"macro references nested deeper than 10",
                            "macro references nested deeper than 10",
                            "more than 1000 macro references in",
                            "macro expansion of \"<$(A0)>\" makes more than 1000000 references",
                            "unterminated macro reference in",
                            "unterminated macro reference in"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(messages[i]);
    MacroTable m;
    std::string error, out = "untouched";
    ASSERT_TRUE(m.parse(cases[i].first, &error)) << error;
    EXPECT_FALSE(m.expand(cases[i].second, &out, &error));
    EXPECT_NE(error.find(messages[i]), std::string::npos) << error;
    EXPECT_LT(error.size(), 200u);
    EXPECT_EQ(out, "untouched");
  }
  // Up to the limits it works: 10 nested defaults, 1,000 references.
  MacroTable m;
  std::string error, out;
  ASSERT_TRUE(m.expand(repeated("$(A=", 10) + "v" + std::string(10, ')'), &out, &error)) << error;
  EXPECT_EQ(out, "v");
  ASSERT_TRUE(m.parse("X=x", &error));
  ASSERT_TRUE(m.expand(repeated("$(X)", 1000), &out, &error)) << error;
  EXPECT_EQ(out, std::string(1000, 'x'));
}

// The expansion's outcome, from a child process that is killed when it has
// not returned within ten seconds (so a stall fails the test instead of
// hanging it): "ok:<result>", "error:<column>:<message>" or "stalled".
std::string expandInChild(const std::string& defs, const std::string& text) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    MacroTable m;
    std::string error, out;
    std::size_t column = 0;
    std::string said = !m.parse(defs, &error) ? "parse:" + error
                       : m.expand(text, &out, &error, nullptr, &column)
                           ? "ok:" + out
                           : "error:" + std::to_string(column) + ":" + error;
    [[maybe_unused]] ssize_t n = write(fds[1], said.data(), said.size());
    _exit(0);
  }
  close(fds[1]);
  std::string said;
  pollfd p{fds[0], POLLIN, 0};
  char buf[4096];
  bool stalled = false;
  for (;;) {
    if (poll(&p, 1, 10000) <= 0) {
      stalled = true;
      kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;  // the child has answered
    said.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (stalled) return "stalled";
  return said;
}

// libCom's expansion never returns when the text it reads ends in a comma
// inside a reference left open. Every form of that is refused where the
// reference starts, also where the library's reading differs from a plain
// count of brackets: a NUL ends its text, a backslash escapes a closer.
TEST(MacroTable, ReferencesTheLibraryNeverReturnsFromAreRefused) {
  const std::string nuls(44, '\0');
  const struct {
    std::string defs, text;
    int column;
  } cases[] = {
      {"", "x $(Q,", 3},
      {"A=1", "$(A,B=1,C=2,", 1},
      {"A=1", "a$(A)${A,", 6},
      {"A=1", "$(A=$(B,", 1},
      {"A=1", "\"$(A,", 2},
      {"A=1", "$(A},", 1},
      {"A=1", "${$\\},", 1},  // the closer escaped
      // the fuzzer's input: balanced in all, open where the library stops
      {"A=$(B),B=b,C=$(A)$(A),N=n($(B)",
       "record(x, \"$(A)${B}$(C$(B),B=b," + nuls + "{B}$(C)$(a_$(B)=d)$(U=$(B))$(N)\") {", 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(expandInChild(c.defs, c.text),
              "error:" + std::to_string(c.column) + ":unterminated macro reference in " +
                  kv::dbd::quoteInput(c.text.substr(0, c.text.find('\0'))));
  }
}

// With its warnings on, the library never returns from definitions inside
// a reference that hold recursive and undefined references; the quiet
// expansion stands for such a line and its warning names the line.
TEST(MacroTable, DefinitionsInsideAReferenceWithUndefinedReferencesReturn) {
  // found by the fuzzer: the library's warnings pass on this never ended
  const std::string defs =
      "A=$(BINP=blC=$(A)$(A)A)$(=blC}B${=$(C)$(P)$\xa8"
      "a_$(B)=d)$(U=$()B))$=}$(E=t)$(U=$t()B))$(N)\") {";
  const std::string text =
      "  fFieldA=$(BINP=blC=$(A)$(A)A)$(=blC=$(A)$(A)A\"$(A),N=n_$(B)\xc2\xc2\xc2\xc2\xc2$(A=rd(x, "
      "\"$(A)${B}$(C)$(P)$\xa8"
      "a_$)A),N=n_$(B)";
  const std::string said = expandInChild(defs, text);
  EXPECT_EQ(said.rfind("ok:", 0), 0u) << said;
  MacroTable m;
  std::string error, out;
  std::vector<std::string> warnings;
  ASSERT_TRUE(m.parse("A=1", &error)) << error;
  ASSERT_TRUE(m.expand("$(X,Y=$(Z))", &out, &error, &warnings)) << error;
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "undefined macro in \"$(X,Y=$(Z))\"");
}

// Runs of text between NULs expand one by one and the NULs stay, as the
// lexer would see them without macros.
TEST(MacroTable, TextAfterANulIsExpandedAndKept) {
  MacroTable m;
  std::string error, out;
  std::size_t column = 0;
  ASSERT_TRUE(m.parse("A=1", &error)) << error;
  const std::string text = std::string("x$(A)") + '\0' + "y$(A)" + '\0';
  ASSERT_TRUE(m.expand(text, &out, &error)) << error;
  EXPECT_EQ(out, std::string("x1") + '\0' + "y1" + '\0');
  EXPECT_FALSE(m.expand(std::string("$(A)") + '\0' + "ab$(A,", &out, &error, nullptr, &column));
  EXPECT_EQ(column, 8u);
}

// Text without references is its own expansion, whatever its size.
TEST(MacroTable, PlainTextIsNoExpansion) {
  const std::string big(10 << 20, 'v');
  MacroTable m;
  std::string error, out;
  ASSERT_TRUE(m.expand(big, &out, &error)) << error;
  EXPECT_EQ(out.size(), big.size());
}

TEST(MacroTable, ReadsDefinitionsAsTheLibraryDoes) {
  const std::pair<const char*, std::vector<std::pair<const char*, const char*>>> cases[] = {
      {"A=1,B=2", {{"A", "1"}, {"B", "2"}}},
      {" A = spaced out , B=2", {{"A", "spaced out"}}},
      {"A=\"a, quoted\"", {{"A", "\"a, quoted\""}}},  // quotes go when the value is used
      {"A=1,,B=2,", {{"B", "2"}}},
      {"A=1,A=2", {{"A", "2"}}},
      {"P=$(Q)", {{"P", "$(Q)"}}},  // kept raw, expanded when used
      {"KEEP=1,A=1,A", {{"KEEP", "1"}}},
      // entries without a name or a value, several in a row: the library
      // writes past its own buffer when it reads such a list whole (memcheck)
      {"=1,n,X=x,A,B,=,C=\"c,d\"", {{"X", "x"}, {"C", "\"c,d\""}}},
  };
  for (const auto& [defs, values] : cases) {
    SCOPED_TRACE(defs);
    MacroTable m;
    std::string error;
    ASSERT_TRUE(m.parse(defs, &error)) << error;
    for (const auto& [name, value] : values) {
      ASSERT_TRUE(m.has(name)) << name;
      EXPECT_EQ(*m.find(name), value);
    }
  }
  MacroTable m;
  std::string error;
  ASSERT_TRUE(m.parse("KEEP=1,A=1,A", &error));
  EXPECT_FALSE(m.has("A"));  // "A" alone undefines it
  MacroTable empty;
  EXPECT_TRUE(empty.parse("", &error));
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace kv::dbd
