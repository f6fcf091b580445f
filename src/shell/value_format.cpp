#include "value_format.h"

#include <cstdio>
#include <cstdlib>

#include "dbFldTypes.h"

namespace kv::shell {

namespace {

bool isInteger(int dbrType) { return dbrType >= DBR_CHAR && dbrType <= DBR_ULONG; }

// The hex digits of an integer element in its type's width ("-1" of a
// DBR_SHORT: "0xffff"); empty when the text is not an integer.
std::string hexOf(const std::string& text, int dbrType) {
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0') return "";
  static const unsigned long long kMask[] = {0, 0xff, 0xff, 0xffff, 0xffff, 0xffffffff, 0xffffffff};
  char hex[24];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(value) & kMask[dbrType]);
  return hex;
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Words from `column` on, as many to a line as fit in kLineWidth, later
// lines indented to the same column.
std::string wrapped(std::string line, const std::vector<std::string>& words, std::size_t column) {
  std::string text;
  bool first = true;
  for (const std::string& word : words) {
    if (!first && line.size() + 1 + word.size() > kLineWidth) {
      text += line + "\n";
      line = std::string(column, ' ');
      first = true;
    }
    line += (first ? "" : " ") + word;
    first = false;
  }
  return text + line + "\n";
}

}  // namespace

const char* dbrTypeName(int dbrType) {
  static const char* const kNames[] = {"DBR_STRING", "DBR_CHAR", "DBR_UCHAR", "DBR_SHORT",
                                       "DBR_USHORT", "DBR_LONG", "DBR_ULONG", "DBR_FLOAT",
                                       "DBR_DOUBLE", "DBR_ENUM"};
  return dbrType >= DBR_STRING && dbrType <= DBR_ENUM ? kNames[dbrType] : "DBR_?";
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    char escape[8];
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        std::snprintf(escape, sizeof escape, "\\x%02x", c);
        out += escape;
    }
  }
  return out + "\"";
}

std::string dbgfText(const FieldText& value) {
  std::string head = dbrTypeName(value.dbrType);
  if (value.isArray) head += "[" + std::to_string(value.count) + "]";
  head = padded(head + ":", kValueColumn);
  // An array with no valid elements: the type and count only.
  if (value.elements.empty()) return head.substr(0, head.find_last_not_of(' ') + 1) + "\n";
  // Text starts one column further, as the platform prints it.
  if (value.isText) return head + " " + quoted(value.elements[0]) + "\n";
  if (value.dbrType == DBR_STRING) {
    std::vector<std::string> words;
    for (const std::string& s : value.elements) words.push_back(quoted(s));
    return wrapped(head + " ", words, kValueColumn + 1);
  }
  if (!value.isArray && isInteger(value.dbrType)) {
    const std::string& number = value.elements[0];
    return head + padded(number, 10) + hexOf(number, value.dbrType) + "\n";
  }
  return wrapped(head, value.elements, kValueColumn);
}

std::string plainText(const FieldText& value, std::size_t maxShown) {
  if (value.isText) {
    return "[" + std::to_string(value.count) + "] " +
           quoted(value.elements.empty() ? "" : value.elements[0]);
  }
  if (!value.isArray) return value.elements.empty() ? std::string() : value.elements[0];
  std::vector<std::string> shown = value.elements;
  // Quoted, so that empty strings still show as elements.
  if (value.dbrType == DBR_STRING) {
    for (std::string& s : shown) s = quoted(s);
  }
  std::string count = "[" + std::to_string(value.elements.size()) + "]";
  return shown.empty() ? count : count + " " + joinElements(shown, maxShown);
}

}  // namespace kv::shell
