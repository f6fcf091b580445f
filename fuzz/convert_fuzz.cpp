// Value conversion for every request type DBR_STRING..DBR_ENUM, with and
// without menu choices. Byte 0 of an input picks the type (mod 10) and the
// choices (bit 0 of /10), byte 1 the precision (signed), the rest is the text.
// Properties besides "nothing crashes, no undefined behaviour":
//  - a failed parse returns S_db_badField (or S_db_badChoice) and leaves the
//    destination as it was; a successful one writes one element only;
//  - a C integer literal and a plain decimal number parse to what strtoll /
//    strtod give (floating text into an integer type saturates); beyond the
//    type's range they are refused or saturate, never wrap around;
//  - value -> shortest text -> value is the identity;
//  - convertArray from DBR_STRING is all or nothing and agrees element by
//    element with valueFromString;
//  - numbers to text fit in 39 characters; floating to integer saturates.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "convert.h"
#include "dbAccessDefs.h"
#include "dbFldTypes.h"
#include "dbr_element.h"
#include "epicsTypes.h"
#include "fuzz_support.h"

namespace {

using kv::Choices;

constexpr int kTypes = DBR_ENUM + 1;
constexpr std::size_t kSlot = MAX_STRING_SIZE;
constexpr std::size_t kMaxSlots = 16;
constexpr unsigned char kCanary = 0xA5;

// Unique strings, one of them blank-padded, one a number, one empty, and a
// missing one, so that string and index lookups can be confused.
const char* const kChoiceStrings[] = {"NO_ALARM", "MINOR", " MAJOR ", "7", "", nullptr, "x y"};
const Choices kChoices{kChoiceStrings, 7};

using Slot = kv::StringSlot;
template <int D>
using Value = kv::Element<D>;

struct Case {
  std::string input;  // the whole fuzz input, for reports
  int type;
  const Choices* choices;
  int precision;
  std::string text;
};

[[noreturn]] void fail(const Case& c, const std::string& what, const std::string& detail = "") {
  kv::fuzz::fail(what + " (type " + std::to_string(c.type) + (c.choices ? ", choices" : "") +
                     ", precision " + std::to_string(c.precision) + ")",
                 c.input, detail);
}

template <class T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
bool sameValue(const T& a, const T& b) {
  if constexpr (std::is_same_v<T, Slot>) {
    return std::strncmp(a.text, b.text, kSlot) == 0;
  } else if constexpr (std::is_floating_point_v<T>) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
  } else {
    return a == b;
  }
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trimmed(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool allDigits(const std::string& s, std::size_t from, std::size_t to) {
  if (from >= to) return false;
  for (std::size_t i = from; i < to; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// [+-]? (digits [. digits?] | . digits) ([eE] [+-]? digits)?
bool isPlainDecimal(const std::string& s) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  std::size_t e = s.find_first_of("eE");
  std::size_t mantissaEnd = e == std::string::npos ? s.size() : e;
  std::size_t dot = s.find('.', i);
  if (dot != std::string::npos && dot < mantissaEnd) {
    bool before = allDigits(s, i, dot), after = allDigits(s, dot + 1, mantissaEnd);
    if (!(before || after) || (dot > i && !before) || (dot + 1 < mantissaEnd && !after))
      return false;
  } else if (!allDigits(s, i, mantissaEnd)) {
    return false;
  }
  if (e == std::string::npos) return true;
  std::size_t x = e + 1;
  if (x < s.size() && (s[x] == '+' || s[x] == '-')) ++x;
  return allDigits(s, x, s.size());
}

// [+-]? (0[xX] hex+ | digits), as C reads it with base 0.
bool isCIntegerLiteral(const std::string& s) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (s.size() > i + 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    for (std::size_t k = i + 2; k < s.size(); ++k)
      if (!std::isxdigit(static_cast<unsigned char>(s[k]))) return false;
    return true;
  }
  if (!allDigits(s, i, s.size())) return false;
  return s[i] != '0' || s.find_first_of("89", i) == std::string::npos;  // octal digits only
}

template <class T>
T saturated(double v) {
  if (std::isnan(v)) return 0;
  const double low = static_cast<double>(std::numeric_limits<T>::min());
  const double high = static_cast<double>(std::numeric_limits<T>::max());
  if (v <= low) return std::numeric_limits<T>::min();
  if (v >= high) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}

// What a number text must give, where the rules leave no doubt. A number
// beyond the type's range may also be refused, but never wrap around.
template <class T>
struct Expected {
  T value;
  bool mayRefuse;
};

// nullopt: the rules leave the text open (the conversion may accept or refuse).
template <int D>
std::optional<Expected<Value<D>>> expectedNumber(const std::string& raw) {
  using T = Value<D>;
  using Limits = std::numeric_limits<T>;
  const std::string s = trimmed(raw);
  if (s.empty() || s.size() > 300) return std::nullopt;
  if constexpr (std::is_integral_v<T>) {
    const bool negative = s[0] == '-';
    if (isCIntegerLiteral(s)) {
      errno = 0;
      if (negative) {
        const long long v = std::strtoll(s.c_str(), nullptr, 0);
        if (errno != 0 || v < static_cast<long long>(Limits::min()))
          return Expected<T>{Limits::min(), true};
        return Expected<T>{static_cast<T>(v), false};
      }
      const unsigned long long u = std::strtoull(s.c_str(), nullptr, 0);
      if (errno != 0 || u > static_cast<unsigned long long>(Limits::max()))
        return Expected<T>{Limits::max(), true};
      return Expected<T>{static_cast<T>(u), false};
    }
    const std::size_t sign = (s[0] == '+' || negative) ? 1 : 0;
    if (allDigits(s, sign, s.size())) return std::nullopt;  // octal with 8 or 9: no C integer
    if (!isPlainDecimal(s)) return std::nullopt;
    errno = 0;
    const double v = std::strtod(s.c_str(), nullptr);
    if (errno != 0 && std::isinf(v)) return Expected<T>{saturated<T>(v), true};
    if (errno != 0) return std::nullopt;  // underflow
    return Expected<T>{saturated<T>(v), false};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!isPlainDecimal(s)) return std::nullopt;
    errno = 0;
    const T v = std::is_same_v<T, float> ? std::strtof(s.c_str(), nullptr)
                                         : std::strtod(s.c_str(), nullptr);
    if (errno != 0 && std::isinf(v)) return Expected<T>{v, true};
    if (errno != 0) return std::nullopt;  // underflow: 0 or a subnormal are both fair
    return Expected<T>{v, false};
  } else {
    return std::nullopt;
  }
}

std::string hex(const unsigned char* p, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Text to one element.
template <int D>
void checkFromString(const Case& c) {
  using T = Value<D>;
  unsigned char dst[kSlot + 8];
  std::memset(dst, kCanary, sizeof dst);
  const long status = kv::valueFromString(c.text, D, dst, c.choices);
  for (std::size_t i = sizeof(T); i < sizeof dst; ++i)
    if (dst[i] != kCanary) fail(c, "valueFromString wrote past the element");
  if (status != 0) {
    const bool choiceError = D == DBR_ENUM && c.choices != nullptr && status == S_db_badChoice;
    if (status != S_db_badField && !choiceError)
      fail(c, "valueFromString failed with an unexpected status", std::to_string(status));
    for (unsigned char b : dst)
      if (b != kCanary) fail(c, "a failed valueFromString changed the destination");
    if (D != DBR_ENUM || c.choices == nullptr) {
      const auto expected = expectedNumber<D>(c.text);
      if (expected && !expected->mayRefuse) fail(c, "valueFromString refused a valid number");
    }
    return;
  }
  const T value = load<T>(dst);
  if constexpr (D == DBR_STRING) {
    if (std::memchr(value.text, '\0', kSlot) == nullptr) fail(c, "a string value has no NUL");
  }
  if (D != DBR_ENUM || c.choices == nullptr) {
    const auto expected = expectedNumber<D>(c.text);
    if (expected && !sameValue(expected->value, value))
      fail(c, "valueFromString gave another value than C", hex(dst, sizeof(T)));
  }
  // Shortest text and back.
  const std::string text = kv::valueToString(D, dst, -1, c.choices);
  unsigned char again[kSlot];
  std::memset(again, 0, sizeof again);
  if (kv::valueFromString(text, D, again, c.choices) != 0 || !sameValue(load<T>(again), value))
    fail(c, "value -> text -> value is not the identity", "text: " + text);
}

// Text split into 40-byte slots (the last zero-padded; a full slot has no NUL).
template <int D>
void checkStringArray(const Case& c) {
  using T = Value<D>;
  const std::size_t count = std::min(kMaxSlots, (c.text.size() + kSlot - 1) / kSlot);
  if (count == 0) return;
  Slot src[kMaxSlots];
  std::memset(src, 0, sizeof src);
  std::memcpy(src, c.text.data(), std::min(c.text.size(), sizeof src));
  unsigned char dst[kMaxSlots * sizeof(T) + 8];
  std::memset(dst, kCanary, sizeof dst);
  const long status =
      kv::convertArray(DBR_STRING, src, D, dst, static_cast<long>(count), c.precision, c.choices);
  if (status != 0) {
    for (unsigned char b : dst)
      if (b != kCanary) fail(c, "a failed convertArray changed the destination");
    return;
  }
  for (std::size_t i = count * sizeof(T); i < sizeof dst; ++i)
    if (dst[i] != kCanary) fail(c, "convertArray wrote past the last element");
  for (std::size_t i = 0; i < count; ++i) {
    const std::string slotText(src[i].text, strnlen(src[i].text, kSlot));
    unsigned char one[sizeof(T)];
    if (kv::valueFromString(slotText, D, one, c.choices) != 0)
      fail(c, "convertArray took an element that valueFromString refuses", slotText);
    if (!sameValue(load<T>(one), load<T>(dst + i * sizeof(T))))
      fail(c, "convertArray and valueFromString disagree", slotText);
  }
}

// The bytes of the text as one element of D, written as text, and converted
// to every other type.
template <int D>
void checkFromNumber(const Case& c) {
  using T = Value<D>;
  unsigned char raw[kSlot];
  std::memset(raw, 0, sizeof raw);
  std::memcpy(raw, c.text.data(), std::min(c.text.size(), sizeof raw));
  const std::string text = kv::valueToString(D, raw, c.precision, c.choices);
  if (text.size() > kSlot - 1) fail(c, "a value's text is longer than 39 characters", text);
  if constexpr (D != DBR_STRING) {
    const T value = load<T>(raw);
    const bool outsideChoices =
        D == DBR_ENUM && c.choices != nullptr && load<epicsEnum16>(raw) >= kChoices.count;
    unsigned char back[sizeof(T)];
    const long status = kv::valueFromString(text, D, back, c.choices);
    if (!outsideChoices && status != 0) fail(c, "a value's text does not read back", text);
    const bool exact = c.precision < 0 || std::is_integral_v<T>;
    if (!outsideChoices && exact && !sameValue(load<T>(back), value))
      fail(c, "a value's text reads back as another value", text);
  }
  for (int to = DBR_CHAR; to < kTypes; ++to) {
    unsigned char dst[8];
    kv::convertArray(D, raw, to, dst, 1, c.precision, to == DBR_ENUM ? c.choices : nullptr);
  }
}

// Floating to integer saturates, NaN gives 0.
template <int D, int To>
void checkSaturation(const Case& c, const unsigned char* raw) {
  const double v = static_cast<double>(load<Value<D>>(raw));
  unsigned char dst[sizeof(Value<To>)];
  if (kv::convertArray(D, raw, To, dst, 1) != 0) fail(c, "a number conversion failed");
  if (load<Value<To>>(dst) != saturated<Value<To>>(v))
    fail(c, "floating to integer does not saturate", std::to_string(v));
}

template <int D>
void checkFloatToInteger(const Case& c) {
  if constexpr (std::is_floating_point_v<Value<D>>) {
    unsigned char raw[8] = {};
    std::memcpy(raw, c.text.data(), std::min(c.text.size(), sizeof raw));
    checkSaturation<D, DBR_CHAR>(c, raw);
    checkSaturation<D, DBR_UCHAR>(c, raw);
    checkSaturation<D, DBR_SHORT>(c, raw);
    checkSaturation<D, DBR_USHORT>(c, raw);
    checkSaturation<D, DBR_LONG>(c, raw);
    checkSaturation<D, DBR_ULONG>(c, raw);
    checkSaturation<D, DBR_ENUM>(c, raw);
  }
}

template <int D>
void run(const Case& c) {
  checkFromString<D>(c);
  checkStringArray<D>(c);
  checkFromNumber<D>(c);
  checkFloatToInteger<D>(c);
}

template <int... D>
void dispatch(const Case& c, std::integer_sequence<int, D...>) {
  ((c.type == D ? run<D>(c) : void()), ...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Case c;
  c.input.assign(reinterpret_cast<const char*>(data), size);
  c.type = data[0] % kTypes;
  c.choices = (data[0] / kTypes) % 2 ? &kChoices : nullptr;
  c.precision = static_cast<std::int8_t>(data[1]);
  c.text = c.input.substr(2);
  dispatch(c, std::make_integer_sequence<int, kTypes>{});
  return 0;
}
