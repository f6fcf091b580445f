// The access configuration language and the rights it gives.
#include "acf.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <iostream>

#include "core/protocol.h"
#include "dbAccessDefs.h"
#include "ioc.h"
#include "lexer.h"
#include "parse_util.h"
#include "source_loc.h"

namespace kv::ca {

// Gives a host's IPv4 addresses in host byte order, the form in which rights looks them up. A
// dotted address is converted directly, without a name lookup; a name may yield several addresses,
// and one that does not resolve yields an empty list.
std::vector<std::uint32_t> resolveHost(const std::string& host) {
  in_addr literal{};
  if (inet_pton(AF_INET, host.c_str(), &literal) == 1) return {ntohl(literal.s_addr)};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<std::uint32_t> addresses;
  for (addrinfo* a = found; a; a = a->ai_next) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    addresses.push_back(ntohl(sin->sin_addr.s_addr));
  }
  freeaddrinfo(found);
  return addresses;
}

std::uint32_t AccessRules::rights(const std::string& group, int level, const std::string& user,
                                  std::uint32_t address) const {
  // An empty group name means DEFAULT, and a group the file does not define falls back to it as
  // well. With no DEFAULT either, the client gets no rights.
  auto it = groups_.find(group.empty() ? "DEFAULT" : group);
  if (it == groups_.end()) it = groups_.find("DEFAULT");
  if (it == groups_.end()) return 0;
  std::uint32_t rights = 0;
  for (const Rule& rule : it->second) {
    // A rule covers its own level and those below: RULE(1, ...) applies to fields of level 0 and 1
    // but not 2.
    if (rule.level < level) continue;
    // A rule that names no user list accepts any user. Where it names several, one match is
    // enough, but the user and the host condition must both hold.
    bool userOk = rule.uags.empty();
    for (int u : rule.uags) userOk = userOk || uags_[u].count(user);
    bool hostOk = rule.hags.empty();
    for (int h : rule.hags) hostOk = hostOk || hags_[h].count(address);
    // Rights add up over the matching rules, so READ for everybody plus WRITE for one list gives
    // that list both. A NONE rule adds nothing and takes nothing away.
    if (userOk && hostOk) rights |= rule.rights;
  }
  return rights;
}

std::size_t AccessRules::ruleCount() const {
  std::size_t count = 0;
  for (const auto& group : groups_) count += group.second.size();
  return count;
}

namespace {

// Access files are a few hundred lines; this bounds what a wrong name (a
// log, a core file) can make the loader hold.
constexpr std::size_t kMaxFileBytes = 4 << 20;

// The file shares the lexical form of the database languages: bare words
// (user, host and group names), quoted strings, ( ) { } , and '#' comments.
using dbd::Token;
using dbd::TokenKind;

// A token as the messages name it: 'x', "text", the end of the file.
std::string quoted(const Token& t) {
  switch (t.kind) {
    case TokenKind::kEnd:
      return "the end of the file";
    case TokenKind::kString:
      return dbd::quoteInput(t.text);
    default:
      return dbd::quoteInput(t.text, '\'');
  }
}

}  // namespace

// Each step returns false at the first fault, which error() then holds.
class AcfParser {
 public:
  AcfParser(const std::string& text, const std::string& fileName, const HostResolver& resolve,
            std::vector<std::string>* warnings)
      : lexer_(text), fileName_(fileName), resolve_(resolve), warnings_(warnings) {}

  // Each parse step starts with token_ as the first unread token and leaves it just past what it
  // consumed, so the first take() has to come before the loop. Definitions are handled in file
  // order, which is why a list must stand above the rules that refer to it.
  bool parse(AccessRules* rules) {
    if (!take()) return false;
    while (token_.kind != TokenKind::kEnd) {
      Token keyword;
      if (!expectWord("UAG, HAG or ASG", &keyword)) return false;
      bool ok = false;
      if (keyword.text == "UAG") {
        ok = parseList(rules, keyword, &uagIndex_, false);
      } else if (keyword.text == "HAG") {
        ok = parseList(rules, keyword, &hagIndex_, true);
      } else if (keyword.text == "ASG") {
        ok = parseGroup(rules);
      } else {
        ok = fail(keyword, "expected UAG, HAG or ASG but found " + quoted(keyword));
      }
      if (!ok) return false;
    }
    return true;
  }
  const dbd::ParseError& error() const { return error_; }

