// Value conversion between the request types. One element loop per
// (source, destination) pair, generated from templates into a 10x10 table, so
// an array conversion costs one indirect call and a tight loop. Elements are
// loaded and stored with memcpy: link buffers need not be aligned.
#include "convert.h"

#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>
#include <type_traits>
#include <utility>

#include "dbAccessDefs.h"
#include "dbFldTypes.h"
#include "dbr_element.h"
#include "epicsTypes.h"

namespace kv {
namespace {

constexpr int kTypeCount = DBR_ENUM + 1;
constexpr int kMaxStringLength = MAX_STRING_SIZE - 1;

bool validType(int dbrType) { return dbrType >= DBR_STRING && dbrType <= DBR_ENUM; }

template <std::size_t... T>
constexpr std::array<int, kTypeCount> elementSizes(std::index_sequence<T...>) {
  return {static_cast<int>(sizeof(Element<T>))...};
}
constexpr std::array<int, kTypeCount> kElementSizes =
    elementSizes(std::make_index_sequence<kTypeCount>());
static_assert(sizeof(StringSlot) == 40 && sizeof(epicsFloat64) == 8, "request type sizes");

template <class T>
T load(const unsigned char* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
void store(unsigned char* p, T v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

// --- number to number ------------------------------------------------------

// Floating to integer: truncation as in C, but saturating at the limits and
// NaN giving 0. The value is clamped before the cast (casting an out-of-range
// value is undefined behaviour); the limits of every target up to 32 bits are
// exact doubles, so clamping first and truncating then is exact.
template <class To>
To saturate(double v) noexcept {
  static_assert(sizeof(To) <= 4, "the limits must be exact doubles");
  constexpr double kLow = static_cast<double>(std::numeric_limits<To>::min());
  constexpr double kHigh = static_cast<double>(std::numeric_limits<To>::max());
  v = v == v ? v : 0.0;  // NaN
  v = v < kLow ? kLow : v;
  v = v > kHigh ? kHigh : v;
  return static_cast<To>(v);
}

// Double to float as IEEE rounding gives it, without the undefined cast of a
// value beyond the float range: past FLT_MAX plus half an ulp is infinity.
float narrowToFloat(double v) noexcept {
  if (std::fabs(v) > static_cast<double>(FLT_MAX)) {
    constexpr double kRoundsToInfinity = 0x1.ffffffp127;
    const float magnitude =
        std::fabs(v) >= kRoundsToInfinity ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return std::signbit(v) ? -magnitude : magnitude;
  }
  return static_cast<float>(v);
}

// Integer to integer: modulo 2^N, the two's-complement result for signed
// targets computed without an implementation-defined narrowing.
template <class To, class From>
To wrapInteger(From v) noexcept {
  using U = std::make_unsigned_t<To>;
  const U bits = static_cast<U>(v);
  if constexpr (std::is_unsigned_v<To>) {
    return bits;
  } else {
    if (bits <= static_cast<U>(std::numeric_limits<To>::max())) return static_cast<To>(bits);
    return static_cast<To>(static_cast<std::int64_t>(bits) - (std::int64_t{1} << (8 * sizeof(To))));
  }
}

template <class To, class From>
To convertNumber(From v) noexcept {
  if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
    return saturate<To>(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<From> && std::is_integral_v<To>) {
    return wrapInteger<To>(v);
  } else if constexpr (std::is_same_v<From, double> && std::is_same_v<To, float>) {
    return narrowToFloat(v);
  } else {
    return static_cast<To>(v);  // integer to floating, float to double: always in range
  }
}

// --- number to text --------------------------------------------------------

// Every writer below leaves a NUL-terminated text of at most 39 characters.
void copyBounded(const char* text, std::size_t length, char* slot) noexcept {
  const std::size_t n = length < kMaxStringLength ? length : kMaxStringLength;
  std::memcpy(slot, text, n);
  slot[n] = '\0';
}

template <class T>
void formatInteger(T v, char* slot) noexcept {
  // 64-bit so that the 8-bit types print as numbers, never as characters.
  const auto r = std::to_chars(
      slot, slot + kMaxStringLength,
      static_cast<std::conditional_t<std::is_signed_v<T>, long long, unsigned long long>>(v));
  *r.ptr = '\0';
}

// precision >= 0: as "%.*f"; when that does not fit (or precision < 0) the
// shortest text that reads back as the same value of type F, which always
// fits (at most 24 characters for a double).
template <class F>
void formatFloat(F v, int precision, char* slot) noexcept {
  char* const end = slot + kMaxStringLength;
  if (precision >= 0) {
    const auto r = std::to_chars(slot, end, v, std::chars_format::fixed, precision);
    if (r.ec == std::errc()) {
      *r.ptr = '\0';
      return;
    }
  }
  const auto r = std::to_chars(slot, end, v);
  *r.ptr = '\0';
}

const char* choiceString(const Choices* choices, unsigned index) noexcept {
  if (choices == nullptr || choices->strings == nullptr) return nullptr;
  if (index >= static_cast<unsigned>(choices->count < 0 ? 0 : choices->count)) return nullptr;
  return choices->strings[index];
}

template <int S>
void formatElement(const unsigned char* src, char* slot, int precision,
                   const Choices* choices) noexcept {
  using T = Element<S>;
  const T v = load<T>(src);
  if constexpr (S == DBR_ENUM) {
    if (const char* choice = choiceString(choices, v)) {
      copyBounded(choice, std::strlen(choice), slot);
      return;
    }
  }
  if constexpr (std::is_floating_point_v<T>) {
    formatFloat(v, precision, slot);
  } else {
    formatInteger(v, slot);
  }
}

// --- text to number --------------------------------------------------------

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

struct Text {
  const char* first;
  const char* last;
  bool empty() const { return first == last; }
};

Text trimBlanks(Text t) {
  while (t.first != t.last && isBlank(*t.first)) ++t.first;
  while (t.first != t.last && isBlank(t.last[-1])) --t.last;
  return t;
}

// A text in C integer syntax over its whole length: optional sign, then
// 0x/0X and hex digits, or decimal digits (octal when they start with 0).
struct IntegerText {
  enum Kind { kNotInteger, kDigits, kHex } kind = kNotInteger;
  bool valid = false;  // false: octal with 8 or 9, or beyond 64 bits
  bool negative = false;
  std::uint64_t magnitude = 0;
};

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

IntegerText readIntegerText(Text t) {
  IntegerText result;
  const char* p = t.first;
  if (p != t.last && (*p == '+' || *p == '-')) result.negative = *p++ == '-';
  unsigned base = 10;
  if (t.last - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  if (p == t.last) return result;
  for (const char* q = p; q != t.last; ++q) {
    if (digitValue(*q) >= static_cast<int>(base == 16 ? 16 : 10)) return result;
  }
  result.kind = base == 16 ? IntegerText::kHex : IntegerText::kDigits;
  if (base == 10 && *p == '0') base = 8;
  std::uint64_t m = 0;
  for (; p != t.last; ++p) {
    const unsigned d = static_cast<unsigned>(digitValue(*p));
    if (d >= base || m > (std::numeric_limits<std::uint64_t>::max() - d) / base) return result;
    m = m * base + d;
  }
  result.magnitude = m;
  result.valid = true;
  return result;
}

template <class T>
bool integerInRange(const IntegerText& n, T* out) {
  using L = std::numeric_limits<T>;
  if (n.negative) {
    const std::uint64_t limit = L::is_signed ? static_cast<std::uint64_t>(L::max()) + 1 : 0;
    if (n.magnitude > limit) return false;
    *out = static_cast<T>(-static_cast<std::int64_t>(n.magnitude));
  } else {
    if (n.magnitude > static_cast<std::uint64_t>(L::max())) return false;
    *out = static_cast<T>(n.magnitude);
  }
  return true;
}

// For a decimal text whose value does not fit the floating type: whether it
// overflowed (else it underflowed). Leading digit position plus exponent.
bool magnitudeAtLeastOne(Text t) {
  const char* p = t.first;
  long position = 0;  // decimal exponent of the leading non-zero digit, +1
  bool seenNonZero = false, inFraction = false;
  for (; p != t.last && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      inFraction = true;
    } else if (!seenNonZero && *p == '0') {
      if (inFraction) --position;
    } else {
      seenNonZero = true;
      if (!inFraction) ++position;
    }
  }
  long exponent = 0;
  if (p != t.last) {
    ++p;
    const bool negative = p != t.last && *p == '-';
    if (p != t.last && (*p == '-' || *p == '+')) ++p;
    for (; p != t.last; ++p) {
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
    }
    if (negative) exponent = -exponent;
  }
  return position + exponent > 0;
}

// Decimal floating text, inf or nan, over the whole text, as strtod reads it
// (a value beyond the range becomes +-infinity, one below it +-0).
template <class F>
bool readFloatText(Text t, F* out) {
  bool negative = false;
  if (!t.empty() && (*t.first == '+' || *t.first == '-')) negative = *t.first++ == '-';
  if (t.empty() || *t.first == '+' || *t.first == '-') return false;
  F v = 0;
  const auto r = std::from_chars(t.first, t.last, v, std::chars_format::general);
  if (r.ptr != t.last) return false;
  if (r.ec == std::errc::result_out_of_range) {
    v = magnitudeAtLeastOne(t) ? std::numeric_limits<F>::infinity() : F(0);
  } else if (r.ec != std::errc()) {
    return false;
  }
  *out = negative ? -v : v;
  return true;
}

long readChoice(Text whole, const Choices& choices, epicsEnum16* out) {
  const std::size_t length = static_cast<std::size_t>(whole.last - whole.first);
  for (int i = 0; i < choices.count && choices.strings != nullptr; ++i) {
    const char* choice = choices.strings[i];
    if (choice != nullptr && std::strlen(choice) == length &&
        std::memcmp(choice, whole.first, length) == 0) {
      *out = static_cast<epicsEnum16>(i);
      return 0;
    }
  }
  const IntegerText n = readIntegerText(trimBlanks(whole));
  epicsEnum16 index = 0;
  if (n.kind == IntegerText::kNotInteger || !n.valid || !integerInRange(n, &index) ||
      index >= choices.count) {
    return S_db_badChoice;
  }
  *out = index;
  return 0;
}

// Parses one element of type D from text; *out is written only on success.
template <int D>
long readElement(Text whole, Element<D>* out, const Choices* choices) {
  using T = Element<D>;
  if constexpr (D == DBR_STRING) {
    copyBounded(whole.first, static_cast<std::size_t>(whole.last - whole.first), out->text);
    return 0;
  } else {
    if constexpr (D == DBR_ENUM) {
      if (choices != nullptr) return readChoice(whole, *choices, out);
    }
    const Text t = trimBlanks(whole);
    const IntegerText n = readIntegerText(t);
    if constexpr (std::is_integral_v<T>) {
      if (n.kind != IntegerText::kNotInteger) {
        return n.valid && integerInRange(n, out) ? 0 : S_db_badField;
      }
      // A floating text ("1.5e3") by the floating rules; the words inf and
      // nan are no integer value.
      const char* digits = t.first + (!t.empty() && (*t.first == '+' || *t.first == '-'));
      double v = 0;
      if (digits == t.last || !(*digits == '.' || (*digits >= '0' && *digits <= '9')) ||
          !readFloatText(t, &v)) {
        return S_db_badField;
      }
      *out = saturate<T>(v);
      return 0;
    } else {
      if (n.kind == IntegerText::kHex) {
        if (!n.valid) return S_db_badField;
        const double m = static_cast<double>(n.magnitude);
        *out = convertNumber<T>(n.negative ? -m : m);
        return 0;
      }
      return readFloatText(t, out) ? 0 : S_db_badField;
    }
  }
}

Text slotText(const unsigned char* slot) {
  const char* text = reinterpret_cast<const char*>(slot);
  const void* nul = std::memchr(text, '\0', MAX_STRING_SIZE);
  return {text, nul != nullptr ? static_cast<const char*>(nul) : text + MAX_STRING_SIZE};
}

// --- element loops ---------------------------------------------------------

struct Request {
  int precision;
  const Choices* choices;
};

using Loop = long (*)(const unsigned char* src, unsigned char* dst, long count,
                      const Request& request);

// With choices, a number written to DBR_ENUM must be an index of one.
template <class T>
bool choiceIndex(T v, int count, epicsEnum16* out) {
  const double d = static_cast<double>(v);  // exact for every source type
  if (!(d >= 0 && d < count && d <= std::numeric_limits<epicsEnum16>::max())) return false;
  *out = static_cast<epicsEnum16>(d);
  return true;
}

template <int S, int D>
long convertLoop(const unsigned char* src, unsigned char* dst, long count, const Request& request) {
  constexpr std::size_t kSrcSize = sizeof(Element<S>);
  constexpr std::size_t kDstSize = sizeof(Element<D>);
  if constexpr (S == D) {
    std::memmove(dst, src, static_cast<std::size_t>(count) * kSrcSize);
    if constexpr (S == DBR_STRING) {
      for (long i = 0; i < count; ++i) dst[i * kDstSize + kMaxStringLength] = '\0';
    }
    return 0;
  } else if constexpr (S == DBR_STRING) {
    // Check every element before writing any, so that a failure changes nothing.
    Element<D> parsed;
    for (long i = 0; i < count; ++i) {
      if (long status = readElement<D>(slotText(src + i * kSrcSize), &parsed, request.choices)) {
        return status;
      }
    }
    for (long i = 0; i < count; ++i) {
      readElement<D>(slotText(src + i * kSrcSize), &parsed, request.choices);
      store(dst + i * kDstSize, parsed);
    }
    return 0;
  } else if constexpr (D == DBR_STRING) {
    for (long i = 0; i < count; ++i) {
      formatElement<S>(src + i * kSrcSize, reinterpret_cast<char*>(dst + i * kDstSize),
                       request.precision, request.choices);
    }
    return 0;
  } else {
    if constexpr (D == DBR_ENUM) {
      if (const Choices* choices = request.choices) {
        epicsEnum16 index;
        for (long i = 0; i < count; ++i) {
          if (!choiceIndex(load<Element<S>>(src + i * kSrcSize), choices->count, &index)) {
            return S_db_badChoice;
          }
        }
        for (long i = 0; i < count; ++i) {
          choiceIndex(load<Element<S>>(src + i * kSrcSize), choices->count, &index);
          store(dst + i * kDstSize, index);
        }
        return 0;
      }
    }
    for (long i = 0; i < count; ++i) {
      store(dst + i * kDstSize, convertNumber<Element<D>>(load<Element<S>>(src + i * kSrcSize)));
    }
    return 0;
  }
}

template <std::size_t... I>
constexpr std::array<Loop, sizeof...(I)> makeLoops(std::index_sequence<I...>) {
  return {{&convertLoop<static_cast<int>(I) / kTypeCount, static_cast<int>(I) % kTypeCount>...}};
}

// kLoops[src * kTypeCount + dst]
constexpr auto kLoops = makeLoops(std::make_index_sequence<kTypeCount * kTypeCount>{});

using Reader = long (*)(Text text, unsigned char* dst, const Choices* choices);

template <int D>
long readAndStore(Text text, unsigned char* dst, const Choices* choices) {
  Element<D> parsed;
  if (long status = readElement<D>(text, &parsed, choices)) return status;
  store(dst, parsed);
  return 0;
}

template <std::size_t... I>
constexpr std::array<Reader, sizeof...(I)> makeReaders(std::index_sequence<I...>) {
  return {{&readAndStore<static_cast<int>(I)>...}};
}

constexpr auto kReaders = makeReaders(std::make_index_sequence<kTypeCount>{});

}  // namespace

int dbrElementSize(int dbrType) { return validType(dbrType) ? kElementSizes[dbrType] : 0; }

long convertArray(int srcType, const void* src, int dstType, void* dst, long count, int precision,
                  const Choices* choices) {
  if (!validType(srcType) || !validType(dstType)) return S_db_badDbrtype;
  if (count < 0 || (count > 0 && (src == nullptr || dst == nullptr))) return S_db_errArg;
  if (count == 0) return 0;
  return kLoops[srcType * kTypeCount + dstType](static_cast<const unsigned char*>(src),
                                                static_cast<unsigned char*>(dst), count,
                                                Request{precision, choices});
}

std::string valueToString(int dbrType, const void* value, int precision, const Choices* choices) {
  char slot[MAX_STRING_SIZE];
  if (convertArray(dbrType, value, DBR_STRING, slot, 1, precision, choices) != 0) return {};
  return slot;
}

long valueFromString(const std::string& text, int dbrType, void* dst, const Choices* choices) {
  if (!validType(dbrType)) return S_db_badDbrtype;
  if (dst == nullptr) return S_db_errArg;
  return kReaders[dbrType](Text{text.data(), text.data() + text.size()},
                           static_cast<unsigned char*>(dst), choices);
}

}  // namespace kv
