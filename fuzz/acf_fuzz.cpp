// The access security file loader: any text, parsed over rules already in
// force. No input may crash; a refused file says where (its name first),
// in one line of a few hundred bytes at most, and leaves the rules before
// as they were; an accepted one has a RULE and gives only read and write
// rights.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "access/acf.h"
#include "core/protocol.h"
#include "fuzz_support.h"

namespace {

using kv::ca::AccessRules;

constexpr std::size_t kMaxMessageBytes = 300;
constexpr std::uint32_t kAll = kv::ca::kRightRead | kv::ca::kRightWrite;

// Names resolve without the network: "h<n>" is 10.0.0.n, others not at all.
std::vector<std::uint32_t> fakeResolve(const std::string& host) {
  if (host.size() >= 2 && host.size() <= 4 && host[0] == 'h')
    return {0x0A000000u + static_cast<std::uint32_t>(host[1])};
  return {};
}

const AccessRules& before() {
  static const AccessRules* rules = [] {
    auto* r = new AccessRules;
    if (!kv::ca::parseAccessRules("ASG(DEFAULT) { RULE(1, READ) }", "before.acf", fakeResolve, r,
                                  nullptr)
             .ok())
      std::abort();
    return r;
  }();
  return *rules;
}

void checkMessage(const std::string& message, const std::string& input, const char* what) {
  if (message.rfind("fuzz.acf", 0) != 0)
    kv::fuzz::fail(std::string(what) + " does not start with the file name", input, message);
  if (message.size() > kMaxMessageBytes)
    kv::fuzz::fail(std::string(what) + " is longer than a few hundred bytes", input,
                   message.substr(0, 400));
  if (message.find('\n') != std::string::npos)
    kv::fuzz::fail(std::string(what) + " is more than one line", input, message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  AccessRules rules = before();
  std::vector<std::string> warnings;
  const kv::Status st = kv::ca::parseAccessRules(input, "fuzz.acf", fakeResolve, &rules, &warnings);
  for (const std::string& w : warnings) checkMessage(w, input, "a warning");
  if (!st.ok()) {
    checkMessage(st.message(), input, "an error");
    if (rules.groupCount() != 1 || rules.ruleCount() != 1 ||
        rules.rights("", 1, "anyone", 1) != kv::ca::kRightRead)
      kv::fuzz::fail("a refused file changed the rules", input, st.message());
    kv::fuzz::note("error: " + st.message());
    return 0;
  }
  if (rules.ruleCount() == 0) kv::fuzz::fail("a file without a RULE was accepted", input);
  for (const char* group : {"", "DEFAULT", "A", "x"}) {
    for (int level = 0; level <= 2; ++level) {
      for (std::uint32_t address : {0x0A000068u, 0x7F000001u}) {
        if ((rules.rights(group, level, "u", address) & ~kAll) != 0)
          kv::fuzz::fail("rights other than read and write", input);
      }
    }
  }
  kv::fuzz::note("accepted: " + std::to_string(rules.groupCount()) + " groups, " +
                 std::to_string(rules.ruleCount()) + " rules");
  return 0;
}
