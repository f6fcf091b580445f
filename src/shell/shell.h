// The shell: reads command lines from scripts, batch text, standard input or
// the interactive prompt and has libCom's iocsh run each one, against the
// platform's commands and ours (registered with iocshRegister). A failing
// line prints one error line and the shell goes on with the next one.
#pragma once

#include <cstdio>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "command_line.h"
#include "console.h"

namespace kv::shell {

class Monitors;
class ErrorTap;

class Shell {
 public:
  // Registers libCom's own commands; the caller adds ours and then calls
  // registerCommands(). One shell per process: iocsh calls back into it.
  explicit Shell(Console& console);
  ~Shell();  // stops the monitors
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  CommandTable& commands() { return commands_; }
  Monitors& monitors() { return *monitors_; }
  // Registers every command of the table with iocsh (again after changes).
  void registerCommands();

  // Output for commands (to the line's redirection, if any).
  void print(const std::string& text) { console_.print(text); }
  // One error line: "[script:line: ][command: ]message".
  void fail(const std::string& command, const std::string& message);
  // One warning line in the same form; the command goes on and has not failed.
  void warn(const std::string& message);
  // Marks the running command as failed (handlers returning false do this).
  void commandFailed();

  // Runs one line. counted: a failure makes failures() non-zero (false for
  // lines typed at the prompt). Returns false when the line failed.
  // macros ("A=1"): for this line only, over those of the scripts being read.
  bool runLine(const std::string& line, bool counted = true,
               const std::string& macros = "") noexcept;
  // Runs a script (also for "< file" and iocshLoad), echoing each line
  // before it runs; macros ("A=1,B=2") hold for its lines and the scripts it
  // includes. Relative names are relative to the working directory. False
  // when the file cannot be read or a line failed.
  bool runScript(const std::string& path, const std::string& macros = "") noexcept;
  // Runs lines from a stream until its end or exit; echo as for scripts.
  bool runStream(std::istream& in, const std::string& name, bool echo) noexcept;

  void requestExit() { exit_ = true; }
  bool exitRequested() const { return exit_; }
  int failures() const { return failures_; }

  // The names of every command iocsh knows (ours and libCom's), sorted.
  std::vector<std::string> commandNames();

  // Stops the monitors and shuts the IOC down; the destructor does it too.
  void shutdown() noexcept;

  // A line libCom wrote to this thread's standard error (from ErrorTap).
  void libComLine(const std::string& line);

 private:
  bool runExpanded(const std::string& line, const std::string& expanded);
  std::string scopeMacros() const;
  std::string where() const;
  struct Location {
    std::string file;
    int line = 0;
  };

  Console& console_;
  CommandTable commands_;
  std::unique_ptr<Monitors> monitors_;
  std::unique_ptr<ErrorTap> tap_;
  std::vector<Location> scripts_;    // the scripts being read, innermost last
  std::vector<std::string> scopes_;  // macros of iocshLoad, innermost last
  std::string line_;                 // the line iocsh is running
  bool failed_ = false;              // the running line failed
  bool registrationNoted_ = false;
  int errorLines_ = 0;           // error lines printed so far
  bool libComReported_ = false;  // libCom's error for the running line is out
  int failures_ = 0;
  bool exit_ = false;
  bool down_ = false;
};

// Registration of the command groups (shell_commands.cpp, db_commands.cpp,
// monitor.cpp, ca_commands.cpp, report_commands.cpp, scan_commands.cpp,
// dump_commands.cpp, field_test_commands.cpp).
void addShellCommands(CommandTable& table);
void addDatabaseCommands(CommandTable& table);
void addMonitorCommands(CommandTable& table);
void addCaCommands(CommandTable& table);
void addReportCommands(CommandTable& table);
void addScanCommands(CommandTable& table);
void addDumpCommands(CommandTable& table);
void addFieldTestCommands(CommandTable& table);

// Registers the table's commands with iocsh (iocsh_registry.cpp).
void registerWithIocsh(Shell& shell, const CommandTable& table);
// What fill() writes to this thread's standard output.
std::string capturedOutput(const std::function<void()>& fill);
// Runs libCom's own command of that name (one we replaced), with words as
// its arguments; false when there is none.
bool runLibComCommand(const std::string& name, const std::vector<std::string>& words);

}  // namespace kv::shell
