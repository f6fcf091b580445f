/*
 * Works out the macro references in a text without calling libCom, and reads definition lists
 * through that library one entry at a time. macroReferences keeps a stack of awaited closers, and
 * stallsMacroLibrary asks it only whether a reference stays open. installMacroDefinitions fills
 * the caller's handle from macroDefinitions, and only once the whole list has been accepted.
 */
#include "macro_scan.h"

#include <cstdlib>

#include "macLib.h"

namespace kv::dbd {

MacroReferences macroReferences(std::string_view text) {
  text = text.substr(0, text.find('\0'));  // the library reads a C string
  MacroReferences r;
  std::string closers;  // what each open reference waits for: ')' for $(, '}' for ${
  std::size_t outermost = 0;
  bool singleQuoted = false, doubleQuoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++i;  // the next character stands for itself
      continue;
    }
    // Quotes matter only outside references. Double quotes hide nothing; they just make a single
    // quote ordinary text.
    if (closers.empty()) {
      if (singleQuoted) {
        singleQuoted = c != '\'';
        continue;
      }
      if (c == '\'' && !doubleQuoted) {
        singleQuoted = true;
        continue;
      }
      if (c == '"') doubleQuoted = !doubleQuoted;
    }
    if (c == '$' && i + 1 < text.size() && (text[i + 1] == '(' || text[i + 1] == '{')) {
      if (closers.empty()) {
        outermost = i;
        // "$(A=1)" ends its name at '=' and gives "A"; "$(A$(B))" meets '$' first and gives "".
        const std::size_t end = text.find_first_of(")}=,$", i + 2);
        const bool simple = end != std::string_view::npos && text[end] != '$';
        r.top.push_back(simple ? std::string(text.substr(i + 2, end - i - 2)) : std::string());
      }
      closers.push_back(text[i + 1] == '(' ? ')' : '}');
      if (static_cast<int>(closers.size()) > r.deepest)
        r.deepest = static_cast<int>(closers.size());
      ++r.count;
      ++i;
    } else if (!closers.empty() && c == closers.back()) {
      closers.pop_back();
    } else if (!closers.empty() && c == ',') {
      r.scoped = true;
    }
  }
  // outermost is set only when the stack is empty, so "x$(A$(B)" reports 1, the first '$', though
  // the inner reference is closed.
  if (!closers.empty()) r.open = outermost;
  return r;
}

bool stallsMacroLibrary(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  return !text.empty() && text.back() == ',' &&
         macroReferences(text).open != std::string_view::npos;
}

bool macroDefinitions(std::string_view text, std::vector<MacroDefinition>* out) {
  text = text.substr(0, text.find('\0'));
  // Quotes and backslashes stay in the entries for the library to resolve: A="1,2",B=3 splits into
  // A="1,2" and B=3.
  std::vector<std::string> entries(1);
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      entries.back() += text.substr(i, 2);
      ++i;
    } else if (quote != 0 || c == '"' || c == '\'') {
      if (quote == 0) {
        quote = c;
      } else if (c == quote) {
        quote = 0;
      }
      entries.back() += c;
    } else if (c == ',') {
      entries.emplace_back();
    } else {
      entries.back() += c;
    }
  }
  MAC_HANDLE* scratch = nullptr;
  if (macCreateHandle(&scratch, nullptr) != 0) return false;
  std::vector<MacroDefinition> found;
  bool ok = true;
  for (const std::string& entry : entries) {
    if (entry.find_first_not_of(" \t") == std::string::npos) continue;
    char** pairs = nullptr;
    const long n = macParseDefns(scratch, entry.c_str(), &pairs);
    ok = n >= 0 && (n == 0 || pairs != nullptr);
    for (long i = 0; ok && i < n; ++i) {
      MacroDefinition d;
      d.name = pairs[2 * i] != nullptr ? pairs[2 * i] : "";
      if (pairs[2 * i + 1] != nullptr) d.value = pairs[2 * i + 1];
      found.push_back(std::move(d));
    }
    // The names and values are copied by now, and freeing before the break covers a refused entry
    // too.
    std::free(pairs);
    if (!ok) break;
  }
  macDeleteHandle(scratch);
  // Appended only at the end, so a refused entry leaves *out as it was.
  if (ok) out->insert(out->end(), found.begin(), found.end());
  return ok;
}

bool installMacroDefinitions(void* handle, std::string_view text) {
  std::vector<MacroDefinition> defs;
  if (!macroDefinitions(text, &defs)) return false;
  for (const MacroDefinition& d : defs) {
    if (d.name.empty()) continue;  // defines nothing
    macPutValue(static_cast<MAC_HANDLE*>(handle), d.name.c_str(),
                d.value ? d.value->c_str() : nullptr);
  }
  return true;
}

// Pass the library the same capacity, not the allocated size, or the spare room is lost.
std::unique_ptr<char[]> macroBuffer(std::size_t capacity) {
  return std::unique_ptr<char[]>(new char[capacity + 4 * MAC_SIZE]);
}

}  // namespace kv::dbd
