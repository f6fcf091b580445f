// Small text and file helpers shared by the .dbd and .db parsers.
#pragma once

#include <string>
#include <string_view>

namespace kv::dbd {

// Resolves C escapes (\n \t \" \\ \ooo \xhh ...) in a quoted string's text;
// an unknown escape stands for the character itself.
std::string unescape(std::string_view raw);

// Text as a quoted string of the definition languages: "..." with \" and
// \\ escaped, which unescape reads back.
std::string quoteString(std::string_view text);

// [A-Za-z_][A-Za-z0-9_]*
bool isCIdentifier(std::string_view s);

// The name a C member declaration declares: "struct rset *rset" -> "rset",
// "char buf[10]" -> "buf", "long (*fn)(void)" -> "fn"; empty when none is found.
std::string declaratorName(std::string_view decl);

// A whole C integer literal: optional sign, 0x hex, leading 0 octal, decimal.
// False when text is not one or does not fit in an int.
bool parseCInt(std::string_view text, int* out);

// A whole finite floating point number (strtod syntax).
bool parseDouble(std::string_view text, double* out);

// Input quoted for a message: control characters escaped (a NUL shows as
// \0), and text longer than a line can show cut, with its full size:
// "abc…" (1048576 bytes). Every message that repeats input uses this.
std::string quoteInput(std::string_view text, char quote = '"');
// A name for a message: as it is, or as quoteInput shows it when it has to
// be cut or escaped. macroReference: $(NAME), or the same quoted name.
std::string shownName(std::string_view name);
std::string macroReference(std::string_view name);

// Reads a regular file of the disk whole; false when it is missing or
// unreadable. (The parsers read through fileSystem(), file_system.h.)
bool readTextFile(const std::string& path, std::string* out);
bool isRegularFile(const std::string& path);
// Reads a regular file of at most maxBytes whole. False with *error saying
// why (missing, not a regular file, too large, unreadable); *out is then
// unchanged. Devices, pipes and directories are refused before any read.
bool readBoundedFile(const std::string& path, std::size_t maxBytes, std::string* out,
                     std::string* error);

// "a/b/c.dbd" -> "a/b"; "c.dbd" -> "".
std::string dirOf(const std::string& path);
// dir + "/" + name; name alone when dir is empty or name is absolute.
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace kv::dbd
