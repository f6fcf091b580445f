// Access security files: the rights they give by user, peer address, field
// level and group, and the errors bad files get.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "access/acf.h"
#include "core/protocol.h"
#include "parse_util.h"
#include "scratch_dir.h"

namespace kv::ca {
namespace {

// Rights are bit masks, so a result compares with a single equality. kAll is also what a lone
// WRITE rule yields in these tests: WRITE brings reading with it.
constexpr std::uint32_t kNone = 0, kRead = kRightRead, kAll = kRightRead | kRightWrite;
constexpr std::uint32_t kOperatorHost = 0x0A000005;  // 10.0.0.5
constexpr std::uint32_t kOtherHost = 0x0A000009;

std::vector<std::uint32_t> fakeResolve(const std::string& host) {
  if (host == "console") return {kOperatorHost};
  if (host == "127.0.0.1") return {0x7F000001};
  return {};
}

// A raw string, so the parser sees both backslashes in the quoted name and reduces them to one.
// The user in the test table is an ordinary literal, where the same spelling already means a
// single backslash.
const char kRules[] = R"(
# operators write from the console; everyone reads
UAG(ops) { alice, bob, "carol@lab\\1" }
UAG(guests) {}
HAG(consoles) { console, 127.0.0.1 }
ASG(DEFAULT) {
  RULE(1, READ)
  RULE(1, WRITE) { UAG(ops) HAG(consoles) }
}
ASG(LOCKED) {
  RULE(1, NONE)
}
ASG(TUNING) {
  INPA("some:record")
  RULE(0, WRITE, TRAPWRITE) { UAG(guests, ops) }
  RULE(1, READ)
}
)";

// Uses EXPECT because an ASSERT macro returns without a value and cannot be used in a function
// that returns the rules. After a failed parse the caller still gets a rules object, and the test
// is marked failed.
AccessRules parsed(const std::string& text) {
  AccessRules rules;
  std::vector<std::string> warnings;
  Status st = parseAccessRules(text, "t.acf", fakeResolve, &rules, &warnings);
  EXPECT_TRUE(st.ok()) << st.message();
  return rules;
}

// A rule applies to fields at its own level and below, so bob at level 0 gets the level 1 WRITE of
// DEFAULT. UAG and HAG in one rule must both match, while one match among the groups listed inside
// a UAG is enough: alice is in ops, not in guests.
TEST(AccessRules, RightsByUserAddressLevelAndGroup) {
  const AccessRules rules = parsed(kRules);
  struct Case {
    const char* group;
    int level;
    const char* user;
    std::uint32_t address;
    std::uint32_t rights;
  } cases[] = {
      {"", 1, "alice", kOperatorHost, kAll},
      {"", 1, "alice", kOtherHost, kRead},       // the right user elsewhere
      {"", 1, "mallory", kOperatorHost, kRead},  // the right host, another user
      {"", 1, "alice", 0x7F000001, kAll},        // a dotted address in a HAG
      {"DEFAULT", 0, "bob", kOperatorHost, kAll},
      {"NO_SUCH", 1, "bob", kOperatorHost, kAll},  // unknown groups fall back to DEFAULT
      {"LOCKED", 1, "alice", kOperatorHost, kNone},
      {"TUNING", 0, "alice", kOtherHost, kAll},   // a level 0 rule covers level 0 fields
      {"TUNING", 1, "alice", kOtherHost, kRead},  // ... but not level 1
      {"TUNING", 1, "Alice", kOtherHost, kRead},
      {"TUNING", 0, "Alice", kOtherHost, kRead},     // user names are exact
      {"", 1, "carol@lab\\1", kOperatorHost, kAll},  // a quoted name, escapes resolved
  };
  // The rights of all matching rules are combined: alice on the console matches both rules of
  // DEFAULT, and another user there is left with READ.
  for (const Case& c : cases) {
    EXPECT_EQ(rules.rights(c.group, c.level, c.user, c.address), c.rights)
        << c.group << " level " << c.level << " " << c.user << " " << std::hex << c.address;
  }
  // Only ASG blocks count: DEFAULT, LOCKED and TUNING. The UAG and HAG definitions do not.
  EXPECT_EQ(rules.groupCount(), 3u);
}

// The fallback for an empty or unknown group name goes to DEFAULT and to no other group. If it is
// not defined the answer is no rights, even though OPEN would let anyone write.
TEST(AccessRules, WithoutADefaultGroupUngroupedRecordsGetNothing) {
  const AccessRules rules = parsed("ASG(OPEN) { RULE(1, WRITE) }");
  EXPECT_EQ(rules.rights("OPEN", 1, "x", 1), kAll);
  EXPECT_EQ(rules.rights("", 1, "x", 1), kNone);
  EXPECT_EQ(rules.rights("OTHER", 1, "x", 1), kNone);
}

// A host that fails to resolve is a warning, not a parse error, so the other rules still load. The
// HAG condition stays on the rule with no address in it; dropping the condition instead would open
// the rule to everybody.
TEST(AccessRules, UnresolvedHostsMatchNobodyAndAreReported) {
  AccessRules rules;
  std::vector<std::string> warnings;
  ASSERT_TRUE(parseAccessRules("HAG(h) { nowhere.invalid }\nASG(DEFAULT) { RULE(1, WRITE) { "
                               "HAG(h) } }",
                               "t.acf", fakeResolve, &rules, &warnings)
                  .ok());
  ASSERT_EQ(warnings.size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix.
  // Column 10 is where the host name begins, counting from 1.
  EXPECT_EQ(warnings[0].rfind("t.acf:1:10: HAG h: host nowhere.invalid does not resolve", 0), 0u)
      << warnings[0];
  EXPECT_EQ(rules.rights("", 1, "x", kOperatorHost), kNone);
}

// Positions are line and column, both from 1. In the first case the second word, y, is the twelfth
// character, hence 1:12.
TEST(AccessRules, BadFilesSayWhatAndWhere) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"UAG(a) { x y }", "t.acf:1:12: expected ',' or '}' but found 'y'"},
      {"UAG(a)\nUAG(a)", "t.acf:2:1: UAG a is defined twice"},
      {"ASG(A)\nASG(A)", "t.acf:2:4: ASG A is defined twice"},
      {"ASG(A) { RULE(1, MAYBE) }", "t.acf:1:18: expected NONE, READ or WRITE but found 'MAYBE'"},
      {"ASG(A) { RULE(x, READ) }", "t.acf:1:15: access level must be a number from 0 to 255"},
      {"ASG(A) { RULE(1, READ) { UAG(nobody) } }", "t.acf:1:30: UAG nobody is not defined"},
      {"ASG(A) { RULE(1, READ) { HAG(nobody) } }", "t.acf:1:30: HAG nobody is not defined"},
      {"ASG(A) { RULE(1, READ) { CALC(\"A>1\") } }",
       "t.acf:1:26: CALC conditions are not supported"},
      {"ASG(A) { RULE(1, READ, TRAP) }", "t.acf:1:24: expected TRAPWRITE or NOTRAPWRITE"},
      {"ASG(A) { WHATEVER }", "t.acf:1:10: expected RULE or INPx but found 'WHATEVER'"},
      {"GROUP(A)", "t.acf:1:1: expected UAG, HAG or ASG but found 'GROUP'"},
      {"ASG(A", "t.acf:1:6: expected ')' but found the end of the file"},
      {"UAG(\"a)", "unterminated string"},
      {"UAG(a) { x@y }", "t.acf:1:11: unexpected character '@'"},
      {"ASG(A) { RULE(1, READ)", "t.acf:1:23: expected RULE or INPx but found the end"},
      // Without a RULE every client would lose every right, silently.
      {"", "t.acf: no RULE in the access security file"},
      {"# nothing\n", "t.acf: no RULE in the access security file"},
      {"UAG(ops) { alice }\nASG(DEFAULT)", "t.acf: no RULE in the access security file"},
  };
  for (const Case& c : cases) {
    // Every case starts from fresh rules that grant everything. If a failing parse cleared or
    // partly filled them, the rights check at the end of the loop would show it.
    AccessRules rules = parsed("ASG(DEFAULT) { RULE(1, WRITE) }");
    Status st = parseAccessRules(c.text, "t.acf", fakeResolve, &rules, nullptr);
    ASSERT_FALSE(st.ok()) << c.text;
    // A substring search, since some entries hold just part of the message, such as the
    // unterminated string without its position.
    EXPECT_NE(st.message().find(c.message), std::string::npos) << st.message();
    EXPECT_EQ(rules.rights("", 1, "x", 1), kAll) << "the rules before stay: " << c.text;
  }
  // A huge word is cut in the message, with its size.
  AccessRules rules;
  // The input is one word of 100000 letters. The three escaped bytes are the UTF-8 ellipsis that
  // marks the cut, and the size limit below proves that the word is not repeated elsewhere in the
  // message.
  Status st = parseAccessRules(std::string(100000, 'w'), "t.acf", fakeResolve, &rules, nullptr);
  EXPECT_NE(st.message().find("but found 'wwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwwww\xe2\x80\xa6' "
                              "(100000 bytes)"),
            std::string::npos)
      << st.message().substr(0, 200);
  EXPECT_LT(st.message().size(), 200u);
}

