// Value conversion between the ten request types DBR_STRING..DBR_ENUM, with
// the platform's rules: numbers as C converts them, except that a floating
// value converted to an integer type saturates at the type's limits and NaN
// becomes 0; number to string with a given precision (or, when it is
// negative, the shortest text that reads back the same value); string to
// number accepts the whole text only (surrounding blanks allowed); menu and
// enum values by choice string or index.
#pragma once

#include <string>

namespace kv {

// The choice strings of a menu or enum field, for string <-> index.
struct Choices {
  const char* const* strings = nullptr;
  int count = 0;
};

// Element size of a request type: 40 for DBR_STRING, else the C size; 0 for
// a type outside DBR_STRING..DBR_ENUM.
int dbrElementSize(int dbrType);

// Converts count elements at src (of srcType) into dst (of dstType). Strings
// are MAX_STRING_SIZE-byte slots. With choices, a DBR_ENUM side reads and
// writes choice strings when the other side is DBR_STRING, and a string that
// is not a choice may be an index within range (else S_db_badChoice); a
// number written to a DBR_ENUM with choices must also be such an index.
// precision applies to floating values written as strings (<0: shortest).
// Atomic: on failure dst is unchanged and the status is returned
// (S_db_badField for text that is not a number, S_db_badChoice, S_db_badDbrtype).
// S_db_errArg for a negative count or a missing buffer. src and dst may
// overlap only when the types are the same (a plain copy).
long convertArray(int srcType, const void* src, int dstType, void* dst, long count,
                  int precision = -1, const Choices* choices = nullptr);

// Text of one element; precision as for convertArray. Empty for a type
// outside DBR_STRING..DBR_ENUM (convertArray to DBR_STRING gives the status).
std::string valueToString(int dbrType, const void* value, int precision = -1,
                          const Choices* choices = nullptr);

// Parses one element from text into dst as dbrType; the same rules as a
// string source of convertArray. dst is unchanged on failure.
long valueFromString(const std::string& text, int dbrType, void* dst,
                     const Choices* choices = nullptr);

}  // namespace kv
