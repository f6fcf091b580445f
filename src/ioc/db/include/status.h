// Status values of the host: a platform status code and a message. The code
// and its symbol and text are defined together in one table (status.cpp).
#pragma once

#include <string>

namespace kv {

class Status {
 public:
  Status() = default;  // success
  Status(long code, std::string message) : code_(code), message_(std::move(message)) {}

  static Status Ok() { return Status(); }
  static Status Error(long code, std::string message) { return Status(code, std::move(message)); }

  bool ok() const { return code_ == 0; }
  long code() const { return code_; }
  // Human text, e.g. "demo.db:12: record demo:x field NOA: Illegal field value".
  const std::string& message() const { return message_; }

 private:
  long code_ = 0;
  std::string message_;
};

// "S_db_BadSub" / "Subroutine not found" for a known code; for a system
// error (errno, module 0) its name and text, "EADDRINUSE" / "Address already
// in use"; for an unknown code the symbol is the number in hex and the text
// "unknown status".
std::string statusSymbol(long code);
std::string statusText(long code);
// What the platform prints for a status: its text; an unknown code with its number.
std::string statusDescription(long code);

}  // namespace kv
