#include "shell.h"

#include <algorithm>
#include <sstream>

#define epicsStdioStdStreams
#define epicsStdioStdPrintfEtc
#include "epicsStdio.h"
#include "errlog.h"
#include "error_tap.h"
#include "expansion.h"
#include "host.h"
#include "iocsh.h"
#include "libComRegister.h"
#include "monitor.h"
#include "parse_util.h"
#include "source_loc.h"

namespace kv::shell {

namespace {
// Deeper includes are taken for a script that includes itself.
constexpr std::size_t kMaxIncludeDepth = 16;
// A startup script is read whole before it runs, so it is bounded too.
constexpr std::size_t kMaxScriptBytes = 64 << 20;

enum class LineRead { kLine, kEnd, kTooLong };

// One line without its newline, of at most kMaxLineBytes: input with no
// newline at all (a device, a binary file) cannot grow the line without end.
LineRead readLine(std::istream& in, std::string* line) {
  line->clear();
  std::streambuf* buffer = in.rdbuf();
  for (;;) {
    int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) return line->empty() ? LineRead::kEnd : LineRead::kLine;
    if (c == '\n') return LineRead::kLine;
    if (line->size() >= kMaxLineBytes) return LineRead::kTooLong;
    line->push_back(static_cast<char>(c));
  }
}

// The platform's generated registration routine, "<app>_registerRecordDeviceDriver",
// unless a library registered a command of that name.
bool isRegisterRecordDeviceDriver(const std::string& command) {
  static const std::string suffix = "_registerRecordDeviceDriver";
  return command.size() > suffix.size() &&
         command.compare(command.size() - suffix.size(), suffix.size(), suffix) == 0 &&
         iocshFindCommand(command.c_str()) == nullptr;
}

std::string tooLong(std::size_t size) {
  return "line longer than " + std::to_string(kMaxLineBytes) + " bytes (" + std::to_string(size) +
         " bytes)";
}

// iocsh echoes a script's comment lines too, except those starting "#-".
bool echoed(const std::string& line) {
  std::size_t first = line.find_first_not_of(" \t");
  if (first == std::string::npos) return false;
  return line.compare(first, 2, "#-") != 0;
}
}  // namespace

Shell::Shell(Console& console)
    : console_(console),
      monitors_(new Monitors(console)),
      tap_(new ErrorTap([this](const std::string& line) { libComLine(line); })) {
  libComRegister();
  // iocsh's own errors on this thread come to libComLine.
  epicsSetThreadStderr(tap_->stream());
  console_.setTap(tap_->stream());
}

Shell::~Shell() {
  shutdown();
  epicsSetThreadStderr(nullptr);
  console_.setTap(nullptr);
}

void Shell::registerCommands() { registerWithIocsh(*this, commands_); }

void Shell::shutdown() noexcept {
  if (down_) return;
  down_ = true;
  try {
    monitors_->stop();
    kv::iocShutdown();  // the CA server's clients first, then the database
  } catch (const std::exception& e) {
    console_.error(std::string("shutdown: ") + e.what());
  } catch (...) {
    console_.error("shutdown: internal error");
  }
}

std::string Shell::where() const {
  if (scripts_.empty()) return "";
  return kv::dbd::formatLocation(scripts_.back().file, scripts_.back().line) + ": ";
}

void Shell::fail(const std::string& command, const std::string& message) {
  failed_ = true;
  ++errorLines_;
  console_.error(where() + (command.empty() ? "" : command + ": ") + message);
}

void Shell::warn(const std::string& message) { console_.error(where() + message); }

void Shell::commandFailed() {
  failed_ = true;
  iocshSetError(1);
}

void Shell::libComLine(const std::string& line) {
  std::vector<std::string> words;
  std::string error;
  splitWords(line_, &words, &error);
  bool isError = false;
  std::string text =
      translateLibComLine(line, words.empty() ? std::string() : words[0], line_, &isError);
  if (!isError) {
    console_.error(line);
  } else if (!text.empty() && !libComReported_) {
    // One line per failing line: libCom names each undefined macro again.
    libComReported_ = true;
    fail("", text);
  }
}

std::string Shell::scopeMacros() const {
  std::string macros;
  for (const std::string& scope : scopes_) {
    if (scope.empty()) continue;
    macros += (macros.empty() ? "" : ",") + scope;
  }
  return macros;
}

