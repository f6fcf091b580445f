// dbmon / dbunmon: the shell's commands over its monitors.
#include "caeventmask.h"
#include "field_text.h"
#include "monitor.h"
#include "shell.h"

namespace kv::shell {

namespace {

bool dbmon(Shell& shell, const Args& args) {
  long mask = args.integer(1, DBE_VALUE | DBE_ALARM);
  // The upper bound is all four bits together, 1 + 2 + 4 + 8 = 15. Checking the signed value first
  // keeps a negative mask from turning into a large unsigned one.
  if (mask <= 0 || mask > (DBE_VALUE | DBE_LOG | DBE_ALARM | DBE_PROPERTY)) {
    shell.fail(args.command(), "mask must be 1 to 15 (VALUE 1, LOG 2, ALARM 4, PROPERTY 8)");
    return false;
  }
  Status status = shell.monitors().add(args.str(0), static_cast<unsigned>(mask));
  if (status.ok()) return true;
  shell.fail(args.command(), statusLine(status));
  return false;
}

bool dbunmon(Shell& shell, const Args& args) {
  if (!args.has(0)) {
    shell.monitors().removeAll();
    return true;
  }
  // Monitors are keyed by the name as typed to dbmon, so one started as "t:x" is not found as
  // "t:x.VAL".
  if (shell.monitors().remove(args.str(0))) return true;
  shell.fail(args.command(), "no monitor on " + quoteInput(args.str(0), '\''));
  return false;
}

}  // namespace

void addMonitorCommands(CommandTable& table) {
  table.add({"dbmon",
             {{"field"}, {"mask", ArgType::Int, true}},
             "Prints the field's value now and at each event, camonitor style; mask: "
             "VALUE 1, LOG 2, ALARM 4 (default 5).",
             &guarded<dbmon>});
  // The field is optional, so dispatch lets the command through without it and dbunmon ends all
  // monitors.
  table.add({"dbunmon",
             {{"field", ArgType::String, true}},
             "Ends the monitor of a field, or all monitors.",
             &guarded<dbunmon>});
}

}  // namespace kv::shell
