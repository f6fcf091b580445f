// Commands of the Channel Access server: its report and the access security
// file. The server itself starts with iocInit and stops with the database.
#include <iostream>
#include <sstream>

#include "ca_server.h"
#include "host.h"
#include "shell.h"

namespace kv::shell {

namespace {

bool casr(Shell& shell, const Args& args) {
  std::ostringstream out;
  kv::ca::report(out, static_cast<int>(args.integer(0, 0)));
  shell.print(out.str());
  return true;
}

bool asSetFilename(Shell& shell, const Args& args) {
  Status st = kv::ca::setAccessSecurityFile(args.str(0));
  if (st.ok()) return true;
  shell.fail(args.command(), st.message());
  return false;
}

// dbcar [rec] [level]: the CA links of one record (or of all with no name or
// "*"); level 0 a summary, 1 each link, 2 also what it holds.
bool dbcar(Shell& shell, const Args& args) {
  std::string name = args.str(0);
  if (name == "*") name.clear();
  if (!name.empty() && !kv::findRecord(name)) {
    shell.fail(args.command(), "no record " + name);
    return false;
  }
  const int level = static_cast<int>(args.integer(1, 0));
  shell.print(kv::caLinkReport(name.empty() ? nullptr : name.c_str(), level));
  return true;
}

}  // namespace

void addCaCommands(CommandTable& table) {
  table.add({"casr",
             {{"level", ArgType::Int, true}},
             "Reports the Channel Access server: level 0 a summary, 1 each client, 2 their "
             "channels.",
             &guarded<casr>});
  table.add({"dbcar",
             {{"record", ArgType::String, true}, {"level", ArgType::Int, true}},
             "Reports CA links (of one record, or all with none or *): level 0 a summary, 1 "
             "each link's target, connection, updates and failed puts, 2 also what it holds.",
             &guarded<dbcar>});
  table.add({"asSetFilename",
             {{"file"}},
             "Sets the access security file (UAG, HAG, ASG, RULE) for Channel Access clients.",
             &guarded<asSetFilename>});
}

}  // namespace kv::shell
