// The access configuration language and the rights it gives.
#include "acf.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/protocol.h"
#include "dbAccessDefs.h"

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

namespace {

struct Token {
  enum Kind { kWord, kString, kPunct, kEnd } kind = kEnd;
  std::string text;
  int line = 1;
  int column = 1;
};

// Words are anything but blanks, punctuation, quotes and comments: host
// names, user names and record names all fit.
class Lexer {
 public:
  explicit Lexer(const std::string& text) : text_(text) {}

  Token next() {
    skipBlanks();
    Token t;
    t.line = line_;
    t.column = column_;
    if (at_ >= text_.size()) return t;
    const char c = text_[at_];
    if (std::string("(){},").find(c) != std::string::npos) {
      t.kind = Token::kPunct;
      t.text = std::string(1, c);
      advance();
      return t;
    }
    if (c == '"') {
      t.kind = Token::kString;
      advance();
      while (at_ < text_.size() && text_[at_] != '"' && text_[at_] != '\n') {
        if (text_[at_] == '\\' && at_ + 1 < text_.size()) advance();
        t.text += text_[at_];
        advance();
      }
      if (at_ >= text_.size() || text_[at_] != '"') {
        error_ = "unterminated string";
        t.kind = Token::kEnd;
        return t;
      }
      advance();
      return t;
    }
    t.kind = Token::kWord;
    while (at_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[at_])) &&
           std::string("(){},\"#").find(text_[at_]) == std::string::npos) {
      t.text += text_[at_];
      advance();
    }
    return t;
  }
  const std::string& error() const { return error_; }

 private:
  void advance() {
    if (text_[at_] == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    ++at_;
  }
  void skipBlanks() {
    while (at_ < text_.size()) {
      if (std::isspace(static_cast<unsigned char>(text_[at_]))) {
        advance();
      } else if (text_[at_] == '#') {
        while (at_ < text_.size() && text_[at_] != '\n') advance();
      } else {
        break;
      }
    }
  }

  const std::string& text_;
  std::size_t at_ = 0;
  int line_ = 1;
  int column_ = 1;
  std::string error_;
};

struct ParseError {
  Token where;
  std::string message;
};

std::string describe(const Token& t) {
  switch (t.kind) {
    case Token::kEnd:
      return "the end of the file";
    case Token::kString:
      return "\"" + t.text + "\"";
    default:
      return "'" + t.text + "'";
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
    while (token_.kind != Token::kEnd) {
      const Token keyword = expectWord("UAG, HAG or ASG");
      if (keyword.text == "UAG") {
        parseList(rules, keyword, &uagIndex_, false);
      } else if (keyword.text == "HAG") {
        parseList(rules, keyword, &hagIndex_, true);
      } else if (keyword.text == "ASG") {
        parseGroup(rules);
      } else {
        fail(keyword, "expected UAG, HAG or ASG but found " + describe(keyword));
      }
    }
    if (!lexer_.error().empty()) fail(token_, lexer_.error());
  }

  std::string where(const Token& t) const {
    return fileName_ + ":" + std::to_string(t.line) + ":" + std::to_string(t.column);
  }

 private:
  void take() {
    token_ = lexer_.next();
    if (!lexer_.error().empty()) fail(token_, lexer_.error());
  }
  [[noreturn]] void fail(const Token& t, const std::string& message) {
    throw ParseError{t, message};
  }
  bool isPunct(char c) const { return token_.kind == Token::kPunct && token_.text[0] == c; }
  void expectPunct(char c) {
    if (!isPunct(c))
      fail(token_, std::string("expected '") + c + "' but found " + describe(token_));
    take();
  }
  Token expectWord(const std::string& what) {
    if (token_.kind != Token::kWord && token_.kind != Token::kString) {
      fail(token_, "expected " + what + " but found " + describe(token_));
    }
    Token t = token_;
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
    if (index->count(name)) fail(keyword, keyword.text + " " + name + " is defined twice");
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
            warnings_->push_back(where(member) + ": HAG " + name + ": host " + member.text +
                                 " does not resolve; it matches no client");
          }
          addresses.insert(found.begin(), found.end());
        } else {
          users.insert(member.text);
        }
        if (isPunct(',')) {
          take();
        } else if (!isPunct('}')) {
          fail(token_, "expected ',' or '}' but found " + describe(token_));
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
    if (rules->groups_.count(name)) fail(at, "ASG " + name + " is defined twice");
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
        fail(item, "expected RULE or INPx but found " + describe(item));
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
      fail(level, "access level must be a number from 0 to 255, not " + describe(level));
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
      fail(access, "expected NONE, READ or WRITE but found " + describe(access));
    }
    if (isPunct(',')) {
      take();
      const Token trap = expectWord("TRAPWRITE or NOTRAPWRITE");
      if (trap.text != "TRAPWRITE" && trap.text != "NOTRAPWRITE") {
        fail(trap, "expected TRAPWRITE or NOTRAPWRITE but found " + describe(trap));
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
        fail(condition, "expected UAG or HAG but found " + describe(condition));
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
      if (it == index.end()) fail(name, kind + " " + name.text + " is not defined");
      refs->push_back(it->second);
      if (!isPunct(',')) break;
      take();
    }
    expectPunct(')');
  }

  Lexer lexer_;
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
  *rules = std::move(parsed);
  if (warnings) warnings->insert(warnings->end(), found.begin(), found.end());
  return Status::Ok();
}

Status AccessPolicy::load(const std::string& path, const HostResolver& resolve) {
  std::shared_ptr<const AccessRules> rules;
  if (!path.empty()) {
    std::ifstream in(path);
    if (!in) return Status::Error(S_db_notFound, path + ": cannot read the access security file");
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = std::make_shared<AccessRules>();
    std::vector<std::string> warnings;
    Status st = parseAccessRules(text.str(), path, resolve, parsed.get(), &warnings);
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

AccessPolicy& accessPolicy() {
  static AccessPolicy* policy = new AccessPolicy;  // lives until exit, like the rules it holds
  return *policy;
}

}  // namespace kv::ca
