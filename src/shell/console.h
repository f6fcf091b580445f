// The shell's output: command results to one stream, error lines to the
// other. Lines from the monitor printer thread and from commands never mix
// within a line. A command's output follows the redirection iocsh set for
// the calling thread (`dbl > file`, `2> file`).
#pragma once

#include <cstdio>
#include <string>

#include "mutex.h"

namespace kv::shell {

class Console {
 public:
  Console(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

  // Writes text as it is and flushes, so output keeps its order with the
  // error lines when both streams go to one place.
  void print(const std::string& text);
  // As print, from a thread libCom did not start: such a thread has no
  // redirection, and asking libCom for it would give the thread a record
  // that libCom 7.0.3.1 never frees.
  void printFromOwnThread(const std::string& text);
  // Writes one line (a newline is added) to the error stream.
  void error(const std::string& line);
  // The stream that is the shell thread's standard error only to catch
  // libCom's own errors: error lines bypass it.
  void setTap(std::FILE* tap) { tap_ = tap; }

 private:
  Mutex mutex_;  // one writer at a time on the streams
  std::FILE* out_;
  std::FILE* err_;
  std::FILE* tap_ = nullptr;
};

}  // namespace kv::shell
