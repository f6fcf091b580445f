/*
 * Turns PV values into the lines of a save file and reads such text back into entries. The writers
 * append to a string the caller owns and keep no state, so the caller sets the order: header, one
 * line per PV, end line. Numbers take a direct path from a raw buffer through numberFormat, while
 * text passes needsQuotes and appendQuoted. parseSaveFile undoes both with readQuoted and
 * parseArray, so an escape or quoting rule changed on one side must change on the other.
 */
#include "save_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "convert.h"
#include "dbFldTypes.h"
#include "epicsTypes.h"
#include "source_loc.h"

namespace kv::autosave {
namespace {

constexpr char kVersion[] = "V5.11";
// sizeof counts the closing zero of this array too, so comparisons use sizeof kArrayMarker - 1,
// which is 7.
constexpr char kArrayMarker[] = "@array@";
constexpr char kEnd[] = "<END>";
// The longest shortest-form text of a number of any request type
// ("-2.2250738585072014e-308").
constexpr std::size_t kMaxNumberText = 32;

// '\r' counts as blank so that lines ending in CR LF lose it with the trailing blanks; '\n' is
// absent because parseSaveFile has already split the text on it.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

void appendQuoted(std::string* out, const std::string& s) {
  out->push_back('"');
  // Read as unsigned so that bytes from 0x80 up, such as UTF-8 text, go to the default case and
  // pass unchanged; as negative chars they would satisfy c < 0x20 and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Room for the backslash, the x, two digits and the closing zero: byte 7 becomes \x07.
          // It is always two digits, since readQuoted takes exactly two.
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          *out += hex;
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted string starting at text[*pos] == '"'; false when it does
// not end on this line.
bool readQuoted(const std::string& text, std::size_t* pos, std::string* out) {
  // On success *pos ends just past the closing quote; on failure it is unchanged and *out holds
  // whatever was read until then.
  out->clear();
  std::size_t i = *pos + 1;
  while (i < text.size()) {
    char c = text[i++];
    if (c == '"') {
      *pos = i;
      return true;
    }
    // A backslash that is the last character has nothing to escape and is kept as itself; the loop
    // then ends without a closing quote and the result is false.
    if (c != '\\' || i == text.size()) {
      out->push_back(c);
      continue;
    }
    char e = text[i++];
    switch (e) {
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'x': {
        // Both digits are checked before either is consumed. \x41 gives 4 * 16 + 1 = 65, the
        // letter A, while \x4g gives a plain x and then reads 4g as ordinary characters.
        int hi = i < text.size() ? hexDigit(text[i]) : -1;
        int lo = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
        if (hi < 0 || lo < 0) {
          out->push_back('x');
          break;
        }
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        break;
      }
      default:
        out->push_back(e);  // \" \\ and any other character stand for themselves
    }
  }
  return false;
}

void skipBlanks(const std::string& text, std::size_t* pos) {
  while (*pos < text.size() && isBlank(text[*pos])) ++*pos;
}

// A scalar is written as it is, unless reading it back would change it.
bool needsQuotes(const std::string& s) {
  // An empty scalar needs no quotes: the line is then the name and a blank, which parseSaveFile
  // reads back as one empty element.
  if (s.empty()) return false;
  // The parser strips blanks at both ends of a value and takes a leading quote as the start of
  // quoted text. A quote further inside, as in a"b, is harmless and stays bare.
  if (isBlank(s.front()) || isBlank(s.back()) || s.front() == '"') return true;
  // A string that merely begins with the array marker would otherwise be parsed as an array.
  if (s.compare(0, sizeof kArrayMarker - 1, kArrayMarker) == 0) return true;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// pos is just past the marker. On failure *out may already hold the elements before the fault, so
// the caller must drop the whole entry.
bool parseArray(const std::string& line, std::size_t pos, std::vector<std::string>* out,
                std::string* why) {
  skipBlanks(line, &pos);
  if (pos >= line.size() || line[pos] != '{') {
    *why = "@array@ without '{'";
    return false;
  }
  ++pos;
  for (;;) {
    skipBlanks(line, &pos);
    if (pos >= line.size()) {
      *why = "@array@ without '}'";
      return false;
    }
    // Elements are separated by optional blanks only, so { } is an empty array and a comma between
    // elements is an error.
    if (line[pos] == '}') break;
    if (line[pos] != '"') {
      *why = "array element " + std::to_string(out->size() + 1) + " is not quoted";
      return false;
    }
    std::string element;
    if (!readQuoted(line, &pos, &element)) {
      *why = "array element " + std::to_string(out->size() + 1) + " has no closing quote";
      return false;
    }
    out->push_back(std::move(element));
  }
  ++pos;
  skipBlanks(line, &pos);
  if (pos != line.size()) {
    *why = "text after the array's '}'";
    return false;
  }
  return true;
}

// Writes the number at element as text at out (room for kMaxNumberText
// characters); returns the end.
template <class T>
char* numberText(char* out, const char* element) {
  // Copied out rather than read through a cast pointer, because a char buffer promises no
  // alignment for T. The text gets no closing zero; callers rely on the returned end.
  T v;
  std::memcpy(&v, element, sizeof v);
  return std::to_chars(out, out + kMaxNumberText, v).ptr;
}

// Doubles that are short decimals (1.25, 300.5: what operators type) as
// digits with a point: m / 10^k, both exact, is correctly rounded, so when
// it gives v back the text m.10^-k reads back as v. Faster than the general
// shortest form, which the rest takes.
template <>
char* numberText<epicsFloat64>(char* out, const char* element) {
  double v;
  std::memcpy(&v, element, sizeof v);
  constexpr double kPowers[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
  // Zero is left to the general form because -0.0 would lose its sign here; NaN and infinities
  // fail the second test. Below 1e9 the scaled value stays within 1e15, under 2^53, so m is an
  // exact integer and fits a long long.
  if (v != 0 && std::fabs(v) < 1e9) {
    for (int k = 0; k < 7; ++k) {
      const double m = std::nearbyint(v * kPowers[k]);
      // The smallest k that gives v back wins, so no trailing zeros appear. For 300.5, k = 0 gives
      // 300 and fails; k = 1 gives 3005 / 10, which matches, and the digits 3005 are split into
      // 300 and 5 around the point.
      if (m / kPowers[k] != v) continue;
      char digits[24];
      char* end =
          std::to_chars(digits, digits + sizeof digits, static_cast<long long>(std::fabs(m))).ptr;
      const int n = static_cast<int>(end - digits);
      if (v < 0) *out++ = '-';
      // All digits lie behind the point, so zeros fill the gap: -0.05 has k = 2 and the one digit
      // 5, which gives -0. then one zero, then 5.
      if (n <= k) {  // 0.0ddd
        *out++ = '0';
        *out++ = '.';
        for (int i = n; i < k; ++i) *out++ = '0';
        std::memcpy(out, digits, static_cast<std::size_t>(n));
        return out + n;
      }
      std::memcpy(out, digits, static_cast<std::size_t>(n - k));
      out += n - k;
      if (k == 0) return out;
      *out++ = '.';
      std::memcpy(out, digits + n - k, static_cast<std::size_t>(k));
      return out + k;
    }
  }
  return std::to_chars(out, out + kMaxNumberText, v).ptr;
}

using NumberText = char* (*)(char*, const char*);

// Picked once per line, so the element loop makes no type decision. Null means that the type is
// not a number this format writes.
NumberText numberFormat(short dbrType) {
  switch (dbrType) {
    case DBR_CHAR:
      return numberText<epicsInt8>;
    case DBR_UCHAR:
      return numberText<epicsUInt8>;
    case DBR_SHORT:
      return numberText<epicsInt16>;
    case DBR_USHORT:
      return numberText<epicsUInt16>;
    case DBR_LONG:
      return numberText<epicsInt32>;
    case DBR_ULONG:
      return numberText<epicsUInt32>;
    case DBR_FLOAT:
      return numberText<epicsFloat32>;
    case DBR_DOUBLE:
      return numberText<epicsFloat64>;
    default:
      return nullptr;
  }
}

}  // namespace

std::string headerLine(std::time_t when) {
  std::tm parts{};
  localtime_r(&when, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%y%m%d-%H%M%S", &parts);
  return std::string("# save/restore ") + kVersion +
         "\tAutomatically generated - DO NOT MODIFY - " + stamp + "\n";
}

// An array keeps its marker and braces even with one element or none, so its form survives the
// round trip. A scalar uses its first element only.
void appendValueLine(std::string* out, const std::string& pv, const SavedValue& value) {
  *out += pv;
  out->push_back(' ');
  if (value.array) {
    *out += kArrayMarker;
    *out += " {";
    for (const std::string& e : value.elements) {
      out->push_back(' ');
      appendQuoted(out, e);
    }
    *out += " }";
  } else if (!value.elements.empty()) {
    const std::string& s = value.elements.front();
    if (needsQuotes(s)) {
      appendQuoted(out, s);
    } else {
      *out += s;
    }
  }
  out->push_back('\n');
}

void appendNumberLine(std::string* out, const std::string& pv, bool array, short dbrType,
                      const void* data, long n) {
  NumberText text = numberFormat(dbrType);
  // Checked before anything is appended, so an unsupported type leaves *out as it was instead of
  // with half a line.
  if (!text) return;
  const char* element = static_cast<const char*>(data);
  const std::size_t size = static_cast<std::size_t>(dbrElementSize(dbrType));
  *out += pv;
  out->push_back(' ');
  if (!array) {
    char number[kMaxNumberText];
    if (n > 0) out->append(number, text(number, element));
    out->push_back('\n');
    return;
  }
  *out += kArrayMarker;
  *out += " {";
  // Elements go through a small buffer: one append per few thousand.
  char chunk[16384];
  char* p = chunk;
  for (long i = 0; i < n; ++i, element += size) {
    // One element takes at most kMaxNumberText + 3 characters: a blank, two quotes and the number.
    // Flushing when fewer than these 35 remain keeps the writes below inside chunk.
    if (p > chunk + sizeof chunk - (kMaxNumberText + 3)) {
      out->append(chunk, p);
      p = chunk;
    }
    *p++ = ' ';
    *p++ = '"';
    p = text(p, element);
    *p++ = '"';
  }
  out->append(chunk, p);
  *out += " }\n";
}

void appendMissingLine(std::string* out, const std::string& pv) {
  *out += "#" + pv + " Search Issued\n";
}

void appendEndLine(std::string* out) { *out += std::string(kEnd) + "\n"; }

bool isComplete(const std::string& text) {
  // The marker must be the whole last line apart from blanks: a file cut off at <EN, or one ending
  // in a value that contains <END>, is not complete.
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  if (last == std::string::npos) return false;
  std::size_t start = text.find_last_of('\n', last);
  start = text.find_first_not_of(" \t", start == std::string::npos ? 0 : start + 1);
  return text.compare(start, last + 1 - start, kEnd) == 0;
}

std::vector<SavEntry> parseSaveFile(const std::string& text, const std::string& fileName,
                                    std::vector<std::string>* errors) {
  std::vector<SavEntry> entries;
  std::size_t start = 0;
  int lineNo = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    // A last line without a newline is still parsed; start then becomes size + 1, which ends the
    // loop.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(start, nl - start);
    start = nl + 1;
    ++lineNo;
    while (!line.empty() && isBlank(line.back())) line.pop_back();
    std::size_t pos = 0;
    skipBlanks(line, &pos);
    if (pos == line.size() || line[pos] == '#') continue;
    if (line.compare(pos, std::string::npos, kEnd) == 0) break;
    std::size_t nameEnd = pos;
    while (nameEnd < line.size() && !isBlank(line[nameEnd])) ++nameEnd;
    SavEntry entry;
    entry.line = lineNo;
    entry.pv = line.substr(pos, nameEnd - pos);
    pos = nameEnd;
    skipBlanks(line, &pos);
    std::string why;
    // pos may equal line.size() when a name has no value; compare accepts that position and simply
    // finds no match.
    if (line.compare(pos, sizeof kArrayMarker - 1, kArrayMarker) == 0) {
      entry.value.array = true;
      if (!parseArray(line, pos + sizeof kArrayMarker - 1, &entry.value.elements, &why)) {
        errors->push_back(dbd::formatLocation(fileName, lineNo) + ": " + entry.pv + ": " + why);
        continue;
      }
    } else if (pos < line.size() && line[pos] == '"') {
      std::string value;
      std::size_t at = pos;
      // Only a quoted string that reaches the end of the line is unescaped. For "a" b the closing
      // quote comes earlier, so the raw text, quotes included, becomes the value.
      if (readQuoted(line, &at, &value) && at == line.size()) {
        entry.value.elements.push_back(std::move(value));
      } else {
        entry.value.elements.push_back(line.substr(pos));  // quotes that are the value's own
      }
    } else {
      entry.value.elements.push_back(line.substr(pos));
    }
    // Entries keep the file's order, and a PV named on two lines gives two entries.
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace kv::autosave
