// Shell commands: a name, typed arguments and a help text in a table. Each
// command is registered with libCom's iocsh, which reads the line, converts
// the arguments to their types and calls the command; a handler reads values
// that are already converted.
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
  std::string name;  // as help shows it: "record name", "[level]"
  ArgType type = ArgType::String;
  bool optional = false;
  bool rest = false;  // takes this and every further word (last argument only)
};

// The arguments of one call, in the order of the command's parameters.
// iocsh passes a string argument that was left out as nothing and a number
// left out as 0.
class Args {
 public:
  const std::string& command() const { return command_; }
  // A string argument (or a rest argument's first word) was given.
  bool has(std::size_t i) const { return i < given_.size() && given_[i]; }
  // The i-th string; "" when the argument was left out.
  const std::string& str(std::size_t i) const;
  // Numbers; fallback when the argument is 0 or was left out.
  long integer(std::size_t i, long fallback = 0) const;
  double real(std::size_t i, double fallback = 0.0) const;
  // The words of a rest argument at i.
  std::vector<std::string> from(std::size_t i) const;

 private:
  friend struct ArgsBuilder;
  std::string command_;
  std::vector<bool> given_;
  std::vector<std::string> strings_;
  std::vector<double> numbers_;
  std::vector<std::string> rest_;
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
  std::string usage() const;  // "dbpr 'record name' [level]", as iocsh's help shows it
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

 private:
  std::map<std::string, Command> commands_;
};

}  // namespace kv::shell