 private:
  dbd::SourceLoc where(const Token& t) const { return {fileName_, t.line, t.column}; }
  // An error token from the lexer ends the parse here, with its text as the message, so later
  // steps need not check for one.
  bool take() {
    token_ = lexer_.next();
    return token_.kind != TokenKind::kError || fail(token_, token_.text);
  }
  bool fail(const Token& t, const std::string& message) {
    // The first error is kept, as it is closest to the cause. The result is false in each case, so
    // callers can return fail(...) directly.
    if (error_.empty()) error_ = {where(t), message};
    return false;
  }
  bool isPunct(char c) const {
    // Words and strings are ruled out so that a quoted "{" remains a name and is not mistaken for
    // a brace.
    const bool punct = token_.kind != TokenKind::kWord && token_.kind != TokenKind::kString &&
                       token_.kind != TokenKind::kEnd;
    return punct && token_.text.size() == 1 && token_.text[0] == c;
  }
  bool expectPunct(char c) {
    if (!isPunct(c))
      return fail(token_, std::string("expected '") + c + "' but found " + quoted(token_));
    return take();
  }
  // Accepts a bare word or a quoted string alike and removes the escapes from the latter. The
  // token is copied to *out before take() replaces it, so the caller can still report its
  // position.
  bool expectWord(const std::string& what, Token* out) {
    if (token_.kind != TokenKind::kWord && token_.kind != TokenKind::kString)
      return fail(token_, "expected " + what + " but found " + quoted(token_));
    *out = token_;
    if (out->kind == TokenKind::kString) out->text = dbd::unescape(out->text);
    return take();
  }
  bool parenName(const std::string& what, std::string* name) {
    Token t;
    if (!expectPunct('(') || !expectWord(what, &t)) return false;
    *name = t.text;
    return expectPunct(')');
  }

  // UAG(name) { a, b } or HAG(name) { host, host }
  bool parseList(AccessRules* rules, const Token& keyword, std::map<std::string, int>* index,
                 bool hosts) {
    std::string name;
    if (!parenName(keyword.text + " name", &name)) return false;
    // Refused because a second entry would replace the first in the index, and later rules would
    // silently refer to the new list.
    if (index->count(name))
      return fail(keyword, keyword.text + " " + dbd::shownName(name) + " is defined twice");
    std::set<std::string> users;
    std::set<std::uint32_t> addresses;
    // The braces are optional: UAG(ops) alone defines an empty list, which matches nobody.
    if (isPunct('{')) {
      if (!take()) return false;
      while (!isPunct('}')) {
        Token member;
        if (!expectWord(hosts ? "a host name" : "a user name", &member)) return false;
        if (hosts) {
          // Host names become addresses once, at load time, so a host whose address changes later
          // is matched by its old one until the file is loaded again.
          const std::vector<std::uint32_t> found =
              resolve_ ? resolve_(member.text) : std::vector<std::uint32_t>{};
          // An unresolved host is a warning and not an error: the other hosts in the list still
          // count, and the file still loads.
          if (found.empty() && warnings_) {
            warnings_->push_back(where(member).str() + ": HAG " + dbd::shownName(name) + ": host " +
                                 dbd::shownName(member.text) +
                                 " does not resolve; it matches no client");
          }
          addresses.insert(found.begin(), found.end());
        } else {
          users.insert(member.text);
        }
        // A comma directly before the closing brace is accepted, since the loop test sees the
        // brace next.
        if (isPunct(',')) {
          if (!take()) return false;
        } else if (!isPunct('}')) {
          return fail(token_, "expected ',' or '}' but found " + quoted(token_));
        }
      }
      if (!take()) return false;
    }
    // The index is the size before push_back, which is the position the new set is about to take:
    // with two lists present, the third gets 2.
    if (hosts) {
      (*index)[name] = static_cast<int>(rules->hags_.size());
      rules->hags_.push_back(std::move(addresses));
    } else {
      (*index)[name] = static_cast<int>(rules->uags_.size());
      rules->uags_.push_back(std::move(users));
    }
    return true;
  }