TEST(AccessPolicy, LoadsFilesAndKeepsTheRulesInForceOnError) {
  AccessPolicy policy;
  EXPECT_EQ(policy.rights("", 1, "anyone", 1), kAll) << "no file: everyone reads and writes";
  // The generation tells holders of old answers that rights may have changed. It has to grow on a
  // successful load and stay put on a failed one, or clients would be asked about again for
  // nothing.
  const std::uint64_t g0 = policy.generation();

  const kv::test::ScratchDir scratch("kv-access");
  const std::string path = scratch.file("policy.acf");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before load reads it.
  std::ofstream(path) << "ASG(DEFAULT) { RULE(1, READ) }\n";
  ASSERT_TRUE(policy.load(path, fakeResolve).ok());
  EXPECT_EQ(policy.rights("", 1, "anyone", 1), kRead);
  EXPECT_GT(policy.generation(), g0);
  EXPECT_EQ(policy.fileName(), path);

  std::ofstream(path) << "ASG(DEFAULT) { RULE(1, NONE) \n";
  const std::uint64_t g1 = policy.generation();
  Status st = policy.load(path, fakeResolve);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find(path + ":2:1:"), std::string::npos) << st.message();
  EXPECT_EQ(policy.rights("", 1, "anyone", 1), kRead);
  EXPECT_EQ(policy.generation(), g1);

  st = policy.load(path + ".missing", fakeResolve);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("cannot read"), std::string::npos);

  // An empty name is a request to run without a file, not a failure: it succeeds and brings back
  // the open rights of a new policy.
  ASSERT_TRUE(policy.load("", fakeResolve).ok());
  EXPECT_EQ(policy.rights("", 1, "anyone", 1), kAll);
}

