// libCom's iocsh writes its own errors ("Command x not found.", "Illegal
// integer 'y'", "iocsh Error: Break") to the thread's standard error. The
// shell's thread gets this stream as its standard error, so each such line
// reaches the shell, which reports it as one of its own error lines, in
// order, with the script and line.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

namespace kv::shell {

class ErrorTap {
 public:
  using LineSink = std::function<void(const std::string& line)>;
  explicit ErrorTap(LineSink sink);
  ~ErrorTap();
  ErrorTap(const ErrorTap&) = delete;
  ErrorTap& operator=(const ErrorTap&) = delete;

  // The stream to install as a thread's standard error.
  std::FILE* stream() const { return stream_; }
  // Hands on a last line without its newline.
  void flush();

 private:
  static ssize_t write(void* cookie, const char* data, std::size_t size);
  LineSink sink_;
  std::string pending_;
  std::FILE* stream_ = nullptr;
};

// What the shell says for a line libCom wrote: "" to drop it (libCom's
// "iocsh Error: Break" after an error already reported); *isError tells an
// error from other output (a routine's errlogPrintf line), which passes
// unchanged. command: the command of the line being run.
std::string translateLibComLine(const std::string& line, const std::string& command,
                                const std::string& runningLine, bool* isError);

}  // namespace kv::shell
