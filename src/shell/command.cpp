#include "command.h"

#include <cerrno>
#include <cstdlib>

#include "shell.h"

namespace kv::shell {

bool parseInteger(const std::string& text, long* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

bool parseDouble(const std::string& text, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (errno == ERANGE || *end != '\0') return false;
  *value = v;
  return true;
}

const std::string& Args::str(std::size_t i) const {
  static const std::string empty;
  return i < words_.size() ? words_[i] : empty;
}

long Args::integer(std::size_t i, long fallback) const {
  long v = fallback;
  if (has(i)) parseInteger(words_[i], &v);  // checked in bind
  return v;
}

double Args::real(std::size_t i, double fallback) const {
  double v = fallback;
  if (has(i)) parseDouble(words_[i], &v);
  return v;
}

std::vector<std::string> Args::from(std::size_t i) const {
  if (i >= words_.size()) return {};
  return std::vector<std::string>(words_.begin() + i, words_.end());
}

std::string Command::usage() const {
  std::string text = name;
  for (const Param& a : args) {
    std::string word = a.rest ? a.name + "..." : a.name;
    text += a.optional ? " [" + word + "]" : " " + word;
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

const Command* CommandTable::find(const std::string& name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<const Command*> CommandTable::all() const {
  std::vector<const Command*> list;
  for (const auto& entry : commands_) list.push_back(&entry.second);
  return list;
}

bool CommandTable::bind(const Command& command, const std::vector<std::string>& words, Args* args,
                        std::string* error) {
  const std::vector<Param>& params = command.args;
  bool takesRest = !params.empty() && params.back().rest;
  if (!takesRest && words.size() > params.size()) {
    *error = "too many arguments (usage: " + command.usage() + ")";
    return false;
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& param = params[i];
    if (i >= words.size()) {
      if (param.optional) break;
      *error = "missing argument '" + param.name + "' (usage: " + command.usage() + ")";
      return false;
    }
    std::size_t last = param.rest ? words.size() : i + 1;
    for (std::size_t w = i; w < last; ++w) {
      long l;
      double d;
      if (param.type == ArgType::Int && !parseInteger(words[w], &l)) {
        *error =
            "argument '" + param.name + "' must be an integer, not " + quoteInput(words[w], '\'');
        return false;
      }
      if (param.type == ArgType::Double && !parseDouble(words[w], &d)) {
        *error =
            "argument '" + param.name + "' must be a number, not " + quoteInput(words[w], '\'');
        return false;
      }
    }
  }
  args->command_ = command.name;
  args->words_ = words;
  return true;
}

}  // namespace kv::shell
