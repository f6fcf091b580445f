// kvioc: the IOC program. Runs a startup script, then commands from the
// prompt (on a terminal), from standard input, or from -x.
#include <readline/history.h>
#include <readline/readline.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "autosave.h"
#include "ca_server.h"
#include "dbCommon.h"
#include "host.h"
#include "ioc.h"
#include "shell.h"

namespace {

constexpr int kExitFailed = 1;  // a command failed
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: kvioc [-x 'command; command' ...] [script]\n"
    "  Runs the startup script, then the -x commands and exits; without -x reads\n"
    "  commands from the prompt (a terminal) or from standard input.\n"
    "  The exit status is 1 when a command of the script, -x or standard input failed.\n";

struct Options {
  std::string script;
  std::vector<std::string> batch;  // -x texts
};

bool parseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-x") {
      if (++i == argc) return false;
      options->batch.push_back(argv[i]);
    } else if (arg == "-h" || arg == "--help" || (arg.size() > 1 && arg[0] == '-')) {
      return false;
    } else if (options->script.empty()) {
      options->script = arg;
    } else {
      return false;
    }
  }
  return true;
}

kv::shell::Shell* completing = nullptr;
std::vector<std::string> candidates;

// Tab completion: command names for the first word, record names after it.
char* nextCandidate(const char* text, int state) {
  static std::size_t next;
  if (state == 0) next = 0;
  std::size_t length = std::strlen(text);
  while (next < candidates.size()) {
    const std::string& c = candidates[next++];
    if (c.compare(0, length, text) == 0) return strdup(c.c_str());
  }
  return nullptr;
}

char** complete(const char* text, int start, int) {
  candidates.clear();
  std::string before(rl_line_buffer, static_cast<std::size_t>(start));
  if (before.find_first_not_of(" \t") == std::string::npos) {
    candidates = completing->commandNames();
  } else {
    for (const dbCommon* record : kv::records()) candidates.push_back(record->name);
  }
  rl_attempted_completion_over = 1;  // no file names
  return rl_completion_matches(text, &nextCandidate);
}

void runInteractive(kv::shell::Shell& shell) {
  completing = &shell;
  rl_attempted_completion_function = &complete;
  rl_basic_word_break_characters = const_cast<char*>(" \t\n\"'(),");
  const char* ps1 = std::getenv("IOCSH_PS1");
  const std::string prompt = ps1 != nullptr ? ps1 : "kvioc> ";
  std::string previous;
  while (!shell.exitRequested()) {
    char* raw = readline(prompt.c_str());
    if (raw == nullptr) {  // end of input
      std::fputs("\n", stdout);
      break;
    }
    std::string line = raw;
    std::free(raw);
    if (line.find_first_not_of(" \t") != std::string::npos && line != previous) {
      add_history(line.c_str());
      previous = line;
    }
    shell.runLine(line, false);  // a typo at the prompt is not the program's failure
  }
}

}  // namespace

// Record support keeps its channel buffers for the life of the process, as on
// the platform; the shutdown at exit drops the records that point at them, so
// a leak checker (sanitizer builds) would report those buffers. libCom's
// iocshRun keeps the definitions it parses from its macros (40 bytes for each
// line run with iocshLoad's macros): the library's, not ours to free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libkelVox.so\nleak:macParseDefns\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  // The IOC this program runs; its iocInit starts the CA server and
  // save/restore on their init hooks, and the shell's shutdown stops them.
  std::unique_ptr<kv::Ioc> ioc = kv::Ioc::create();
  kv::ca::registerServer();
  kv::shell::Console console(stdout, stderr);
  kv::shell::Shell shell(console);
  kv::shell::addShellCommands(shell.commands());
  kv::shell::addDatabaseCommands(shell.commands());
  kv::shell::addMonitorCommands(shell.commands());
  kv::shell::addCaCommands(shell.commands());
  kv::shell::addReportCommands(shell.commands());
  kv::shell::addScanCommands(shell.commands());
  kv::shell::addDumpCommands(shell.commands());
  kv::shell::addFieldTestCommands(shell.commands());
  kv::autosave::registerAutosave();
  shell.registerCommands();

  if (!options.script.empty()) shell.runScript(options.script);
  for (const std::string& text : options.batch) {
    for (const std::string& command : kv::shell::splitCommands(text)) {
      if (shell.exitRequested()) break;
      shell.runLine(command);
    }
  }
  if (options.batch.empty() && !shell.exitRequested()) {
    if (isatty(STDIN_FILENO)) {
      runInteractive(shell);
    } else {
      shell.runStream(std::cin, "<stdin>", true);
    }
  }
  shell.shutdown();
  return shell.failures() == 0 ? 0 : kExitFailed;
}
