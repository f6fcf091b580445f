/*
 * Text and file helpers for reading definition files: escaping and unescaping strings, strict
 * number parsing, finding the name in a C declaration, quoting input for messages, reading files
 * and handling paths. The functions share no state. Those with an out parameter return false on
 * failure and leave the result untouched, so a caller can keep a default in it. The number parsers
 * accept a text only when all of it is consumed.
 */
#include "parse_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace kv::dbd {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Escapes quotes and backslashes and copies other bytes unchanged, line breaks included. unescape
// reverses this once the outer quotes are removed.
std::string quoteString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (c != '\\' || i + 1 >= raw.size()) {
      out += c;
      continue;
    }
    char e = raw[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x': {
        int value = 0, digits = 0;
        // Takes at most two hex digits, so \x414 gives 'A' followed by a plain '4'.
        while (digits < 2 && i + 1 < raw.size() && hexDigit(raw[i + 1]) >= 0) {
          value = value * 16 + hexDigit(raw[++i]);
          ++digits;
        }
        // Without a hex digit after it, \x yields the letter x.
        out += digits ? static_cast<char>(value) : 'x';
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int value = e - '0', digits = 1;
          // Up to three octal digits in all, the first being e: \101 is 1*64 + 0*8 + 1 = 65, 'A'.
          while (digits < 3 && i + 1 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '7') {
            value = value * 8 + (raw[++i] - '0');
            ++digits;
          }
          // Three octal digits can reach 511, so only the low byte is kept: \400 is 256 and
          // becomes 0.
          out += static_cast<char>(value & 0xff);
        } else {
          out += e;  // \" \\ \' \? and anything else
        }
    }
  }
  return out;
}

// Compares ASCII ranges directly, so the locale has no influence. Keywords such as int pass too.
bool isCIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

// Works from the end of the declaration, where the name stands once array dimensions are removed:
// "double val[10]" gives "val" and "void (*cb)(int)" gives "cb". Returns an empty string when no
// name is found.
std::string declaratorName(std::string_view decl) {
  auto isIdChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  auto trimEnd = [&](std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  std::string_view s = trimEnd(decl);
  // Strips one dimension per round, so "a[2][3]" becomes "a[2]" and then "a". This comes before
  // the parenthesis test so that "int (*p)[3]" reaches it as "int (*p)".
  while (!s.empty() && s.back() == ']') {  // array dimensions
    std::size_t open = s.rfind('[');
    if (open == std::string_view::npos) return "";
    s = trimEnd(s.substr(0, open));
  }
  if (!s.empty() && s.back() == ')') {  // pointer to function or array: the name follows "(*"
    std::size_t star = s.find("(*");
    if (star == std::string_view::npos) return "";
    std::size_t b = star + 2;
    while (b < s.size() && (s[b] == ' ' || s[b] == '*')) ++b;
    std::size_t e = b;
    while (e < s.size() && isIdChar(s[e])) ++e;
    std::string_view name = s.substr(b, e - b);
    return isCIdentifier(name) ? std::string(name) : "";
  }
  std::size_t b = s.size();
  while (b > 0 && isIdChar(s[b - 1])) --b;
  std::string_view name = s.substr(b);
  // A lone word ("int") declares nothing.
  if (!isCIdentifier(name) || trimEnd(s.substr(0, b)).empty()) return "";
  return std::string(name);
}

// Base 0 lets the prefix choose the radix: "0x10" is 16, "010" is 8 and "10" is 10.
bool parseCInt(std::string_view text, int* out) {
  if (text.empty() || text.size() > 64) return false;
  std::string s(text);
  char c0 = s[0];
  // strtoll would skip leading white space; requiring a sign or digit first rules that out.
  if (!(c0 == '-' || c0 == '+' || (c0 >= '0' && c0 <= '9'))) return false;
  // strtoll leaves errno alone on success, so an old value would look like an overflow.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 0);
  // The end test rejects trailing characters as well as an embedded null byte, where the
  // conversion stops early. The range test is needed because long long is wider than int.
  if (errno != 0 || end != s.c_str() + s.size() || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

bool parseDouble(std::string_view text, double* out) {
  if (text.empty() || text.size() > 128) return false;
  std::string s(text);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  bool blankStart = s[0] == ' ' || s[0] == '\t';
  // strtod accepts "inf" and "nan", which the isfinite test turns away.
  if (errno == ERANGE || end != s.c_str() + s.size() || blankStart || !std::isfinite(v))
    return false;
  *out = v;
  return true;
}

// The error_code overload does not throw; a missing or unreachable path simply gives false.
// Symbolic links are followed.
bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

bool readTextFile(const std::string& path, std::string* out) {
  if (!isRegularFile(path)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buf;
  buf << in.rdbuf();
  // Tests the input stream, not buf: inserting an empty file sets failbit on buf, yet an empty
  // file is a valid result.
  if (in.bad()) return false;
  *out = buf.str();
  return true;
}

// Makes input printable on one line: control characters become escapes, and a long text is cut and
// followed by an ellipsis and its full size in bytes.
std::string quoteInput(std::string_view text, char quote) {
  constexpr std::size_t kShown = 40;  // bytes of input a message repeats
  std::size_t shown = text.size();
  // text[shown] is the first byte left out. If a three-byte character occupies bytes 39 to 41,
  // text[40] is a continuation byte, so shown drops to 39 and the whole character is omitted.
  if (shown > kShown) {
    shown = kShown;
    // Never cut a UTF-8 sequence: back up to the start of a character.
    while (shown > 0 && (static_cast<unsigned char>(text[shown]) & 0xC0) == 0x80) --shown;
  }
  std::string out(1, quote);
  for (std::size_t i = 0; i < shown; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\0') {
      out += "\\0";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (shown == text.size()) return out + quote;
  return out + "\xe2\x80\xa6" + quote + " (" + std::to_string(text.size()) + " bytes)";
}

std::string shownName(std::string_view name) {
  std::string quoted = quoteInput(name);
  return quoted.size() == name.size() + 2 ? std::string(name) : quoted;
}

std::string macroReference(std::string_view name) {
  std::string shown = shownName(name);
  return shown.size() == name.size() ? "$(" + shown + ")" : shown;
}

// Gives the whole file or an error, without partial text. A file of exactly maxBytes bytes is
// accepted.
bool readBoundedFile(const std::string& path, std::size_t maxBytes, std::string* out,
                     std::string* error) {
  // The type is checked before opening: opening a FIFO would wait for a
  // writer. O_NONBLOCK keeps that so should the name change in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    *error = "is a directory, not a file";
    return false;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  // Closes the descriptor on every return below, early ones included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Checks the opened file itself, because the name may have come to mean something else since
  // stat.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "is not a regular file";
    return false;
  }
  auto tooLarge = [&] {
    *error = "is larger than " + std::to_string(maxBytes) + " bytes";
    return false;
  };
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) return tooLarge();
  // Counted while reading too: the file may grow meanwhile.
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    // Tested before appending, so text does not grow past maxBytes.
    if (text.size() + static_cast<std::size_t>(n) > maxBytes) return tooLarge();
    text.append(buffer, static_cast<std::size_t>(n));
  }
  *out = std::move(text);
  return true;
}

// "a/b.db" gives "a", "/b.db" gives "/" and a bare "b.db" gives an empty string, which joinPath
// takes as no directory.
std::string dirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// An absolute name ignores dir.
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || (!name.empty() && name[0] == '/')) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace kv::dbd
