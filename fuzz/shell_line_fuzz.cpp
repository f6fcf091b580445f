// The shell's command line: byte 0 picks how the rest becomes a line (as it
// is, or repeated to 64 KiB or past the longest line the shell accepts), and
// the line goes through what the shell does before libCom's iocsh runs it:
// the macro limits, the expansion with libCom's macro library over a small
// environment that holds a 64 KiB value, and the word split of an include;
// the same text is split as -x does. No line may crash, take long (nested
// references cost the macro library time that grows with each level), make
// the expansion hold more than the longest line, or get an error message
// longer than a few hundred bytes or of more than one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "command_line.h"
#include "expansion.h"
#include "fuzz_support.h"

namespace {

using kv::shell::kMaxLineBytes;

constexpr std::size_t kMaxMessageBytes = 300;

void setEnvironment() {
  static const bool done = [] {
    ::setenv("A", "1", 1);
    ::setenv("EMPTY", "", 1);
    ::setenv("REF", "$(A)", 1);
    ::setenv("Q", "\"'", 1);
    ::setenv("BIG", std::string(kv::shell::kMaxMacroValueBytes, 'b').c_str(), 1);
    return true;
  }();
  (void)done;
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
  setEnvironment();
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
  // The shell refuses a longer line before anything reads it.
  if (line.size() > kMaxLineBytes) line.resize(kMaxLineBytes);

  std::string expanded, error;
  const bool ok = kv::shell::expandLine(line, "M=$(A),N", &expanded, &error);
  if (!ok) {
    checkMessage(error, input);
  } else {
    if (expanded.size() > kMaxLineBytes)
      kv::fuzz::fail("an expanded line holds more than the longest line", input,
                     std::to_string(expanded.size()) + " bytes");
    std::vector<std::string> words;
    if (kv::shell::splitWords(expanded, &words, &error)) {
      std::size_t held = 0;
      for (const std::string& w : words) held += w.size();
      if (held > expanded.size()) kv::fuzz::fail("the words hold more than the line", input);
    } else {
      checkMessage(error, input);
    }
  }
  kv::fuzz::note(ok ? "expanded to " + std::to_string(expanded.size()) + " bytes"
                    : "error: " + error);

  if (line.size() == piece.size()) {
    std::size_t pieces = 0;
    for (const std::string& command : kv::shell::splitCommands(line)) pieces += command.size();
    if (pieces > line.size()) kv::fuzz::fail("split commands hold more than the text", input);
  }
  return 0;
}
