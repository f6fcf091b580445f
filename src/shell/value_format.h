// Values as the platform's shell prints them: dbgf's typed lines and the
// plain text of a value in dbl and dbpr.
#pragma once

#include <string>

#include "field_text.h"

namespace kv::shell {

// The value column of dbgf lines; lines wrap before this width.
constexpr std::size_t kValueColumn = 20;
constexpr std::size_t kLineWidth = 80;

// "DBR_DOUBLE" for a request type; "DBR_?" outside DBR_STRING..DBR_ENUM.
const char* dbrTypeName(int dbrType);

// dbgf and dbpf: the request type (with the element count for an array),
// the value from column 21: numbers as read, integers also in hex, strings
// quoted, a CHAR array as its text. An array's elements wrap over lines.
// Ends with a newline.
std::string dbgfText(const FieldText& value);

// A value in dbpr's listing: a scalar as read (strings not
// quoted), an array as "[n] e1 e2 ..." with at most maxShown elements (0:
// all), its strings and a CHAR array's text quoted.
std::string plainText(const FieldText& value, std::size_t maxShown = 0);

// Text in double quotes, its control characters escaped.
std::string quoted(const std::string& text);

}  // namespace kv::shell
