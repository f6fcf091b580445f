// The shell's output: command results to one stream, error lines to the
// other. Lines from the monitor printer thread and from commands never mix
// within a line.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace kv::shell {

class Console {
 public:
  Console(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

  // Writes text as it is and flushes, so output keeps its order with the
  // error lines when both streams go to one place.
  void print(const std::string& text);
  // Writes one line (a newline is added) to the error stream.
  void error(const std::string& line);

 private:
  std::mutex mutex_;
  std::FILE* out_;
  std::FILE* err_;
};

}  // namespace kv::shell