  // ASG(name) { INPx(pv) RULE(level, NONE|READ|WRITE[, TRAPWRITE]) { conditions } }
  bool parseGroup(AccessRules* rules) {
    const Token at = token_;
    std::string name;
    if (!parenName("ASG name", &name)) return false;
    if (rules->groups_.count(name))
      return fail(at, "ASG " + dbd::shownName(name) + " is defined twice");
    // This creates the group even when no rules follow. ASG(x) without a body therefore exists and
    // grants nothing, where an undefined group would fall back to DEFAULT.
    std::vector<AccessRules::Rule>& group = rules->groups_[name];
    if (!isPunct('{')) return true;
    if (!take()) return false;
    while (!isPunct('}')) {
      Token item;
      if (!expectWord("RULE or INPx", &item)) return false;
      if (item.text == "RULE") {
        AccessRules::Rule rule;
        if (!parseRule(&rule)) return false;
        group.push_back(std::move(rule));
      } else if (item.text.size() == 4 && item.text.compare(0, 3, "INP") == 0 &&
                 item.text[3] >= 'A' && item.text[3] <= 'L') {
        // Inputs feed CALC conditions only, which are not supported.
        std::string record;
        if (!parenName("a record name", &record)) return false;
      } else {
        return fail(item, "expected RULE or INPx but found " + quoted(item));
      }
    }
    return take();
  }

  bool parseRule(AccessRules::Rule* rule) {
    Token level;
    if (!expectPunct('(') || !expectWord("an access level", &level)) return false;
    char* end = nullptr;
    const long value = std::strtol(level.text.c_str(), &end, 10);
    // An empty quoted string needs its own test, because strtol returns 0 for it with *end at the
    // closing zero. 12x is refused by *end, and a number too large for long comes back as the
    // largest long and fails the upper bound.
    if (level.text.empty() || *end != '\0' || value < 0 || value > 255)
      return fail(level, "access level must be a number from 0 to 255, not " + quoted(level));
    rule->level = static_cast<int>(value);
    Token access;
    if (!expectPunct(',') || !expectWord("NONE, READ or WRITE", &access)) return false;
    if (access.text == "NONE") {
      rule->rights = 0;
    } else if (access.text == "READ") {
      rule->rights = kRightRead;
    } else if (access.text == "WRITE") {
      // WRITE includes reading, so a writer needs no second rule for it.
      rule->rights = kRightRead | kRightWrite;
    } else {
      return fail(access, "expected NONE, READ or WRITE but found " + quoted(access));
    }
    if (isPunct(',')) {
      Token trap;
      if (!take() || !expectWord("TRAPWRITE or NOTRAPWRITE", &trap)) return false;
      if (trap.text != "TRAPWRITE" && trap.text != "NOTRAPWRITE")
        return fail(trap, "expected TRAPWRITE or NOTRAPWRITE but found " + quoted(trap));
    }
    if (!expectPunct(')')) return false;
    // A rule without conditions keeps uags and hags empty, which rights treats as any user from
    // any host.
    if (!isPunct('{')) return true;
    if (!take()) return false;
    while (!isPunct('}')) {
      Token condition;
      if (!expectWord("UAG or HAG", &condition)) return false;
      bool ok = false;
      if (condition.text == "UAG") {
        ok = parseRefs(uagIndex_, "UAG", &rule->uags);
      } else if (condition.text == "HAG") {
        ok = parseRefs(hagIndex_, "HAG", &rule->hags);
      } else if (condition.text == "CALC") {
        // An error and not a skipped condition: a rule that lost its condition would apply to more
        // clients than the file says.
        ok = fail(condition, "CALC conditions are not supported");
      } else {
        ok = fail(condition, "expected UAG or HAG but found " + quoted(condition));
      }
      if (!ok) return false;
    }
    return take();
  }

