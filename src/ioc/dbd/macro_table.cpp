// Macro definitions and expansion for database and definition files, with
// libCom's macro library: the platform's rules and results, text for text.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#define epicsStdioStdStreams
#define epicsStdioStdPrintfEtc
#include "dbd_model.h"
#include "epicsStdio.h"
#include "epicsThread.h"
#include "macLib.h"
#include "macro_scan.h"
#include "parse_util.h"

namespace kv::dbd {
namespace {

// Bounds that turn runaway input into an error instead of a hang or a crash.
// The library expands references recursively, in time that grows about
// threefold with each level of nested defaults, and expands a value afresh at
// each reference (A=$(B)$(B), B=$(C)$(C), ... doubles at each level).
constexpr int kMaxDepth = 10;
constexpr std::size_t kMaxReferences = 1000;  // in one line
constexpr double kMaxWork = 1e6;              // references expanded for one line
constexpr std::size_t kMaxOutput = 1 << 20;

// The names of every reference in text, at any depth; *nested: some name
// is itself made of references ("$($(N))"), so it may be any macro.
std::vector<std::string> allNames(std::string_view text, bool* nested) {
  std::vector<std::string> names;
  *nested = false;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '$' || (text[i + 1] != '(' && text[i + 1] != '{')) continue;
    std::size_t end = text.find_first_of(")}=,$", i + 2);
    if (end == std::string_view::npos) break;
    if (text[end] == '$') {
      *nested = true;
    } else {
      names.emplace_back(text.substr(i + 2, end - i - 2));
    }
    ++i;
  }
  return names;
}

// Whether a macro's value leaves a reference open, as the library reads it
// or as a plain count of brackets sees it: a value it reads as quoted text
// may still be expanded afresh where it is used (the fuzzer found a value
// with an unclosed quote that made the library recurse until its stack ran
// out), so a value stays out of the handle when either reading finds one.
// The library's scoped definitions ("$(,=$(A))", "$(N,N=...)") are made
// afresh at each level, so its check for a recursive macro does not see a
// value that leads back to its own scoped reference (the fuzzer found
// A='$(,=$(A)) used as "$(,=$(A))" recursing until the stack ran out). A
// value whose plain reading holds a scoped reference stays out as well.
bool leavesReferenceOpen(std::string_view value) {
  std::string plain(value);
  std::replace_if(
      plain.begin(), plain.end(), [](char c) { return c == '\'' || c == '"' || c == '\\'; }, ' ');
  const MacroReferences plainRefs = macroReferences(plain);
  return macroReferences(value).open != std::string_view::npos ||
         plainRefs.open != std::string_view::npos || plainRefs.scoped;
}

// The references the library marked in its result ("$(X,undefined)",
// "$(A,recursive)"), each named once, in order.
void markedMacros(std::string_view text, std::vector<std::string>* warnings) {
  std::vector<std::size_t> open;
  std::unordered_set<std::string> named;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$' && i + 1 < text.size() && (text[i + 1] == '(' || text[i + 1] == '{')) {
      open.push_back(i + 2);
      ++i;
    } else if ((text[i] == ')' || text[i] == '}') && !open.empty()) {
      std::string_view inner = text.substr(open.back(), i - open.back());
      open.pop_back();
      for (const char* mark : {",undefined", ",recursive"}) {
        std::string_view m(mark);
        if (inner.size() > m.size() && inner.substr(inner.size() - m.size()) == m) {
          std::string what = std::string(m == ",undefined" ? "undefined" : "recursive") +
                             " macro " +
                             macroReference(std::string(inner.substr(0, inner.size() - m.size())));
          if (named.insert(what).second) warnings->push_back(what);
        }
      }
    }
  }
}

}  // namespace

// The library keeps its macros in a list that each definition and lookup
// walks, so the handle holds only the macros the text expanded so far
// reaches: a table of 100,000 definitions costs no more than its parse.
struct MacroTable::Handle {
  MAC_HANDLE* h = nullptr;
  std::unordered_map<std::string, double> work;  // references one use of a macro expands
  std::vector<std::string> present;              // in the library's handle, in order
  std::unordered_set<std::string> isPresent;
  bool all = false;
  std::unordered_set<std::string> active;  // macros whose work is being computed
  std::string unterminated;                // a macro whose value leaves a reference open
  ~Handle() {
    if (h != nullptr) macDeleteHandle(h);
  }
};