bool Shell::runLine(const std::string& line, bool counted, const std::string& macros) noexcept {
  bool ok = false;
  try {
    scopes_.push_back(macros);
    struct Pop {
      std::vector<std::string>& scopes;
      ~Pop() { scopes.pop_back(); }
    } pop{scopes_};
    failed_ = false;
    std::string expanded, error;
    std::size_t nul = line.find('\0');
    if (line.size() > kMaxLineBytes) {
      fail("", tooLong(line.size()));
    } else if (nul != std::string::npos) {
      // Names reach C interfaces, which would end them at a NUL unseen.
      fail("", "NUL character at byte " + std::to_string(nul + 1) + " of the line");
    } else if (!expandLine(line, scopeMacros(), &expanded, &error)) {
      fail("", error);
    } else {
      ok = runExpanded(line, expanded);
    }
  } catch (const std::exception& e) {
    fail("", std::string("internal error: ") + e.what());
  } catch (...) {
    fail("", "internal error");
  }
  if (!ok && counted) ++failures_;
  return ok;
}

bool Shell::runExpanded(const std::string& line, const std::string& expanded) {
  std::size_t first = expanded.find_first_not_of(" \t\r");
  if (first == std::string::npos || expanded[first] == '#') return true;
  std::vector<std::string> words;
  std::string error;
  if (expanded[first] == '<') {
    // An include: read by the shell, so that its limits hold for it too.
    if (!splitWords(expanded.substr(first + 1), &words, &error)) {
      fail("", error);
      return false;
    }
    if (words.size() != 1) {
      fail("", "'<' takes exactly one script file name");
      return false;
    }
    return runScript(words[0]);
  }
  splitWords(expanded, &words, &error);  // iocsh reports a bad quote itself
  const std::string command = words.empty() ? std::string() : words[0];
  if (command == "exit") {  // iocsh would end only its own reading
    requestExit();
    return true;
  }
  if (isRegisterRecordDeviceDriver(command)) {
    if (!registrationNoted_) {
      print(command + ": nothing to do: dlload and dbLoadDatabase have registered everything\n");
      registrationNoted_ = true;
    }
    return true;
  }
  std::string outer = line_;  // iocshCmd runs lines within a line
  line_ = line;
  std::string macros = scopeMacros();
  failed_ = false;
  const int errorsBefore = errorLines_;
  libComReported_ = false;
  int status = iocshRun(line.c_str(), macros.empty() ? nullptr : macros.c_str());
  tap_->flush();
  // Messages that routines queued on the error log come before what follows.
  errlogFlush();
  // Events that the command caused show right after its own output.
  std::fflush(stdout);
  // A library's command that failed through iocshSetError without a word.
  if (status != 0 && errorLines_ == errorsBefore) fail(command, "failed");
  monitors_->drain();
  line_ = outer;
  return status == 0 && !failed_;
}

bool Shell::runScript(const std::string& path, const std::string& macros) noexcept {
  if (scripts_.size() >= kMaxIncludeDepth) {
    fail("", "cannot include " + quoteInput(path, '\'') + ": scripts nested too deep");
    ++failures_;
    return false;
  }
  std::string text, why;
  if (!kv::dbd::readBoundedFile(path, kMaxScriptBytes, &text, &why)) {
    fail("", "cannot open script " + quoteInput(path, '\'') + ": " + why);
    ++failures_;
    return false;
  }
  std::istringstream in(std::move(text));
  scopes_.push_back(macros);
  bool ok = runStream(in, path, true);
  scopes_.pop_back();
  return ok;
}

bool Shell::runStream(std::istream& in, const std::string& name, bool echo) noexcept {
  bool ok = true;
  try {
    scripts_.push_back({name, 0});
    struct Pop {
      std::vector<Location>& scripts;
      ~Pop() { scripts.pop_back(); }
    } pop{scripts_};
    std::string line;
    while (!exit_) {
      LineRead read = readLine(in, &line);
      if (read == LineRead::kEnd) break;
      ++scripts_.back().line;
      if (read == LineRead::kTooLong) {
        fail("", "line longer than " + std::to_string(kMaxLineBytes) + " bytes; the rest of " +
                     name + " is not read");
        ++failures_;
        return false;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (echo && echoed(line)) print(line + "\n");
      if (!runLine(line)) ok = false;
    }
  } catch (...) {
    fail("", "internal error reading " + name);
    ok = false;
    ++failures_;
  }
  return ok;
}

std::string capturedOutput(const std::function<void()>& fill) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* capture = open_memstream(&text, &size);
  if (capture == nullptr) return "";
  std::FILE* saved = epicsGetThreadStdout();
  epicsSetThreadStdout(capture);
  fill();
  epicsSetThreadStdout(saved);
  std::fclose(capture);
  std::string output(text, size);
  std::free(text);
  return output;
}

std::vector<std::string> Shell::commandNames() {
  std::vector<std::string> names;
  for (const Command* c : commands_.all()) names.push_back(c->name);
  // libCom's own: from its help listing.
  std::istringstream lines(capturedOutput([] { runLibComCommand("help", {}); }));
  std::string line;
  std::getline(lines, line);  // "Type 'help <command>' ..."
  for (std::string word; lines >> word;) names.push_back(word);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace kv::shell
