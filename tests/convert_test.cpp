// Conversion between the request types: one table of (from, to, expected)
// over every pair class, run on unaligned buffers, plus the array, wiring
// and round-trip properties the table cannot show.
#include "convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dbAccessDefs.h"
#include "dbFldTypes.h"
#include "epicsTypes.h"

namespace kv {
namespace {

// Destination buffers are filled with this byte before a conversion, so a byte that still holds it
// counts as not written. Zero would not do, since many expected results contain zero bytes.
constexpr unsigned char kUntouched = 0xA5;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const char* const kScanChoices[] = {"Passive", "Event", "I/O Intr"};
// The valid indexes are 0 to 2; the cases use 3 as the first one out of range.
const Choices kScan{kScanChoices, 3};

// One element of a request type, as the bytes a buffer holds.
struct Value {
  // The string default lets Str set only the bytes.
  int type = DBR_STRING;
  // A string slot is the largest element, so this array holds a value of whichever request type is
  // chosen. It starts zeroed, which also terminates shorter strings.
  unsigned char bytes[MAX_STRING_SIZE] = {};
};

template <class T>
Value make(int type, T v) {
  // Nothing checks that T is the C type belonging to the type code, so callers must pair them
  // correctly, as the helpers below do.
  Value x;
  x.type = type;
  std::memcpy(x.bytes, &v, sizeof v);
  return x;
}

Value Str(const std::string& s) {
  Value x;
  // At most 39 characters are copied, so the last of the 40 bytes stays zero and the text is
  // terminated even when it is cut.
  std::memcpy(x.bytes, s.data(), std::min<std::size_t>(s.size(), MAX_STRING_SIZE - 1));
  return x;
}
// The parameter is wider than the stored type, so a test can write plain literals; the cast
// narrows them to the element's width.
Value I8(int v) { return make<epicsInt8>(DBR_CHAR, static_cast<epicsInt8>(v)); }
Value U8(unsigned v) { return make<epicsUInt8>(DBR_UCHAR, static_cast<epicsUInt8>(v)); }
Value I16(int v) { return make<epicsInt16>(DBR_SHORT, static_cast<epicsInt16>(v)); }
Value U16(unsigned v) { return make<epicsUInt16>(DBR_USHORT, static_cast<epicsUInt16>(v)); }
Value I32(std::int64_t v) { return make<epicsInt32>(DBR_LONG, static_cast<epicsInt32>(v)); }
Value U32(std::uint64_t v) { return make<epicsUInt32>(DBR_ULONG, static_cast<epicsUInt32>(v)); }
Value F32(float v) { return make<epicsFloat32>(DBR_FLOAT, v); }
Value F64(double v) { return make<epicsFloat64>(DBR_DOUBLE, v); }
Value Enum(unsigned v) { return make<epicsEnum16>(DBR_ENUM, static_cast<epicsEnum16>(v)); }
// The destination of a case that must fail: only its type counts.
Value Any(int type) {
  // The type still matters for a failing case: it selects the conversion that is called and the
  // name shown in the label.
  Value x;
  x.type = type;
  return x;
}

template <class T>
T as(const unsigned char* p) {
  // The bytes are copied out because the pointer may be at an odd address, where reading through a
  // T pointer would be invalid.
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::string describe(int type, const unsigned char* p) {
  // The table is indexed by the type code, so its order must follow the codes from DBR_STRING to
  // DBR_ENUM, and the caller must pass a code in that range.
  static const char* const kNames[] = {"STRING", "CHAR",  "UCHAR", "SHORT",  "USHORT",
                                       "LONG",   "ULONG", "FLOAT", "DOUBLE", "ENUM"};
  std::ostringstream os;
  // Seventeen significant digits tell any two different doubles apart, so a failure message does
  // not show two unequal values as the same text.
  os.precision(17);
  os << kNames[type] << ' ';
  switch (type) {
    case DBR_STRING:
      os << '"'
         << std::string(reinterpret_cast<const char*>(p),
                        strnlen(reinterpret_cast<const char*>(p), MAX_STRING_SIZE))
         << '"';
      break;
    case DBR_CHAR:
      // Without the cast to int the stream would print a character instead of a number.
      os << int(as<epicsInt8>(p));
      break;
    case DBR_UCHAR:
      os << int(as<epicsUInt8>(p));
      break;
    case DBR_SHORT:
      os << as<epicsInt16>(p);
      break;
    case DBR_USHORT:
      os << as<epicsUInt16>(p);
      break;
    case DBR_LONG:
      os << as<epicsInt32>(p);
      break;
    case DBR_ULONG:
      os << as<epicsUInt32>(p);
      break;
    case DBR_FLOAT:
      os << as<epicsFloat32>(p);
      break;
    case DBR_DOUBLE:
      os << as<epicsFloat64>(p);
      break;
    case DBR_ENUM:
      os << as<epicsEnum16>(p);
      break;
  }
  return os.str();
}

// Exact equality: strings as C strings, floating values by bits (so -0 and
// 0 differ) except that any NaN matches a NaN.
bool sameValue(const Value& expected, const unsigned char* actual) {
  const unsigned char* e = expected.bytes;
  switch (expected.type) {
    case DBR_STRING:
      // The terminator is looked for first: without one inside the slot the comparison fails here,
      // and strcmp never runs past the end. Bytes behind the terminator are not compared.
      return std::memchr(actual, '\0', MAX_STRING_SIZE) != nullptr &&
             std::strcmp(reinterpret_cast<const char*>(e), reinterpret_cast<const char*>(actual)) ==
                 0;
    case DBR_FLOAT:
      // NaN has many bit patterns, so both sides are tested for being NaN. If only the result is
      // NaN, the byte comparison below reports the difference.
      if (std::isnan(as<float>(e))) return std::isnan(as<float>(actual));
      break;
    case DBR_DOUBLE:
      if (std::isnan(as<double>(e))) return std::isnan(as<double>(actual));
      break;
  }
  return std::memcmp(e, actual, dbrElementSize(expected.type)) == 0;
}

struct Case {
  Value from;
  Value to;  // the expected result; when status != 0 only its type counts
  // Zero is success. Integer text and floating text differ here: "70000" to a short fails with
  // S_db_badField, while "1e10" to a short succeeds and saturates at 32767.
  long status = 0;
  // With -1 a floating value becomes its shortest text; from 0 up it is the number of decimals,
  // and integers ignore it. Text over 39 characters falls back to the shortest form: 1.0 with 37
  // decimals takes exactly 39 characters and is kept, with 38 it would take 40 and becomes "1".
  int precision = -1;
  // Null makes an enum a plain 16-bit number. With a list, a number turned into an enum must be a
  // valid index and a string must match a choice exactly or be an index in integer form. An enum
  // source is not checked: 7 becomes the text "7" and 9 stays 9.
  const Choices* choices = nullptr;
};

// This is the longest text that fits a 40-byte slot with its terminator. It stands before the
// table because objects in one source file are initialized in order of definition, and the table
// copies it.
const std::string k39(39, 'x');

// Rows leave out trailing members that keep their defaults. Narrowing integers keeps the low bits:
// 300 - 256 = 44, 200 - 256 = -56 and 70000 - 65536 = 4464. Floating values are cut toward zero
// and clamped instead: 300.7 to an unsigned byte gives 255. The two hexadecimal doubles near
// FLT_MAX lie on either side of the rounding limit: the lower rounds down to FLT_MAX, the upper
// becomes infinity.
const Case kCases[] = {
    // integer to integer: C conversion, modulo for narrowing
    {I32(300), U8(44)},
    {I32(200), I8(-56)},
    {I32(-129), I8(127)},
    {I32(-1), U32(4294967295u)},
    {I16(-1), U16(65535)},
    {U32(4294967295u), I32(-1)},
    {U32(2147483648u), I32(INT32_MIN)},
    {I32(70000), I16(4464)},
    {I8(-1), U8(255)},
    {U8(255), I8(-1)},
    {U16(65535), I16(-1)},
    {I8(-128), I32(-128)},
    {I32(-1), Enum(65535)},
    // integer to floating
    {U32(4294967295u), F32(4294967296.0f)},
    {I32(16777217), F32(16777216.0f)},
    {I32(INT32_MIN), F64(-2147483648.0)},
    // floating to integer: truncation, saturation, NaN to 0
    {F64(2.9), I32(2)},
    {F64(-2.9), I32(-2)},
    {F64(1e10), I32(INT32_MAX)},
    {F64(-1e10), I32(INT32_MIN)},
    {F64(2147483647.5), I32(INT32_MAX)},
    {F64(2147483648.0), I32(INT32_MAX)},
    {F64(-2147483648.9), I32(INT32_MIN)},
    {F64(-2147483649.0), I32(INT32_MIN)},
    {F64(4294967295.9), U32(4294967295u)},
    {F64(3e9), U32(3000000000u)},
    {F64(-0.9), U32(0)},
    {F64(-1.0), U8(0)},
    {F64(300.7), U8(255)},
    {F64(127.9), I8(127)},
    {F64(-200.5), I8(-128)},
    {F64(kInf), I16(32767)},
    {F64(-kInf), U16(0)},
    {F64(kNaN), I32(0)},
    {F64(kNaN), Enum(0)},
    {F32(1e20f), U32(4294967295u)},
    {F32(-3.5f), I16(-3)},
    // floating to floating
    {F64(0.1), F32(0.1f)},
    {F64(1e39), F32(std::numeric_limits<float>::infinity())},
    {F64(-1e39), F32(-std::numeric_limits<float>::infinity())},
    {F64(0x1.fffffefp127), F32(FLT_MAX)},
    {F64(0x1.ffffffp127), F32(std::numeric_limits<float>::infinity())},
    {F64(1e-50), F32(0.0f)},
    {F32(kNaN), F64(kNaN)},
    {F32(0.1f), F64(static_cast<double>(0.1f))},
    // string to integer: whole text, blanks around, C forms
    {Str(" \t42\n "), I32(42)},
    {Str("+7"), I32(7)},
    {Str("-0"), U8(0)},
    {Str("0x1F"), I32(31)},
    {Str("0X1f"), U16(31)},
    {Str("-0x10"), I32(-16)},
    {Str("017"), I32(15)},
    {Str("0x7f"), I8(127)},
    {Str("-0x80"), I8(-128)},
    {Str("255"), U8(255)},
    {Str("-128"), I8(-128)},
    {Str("4294967295"), U32(4294967295u)},
    {Str("-2147483648"), I32(INT32_MIN)},
    {Str("65535"), Enum(65535)},
    // string to integer: floating text by the floating rules
    {Str("1.5e3"), I32(1500)},
    {Str("2.9"), I32(2)},
    {Str("-2.9"), I16(-2)},
    {Str(".5"), I32(0)},
    {Str("1e10"), I16(32767)},
    {Str("-1e10"), I32(INT32_MIN)},
    {Str("1e400"), I32(INT32_MAX)},
    // string to integer: failures
    {Str("70000"), Any(DBR_SHORT), S_db_badField},
    {Str("-1"), Any(DBR_UCHAR), S_db_badField},
    {Str("256"), Any(DBR_UCHAR), S_db_badField},
    {Str("0x80"), Any(DBR_CHAR), S_db_badField},
    {Str("4294967296"), Any(DBR_ULONG), S_db_badField},
    {Str("99999999999999999999"), Any(DBR_LONG), S_db_badField},
    {Str("65536"), Any(DBR_ENUM), S_db_badField},
    {Str("08"), Any(DBR_LONG), S_db_badField},
    {Str(""), Any(DBR_LONG), S_db_badField},
    {Str("   "), Any(DBR_SHORT), S_db_badField},
    {Str("12abc"), Any(DBR_LONG), S_db_badField},
    {Str("1 2"), Any(DBR_LONG), S_db_badField},
    {Str("abc"), Any(DBR_LONG), S_db_badField},
    {Str("--1"), Any(DBR_LONG), S_db_badField},
    {Str("0x"), Any(DBR_LONG), S_db_badField},
    {Str("nan"), Any(DBR_LONG), S_db_badField},
    {Str("inf"), Any(DBR_ULONG), S_db_badField},
    {Str("Event"), Any(DBR_ENUM), S_db_badField},
    // string to floating
    {Str(" -2.5 "), F64(-2.5)},
    {Str("5."), F64(5.0)},
    {Str("+.5e1"), F32(5.0f)},
    {Str("010"), F64(10.0)},
    {Str("0x10"), F64(16.0)},
    {Str("-0x10"), F32(-16.0f)},
    {Str("inf"), F64(kInf)},
    {Str("-Infinity"), F32(-std::numeric_limits<float>::infinity())},
    {Str("NAN"), F64(kNaN)},
    {Str("1e400"), F64(kInf)},
    {Str("-1e-400"), F64(-0.0)},
    {Str("1e39"), F32(std::numeric_limits<float>::infinity())},
    {Str("1e-45"), F32(0x1p-149f)},
    {Str("0.1"), F32(0.1f)},
    {Str("1.5e"), Any(DBR_DOUBLE), S_db_badField},
    {Str("e5"), Any(DBR_DOUBLE), S_db_badField},
    {Str("."), Any(DBR_DOUBLE), S_db_badField},
    {Str("1..2"), Any(DBR_FLOAT), S_db_badField},
    {Str("+-1"), Any(DBR_DOUBLE), S_db_badField},
    {Str(""), Any(DBR_DOUBLE), S_db_badField},
    // integer to string
    {I8(-5), Str("-5")},
    {U8(200), Str("200")},
    {I16(-32768), Str("-32768")},
    {U16(65535), Str("65535")},
    {I32(INT32_MIN), Str("-2147483648")},
    {U32(4294967295u), Str("4294967295")},
    {I32(5), Str("5"), 0, 2},
    // floating to string: shortest text that reads back (read back below)
    {F64(0.1), Str("0.1")},
    {F64(100.0), Str("100")},
    {F64(1.0 / 3), Str("0.3333333333333333")},
    {F64(1e300), Str("1e+300")},
    {F64(5e-324), Str("5e-324")},
    {F64(DBL_MAX), Str("1.7976931348623157e+308")},
    {F64(-0.0), Str("-0")},
    {F64(kNaN), Str("nan")},
    {F64(-kInf), Str("-inf")},
    {F32(0.1f), Str("0.1")},
    {F32(16777216.0f), Str("16777216")},
    {F32(FLT_MAX), Str("3.4028235e+38")},
    // floating to string with a precision, falling back when it does not fit
    {F64(3.14159), Str("3.14"), 0, 2},
    {F64(3.14159), Str("3"), 0, 0},
    {F64(2.5), Str("2"), 0, 0},
    {F64(-0.5), Str("-0"), 0, 0},
    {F64(123.456), Str("123.45600000000000306954"), 0, 20},
    {F32(0.1f), Str("0.100"), 0, 3},
    {F32(0.1f), Str("0.1000000015"), 0, 10},
    {F64(1.0), Str("1." + std::string(37, '0')), 0, 37},
    {F64(1.0), Str("1"), 0, 38},
    {F64(1e36), Str("1000000000000000042420637374017961984.0"), 0, 1},
    {F64(1e36), Str("1e+36"), 0, 2},
    {F64(1e300), Str("1e+300"), 0, 2},
    // string to string: bounded copy
    {Str("hello"), Str("hello")},
    {Str(k39), Str(k39)},
    // enum without choices: a plain epicsUInt16
    {Enum(3), Str("3")},
    {I32(70000), Enum(4464)},
    {Enum(65535), I16(-1)},
    // enum with choices
    {Enum(1), Str("Event"), 0, -1, &kScan},
    {Enum(7), Str("7"), 0, -1, &kScan},
    {Str("I/O Intr"), Enum(2), 0, -1, &kScan},
    {Str("1"), Enum(1), 0, -1, &kScan},
    {Str(" 2 "), Enum(2), 0, -1, &kScan},
    {Str("0x1"), Enum(1), 0, -1, &kScan},
    {Str("3"), Any(DBR_ENUM), S_db_badChoice, -1, &kScan},
    {Str("-1"), Any(DBR_ENUM), S_db_badChoice, -1, &kScan},
    {Str("1.0"), Any(DBR_ENUM), S_db_badChoice, -1, &kScan},
    {Str("Bogus"), Any(DBR_ENUM), S_db_badChoice, -1, &kScan},
    {Str("passive"), Any(DBR_ENUM), S_db_badChoice, -1, &kScan},
    {Str(" Event"), Any(DBR_ENUM), S_db_badChoice, -1, &kScan},
    {Str(""), Any(DBR_ENUM), S_db_badChoice, -1, &kScan},
    {I32(2), Enum(2), 0, -1, &kScan},
    {F64(1.5), Enum(1), 0, -1, &kScan},
    {I32(3), Any(DBR_ENUM), S_db_badChoice, -1, &kScan},
    {I32(-1), Any(DBR_ENUM), S_db_badChoice, -1, &kScan},
    {I32(65536), Any(DBR_ENUM), S_db_badChoice, -1, &kScan},
    {F64(kNaN), Any(DBR_ENUM), S_db_badChoice, -1, &kScan},
    {Enum(2), I32(2), 0, -1, &kScan},
    {Enum(2), F64(2.0), 0, -1, &kScan},
    {Enum(9), Enum(9), 0, -1, &kScan},
};

std::string label(const Case& c) {
  std::ostringstream os;
  os << describe(c.from.type, c.from.bytes) << " -> ";
  const std::string to = describe(c.to.type, c.to.bytes);
  if (c.status != 0) {
    // A failing case has no expected value, so only the type name before the first space is kept:
    // "LONG 0" becomes "LONG". The switch back to decimal keeps the precision below from being
    // printed in hexadecimal.
    os << to.substr(0, to.find(' ')) << " fails with 0x" << std::hex << c.status << std::dec;
  } else {
    os << to;
  }
  os << " (precision " << c.precision << (c.choices ? ", choices)" : ")");
  return os.str();
}

// Both buffers sit at an odd offset: elements must not be assumed aligned.
TEST(ConvertTest, TableOfPairsOnUnalignedBuffers) {
  // The trace puts the row's label on failures, which is needed because the rows share the same
  // checks.
  for (const Case& c : kCases) {
    SCOPED_TRACE(label(c));
    // The element starts at byte 1 and takes at most 40 bytes, so byte 0 and at least bytes 41 to
    // 47 remain as guards around it.
    alignas(8) unsigned char src[MAX_STRING_SIZE + 8];
    alignas(8) unsigned char dst[MAX_STRING_SIZE + 8];
    std::memcpy(src + 1, c.from.bytes, MAX_STRING_SIZE);
    std::memset(dst, kUntouched, sizeof dst);

    const long status =
        convertArray(c.from.type, src + 1, c.to.type, dst + 1, 1, c.precision, c.choices);
    EXPECT_EQ(status, c.status);
    const int size = dbrElementSize(c.to.type);
    for (int i = 0; i < static_cast<int>(sizeof dst); ++i) {
      // For a 4-byte destination the element is bytes 1 to 4; a change to byte 0 or 5 means that
      // the conversion wrote outside it.
      const bool inElement = i >= 1 && i <= size;
      // After a failure the element itself must be untouched too, so then the check covers all 48
      // bytes.
      if (c.status != 0 || !inElement) {
        ASSERT_EQ(dst[i], kUntouched) << "byte " << i << " written";
      }
    }
    if (c.status == 0) {
      EXPECT_TRUE(sameValue(c.to, dst + 1)) << "got " << describe(c.to.type, dst + 1);
    }

    // The single-element entry points agree with the array path.
    if (c.from.type == DBR_STRING) {
      Value out = Any(c.to.type);
      // The fill replaces the zeros from Any. Otherwise a call that wrote nothing would pass the
      // rows that expect zero, such as "-0" to an unsigned byte.
      std::memset(out.bytes, kUntouched, sizeof out.bytes);
      const std::string text(reinterpret_cast<const char*>(c.from.bytes));
      EXPECT_EQ(valueFromString(text, c.to.type, out.bytes, c.choices), c.status);
      if (c.status == 0) {
        EXPECT_TRUE(sameValue(c.to, out.bytes)) << "got " << describe(c.to.type, out.bytes);
      }
    }
    // valueToString returns the text and no status, so it is compared only for conversions that
    // succeed.
    if (c.to.type == DBR_STRING && c.status == 0) {
      EXPECT_EQ(valueToString(c.from.type, c.from.bytes, c.precision, c.choices),
                reinterpret_cast<const char*>(c.to.bytes));
    }
  }
}

// Every cell of the 10x10 table: 7 in each type arrives as 7 in each type.
TEST(ConvertTest, EveryPairCarriesTheValue) {
  const Value seven[] = {Str("7"), I8(7),  U8(7),     I16(7),   U16(7),
                         I32(7),   U32(7), F32(7.0f), F64(7.0), Enum(7)};
  for (const Value& from : seven) {
    for (const Value& to : seven) {
      SCOPED_TRACE(describe(from.type, from.bytes) + " -> " + describe(to.type, to.bytes));
      unsigned char dst[MAX_STRING_SIZE];
      std::memset(dst, kUntouched, sizeof dst);
      // No choices are passed, so the enum is a plain number and 7 is valid for it.
      ASSERT_EQ(convertArray(from.type, from.bytes, to.type, dst, 1), 0);
      EXPECT_TRUE(sameValue(to, dst)) << "got " << describe(to.type, dst);
    }
  }
}

// Length of the first "%.Ng" text (N = 1..maxDigits) that reads back exactly.
template <class F>
std::size_t referenceShortestLength(F v, int maxDigits) {
  char buf[64];
  // The search goes up from one digit, so the first text that reads back is the one with the
  // fewest digits. For 0.1 that is "0.1" at N = 1, giving length 3.
  for (int digits = 1; digits <= maxDigits; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(v));
    // A float is parsed by strtof directly. Going through strtod and narrowing would round twice
    // and could land on a neighbouring float.
    const F back = sizeof(F) == sizeof(float) ? static_cast<F>(std::strtof(buf, nullptr))
                                              : static_cast<F>(std::strtod(buf, nullptr));
    // Comparing bytes keeps -0 and 0 apart, which == would not.
    if (std::memcmp(&back, &v, sizeof v) == 0) return std::strlen(buf);
  }
  return std::strlen(buf);
}

// Bits must be an unsigned integer of the same size as F, because random bits are copied straight
// into a value. The type code must belong to F as well, since the value is passed by address.
template <class F, class Bits>
void checkShortestRoundTrip(int dbrType, int maxDigits) {
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 random(20240611);
  std::vector<F> values = {F(0),
                           -F(0),
                           F(1) / F(3),
                           std::numeric_limits<F>::max(),
                           std::numeric_limits<F>::lowest(),
                           std::numeric_limits<F>::min(),
                           std::numeric_limits<F>::denorm_min(),
                           std::numeric_limits<F>::epsilon(),
                           F(123456789),
                           F(0.001)};
  for (int i = 0; i < 5000; ++i) {
    // Random bit patterns spread over the whole exponent range, including very small and very
    // large values, which uniformly drawn numbers would hardly reach. For float the cast keeps the
    // low 32 bits.
    const Bits bits = static_cast<Bits>(random());
    F v;
    std::memcpy(&v, &bits, sizeof v);
    // Infinities and NaN are left out; the table of cases covers their texts.
    if (std::isfinite(v)) values.push_back(v);
  }
  for (F v : values) {
    const std::string text = valueToString(dbrType, &v);
    SCOPED_TRACE(text);
    // 39 characters are the most that fit a string slot with its terminator.
    ASSERT_LE(text.size(), 39u);
    // The check is "at most", because the reference is not the shortest in every notation: for 100
    // it finds "1e+02" with five characters, where "100" needs three.
    EXPECT_LE(text.size(), referenceShortestLength(v, maxDigits));
    // It starts at -1 so that a call that stored nothing would not pass for zero, the first value
    // in the list.
    F back = F(-1);
    ASSERT_EQ(valueFromString(text, dbrType, &back), 0);
    EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << "read back " << back;
  }
}

TEST(ConvertTest, ShortestDoubleTextReadsBackTheSameValue) {
  // Seventeen significant digits are enough to read back any double, so the reference search finds
  // a match within its limit.
  checkShortestRoundTrip<double, std::uint64_t>(DBR_DOUBLE, 17);
}

TEST(ConvertTest, ShortestFloatTextReadsBackTheSameFloat) {
  // For a float nine digits are enough.
  checkShortestRoundTrip<float, std::uint32_t>(DBR_FLOAT, 9);
}

// --- arrays ----------------------------------------------------------------

struct StringArray {
  // Lays the texts out as the 40-byte slots that a DBR_STRING array consists of; the third text
  // starts at byte 80. The length is not checked, so a text must have at most 39 characters.
  explicit StringArray(std::vector<std::string> texts) : slots(texts.size() * MAX_STRING_SIZE) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The extra byte copies the terminator.
      std::memcpy(&slots[i * MAX_STRING_SIZE], texts[i].c_str(), texts[i].size() + 1);
    }
  }
  long count() const { return static_cast<long>(slots.size() / MAX_STRING_SIZE); }
  std::vector<char> slots;
};

