/*
 * Gives handlers bounds-checked reads of one call's converted arguments, and keeps the table in
 * which commands are found by name. An index past the stored values reads as an argument left out,
 * so handlers can ask for optional ones directly.
 */
#include "command.h"

#include "shell.h"

namespace kv::shell {

const std::string& Args::str(std::size_t i) const {
  static const std::string empty;
  return i < strings_.size() ? strings_[i] : empty;
}

long Args::integer(std::size_t i, long fallback) const {
  // The cast drops any fraction before the zero test: 0.5 gives the fallback here, but 0.5 in
  // real().
  long v = i < numbers_.size() ? static_cast<long>(numbers_[i]) : 0;
  return v != 0 ? v : fallback;
}

double Args::real(std::size_t i, double fallback) const {
  double v = i < numbers_.size() ? numbers_[i] : 0.0;
  return v != 0.0 ? v : fallback;
}

std::vector<std::string> Args::from(std::size_t i) const {
  if (i >= strings_.size() || !has(i)) return {};
  // The first word is kept among the ordinary strings and the later ones in rest_, so both are
  // joined.
  std::vector<std::string> words{strings_[i]};
  words.insert(words.end(), rest_.begin(), rest_.end());
  return words;
}

std::string Command::usage() const {
  std::string text = name;
  for (const Param& a : args) {
    text += ' ';
    text += a.name.find(' ') == std::string::npos || a.rest ? a.name : "'" + a.name + "'";
  }
  return text;
}

bool reportException(Shell& shell, const Args& args, const std::exception* e) noexcept {
  shell.fail(args.command(),
             e != nullptr ? std::string("internal error: ") + e->what() : "internal error");
  return false;
}

void CommandTable::add(Command command) {
  std::string name = command.name;
  commands_[name] = std::move(command);
}

// The pointer leads into the map: adding other names leaves it valid, adding the same name
// overwrites its target.
const Command* CommandTable::find(const std::string& name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<const Command*> CommandTable::all() const {
  std::vector<const Command*> list;
  for (const auto& entry : commands_) list.push_back(&entry.second);
  return list;
}

}  // namespace kv::shell