bool MacroTable::parse(const std::string& substitutions, std::string* error) {
  if (substitutions.find_first_not_of(" \t,") == std::string::npos) return true;
  std::vector<MacroDefinition> defs;
  if (!macroDefinitions(substitutions, &defs)) {
    *error = "cannot read the macro definitions " + quoteInput(substitutions);
    return false;
  }
  for (const MacroDefinition& d : defs) {
    if (d.name.empty()) continue;  // "=1": no name, no macro
    if (d.value) {
      set(d.name, *d.value);
    } else {
      remove(d.name);  // "B" without '=': B is not defined
    }
  }
  return true;
}

void MacroTable::set(const std::string& name, const std::string& value) {
  handle_.reset();
  auto it = index_.find(name);
  if (it != index_.end()) {
    defs_[it->second].second = value;
    return;
  }
  index_.emplace(name, defs_.size());
  defs_.emplace_back(name, value);
}

void MacroTable::remove(const std::string& name) {
  auto it = index_.find(name);
  if (it == index_.end()) return;
  handle_.reset();
  defs_.erase(defs_.begin() + static_cast<std::ptrdiff_t>(it->second));
  index_.clear();
  for (std::size_t i = 0; i < defs_.size(); ++i) index_.emplace(defs_[i].first, i);
}

bool MacroTable::has(const std::string& name) const { return find(name) != nullptr; }

const std::string* MacroTable::find(const std::string& name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &defs_[it->second].second;
}

// The library's handle, made on first use.
const MacroTable::Handle& MacroTable::handle() const {
  if (handle_) return *handle_;
  auto made = std::make_shared<Handle>();
  macCreateHandle(&made->h, nullptr);
  if (made->h != nullptr) macSuppressWarning(made->h, 1);
  handle_ = made;
  return *handle_;
}

// The work of one use of a macro: one for itself, plus the work of each
// reference in its value (a macro being computed counts one: the library
// stops the recursion there).
double MacroTable::work(Handle& h, const std::string& name) const {
  auto done = h.work.find(name);
  if (done != h.work.end()) return done->second;
  const std::string* value = find(name);
  if (value == nullptr || !h.active.insert(name).second) return 1;
  double total = 1;
  const MacroReferences inValue = macroReferences(*value);
  if (leavesReferenceOpen(*value)) {
    // The library's expansion of a reference left open may never end.
    h.active.erase(name);
    h.unterminated = name;
    return h.work[name] = kMaxWork + 1;
  }
  for (const std::string& r : inValue.top) {
    total += r.empty() ? 1 : work(h, r);
    if (total > kMaxWork) break;
  }
  h.active.erase(name);
  h.work[name] = total;
  return total;
}

// Puts into the handle every macro the references reach through values; a
// name made of references (a nested name) may be any of them.
void MacroTable::reach(Handle& h, const std::vector<std::string>& names, bool anyName) const {
  auto put = [&](const std::string& name) {
    if (!h.isPresent.insert(name).second) return false;
    const std::string* value = find(name);
    if (value == nullptr) return false;
    // A value that leaves a reference open may stall the library's
    // expansion for good: such a macro stays out, as if undefined.
    if (leavesReferenceOpen(*value)) return false;
    macPutValue(h.h, name.c_str(), value->c_str());
    h.present.push_back(name);
    return true;
  };
  if (anyName && !h.all) {
    for (const auto& def : defs_) put(def.first);
    h.all = true;
  }
  if (h.all) return;
  std::vector<std::string> queue = names;
  while (!queue.empty()) {
    std::string name = std::move(queue.back());
    queue.pop_back();
    if (!put(name)) continue;
    bool nested = false;
    for (std::string& next : allNames(*find(name), &nested)) queue.push_back(std::move(next));
    if (nested) return reach(h, {}, true);
  }
}