TEST(ConvertTest, FailingElementLeavesWholeArrayUnchanged) {
  struct ArrayCase {
    const char* name;
    int srcType;
    const void* src;
    long count;
    const Choices* choices;
    long status;
  };
  // The bad element stands between good ones, so a conversion that stored results as it went would
  // already have written 1 and 2 before failing on "x".
  const StringArray numbers({"1", "2", "x", "4"});
  const StringArray choices({"Event", "Passive", "Nope"});
  // There are three choices, so 3 is the first index out of range, after two valid ones.
  const epicsInt32 indexes[] = {0, 1, 3};
  const epicsFloat64 doubles[] = {2.0, kNaN};
  const ArrayCase cases[] = {
      {"text that is not a number", DBR_STRING, numbers.slots.data(), numbers.count(), nullptr,
       S_db_badField},
      {"string that is not a choice", DBR_STRING, choices.slots.data(), choices.count(), &kScan,
       S_db_badChoice},
      {"index out of range", DBR_LONG, indexes, 3, &kScan, S_db_badChoice},
      {"NaN is no index", DBR_DOUBLE, doubles, 2, &kScan, S_db_badChoice},
  };
  for (const ArrayCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases with choices aim at an enum; without them the text is read as a long.
    const int dstType = c.choices ? DBR_ENUM : DBR_LONG;
    // The largest result is four longs, 16 bytes. The other 48 bytes show whether anything was
    // written behind the array.
    std::vector<unsigned char> dst(64, kUntouched);
    EXPECT_EQ(convertArray(c.srcType, c.src, dstType, dst.data(), c.count, -1, c.choices),
              c.status);
    EXPECT_EQ(dst, std::vector<unsigned char>(64, kUntouched));
  }

  // The same arrays without the bad element convert completely.
  const StringArray good({"1", "2", "3", "4"});
  epicsInt32 longs[4] = {};
  ASSERT_EQ(convertArray(DBR_STRING, good.slots.data(), DBR_LONG, longs, 4), 0);
  EXPECT_EQ(std::vector<epicsInt32>(longs, longs + 4), (std::vector<epicsInt32>{1, 2, 3, 4}));
  // Names and index texts may be mixed in one array: "Event" is 1, "2" is taken as an index, and
  // "Passive" is 0.
  const StringArray goodChoices({"Event", "2", "Passive"});
  epicsEnum16 enums[3] = {};
  ASSERT_EQ(convertArray(DBR_STRING, goodChoices.slots.data(), DBR_ENUM, enums, 3, -1, &kScan), 0);
  EXPECT_EQ(std::vector<epicsEnum16>(enums, enums + 3), (std::vector<epicsEnum16>{1, 2, 0}));
}

