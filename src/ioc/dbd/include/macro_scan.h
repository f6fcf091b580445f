// Macro references in text as libCom's macLib reads them, found before the
// library sees the text: its expansion of some malformed references never
// returns, so every caller of macExpandString refuses those first.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::dbd {

struct MacroReferences {
  // The names of the references at nesting level 0 ("" when a name itself
  // holds a reference).
  std::vector<std::string> top;
  int deepest = 0;        // nesting of the deepest reference
  std::size_t count = 0;  // references at any depth
  // Some reference carries definitions of its own ("$(A,B=1)"), which the
  // library expands as it enters the reference.
  bool scoped = false;
  // Where the outermost reference left open at the end of the text starts
  // (offset of its '$'), or npos when every reference is closed.
  std::size_t open = std::string_view::npos;
};

// The references of text as the library reads it: up to its first NUL; a
// backslash escapes the next character; text in single quotes outside a
// reference (and not within double quotes) is no reference; a reference
// ends only at its own closer ("$(A}" stays open).
MacroReferences macroReferences(std::string_view text);

// Whether libCom 7.0.3.1's macExpandString would never return on text: the
// text it reads ends in a comma inside a reference left open ("$(A,",
// "x ${Q,B=1,", "${A\\},"), the one class of stalls found by trying the
// library on every short text and the fuzzers' inputs.
bool stallsMacroLibrary(std::string_view text);

struct MacroDefinition {
  std::string name;                  // "" for "=1", which defines nothing
  std::optional<std::string> value;  // none for "B" alone: B is undefined
};

// The definitions of "A=1,B=2" as libCom's macParseDefns reads them, with
// their quotes and escapes; false when the library refuses the text. The
// library writes past a buffer of its own on some lists of entries without
// a name or a value ("=1,n", "A,B"), never on a single entry: it is given
// one entry at a time, split where it splits them (at commas outside quotes,
// not escaped).
bool macroDefinitions(std::string_view text, std::vector<MacroDefinition>* out);

// Reads text with macroDefinitions and puts each definition into a libCom
// macro handle as macInstallMacros would; false when the text is refused.
bool installMacroDefinitions(void* handle, std::string_view text);

// A buffer for macExpandString to be given `capacity` as its size: libCom
// 7.0.3.1 can write past the capacity it is given (seen with the fuzzer), so
// there is room beyond it that the library is never told of. Not cleared:
// memory is touched only as far as the result goes.
std::unique_ptr<char[]> macroBuffer(std::size_t capacity);

}  // namespace kv::dbd
