#include "expansion.h"

#include <cstdlib>
#include <memory>

#include "command_line.h"
#include "macLib.h"
#include "macro_scan.h"
#include "parse_util.h"

namespace kv::shell {

namespace {

struct Handle {
  MAC_HANDLE* h = nullptr;
  ~Handle() {
    if (h != nullptr) macDeleteHandle(h);
  }
};

}  // namespace

bool expandLine(const std::string& line, const std::string& macros, std::string* out,
                std::string* error) {
  *error = macroLimitError(line);
  if (error->empty()) *error = macroLimitError(macros);
  if (!error->empty()) return false;
  const char* environment[] = {"", "environ", nullptr, nullptr};
  Handle handle;
  if (macCreateHandle(&handle.h, environment) != 0) {
    *error = "cannot create a macro handle";
    return false;
  }
  macSuppressWarning(handle.h, 1);
  if (!macros.empty()) {
    if (!kv::dbd::installMacroDefinitions(handle.h, macros)) {
      *error = "bad macro definitions " + kv::dbd::quoteInput(macros, '\'');
      return false;
    }
  }
  // Each value expands to at most MAC_SIZE characters, so the result is
  // bounded; one pass into a buffer of the longest line allowed (memory is
  // touched only as far as the result goes).
  const std::size_t capacity = kMaxLineBytes + 2;
  std::unique_ptr<char[]> buffer = kv::dbd::macroBuffer(capacity);
  long n = macExpandString(handle.h, line.c_str(), buffer.get(), static_cast<long>(capacity));
  std::size_t length = static_cast<std::size_t>(n < 0 ? -n : n);
  if (length + 1 >= capacity) {
    *error = "macro expansion longer than " + std::to_string(kMaxLineBytes) + " bytes";
    return false;
  }
  out->assign(buffer.get(), length);
  return true;
}

}  // namespace kv::shell