TEST(ConvertTest, ArrayConvertsEveryElementAtItsStride) {
  // As unsigned shorts these give 1 by truncation, 0 for the negative, 65535 by saturation, 0 for
  // NaN and 65535 by truncation again.
  const epicsFloat64 src[] = {1.5, -2.5, 1e10, kNaN, 65535.9};
  // The extra byte lets the five results start at an odd address, so they are copied into a vector
  // before being compared.
  alignas(8) unsigned char raw[sizeof(epicsUInt16) * 5 + 1];
  ASSERT_EQ(convertArray(DBR_DOUBLE, src, DBR_USHORT, raw + 1, 5), 0);
  std::vector<epicsUInt16> got(5);
  std::memcpy(got.data(), raw + 1, sizeof(epicsUInt16) * 5);
  EXPECT_EQ(got, (std::vector<epicsUInt16>{1, 0, 65535, 0, 65535}));

  char text[3][MAX_STRING_SIZE];
  // Three of the five values are converted with one decimal. The texts land 40 bytes apart, which
  // the row size of the array matches.
  ASSERT_EQ(convertArray(DBR_DOUBLE, src, DBR_STRING, text, 3, 1), 0);
  EXPECT_STREQ(text[0], "1.5");
  EXPECT_STREQ(text[1], "-2.5");
  EXPECT_STREQ(text[2], "10000000000.0");
}

