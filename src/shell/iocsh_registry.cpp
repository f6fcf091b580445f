// Our commands in libCom's iocsh: each gets an iocshFuncDef with typed
// arguments and one of a fixed set of entry points (iocsh passes a command
// nothing but its arguments, so the entry point tells which command it is).
#include <array>
#include <deque>
#include <map>
#include <utility>

#include "iocsh.h"
#include "shell.h"

namespace kv::shell {

// Turns the argument buffer iocsh fills into an Args. given_, strings_ and numbers_ hold one entry
// per declared parameter, so index i means command.args[i] in each of them; a parameter the loop
// does not reach stays not given, empty and 0.
struct ArgsBuilder {
  static Args build(const Command& command, const iocshArgBuf* buf) {
    Args args;
    args.command_ = command.name;
    std::size_t n = command.args.size();
    args.given_.assign(n, false);
    args.strings_.assign(n, std::string());
    args.numbers_.assign(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const Param& p = command.args[i];
      if (p.rest) {
        // iocsh's argv starts one word early: at the command name or the
        // argument before this one.
        for (int w = 1; w < buf[i].aval.ac; ++w) {
          const char* word = buf[i].aval.av[w];
          // The first word belongs to the parameter itself, later ones to rest_: for "cmd a b c"
          // with a rest parameter at index 0, "a" goes to strings_[0], "b" and "c" to rest_.
          // Without words ac is 1, the loop does not run and the parameter stays not given.
          if (w == 1) {
            args.given_[i] = true;
            args.strings_[i] = word != nullptr ? word : "";
          } else {
            args.rest_.push_back(word != nullptr ? word : "");
          }
        }
        break;
      }
      switch (p.type) {
        case ArgType::String:
          // Null means the argument was omitted; an empty string typed as "" counts as given.
          args.given_[i] = buf[i].sval != nullptr;
          if (buf[i].sval != nullptr) args.strings_[i] = buf[i].sval;
          break;
        case ArgType::Int:
          args.numbers_[i] = buf[i].ival;
          args.given_[i] = true;
          break;
        case ArgType::Double:
          args.numbers_[i] = buf[i].dval;
          args.given_[i] = true;
          break;
      }
    }
    return args;
  }
};

namespace {

// iocsh keeps the address of def, and def points into the other members, so a Slot must neither
// move nor go away once it is registered.
struct Slot {
  Command command;
  std::vector<iocshArg> args;
  std::vector<const iocshArg*> pointers;
  iocshFuncDef def{};
};

// More entry points than the shell has commands; a library's own commands
// register with iocsh directly and need none.
constexpr std::size_t kSlots = 128;

// A deque, because emplace_back leaves the existing slots at their addresses; a growing vector
// would move them from under iocsh's pointers.
std::deque<Slot>& slots() {
  static std::deque<Slot> list;
  return list;
}
std::map<std::string, std::size_t>& slotOf() {
  static std::map<std::string, std::size_t> map;
  return map;
}
// libCom's commands we replaced, for runLibComCommand.
std::map<std::string, iocshCmdDef>& replaced() {
  static std::map<std::string, iocshCmdDef> map;
  return map;
}
Shell* theShell = nullptr;

// Finds the first required String parameter without a value and puts its name in *name. Numbers
// are not checked: ArgsBuilder marks them given whatever they hold.
bool missingArgument(const Command& command, const Args& args, std::string* name) {
  for (std::size_t i = 0; i < command.args.size(); ++i) {
    const Param& p = command.args[i];
    if (!p.optional && p.type == ArgType::String && !args.has(i)) {
      *name = p.name;
      return true;
    }
  }
  return false;
}

// Runs the command of one slot. A missing argument or a handler that returns false counts as a
// failed command. Being noexcept, it ends the process if an exception gets this far, rather than
// unwinding into iocsh.
void dispatch(std::size_t slot, const iocshArgBuf* buf) noexcept {
  if (theShell == nullptr || slot >= slots().size()) return;
  const Command& command = slots()[slot].command;
  Args args = ArgsBuilder::build(command, buf);
  std::string missing;
  if (missingArgument(command, args, &missing)) {
    theShell->fail(command.name,
                   "missing argument '" + missing + "' (usage: " + command.usage() + ")");
    theShell->commandFailed();
    return;
  }
  if (!command.handler(*theShell, args)) theShell->commandFailed();
}

// The slot index is compiled into each instance: entry<3> can only run slots()[3], so kEntries[i]
// must be registered with slot i.
template <std::size_t I>
void entry(const iocshArgBuf* buf) {
  dispatch(I, buf);
}

template <std::size_t... I>
constexpr std::array<iocshCallFunc, sizeof...(I)> makeEntries(std::index_sequence<I...>) {
  return {{&entry<I>...}};
}

constexpr std::array<iocshCallFunc, kSlots> kEntries =
    makeEntries(std::make_index_sequence<kSlots>());

iocshArgType iocshType(const Param& p) {
  if (p.rest) return iocshArgArgv;
  switch (p.type) {
    case ArgType::Int:
      return iocshArgInt;
    case ArgType::Double:
      return iocshArgDouble;
    case ArgType::String:
      break;
  }
  return iocshArgString;
}

}  // namespace

void registerWithIocsh(Shell& shell, const CommandTable& table) {
  theShell = &shell;
  for (const Command* command : table.all()) {
    auto known = slotOf().find(command->name);
    std::size_t index = known != slotOf().end() ? known->second : slots().size();
    if (index >= kSlots) {
      shell.fail("", "too many shell commands: " + command->name + " is not registered");
      continue;
    }
    if (known == slotOf().end()) {
      // Saved only when the name first gets a slot, and before iocshRegister below. Later the
      // lookup would find our own entry, and runLibComCommand would call back into our command.
      if (const iocshCmdDef* own = iocshFindCommand(command->name.c_str())) {
        replaced()[command->name] = *own;
      }
      slots().emplace_back();
      slotOf()[command->name] = index;
    }
    Slot& slot = slots()[index];
    slot.command = *command;
    slot.args.clear();
    for (const Param& p : slot.command.args) slot.args.push_back({p.name.c_str(), iocshType(p)});
    slot.pointers.clear();
    // Addresses are taken only after args is complete, since push_back may move its elements.
    for (const iocshArg& a : slot.args) slot.pointers.push_back(&a);
    slot.def.name = slot.command.name.c_str();
    slot.def.nargs = static_cast<int>(slot.args.size());
    slot.def.arg = slot.pointers.data();
    iocshRegister(&slot.def, kEntries[index]);
  }
}

// Calls the saved definition with words laid out as iocsh would pass them. True means that the
// command was found and called, not that it succeeded.
bool runLibComCommand(const std::string& name, const std::vector<std::string>& words) {
  auto it = replaced().find(name);
  if (it == replaced().end()) return false;
  const iocshFuncDef& def = *it->second.pFuncDef;
  std::vector<std::string> argv{name};
  argv.insert(argv.end(), words.begin(), words.end());
  std::vector<char*> pointers;
  for (std::string& w : argv) pointers.push_back(&w[0]);
  // At least one element, so a command without arguments still gets a valid buffer pointer.
  std::vector<iocshArgBuf> buf(static_cast<std::size_t>(def.nargs > 0 ? def.nargs : 1));
  for (int i = 0; i < def.nargs; ++i) {
    std::size_t w = static_cast<std::size_t>(i) + 1;
    char* word = w < pointers.size() ? pointers[w] : nullptr;
    switch (def.arg[i]->type) {
      case iocshArgInt:
        buf[i].ival = word != nullptr ? std::atoi(word) : 0;
        break;
      case iocshArgDouble:
        buf[i].dval = word != nullptr ? std::atof(word) : 0.0;
        break;
      case iocshArgArgv:
        // Keeps iocsh's layout, which starts one word early: for two words and i = 0, ac is 3 and
        // av[0] is the command name.
        buf[i].aval.ac = static_cast<int>(pointers.size()) - i;
        buf[i].aval.av = pointers.data() + i;
        break;
      default:
        buf[i].sval = word;
        break;
    }
  }
  it->second.func(buf.data());
  return true;
}

}  // namespace kv::shell
