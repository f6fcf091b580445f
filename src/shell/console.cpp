/*
 * Writes each text whole under one lock and flushes before releasing it, so writers on different
 * threads do not interleave.
 */
#include "console.h"

#define epicsStdioStdStreams
#define epicsStdioStdPrintfEtc
#include "epicsStdio.h"

namespace kv::shell {

void Console::print(const std::string& text) {
  MutexLock lock(mutex_);
  std::FILE* out = epicsGetThreadStdout();
  if (out == nullptr) out = out_;
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void Console::printFromOwnThread(const std::string& text) {
  MutexLock lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void Console::error(const std::string& line) {
  MutexLock lock(mutex_);
  std::FILE* out = epicsGetThreadStdout();
  // Pending output goes out first, so it precedes the error line when both streams share a
  // destination.
  std::fflush(out != nullptr ? out : out_);
  std::FILE* err = epicsGetThreadStderr();
  if (err == nullptr || err == tap_) err = err_;
  std::fwrite(line.data(), 1, line.size(), err);
  std::fputc('\n', err);
  std::fflush(err);
}

}  // namespace kv::shell