bool MacroTable::expand(const std::string& text, std::string* out, std::string* error,
                        std::vector<std::string>* warnings, std::size_t* column) const {
  // Text without a reference is its own expansion, whatever its length.
  if (text.find("$(") == std::string::npos && text.find("${") == std::string::npos) {
    *out = text;
    return true;
  }
  // The library reads a C string: each run between NULs is expanded on its
  // own and the NULs stay, so no text after one is lost.
  if (text.find('\0') != std::string::npos) {
    std::string joined, piece;
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = std::min(text.find('\0', start), text.size());
      std::size_t at = 0;
      if (!expand(text.substr(start, end - start), &piece, error, warnings, &at)) {
        if (column != nullptr && at != 0) *column = start + at;
        return false;
      }
      joined += piece;
      if (end < text.size()) joined += '\0';
      start = end + 1;
    }
    *out = std::move(joined);
    return true;
  }
  const MacroReferences refs = macroReferences(text);
  // A reference left open is refused wherever it ends: its result would be
  // the library's guess at the closers, and ending in a comma it never
  // returns (stallsMacroLibrary).
  if (refs.open != std::string::npos) {
    if (column != nullptr) *column = refs.open + 1;
    *error = "unterminated macro reference in " + quoteInput(text);
    return false;
  }
  if (refs.deepest > kMaxDepth) {
    *error = "macro references nested deeper than " + std::to_string(kMaxDepth);
    return false;
  }
  if (refs.count > kMaxReferences) {
    *error =
        "more than " + std::to_string(kMaxReferences) + " macro references in " + quoteInput(text);
    return false;
  }
  Handle& h = const_cast<Handle&>(handle());
  if (h.h == nullptr) {
    *error = "cannot create a macro handle";
    return false;
  }
  double work = 0;
  for (const std::string& r : refs.top) work += r.empty() ? 1 : this->work(h, r);
  bool anyName = false;
  std::vector<std::string> names = allNames(text, &anyName);
  if (work > kMaxWork && !h.unterminated.empty() && h.work.count(h.unterminated) &&
      std::find(names.begin(), names.end(), h.unterminated) != names.end()) {
    *error =
        "macro " + macroReference(h.unterminated) + " has an unterminated reference in its value";
    return false;
  }
  if (work > kMaxWork) {
    *error = "macro expansion of " + quoteInput(text) + " makes more than " +
             std::to_string(static_cast<long>(kMaxWork)) + " references";
    return false;
  }
  reach(h, names, anyName);
  // Each reference gives at most MAC_SIZE characters.
  const std::size_t capacity = text.size() + (refs.count + 1) * 2 * MAC_SIZE + 1;
  std::unique_ptr<char[]> buffer = macroBuffer(capacity);
  long n = macExpandString(h.h, text.c_str(), buffer.get(), static_cast<long>(capacity));
  std::string_view done(buffer.get(),
                        std::min(static_cast<std::size_t>(n < 0 ? -n : n), capacity - 1));
  const bool unresolved = n < 0 || done.find("$(") != std::string_view::npos ||
                          done.find("${") != std::string_view::npos;
  if (unresolved && refs.scoped) {
    // With its warnings on, the library's expansion of a reference's own
    // definitions that hold undefined or recursive references can run for
    // ever (it expands the marks it adds): the quiet result stays, and the
    // warning names the line's text.
    if (warnings != nullptr && n < 0) warnings->push_back("undefined macro in " + quoteInput(text));
  } else if (unresolved) {
    // Undefined or recursive (or a quoted reference, which stays): again with the library's
    // warnings on, for the text the platform leaves ("$(X,undefined)"); its messages are caught on
    // this thread and become ours.
    char* caught = nullptr;
    std::size_t caughtSize = 0;
    std::FILE* catcher = open_memstream(&caught, &caughtSize);
    std::FILE* saved = epicsGetThreadStderr();
    int okToBlock = epicsThreadIsOkToBlock();
    epicsThreadSetOkToBlock(1);  // the error log writes at once, to this thread's stream
    if (catcher != nullptr) epicsSetThreadStderr(catcher);
    // A fresh handle: the library keeps the values it expanded, and warns
    // only while it expands them.
    MAC_HANDLE* loud = nullptr;
    if (macCreateHandle(&loud, nullptr) == 0) {
      for (const std::string& name : h.present)
        macPutValue(loud, name.c_str(), find(name)->c_str());
      n = macExpandString(loud, text.c_str(), buffer.get(), static_cast<long>(capacity));
      macDeleteHandle(loud);
    }
    epicsSetThreadStderr(saved);
    epicsThreadSetOkToBlock(okToBlock);
    if (catcher != nullptr) std::fclose(catcher);
    std::free(caught);  // the library's own messages: ours name the macros
    if (warnings != nullptr) {
      std::size_t length = static_cast<std::size_t>(n < 0 ? -n : n);
      markedMacros(std::string_view(buffer.get(), std::min(length, capacity - 1)), warnings);
    }
  }
  std::size_t length = static_cast<std::size_t>(n < 0 ? -n : n);
  if (length + 1 >= capacity || length > text.size() + kMaxOutput) {
    *error = "macro expansion of " + quoteInput(text) + " longer than " +
             std::to_string(kMaxOutput) + " bytes";
    return false;
  }
  out->assign(buffer.get(), length);
  return true;
}

}  // namespace kv::dbd
