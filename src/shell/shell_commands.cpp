// Commands of the shell itself where ours replace libCom's: help with our
// descriptions, the environment with checked names, echo of every word,
// cd with a clear error, scripts and lines run through the shell's reader
// (so its limits hold), and iocLogInit. exit is the shell's own (shell.cpp).
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "command_line.h"
#include "iocsh.h"
#include "shell.h"

// POSIX leaves this declaration to the program; the array ends with a null pointer, which stops
// the loop in envShow.
extern char** environ;

namespace kv::shell {

namespace {

// A pattern may match several commands or none, so help leaves it to libCom's listing and never
// reports it as unknown.
bool isGlob(const std::string& name) { return name.find_first_of("*?[") != std::string::npos; }

// libCom's help (the listing, or each matching command's arguments), then
// our description of each of our commands named exactly.
bool help(Shell& shell, const Args& args) {
  std::vector<std::string> names = args.from(0);
  // Without names this prints the whole listing and the loop below does nothing, so a bare help
  // succeeds.
  runLibComCommand("help", names);
  bool ok = true;
  for (const std::string& name : names) {
    if (isGlob(name)) continue;
    // Our table is asked first, then iocsh's registry: a command known only to iocsh adds nothing
    // here. An unknown name doesn't end the loop, so "help nosuch echo" still describes echo and
    // then returns false.
    if (const Command* command = shell.commands().find(name)) {
      shell.print("  " + command->help + "\n");
    } else if (iocshFindCommand(name.c_str()) == nullptr) {
      shell.fail(args.command(), "unknown command " + quoteInput(name, '\''));
      ok = false;
    }
  }
  return ok;
}

bool envSet(Shell& shell, const Args& args) {
  const std::string& name = args.str(0);
  // These characters belong to the $(name) and ${name} syntax or separate words, so a variable
  // named with them could not be referred to reliably in later lines; setenv itself refuses an
  // empty name or one with '='.
  if (name.empty() || name.find_first_of("=$(){} \t") != std::string::npos) {
    shell.fail(args.command(), "bad variable name " + quoteInput(name, '\''));
    return false;
  }
  if (args.str(1).size() > kMaxMacroValueBytes) {
    // Gives the sizes rather than the value, which keeps the error line short.
    shell.fail(args.command(), name + ": value longer than " + std::to_string(kMaxMacroValueBytes) +
                                   " bytes (" + std::to_string(args.str(1).size()) + " bytes)");
    return false;
  }
  // The final 1 replaces an existing value; setenv copies both strings, so the arguments need not
  // outlive the call.
  if (::setenv(name.c_str(), args.str(1).c_str(), 1) != 0) {
    shell.fail(args.command(), "cannot set " + name);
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
  // A blank goes in front of a word once there is text before it, so the words "a", "", "b" give
  // "a  b" with two blanks.
  for (const std::string& word : args.from(0)) text += (text.empty() ? "" : " ") + word;
  shell.print(text + "\n");
  return true;
}

bool threadSleep(Shell& shell, const Args& args) {
  double seconds = args.real(0);
  // Written as a negated range so that NaN is refused too, since every comparison with it is
  // false. 0 passes and 1e6 itself does not.
  if (!(seconds >= 0 && seconds < 1e6)) {
    shell.fail(args.command(), "seconds must be between 0 and 1e6");
    return false;
  }
  // Blocks only the calling thread; fractions count, so 0.25 waits 250 ms.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return true;
}

bool cd(Shell& shell, const Args& args) {
  // The working directory belongs to the whole process, so relative names used by other threads
  // change meaning as well.
  if (::chdir(args.str(0).c_str()) == 0) return true;
  shell.fail(args.command(),
             "cannot change to " + quoteInput(args.str(0), '\'') + ": " + std::strerror(errno));
  return false;
}

// The macros become a scope inside those of the scripts already being read, and the result is
// false if the file cannot be read or any of its lines failed.
bool load(Shell& shell, const Args& args) { return shell.runScript(args.str(0), args.str(1)); }

// The argument is treated as a line of its own, with the same length, NUL and expansion checks. It
// is always counted, so its failure shows in failures() even when the outer line was typed at the
// prompt.
bool run(Shell& shell, const Args& args) { return shell.runLine(args.str(0), true, args.str(1)); }

// As for run but with no macros of its own; those of the enclosing scripts still hold.
bool command(Shell& shell, const Args& args) { return shell.runLine(args.str(0)); }

// Returns true so that a startup script calling it goes on without a counted failure.
bool logInit(Shell& shell, const Args&) {
  shell.print(
      "iocLogInit: remote logging is not available in kvioc; messages stay on this "
      "console\n");
  return true;
}

}  // namespace

// Fills the table only; iocsh can call these handlers once Shell::registerCommands() has passed
// the table on.
void addShellCommands(CommandTable& table) {
  const ArgType S = ArgType::String;
  table.add({"help",
             {{"[command ...]", S, true, true}},
             "Lists the commands, or shows the arguments of the commands matching each "
             "pattern (help db*) and what ours do.",
             &guarded<help>});
  table.add({"epicsEnvSet",
             {{"name"}, {"value", S, true}},
             "Sets an environment variable; $(name) and ${name} in later lines expand to it.",
             &guarded<envSet>});
  table.add({"epicsEnvShow",
             {{"[name]", S, true}},
             "Prints one environment variable, or all of them.",
             &guarded<envShow>});
  table.add({"echo",
             {{"text", S, true, true}},
             "Prints its arguments, separated by blanks.",
             &guarded<echo>});
  table.add({"epicsThreadSleep",
             {{"seconds", ArgType::Double}},
             "Waits; scanning and monitors go on meanwhile.",
             &guarded<threadSleep>});
  table.add({"cd",
             {{"directory name"}},
             "Changes the working directory (relative file names start there).",
             &guarded<cd>});
  table.add({"iocshLoad",
             {{"pathname"}, {"macros", S, true}},
             "Runs a script with macros \"A=1,B=2\" for its lines.",
             &guarded<load>});
  table.add({"iocshRun",
             {{"command"}, {"macros", S, true}},
             "Runs one command line with macros \"A=1,B=2\".",
             &guarded<run>});
  table.add({"iocshCmd", {{"command"}}, "Runs one command line.", &guarded<command>});
  table.add({"iocLogInit",
             {},
             "Remote logging: not available here; messages stay on the console.",
             &guarded<logInit>});
}

}  // namespace kv::shell
