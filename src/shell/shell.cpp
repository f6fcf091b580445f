#include "shell.h"

#include <sstream>

#include "ca_server.h"
#include "host.h"
#include "iocsh.h"
#include "monitor.h"
#include "parse_util.h"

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
}  // namespace

Shell::Shell(Console& console) : console_(console), monitors_(new Monitors(console)) {}

Shell::~Shell() { shutdown(); }

void Shell::shutdown() noexcept {
  if (down_) return;
  down_ = true;
  try {
    monitors_->stop();
    kv::ca::stopServer();  // its clients go before the database does
    kv::iocShutdown();
  } catch (const std::exception& e) {
    console_.error(std::string("shutdown: ") + e.what());
  } catch (...) {
    console_.error("shutdown: internal error");
  }
}

void Shell::fail(const std::string& command, const std::string& message) {
  std::string line;
  if (!scripts_.empty()) {
    line = scripts_.back().file + ":" + std::to_string(scripts_.back().line) + ": ";
  }
  if (!command.empty()) line += command + ": ";
  console_.error(line + message);
}

bool Shell::runLine(const std::string& line, bool counted) noexcept {
  bool ok = false;
  try {
    CommandLine parsed;
    std::string error;
    if (parseCommandLine(line, env_, &parsed, &error)) {
      ok = runParsed(parsed);
    } else {
      fail("", error);
    }
  } catch (const std::exception& e) {
    fail("", std::string("internal error: ") + e.what());
  } catch (...) {
    fail("", "internal error");
  }
  if (!ok && counted) ++failures_;
  return ok;
}

bool Shell::runParsed(const CommandLine& line) {
  switch (line.kind) {
    case CommandLine::Kind::Empty:
      return true;
    case CommandLine::Kind::Include:
      return runScript(line.file);
    case CommandLine::Kind::Command:
      break;
  }
  const Command* command = commands_.find(line.name);
  if (command == nullptr && iocshFindCommand(line.name.c_str()) != nullptr) {
    return runIocshCommand(line);
  }
  if (command == nullptr) {
    fail("", "unknown command " + quoteInput(line.name, '\'') + " (help lists the commands)");
    return false;
  }
  Args args;
  std::string error;
  if (!CommandTable::bind(*command, line.args, &args, &error)) {
    fail(line.name, error);
    return false;
  }
  bool ok = command->handler(*this, args);
  // Events that the command caused show right after its own output.
  monitors_->drain();
  return ok;
}

// A command a library registered with the common library's shell (save and
// restore, ...): run there, with the words quoted again.
bool Shell::runIocshCommand(const CommandLine& line) {
  std::string text = line.name;
  for (const std::string& arg : line.args) {
    text += " \"";
    for (char c : arg) {
      if (c == '"' || c == '\\') text += '\\';
      text += c;
    }
    text += '"';
  }
  bool ok = iocshCmd(text.c_str()) == 0;
  monitors_->drain();
  return ok;
}

bool Shell::runScript(const std::string& path) noexcept {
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
  return runStream(in, path, true);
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
      if (echo && line.find_first_not_of(" \t") != std::string::npos) print(line + "\n");
      if (!runLine(line)) ok = false;
    }
  } catch (...) {
    fail("", "internal error reading " + name);
    ok = false;
    ++failures_;
  }
  return ok;
}

}  // namespace kv::shell