// Only a regular file of bounded size is read: a device would be read until
// memory runs out, and a directory read as an empty file; each is refused
// with the rules in force kept.
TEST(AccessPolicy, RefusesDevicesDirectoriesAndOversizedFiles) {
  AccessPolicy policy;
  const kv::test::ScratchDir scratch("kv-access");
  const std::string dir = scratch.path();
  const std::string good = dir + "/good.acf", huge = dir + "/huge.acf", empty = dir + "/empty.acf";
  std::ofstream(good) << "ASG(DEFAULT) { RULE(1, READ) }\n";
  std::ofstream(empty) << "";
  // 5 << 20 is 5242880 bytes of comment, above the limit of 4194304. The valid rules come after
  // it, so reading the whole file would succeed and reading a cut one would complain of a missing
  // RULE; neither gives the expected message.
  std::ofstream(huge) << "# " << std::string(5 << 20, 'x') << "\nASG(DEFAULT) { RULE(1, READ) }\n";
  ASSERT_TRUE(policy.load(good, fakeResolve).ok());
  // The messages are compared whole, so the expected path must be in the form that shownName gives
  // it.
  const auto shown = [](const std::string& path) { return kv::dbd::shownName(path); };
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/zero", "/dev/zero: cannot read the access security file: is not a regular file"},
      {dir, shown(dir) + ": cannot read the access security file: is a directory, not a file"},
      {huge, shown(huge) + ": cannot read the access security file: is larger than 4194304 bytes"},
      {empty, empty + ": no RULE in the access security file"},
  };
  for (const auto& [path, message] : cases) {
    Status st = policy.load(path, fakeResolve);
    EXPECT_FALSE(st.ok()) << path;
    EXPECT_EQ(st.message(), message);
    EXPECT_EQ(policy.rights("", 1, "anyone", 1), kRead) << "the rules in force stay: " << path;
    // The name must go on describing the rules in force, not the last file tried.
    EXPECT_EQ(policy.fileName(), good);
  }
}

}  // namespace
}  // namespace kv::ca
