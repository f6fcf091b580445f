// Shell commands: a name, typed arguments and a help text in a table. The
// table checks the words of a line against the argument list before a
// handler runs, so a handler reads values that are already valid.
#pragma once

#include <exception>
#include <map>
#include <string>
#include <vector>

#include "parse_util.h"

namespace kv::shell {

// Messages that repeat what the user typed show it through this.
using kv::dbd::quoteInput;
using kv::dbd::shownName;

class Shell;

enum class ArgType { String, Int, Double };

struct Param {
  std::string name;
  ArgType type = ArgType::String;
  bool optional = false;
  bool rest = false;  // takes this and every further word (last argument only)
};

// The bound arguments of one call, in the order of the command's parameters.
class Args {
 public:
  const std::string& command() const { return command_; }
  bool has(std::size_t i) const { return i < words_.size(); }
  // The i-th word; "" when the argument was left out.
  const std::string& str(std::size_t i) const;
  // Checked numbers; fallback when the argument was left out.
  long integer(std::size_t i, long fallback = 0) const;
  double real(std::size_t i, double fallback = 0.0) const;
  // The words of a rest argument starting at i.
  std::vector<std::string> from(std::size_t i) const;

 private:
  friend class CommandTable;
  std::string command_;
  std::vector<std::string> words_;
};

// A handler prints its results and errors through the shell and returns
// false when the command failed. Handlers are noexcept: declare them with
// guarded<> so that an exception becomes an error line, never a crash.
using Handler = bool (*)(Shell& shell, const Args& args) noexcept;

struct Command {
  std::string name;
  std::vector<Param> args;
  std::string help;
  Handler handler = nullptr;
  std::string usage() const;  // "dbpr record [level]"
};

// Reports an exception that reached a handler's boundary; false.
bool reportException(Shell& shell, const Args& args, const std::exception* e) noexcept;

// The noexcept boundary around a handler body that may throw.
template <bool (*Body)(Shell&, const Args&)>
bool guarded(Shell& shell, const Args& args) noexcept {
  try {
    return Body(shell, args);
  } catch (const std::exception& e) {
    return reportException(shell, args, &e);
  } catch (...) {
    return reportException(shell, args, nullptr);
  }
}

class CommandTable {
 public:
  // Adds or replaces the command of that name.
  void add(Command command);
  const Command* find(const std::string& name) const;
  std::vector<const Command*> all() const;  // sorted by name

  // Checks words against command's arguments: every required argument
  // present, numbers that read whole, no extra words. False with *error set.
  static bool bind(const Command& command, const std::vector<std::string>& words, Args* args,
                   std::string* error);

 private:
  std::map<std::string, Command> commands_;
};

// Whole-text number reading (C rules: 0x hex, leading 0 octal for integers).
bool parseInteger(const std::string& text, long* value);
bool parseDouble(const std::string& text, double* value);

}  // namespace kv::shell
