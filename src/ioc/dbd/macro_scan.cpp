#include "macro_scan.h"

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
    }
  }
  if (!closers.empty()) r.open = outermost;
  return r;
}

bool stallsMacroLibrary(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  return !text.empty() && text.back() == ',' &&
         macroReferences(text).open != std::string_view::npos;
}

}  // namespace kv::dbd