TEST(ConvertTest, SameTypeCopiesBitsAndTerminatesStrings) {
  std::uint64_t payload = 0x7ff8dead0000beefULL;  // a NaN with a payload
  epicsFloat64 src[3] = {1.0, 0.0, -0.0};
  std::memcpy(&src[1], &payload, sizeof payload);
  epicsFloat64 dst[3] = {};
  ASSERT_EQ(convertArray(DBR_DOUBLE, src, DBR_DOUBLE, dst, 3), 0);
  // Bytes are compared because a NaN never equals itself and == would not notice a lost sign on
  // -0.
  EXPECT_EQ(std::memcmp(src, dst, sizeof src), 0);

  char full[2][MAX_STRING_SIZE];
  std::memset(full, 'y', sizeof full);  // no terminator in either slot
  char copy[2][MAX_STRING_SIZE];
  ASSERT_EQ(convertArray(DBR_STRING, full, DBR_STRING, copy, 2), 0);
  // A full slot gives 39 characters: the copy puts a terminator in place of the fortieth.
  EXPECT_EQ(std::string(copy[0]), std::string(39, 'y'));
  EXPECT_EQ(std::string(copy[1]), std::string(39, 'y'));

  // An unterminated slot is read as at most 40 characters, never beyond.
  epicsInt32 n = 0;
  EXPECT_EQ(convertArray(DBR_STRING, full, DBR_LONG, &n, 1), S_db_badField);
}

