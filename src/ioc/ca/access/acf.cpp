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

namespace kv::ca {

std::vector<std::uint32_t> resolveHost(const std::string& host) {
  in_addr literal{};
  if (inet_pton(AF_INET, host.c_str(), &literal) == 1) return {ntohl(literal.s_addr)};
  addrinfo hints{};
  hints.ai_family = AF_INET;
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
  auto it = groups_.find(group.empty() ? "DEFAULT" : group);
  if (it == groups_.end()) it = groups_.find("DEFAULT");
  if (it == groups_.end()) return 0;
  std::uint32_t rights = 0;
  for (const Rule& rule : it->second) {
    if (rule.level < level) continue;
    bool userOk = rule.uags.empty();
    for (int u : rule.uags) userOk = userOk || uags_[u].count(user);
    bool hostOk = rule.hags.empty();
    for (int h : rule.hags) hostOk = hostOk || hags_[h].count(address);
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

struct ParseError {
  Token where;
  std::string message;
};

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

class AcfParser {
 public:
  AcfParser(const std::string& text, const std::string& fileName, const HostResolver& resolve,
            std::vector<std::string>* warnings)
      : lexer_(text), fileName_(fileName), resolve_(resolve), warnings_(warnings) {}

  // Throws ParseError at the first fault.
  void parse(AccessRules* rules) {
    take();
    while (token_.kind != TokenKind::kEnd) {
      const Token keyword = expectWord("UAG, HAG or ASG");
      if (keyword.text == "UAG") {
        parseList(rules, keyword, &uagIndex_, false);
      } else if (keyword.text == "HAG") {
        parseList(rules, keyword, &hagIndex_, true);
      } else if (keyword.text == "ASG") {
        parseGroup(rules);
      } else {
        fail(keyword, "expected UAG, HAG or ASG but found " + quoted(keyword));
      }
    }
  }

  std::string where(const Token& t) const {
    return fileName_ + ":" + std::to_string(t.line) + ":" + std::to_string(t.column);
  }

 private:
  void take() {
    token_ = lexer_.next();
    if (token_.kind == TokenKind::kError) fail(token_, token_.text);
  }
  [[noreturn]] void fail(const Token& t, const std::string& message) {
    throw ParseError{t, message};
  }
  bool isPunct(char c) const {
    const bool punct = token_.kind != TokenKind::kWord && token_.kind != TokenKind::kString &&
                       token_.kind != TokenKind::kEnd;
    return punct && token_.text.size() == 1 && token_.text[0] == c;
  }
  void expectPunct(char c) {
    if (!isPunct(c)) fail(token_, std::string("expected '") + c + "' but found " + quoted(token_));
    take();
  }
  Token expectWord(const std::string& what) {
    if (token_.kind != TokenKind::kWord && token_.kind != TokenKind::kString) {
      fail(token_, "expected " + what + " but found " + quoted(token_));
    }
    Token t = token_;
    if (t.kind == TokenKind::kString) t.text = dbd::unescape(t.text);
    take();
    return t;
  }
  std::string parenName(const std::string& what) {
    expectPunct('(');
    std::string name = expectWord(what).text;
    expectPunct(')');
    return name;
  }

  // UAG(name) { a, b } or HAG(name) { host, host }
  void parseList(AccessRules* rules, const Token& keyword, std::map<std::string, int>* index,
                 bool hosts) {
    const std::string name = parenName(keyword.text + " name");
    if (index->count(name))
      fail(keyword, keyword.text + " " + dbd::shownName(name) + " is defined twice");
    std::set<std::string> users;
    std::set<std::uint32_t> addresses;
    if (isPunct('{')) {
      take();
      while (!isPunct('}')) {
        const Token member = expectWord(hosts ? "a host name" : "a user name");
        if (hosts) {
          const std::vector<std::uint32_t> found =
              resolve_ ? resolve_(member.text) : std::vector<std::uint32_t>{};
          if (found.empty() && warnings_) {
            warnings_->push_back(where(member) + ": HAG " + dbd::shownName(name) + ": host " +
                                 dbd::shownName(member.text) +
                                 " does not resolve; it matches no client");
          }
          addresses.insert(found.begin(), found.end());
        } else {
          users.insert(member.text);
        }
        if (isPunct(',')) {
          take();
        } else if (!isPunct('}')) {
          fail(token_, "expected ',' or '}' but found " + quoted(token_));
        }
      }
      take();
    }
    if (hosts) {
      (*index)[name] = static_cast<int>(rules->hags_.size());
      rules->hags_.push_back(std::move(addresses));
    } else {
      (*index)[name] = static_cast<int>(rules->uags_.size());
      rules->uags_.push_back(std::move(users));
    }
  }

  // ASG(name) { INPx(pv) RULE(level, NONE|READ|WRITE[, TRAPWRITE]) { conditions } }
  void parseGroup(AccessRules* rules) {
    const Token at = token_;
    const std::string name = parenName("ASG name");
    if (rules->groups_.count(name)) fail(at, "ASG " + dbd::shownName(name) + " is defined twice");
    std::vector<AccessRules::Rule>& group = rules->groups_[name];
    if (!isPunct('{')) return;
    take();
    while (!isPunct('}')) {
      const Token item = expectWord("RULE or INPx");
      if (item.text == "RULE") {
        group.push_back(parseRule());
      } else if (item.text.size() == 4 && item.text.compare(0, 3, "INP") == 0 &&
                 item.text[3] >= 'A' && item.text[3] <= 'L') {
        // Inputs feed CALC conditions only, which are not supported.
        parenName("a record name");
      } else {
        fail(item, "expected RULE or INPx but found " + quoted(item));
      }
    }
    take();
  }

  AccessRules::Rule parseRule() {
    AccessRules::Rule rule;
    expectPunct('(');
    const Token level = expectWord("an access level");
    char* end = nullptr;
    const long value = std::strtol(level.text.c_str(), &end, 10);
    if (level.text.empty() || *end != '\0' || value < 0 || value > 255) {
      fail(level, "access level must be a number from 0 to 255, not " + quoted(level));
    }
    rule.level = static_cast<int>(value);
    expectPunct(',');
    const Token access = expectWord("NONE, READ or WRITE");
    if (access.text == "NONE") {
      rule.rights = 0;
    } else if (access.text == "READ") {
      rule.rights = kRightRead;
    } else if (access.text == "WRITE") {
      rule.rights = kRightRead | kRightWrite;
    } else {
      fail(access, "expected NONE, READ or WRITE but found " + quoted(access));
    }
    if (isPunct(',')) {
      take();
      const Token trap = expectWord("TRAPWRITE or NOTRAPWRITE");
      if (trap.text != "TRAPWRITE" && trap.text != "NOTRAPWRITE") {
        fail(trap, "expected TRAPWRITE or NOTRAPWRITE but found " + quoted(trap));
      }
    }
    expectPunct(')');
    if (!isPunct('{')) return rule;
    take();
    while (!isPunct('}')) {
      const Token condition = expectWord("UAG or HAG");
      if (condition.text == "UAG") {
        parseRefs(uagIndex_, "UAG", &rule.uags);
      } else if (condition.text == "HAG") {
        parseRefs(hagIndex_, "HAG", &rule.hags);
      } else if (condition.text == "CALC") {
        fail(condition, "CALC conditions are not supported");
      } else {
        fail(condition, "expected UAG or HAG but found " + quoted(condition));
      }
    }
    take();
    return rule;
  }

  void parseRefs(const std::map<std::string, int>& index, const std::string& kind,
                 std::vector<int>* refs) {
    expectPunct('(');
    for (;;) {
      const Token name = expectWord(kind + " name");
      auto it = index.find(name.text);
      if (it == index.end()) fail(name, kind + " " + dbd::shownName(name.text) + " is not defined");
      refs->push_back(it->second);
      if (!isPunct(',')) break;
      take();
    }
    expectPunct(')');
  }

  dbd::Lexer lexer_;
  Token token_;
  std::string fileName_;
  const HostResolver& resolve_;
  std::vector<std::string>* warnings_;
  std::map<std::string, int> uagIndex_;
  std::map<std::string, int> hagIndex_;
};

Status parseAccessRules(const std::string& text, const std::string& fileName,
                        const HostResolver& resolve, AccessRules* rules,
                        std::vector<std::string>* warnings) {
  AccessRules parsed;
  std::vector<std::string> found;
  AcfParser parser(text, fileName, resolve, &found);
  try {
    parser.parse(&parsed);
  } catch (const ParseError& e) {
    return Status::Error(S_db_badField, parser.where(e.where) + ": " + e.message);
  }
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
  if (!path.empty()) {
    std::string text, why;
    if (!dbd::readBoundedFile(path, kMaxFileBytes, &text, &why))
      return Status::Error(S_db_notFound,
                           dbd::shownName(path) + ": cannot read the access security file: " + why);
    auto parsed = std::make_shared<AccessRules>();
    std::vector<std::string> warnings;
    Status st = parseAccessRules(text, path, resolve, parsed.get(), &warnings);
    if (!st.ok()) return st;
    for (const std::string& w : warnings) std::cerr << w << "\n";
    rules = std::move(parsed);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_ = std::move(rules);
    fileName_ = path;
  }
  ++generation_;
  return Status::Ok();
}

std::uint32_t AccessPolicy::rights(const std::string& group, int level, const std::string& user,
                                   std::uint32_t address) const {
  std::shared_ptr<const AccessRules> rules;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rules = rules_;
  }
  if (!rules) return kRightRead | kRightWrite;
  return rules->rights(group, level, user, address);
}

std::string AccessPolicy::fileName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fileName_;
}

AccessPolicy& accessPolicy() { return Ioc::current().service<AccessPolicy>(); }

}  // namespace kv::ca
