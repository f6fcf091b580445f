#include "console.h"

namespace kv::shell {

void Console::print(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void Console::error(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::fflush(out_);
  std::fwrite(line.data(), 1, line.size(), err_);
  std::fputc('\n', err_);
  std::fflush(err_);
}

}  // namespace kv::shell
