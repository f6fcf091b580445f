// Access security: the rules of an access configuration file (UAG, HAG,
// ASG with RULE(level, NONE|READ|WRITE) and UAG()/HAG() conditions) and the
// process-wide policy that the server asks for each channel's rights.
//
// Channel Access has no authentication: the user is the name the client
// states. A host rule matches the connection's real peer address; HAG host
// names are resolved to addresses when the file is loaded.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "mutex.h"
#include "status.h"

namespace kv::ca {

class AccessRules {
 public:
  // kRightRead | kRightWrite for a field of access level `level` (its asl)
  // in access group `group`: every rule of the group with a level of at
  // least the field's whose conditions hold adds its rights. An empty group
  // name, or one the file does not define, means DEFAULT; without a DEFAULT
  // group nothing is allowed.
  std::uint32_t rights(const std::string& group, int level, const std::string& user,
                       std::uint32_t address) const;
  std::size_t groupCount() const { return groups_.size(); }
  std::size_t ruleCount() const;

 private:
  friend class AcfParser;
  struct Rule {
    int level = 0;
    std::uint32_t rights = 0;
    std::vector<int> uags;  // any of them holds the user (none listed: anyone)
    std::vector<int> hags;  // any of them holds the address
  };
  std::vector<std::set<std::string>> uags_;
  std::vector<std::set<std::uint32_t>> hags_;
  std::map<std::string, std::vector<Rule>> groups_;
};

// IPv4 addresses (host order) of a host name or dotted address; empty when
// it does not resolve.
using HostResolver = std::function<std::vector<std::uint32_t>(const std::string& host)>;
std::vector<std::uint32_t> resolveHost(const std::string& host);

// Parses the text of an access configuration file. On error *rules is
// unchanged and the status says what and where (file:line:column); text
// without any RULE is an error too.
// warnings: host names that did not resolve (they match no client).
Status parseAccessRules(const std::string& text, const std::string& fileName,
                        const HostResolver& resolve, AccessRules* rules,
                        std::vector<std::string>* warnings);

// The rules in force for the whole process: none (everyone reads and
// writes) until a file is loaded.
class AccessPolicy {
 public:
  // Loads path (empty: back to no rules), a regular file of a few MB at
  // most. On error the rules in force stay.
  Status load(const std::string& path, const HostResolver& resolve = resolveHost);
  std::uint32_t rights(const std::string& group, int level, const std::string& user,
                       std::uint32_t address) const;
  // Changes whenever rights may have changed: new rules, or a record's group.
  std::uint64_t generation() const { return generation_.load(); }
  void groupChanged() { ++generation_; }
  std::string fileName() const;

 private:
  mutable Mutex mutex_;
  std::shared_ptr<const AccessRules> rules_ GUARDED_BY(mutex_);  // null: no rules
  std::string fileName_ GUARDED_BY(mutex_);
  std::atomic<std::uint64_t> generation_{1};
};

// The current IOC's rules (asSetFilename), kept across its iocShutdown.
AccessPolicy& accessPolicy();

}  // namespace kv::ca
