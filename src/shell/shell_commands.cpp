// Commands of the shell itself: help, exit, the environment, echo, sleep.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "shell.h"

extern char** environ;

namespace kv::shell {

namespace {

bool help(Shell& shell, const Args& args) {
  if (args.has(0)) {
    const Command* command = shell.commands().find(args.str(0));
    if (command == nullptr) {
      shell.fail(args.command(), "unknown command " + quoteInput(args.str(0), '\''));
      return false;
    }
    shell.print(command->usage() + "\n  " + command->help + "\n");
    return true;
  }
  std::string text = "Commands (help <command> for its arguments):\n";
  for (const Command* command : shell.commands().all()) {
    text += "  " + command->usage() + "\n";
  }
  shell.print(text);
  return true;
}

bool exitShell(Shell& shell, const Args&) {
  shell.requestExit();
  return true;
}

bool envSet(Shell& shell, const Args& args) {
  if (args.str(0).empty() || args.str(0).find('=') != std::string::npos) {
    shell.fail(args.command(), "bad variable name " + quoteInput(args.str(0), '\''));
    return false;
  }
  if (::setenv(args.str(0).c_str(), args.str(1).c_str(), 1) != 0) {
    shell.fail(args.command(), "cannot set " + args.str(0));
    return false;
  }
  return true;
}

bool envShow(Shell& shell, const Args& args) {
  if (args.has(0)) {
    const char* value = std::getenv(args.str(0).c_str());
    if (value == nullptr) {
      shell.fail(args.command(), args.str(0) + " is not set");
      return false;
    }
    shell.print(args.str(0) + "=" + value + "\n");
    return true;
  }
  std::string text;
  for (char** e = environ; *e != nullptr; ++e) text += std::string(*e) + "\n";
  shell.print(text);
  return true;
}

bool echo(Shell& shell, const Args& args) {
  std::string text;
  for (const std::string& word : args.from(0)) text += (text.empty() ? "" : " ") + word;
  shell.print(text + "\n");
  return true;
}

bool threadSleep(Shell& shell, const Args& args) {
  double seconds = args.real(0);
  if (!(seconds >= 0 && seconds < 1e6)) {
    shell.fail(args.command(), "seconds must be between 0 and 1e6");
    return false;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return true;
}

}  // namespace

void addShellCommands(CommandTable& table) {
  table.add({"help",
             {{"command", ArgType::String, true}},
             "Lists the commands, or shows one command's arguments and what it does.",
             &guarded<help>});
  table.add({"exit", {}, "Ends the shell (and the IOC).", &guarded<exitShell>});
  table.add({"epicsEnvSet",
             {{"name"}, {"value"}},
             "Sets an environment variable; $(name) and ${name} in later lines expand to it.",
             &guarded<envSet>});
  table.add({"epicsEnvShow",
             {{"name", ArgType::String, true}},
             "Prints one environment variable, or all of them.",
             &guarded<envShow>});
  table.add({"echo",
             {{"text", ArgType::String, true, true}},
             "Prints its arguments, separated by blanks.",
             &guarded<echo>});
  table.add({"epicsThreadSleep",
             {{"seconds", ArgType::Double}},
             "Waits; scanning and monitors go on meanwhile.",
             &guarded<threadSleep>});
}

}  // namespace kv::shell
