// The shell's command line: byte 0 picks how the rest becomes a line (as it
// is, or repeated to 64 KiB or past the longest line the shell accepts), the line is parsed against
// a small environment that holds a 1 MiB value, and the same text is split as -x does. No line may
// crash or make the parser hold more than the bound: a parsed line's words come to at most
// kMaxLineBytes, longer lines are refused, and every error is one line of a few hundred bytes at
// most.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "command_line.h"
#include "fuzz_support.h"

namespace {

using kv::shell::kMaxLineBytes;

constexpr std::size_t kMaxMessageBytes = 300;

const std::map<std::string, std::string>& environment() {
  static const auto* vars = new std::map<std::string, std::string>{
      {"A", "1"}, {"EMPTY", ""}, {"REF", "$(A)"}, {"Q", "\"'"}, {"BIG", std::string(1 << 20, 'b')}};
  return *vars;
}

bool lookUp(const std::string& name, std::string* value) {
  auto it = environment().find(name);
  if (it == environment().end()) return false;
  *value = it->second;
  return true;
}

// piece repeated up to size bytes, by doubling.
std::string repeatedTo(const std::string& piece, std::size_t size) {
  std::string text = piece;
  if (text.empty()) return text;
  while (text.size() < size) text.append(text, 0, std::min(text.size(), size - text.size()));
  return text;
}

void checkMessage(const std::string& error, const std::string& input) {
  if (error.empty()) kv::fuzz::fail("a refused line has no message", input);
  if (error.size() > kMaxMessageBytes)
    kv::fuzz::fail("an error message is longer than a few hundred bytes", input,
                   error.substr(0, 400));
  if (error.find('\n') != std::string::npos)
    kv::fuzz::fail("an error message is more than one line", input, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string piece = input.substr(1);
  std::string line;
  // Mostly short lines, which explore the syntax fastest.
  switch (data[0] % 16) {
    case 14:
      line = repeatedTo(piece, 64 << 10);
      break;
    case 15:
      line = repeatedTo(piece, kMaxLineBytes + 1);
      break;
    default:
      line = piece;
      break;
  }

  kv::shell::CommandLine parsed;
  std::string error;
  const bool ok = kv::shell::parseCommandLine(line, lookUp, &parsed, &error);
  if (line.size() > kMaxLineBytes && ok)
    kv::fuzz::fail("a line past the limit was accepted", input);
  if (!ok) {
    checkMessage(error, input);
  } else {
    std::size_t held = parsed.name.size() + parsed.file.size();
    for (const std::string& arg : parsed.args) held += arg.size();
    if (held > kMaxLineBytes)
      kv::fuzz::fail("a parsed line holds more than the longest line", input,
                     std::to_string(held) + " bytes");
  }
  kv::fuzz::note(ok ? "parsed, " + std::to_string(parsed.args.size()) + " arguments"
                    : "error: " + error);

  if (line.size() == piece.size()) {
    std::size_t pieces = 0;
    for (const std::string& command : kv::shell::splitCommands(line)) pieces += command.size();
    if (pieces > line.size()) kv::fuzz::fail("split commands hold more than the text", input);
  }
  return 0;
}