// --- arguments -------------------------------------------------------------

TEST(ConvertTest, BadRequestTypesAndArgumentsAreRefused) {
  struct BadCall {
    int srcType, dstType;
    long count;
    long status;
  };
  // The type codes just outside the valid range are tried on both sides, and the last row has
  // valid types but a negative count.
  const BadCall calls[] = {
      {-1, DBR_LONG, 1, S_db_badDbrtype},           {DBR_ENUM + 1, DBR_LONG, 1, S_db_badDbrtype},
      {DBR_LONG, DBR_ENUM + 1, 1, S_db_badDbrtype}, {DBR_LONG, DBF_NOACCESS, 1, S_db_badDbrtype},
      {DBR_LONG, DBR_LONG, -1, S_db_errArg},
  };
  const epicsInt32 src[2] = {5, 6};
  for (const BadCall& c : calls) {
    SCOPED_TRACE(std::to_string(c.srcType) + " -> " + std::to_string(c.dstType));
    unsigned char dst[MAX_STRING_SIZE];
    std::memset(dst, kUntouched, sizeof dst);
    EXPECT_EQ(convertArray(c.srcType, src, c.dstType, dst, c.count), c.status);
    // The source pointer is valid in these calls, so the refusal comes from the types or the
    // count; the first byte shows that nothing was stored.
    EXPECT_EQ(dst[0], kUntouched);
  }
  epicsInt32 dst = 9;
  // A null pointer is refused when there is an element to convert.
  EXPECT_EQ(convertArray(DBR_LONG, nullptr, DBR_LONG, &dst, 1), S_db_errArg);
  EXPECT_EQ(convertArray(DBR_LONG, src, DBR_LONG, nullptr, 1), S_db_errArg);
  // A count of zero is not an error: it succeeds and leaves the destination at 9.
  EXPECT_EQ(convertArray(DBR_LONG, src, DBR_LONG, &dst, 0), 0);
  EXPECT_EQ(dst, 9);

  EXPECT_EQ(valueFromString("1", DBR_ENUM + 1, &dst), S_db_badDbrtype);
  EXPECT_EQ(valueFromString("1", DBR_LONG, nullptr), S_db_errArg);
  // With no status to return, a bad type gives an empty string.
  EXPECT_EQ(valueToString(-1, src), "");
  EXPECT_EQ(dst, 9);
}

