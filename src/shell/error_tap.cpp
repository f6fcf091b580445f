/*
 * Turns a stdio stream into a callback for each line, and rewords libCom's messages for the shell.
 * Bytes written to the stream arrive in ErrorTap::write, which gathers them in pending_ until a
 * newline and then calls the sink; flush hands on an unfinished rest. translateLibComLine keeps no
 * state and is not called by the tap: it recognizes a line by its fixed beginning and ending.
 */
#include "error_tap.h"

#include <cstring>

#include "parse_util.h"

namespace kv::shell {

// The stream keeps this object's address as its cookie, so the object must not move while the
// stream is open. Without buffering, lines reach the sink as they are written, not at some later
// flush. stream_ stays null if fopencookie fails.
ErrorTap::ErrorTap(LineSink sink) : sink_(std::move(sink)) {
  cookie_io_functions_t io{};
  io.write = &ErrorTap::write;
  stream_ = fopencookie(this, "w", io);
  if (stream_ != nullptr) std::setvbuf(stream_, nullptr, _IONBF, 0);
}

ErrorTap::~ErrorTap() {
  if (stream_ != nullptr) std::fclose(stream_);
}

ssize_t ErrorTap::write(void* cookie, const char* data, std::size_t size) {
  auto* tap = static_cast<ErrorTap*>(cookie);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != '\n') {
      // A line of bounded length: the rest of a longer one is dropped.
      if (tap->pending_.size() < (1u << 20)) tap->pending_.push_back(data[i]);
      continue;
    }
    std::string line;
    // pending_ is emptied before the sink runs, so a sink that writes to the stream starts a fresh
    // line.
    line.swap(tap->pending_);
    tap->sink_(line);
  }
  return static_cast<ssize_t>(size);
}

void ErrorTap::flush() {
  if (pending_.empty()) return;
  std::string line;
  line.swap(pending_);
  sink_(line);
}

namespace {

bool startsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool endsWith(const std::string& text, const char* suffix) {
  std::size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The text between prefix and suffix of line, when it has both.
bool between(const std::string& line, const char* prefix, const char* suffix, std::string* part) {
  if (!startsWith(line, prefix) || !endsWith(line, suffix)) return false;
  std::size_t a = std::strlen(prefix), b = std::strlen(suffix);
  // Prefix and suffix may not share characters: "Illegal integer '" alone passes both tests with
  // its one quote, but its 17 characters are fewer than 17 + 1.
  if (line.size() < a + b) return false;
  *part = line.substr(a, line.size() - a - b);
  return true;
}

}  // namespace

std::string translateLibComLine(const std::string& line, const std::string& command,
                                const std::string& runningLine, bool* isError) {
  using kv::dbd::quoteInput;
  *isError = true;
  std::string part;
  if (line == "iocsh Error: Break") return "";
  if (between(line, "Command ", " not found.", &part)) {
    return "unknown command " + quoteInput(part, '\'') + " (help lists the commands)";
  }
  if (between(line, "Illegal integer '", "'", &part)) {
    return command + ": argument must be an integer, not " + quoteInput(part, '\'');
  }
  if (between(line, "Illegal double '", "'", &part)) {
    return command + ": argument must be a number, not " + quoteInput(part, '\'');
  }
  if (between(line, "macLib: macro ", "", &part)) {
    // Only the name before this phrase is kept; the string being expanded is dropped.
    std::size_t end = part.find(" is undefined (expanding string ");
    if (end != std::string::npos) {
      return "undefined macro " + kv::dbd::macroReference(part.substr(0, end));
    }
    std::size_t self = part.find(" is recursive (expanding string ");
    if (self != std::string::npos) {
      return "recursive macro " + kv::dbd::macroReference(part.substr(0, self));
    }
  }
  if (line == "Unbalanced quote.") return "unclosed quote in " + quoteInput(runningLine, '\'');
  if (line == "Illegal redirection.") return "bad redirection in " + quoteInput(runningLine, '\'');
  if (between(line, "Can't open ", "", &part)) return command + ": cannot open " + part;
  *isError = false;
  return line;
}

}  // namespace kv::shell