  bool parseRefs(const std::map<std::string, int>& index, const std::string& kind,
                 std::vector<int>* refs) {
    if (!expectPunct('(')) return false;
    for (;;) {
      Token name;
      if (!expectWord(kind + " name", &name)) return false;
      auto it = index.find(name.text);
      if (it == index.end())
        return fail(name, kind + " " + dbd::shownName(name.text) + " is not defined");
      // Repeated conditions append to the same vector, so UAG(a) UAG(b) means the same as UAG(a,
      // b): either list is enough.
      refs->push_back(it->second);
      if (!isPunct(',')) break;
      if (!take()) return false;
    }
    return expectPunct(')');
  }

  dbd::Lexer lexer_;
  Token token_;
  std::string fileName_;
  // Held by reference, so the resolver must outlive the parser; parseAccessRules ensures that by
  // keeping the parser local.
  const HostResolver& resolve_;
  std::vector<std::string>* warnings_;
  // Maps list names to positions in the rules' uags_, with a separate map for hags_, so a UAG and
  // a HAG may share a name. Needed only while parsing, because finished rules hold the positions.
  std::map<std::string, int> uagIndex_;
  std::map<std::string, int> hagIndex_;
  dbd::ParseError error_;
};

Status parseAccessRules(const std::string& text, const std::string& fileName,
                        const HostResolver& resolve, AccessRules* rules,
                        std::vector<std::string>* warnings) {
  // Parsing fills a local object, so *rules and *warnings change only when the whole file is
  // accepted.
  AccessRules parsed;
  std::vector<std::string> found;
  AcfParser parser(text, fileName, resolve, &found);
  if (!parser.parse(&parsed)) return Status::Error(S_db_badField, parser.error().str());
  // Rules without a RULE would refuse every client everything, silently:
  // an empty file, or one cut short, is far likelier than that intent.
  if (parsed.ruleCount() == 0)
    return Status::Error(S_db_badField, fileName + ": no RULE in the access security file");
  *rules = std::move(parsed);
  if (warnings) warnings->insert(warnings->end(), found.begin(), found.end());
  return Status::Ok();
}

Status AccessPolicy::load(const std::string& path, const HostResolver& resolve) {
  std::shared_ptr<const AccessRules> rules;
  // An empty path skips the parsing and installs a null pointer, which rights answers with read
  // and write for everybody.
  if (!path.empty()) {
    std::string text, why;
    if (!dbd::readBoundedFile(path, kMaxFileBytes, &text, &why))
      return Status::Error(S_db_notFound,
                           dbd::shownName(path) + ": cannot read the access security file: " + why);
    auto parsed = std::make_shared<AccessRules>();
    std::vector<std::string> warnings;
    Status st = parseAccessRules(text, path, resolve, parsed.get(), &warnings);
    // Returning before the swap leaves the rules already in force untouched when the new file is
    // faulty.
    if (!st.ok()) return st;
    for (const std::string& w : warnings) std::cerr << w << "\n";
    rules = std::move(parsed);
  }
  {
    // Reading, parsing and host lookups, which can be slow, are finished by now; the lock covers
    // only the exchange, so rights calls are not held up by them.
    MutexLock lock(mutex_);
    rules_ = std::move(rules);
    fileName_ = path;
  }
  // Raised after the swap; the other way round, a reader could see the new count and still be
  // given the old rules.
  ++generation_;
  return Status::Ok();
}

std::uint32_t AccessPolicy::rights(const std::string& group, int level, const std::string& user,
                                   std::uint32_t address) const {
  // Copying the pointer keeps this rule set alive while it is evaluated without the lock, even if
  // load replaces it meanwhile.
  std::shared_ptr<const AccessRules> rules;
  {
    MutexLock lock(mutex_);
    rules = rules_;
  }
  if (!rules) return kRightRead | kRightWrite;
  return rules->rights(group, level, user, address);
}

std::string AccessPolicy::fileName() const {
  MutexLock lock(mutex_);
  return fileName_;
}

AccessPolicy& accessPolicy() { return Ioc::current().service<AccessPolicy>(); }

}  // namespace kv::ca