TEST(ConvertTest, ElementSizes) {
  // Indexed by type code, in bytes: a string slot takes 40 and an enum 2, like a short.
  const int expected[] = {40, 1, 1, 2, 2, 4, 4, 4, 8, 2};
  for (int type = DBR_STRING; type <= DBR_ENUM; ++type) {
    EXPECT_EQ(dbrElementSize(type), expected[type]) << "type " << type;
  }
  // Codes outside the table have size 0.
  EXPECT_EQ(dbrElementSize(-1), 0);
  EXPECT_EQ(dbrElementSize(DBR_ENUM + 1), 0);
}

// valueFromString reads a whole std::string, not a 40-byte slot.
TEST(ConvertTest, TextBeyondTheSlotSize) {
  epicsInt32 n = 0;
  // The number is character 61 of 121, well beyond 40, so cutting the text to a slot first would
  // leave only blanks and fail.
  EXPECT_EQ(valueFromString(std::string(60, ' ') + "5" + std::string(60, ' '), DBR_LONG, &n), 0);
  EXPECT_EQ(n, 5);
  // The explicit length of 2 keeps the zero byte in the string. It counts as a character after the
  // number, so the text is refused and n keeps its 5.
  EXPECT_EQ(valueFromString(std::string("1\0", 2), DBR_LONG, &n), S_db_badField);
  EXPECT_EQ(n, 5);

  char slot[MAX_STRING_SIZE];
  std::memset(slot, kUntouched, sizeof slot);
  // A string destination is still a 40-byte slot, so 50 characters are cut to 39 and terminated,
  // and the call succeeds.
  EXPECT_EQ(valueFromString(std::string(50, 'z'), DBR_STRING, slot), 0);
  EXPECT_EQ(std::string(slot), std::string(39, 'z'));
}

}  // namespace
}  // namespace kv
