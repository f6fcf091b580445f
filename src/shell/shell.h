// The shell: runs command lines from scripts, batch text, standard input or
// the interactive prompt against a table of commands. A failing line prints
// one error line and the shell goes on with the next one.
#pragma once

#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "command_line.h"
#include "console.h"

namespace kv::shell {

class Monitors;

class Shell {
 public:
  explicit Shell(Console& console);
  ~Shell();  // stops the monitors
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  CommandTable& commands() { return commands_; }
  Monitors& monitors() { return *monitors_; }

  // Output for commands.
  void print(const std::string& text) { console_.print(text); }
  // One error line: "[script:line: ][command: ]message".
  void fail(const std::string& command, const std::string& message);

  // Runs one line. counted: a failure makes failures() non-zero (false for
  // lines typed at the prompt). Returns false when the line failed.
  bool runLine(const std::string& line, bool counted = true) noexcept;
  // Runs a script (also for "< file"), echoing each line before it runs;
  // relative names are relative to the working directory. False when the
  // file cannot be read or a line failed.
  bool runScript(const std::string& path) noexcept;
  // Runs lines from a stream until its end or exit; echo as for scripts.
  bool runStream(std::istream& in, const std::string& name, bool echo) noexcept;

  void requestExit() { exit_ = true; }
  bool exitRequested() const { return exit_; }
  int failures() const { return failures_; }

  // Stops the monitors and shuts the IOC down; the destructor does it too.
  void shutdown() noexcept;

 private:
  bool runParsed(const CommandLine& line);
  bool runIocshCommand(const CommandLine& line);
  struct Location {
    std::string file;
    int line = 0;
  };

  Console& console_;
  CommandTable commands_;
  std::unique_ptr<Monitors> monitors_;
  EnvLookup env_ = processEnvironment();
  std::vector<Location> scripts_;  // the scripts being read, innermost last
  int failures_ = 0;
  bool exit_ = false;
  bool down_ = false;
};

// Registration of the command groups (shell_commands.cpp, db_commands.cpp,
// monitor.cpp).
void addShellCommands(CommandTable& table);
void addDatabaseCommands(CommandTable& table);
void addMonitorCommands(CommandTable& table);
void addCaCommands(CommandTable& table);

}  // namespace kv::shell
