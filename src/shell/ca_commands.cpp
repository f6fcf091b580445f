// Commands of the Channel Access server: its report and the access security
// file. The server itself starts with iocInit and stops with the database.
#include <iostream>
#include <sstream>

#include "ca_server.h"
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

}  // namespace

void addCaCommands(CommandTable& table) {
  table.add({"casr",
             {{"level", ArgType::Int, true}},
             "Reports the Channel Access server: level 0 a summary, 1 each client, 2 their "
             "channels.",
             &guarded<casr>});
  table.add({"asSetFilename",
             {{"file"}},
             "Sets the access security file (UAG, HAG, ASG, RULE) for Channel Access clients.",
             &guarded<asSetFilename>});
}

}  // namespace kv::shell
