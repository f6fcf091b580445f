// The DBR layouts as one table, and their encoding.
#include "dbr.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "wire.h"

namespace kv::ca {
namespace wire {

// Converts both ways, since swapping twice restores the original. The ranges must not overlap.
void swapElements(void* dst, const void* src, std::size_t n, std::size_t width) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  // The host's order is already the wire's, so a copy is enough.
  std::memcpy(dst, src, n * width);
#else
  auto* d = static_cast<std::uint8_t*>(dst);
  const auto* s = static_cast<const std::uint8_t*>(src);
  // Element by element through memcpy: no alignment is assumed, and the
  // compiler turns each loop into vector shuffles.
  switch (width) {
    // On a little-endian host 0x1234 lies in memory as 34 12 and leaves as 12 34.
    case 2:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint16_t v;
        std::memcpy(&v, s + 2 * i, 2);
        v = __builtin_bswap16(v);
        std::memcpy(d + 2 * i, &v, 2);
      }
      break;
    case 4:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t v;
        std::memcpy(&v, s + 4 * i, 4);
        v = __builtin_bswap32(v);
        std::memcpy(d + 4 * i, &v, 4);
      }
      break;
    case 8:
      for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t v;
        std::memcpy(&v, s + 8 * i, 8);
        v = __builtin_bswap64(v);
        std::memcpy(d + 8 * i, &v, 8);
      }
      break;
    default:
      // Strings and single bytes have no byte order and are copied as they are. The test keeps
      // memcpy away from the null pointers an empty array may have.
      if (n != 0 && width != 0) std::memcpy(dst, src, n * width);
  }
#endif
}

}  // namespace wire

namespace {

// memset that takes an empty range at a null pointer (an empty buffer).
void zero(void* dst, std::size_t n) {
  if (n) std::memset(dst, 0, n);
}

using namespace dbr;

// An offset of -1 marks a field the layout lacks; the encoder and the decoder skip it by testing
// for a value of at least 0.
constexpr DbrLayout entry(std::uint16_t type, Family family, std::uint16_t base,
                          std::uint16_t value, std::int16_t precision = -1, std::int16_t units = -1,
                          std::int16_t limits = -1, std::uint8_t limitCount = 0,
                          std::int16_t enums = -1) {
  return DbrLayout{type, family, base, value, precision, units, limits, limitCount, enums};
}

constexpr Family P = Family::kPlain, S = Family::kSts, T = Family::kTime, G = Family::kGr,
                 C = Family::kCtrl;

// Structures are naturally aligned and the value comes last: the offsets
// below are the wire's, padding included.
constexpr DbrLayout kLayouts[] = {
    entry(0, P, kString, 0),
    entry(1, P, kShort, 0),
    entry(2, P, kFloat, 0),
    entry(3, P, kEnum, 0),
    entry(4, P, kChar, 0),
    entry(5, P, kLong, 0),
    entry(6, P, kDouble, 0),
    // status @0, severity @2
    entry(7, S, kString, 4),
    entry(8, S, kShort, 4),
    entry(9, S, kFloat, 4),
    entry(10, S, kEnum, 4),
    entry(11, S, kChar, 5),
    entry(12, S, kLong, 4),
    entry(13, S, kDouble, 8),
    // + seconds @4, nanoseconds @8
    entry(14, T, kString, kTimeValueOffset[kString]),
    entry(15, T, kShort, kTimeValueOffset[kShort]),
    entry(16, T, kFloat, kTimeValueOffset[kFloat]),
    entry(17, T, kEnum, kTimeValueOffset[kEnum]),
    entry(18, T, kChar, kTimeValueOffset[kChar]),
    entry(19, T, kLong, kTimeValueOffset[kLong]),
    entry(20, T, kDouble, kTimeValueOffset[kDouble]),
    // value, precision, units, limits, limit count, enum strings
    entry(21, G, kString, 4),
    entry(22, G, kShort, 24, -1, 4, 12, 6),
    entry(23, G, kFloat, 40, 4, 8, 16, 6),
    entry(24, G, kEnum, 422, -1, -1, -1, 0, 4),
    entry(25, G, kChar, 19, -1, 4, 12, 6),
    entry(26, G, kLong, 36, -1, 4, 12, 6),
    entry(27, G, kDouble, 64, 4, 8, 16, 6),
    entry(28, C, kString, 4),
    entry(29, C, kShort, 28, -1, 4, 12, 8),
    entry(30, C, kFloat, 48, 4, 8, 16, 8),
    entry(31, C, kEnum, 422, -1, -1, -1, 0, 4),
    entry(32, C, kChar, 21, -1, 4, 12, 8),
    entry(33, C, kLong, 44, -1, 4, 12, 8),
    entry(34, C, kDouble, 80, 4, 8, 16, 8),
    entry(kPutAckt, Family::kPutAck, kEnum, 0),
    entry(kPutAcks, Family::kPutAck, kEnum, 0),
    // status, severity, ackt @4, acks @6
    entry(kStsAckString, Family::kStsAck, kString, 8),
    entry(kClassName, Family::kClassName, kString, 0),
};

// Evaluated by the compiler: row i must describe type i, and there must be exactly kLast + 1 rows.
constexpr bool tableInOrder() {
  for (std::size_t i = 0; i < sizeof kLayouts / sizeof kLayouts[0]; ++i) {
    if (kLayouts[i].type != i) return false;
  }
  return sizeof kLayouts / sizeof kLayouts[0] == kLast + 1;
}
// dbrLayout() indexes the table directly, so a missing or swapped row has to stop the build
// instead of yielding another type's layout.
static_assert(tableInOrder(), "one layout per DBR type, in type order");

// Indexed by the base type, in the order of the first seven rows of the table above.
constexpr std::size_t kElementSizes[kBases] = {kStringSize, 2, 4, 2, 1, 4, 8};

// Converting a double outside the target's range is undefined, hence the clamp. For a 16-bit
// integer 70000 gives 32767, for an unsigned byte -1 gives 0, and fractions are cut towards zero.
// NaN has no nearest value and becomes 0.
template <class I>
I saturate(double v) {
  if (std::isnan(v)) return 0;
  const double lo = static_cast<double>(std::numeric_limits<I>::min());
  const double hi = static_cast<double>(std::numeric_limits<I>::max());
  return static_cast<I>(std::clamp(v, lo, hi));
}

// Limits travel in the value's own type, so a double limit may be narrowed here. String and enum
// layouts have a limit count of 0 and do not get this far.
void putLimit(std::uint8_t* p, std::uint16_t base, double v) {
  switch (base) {
    case kShort:
      wire::put16(p, static_cast<std::uint16_t>(saturate<std::int16_t>(v)));
      break;
    case kFloat:
      wire::putFloat(p, static_cast<float>(v));
      break;
    case kChar:
      *p = saturate<std::uint8_t>(v);
      break;
    case kLong:
      wire::put32(p, static_cast<std::uint32_t>(saturate<std::int32_t>(v)));
      break;
    case kDouble:
      wire::putDouble(p, v);
      break;
    default:
      break;
  }
}

// The 16 and 32 bit cases pass through the signed type first to recover the sign: 0xFFFF read as a
// short is -1, not 65535. A char limit is unsigned, 0 to 255.
double getLimit(const std::uint8_t* p, std::uint16_t base) {
  switch (base) {
    case kShort:
      return static_cast<std::int16_t>(wire::get16(p));
    case kFloat:
      return wire::getFloat(p);
    case kChar:
      return *p;
    case kLong:
      return static_cast<std::int32_t>(wire::get32(p));
    case kDouble:
      return wire::getDouble(p);
    default:
      return 0;
  }
}

// Copies at most size - 1 characters and NUL-fills the rest of the slot.
void putText(std::uint8_t* p, const std::string& text, std::size_t size) {
  // One byte is kept for the NUL: in a slot of 8, a text of 12 characters is cut to 7. The size
  // must be at least 1.
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(p, text.data(), n);
  zero(p + n, size - n);
}

std::string getText(const std::uint8_t* p, std::size_t size) {
  const auto* c = reinterpret_cast<const char*>(p);
  // The length is bounded by the slot, so a text that fills it without a NUL is still read
  // correctly and nothing beyond it is touched.
  return std::string(c, strnlen(c, size));
}

}  // namespace

// Null for a type past the table. Types come from the client, so a caller must test the result
// before using it.
const DbrLayout* dbrLayout(std::uint16_t type) { return type <= kLast ? &kLayouts[type] : nullptr; }

std::size_t elementSize(std::uint16_t base) { return base < kBases ? kElementSizes[base] : 0; }

// Rounded up to a multiple of 8: type 22 with 3 shorts needs 24 + 6 = 30 bytes and takes 32.
std::size_t payloadSize(const DbrLayout& layout, std::uint32_t count) {
  return padded8(layout.valueOffset + std::size_t{count} * elementSize(layout.base));
}

// Writes exactly valueOffset bytes, everything in front of the first element, which lets a
// streamed payload send its head before its elements.
void encodeDbrHead(const DbrLayout& layout, const DbrMeta& m, std::uint8_t* dst) {
  const std::size_t width = elementSize(layout.base);
  // The destination may be uninitialised queue memory. Clearing it first gives the alignment gaps
  // and unused enum slots defined bytes.
  zero(dst, layout.valueOffset);
  if (layout.hasAlarm()) {
    wire::put16(dst, m.status);
    wire::put16(dst + 2, m.severity);
  }
  if (layout.hasStamp()) {
    wire::put32(dst + 4, m.seconds);
    wire::put32(dst + 8, m.nanoseconds);
  }
  if (layout.hasAck()) {
    wire::put16(dst + 4, m.ackt);
    wire::put16(dst + 6, m.acks);
  }
  if (layout.precisionOffset >= 0) {
    wire::put16(dst + layout.precisionOffset, static_cast<std::uint16_t>(m.precision));
  }
  if (layout.unitsOffset >= 0) putText(dst + layout.unitsOffset, m.units, kUnitsSize);
  // Limits stand one element width apart: for type 29 the eight shorts lie at 12, 14 and so on up
  // to 26, and the value follows at 28.
  for (std::uint8_t i = 0; i < layout.limitCount; ++i) {
    putLimit(dst + layout.limitsOffset + i * width, layout.base, m.limits[i]);
  }
  if (layout.enumOffset >= 0) {
    // Strings beyond the table's room are dropped, and the count written is the reduced one, so it
    // matches the slots filled.
    const std::size_t n = std::min(m.enumStrings.size(), kEnumStrings);
    wire::put16(dst + layout.enumOffset, static_cast<std::uint16_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      putText(dst + layout.enumOffset + 2 + i * kEnumStringSize, m.enumStrings[i], kEnumStringSize);
    }
  }
}

// The starting index lets a large array be encoded in pieces. The destination needs room for n
// elements, and first + n must not exceed the value's count.
void encodeDbrElements(const DbrLayout& layout, const void* elements, std::uint32_t first,
                       std::uint32_t n, std::uint8_t* dst) {
  const std::size_t width = elementSize(layout.base);
  if (elements == nullptr) {
    zero(dst, std::size_t{n} * width);
    return;
  }
  wire::swapElements(dst, static_cast<const std::uint8_t*>(elements) + first * width, n, width);
  // The last byte of each slot is forced to NUL, so the client finds an end even if the source
  // text fills its slot.
  if (layout.base == kString) {
    for (std::uint32_t i = 0; i < n; ++i) dst[(i + 1) * kStringSize - 1] = 0;
  }
}

// What rounding adds after the last element: type 22 with 3 shorts gives 32 - 24 - 6 = 2 bytes.
std::size_t dbrPadding(const DbrLayout& layout, std::uint32_t count) {
  return payloadSize(layout, count) - layout.valueOffset -
         std::size_t{count} * elementSize(layout.base);
}

// Head, elements and padding together cover every byte of payloadSize(), so the destination may be
// uninitialised but must have that much room.
void encodeDbrInto(const DbrLayout& layout, const DbrValue& value, std::uint8_t* dst) {
  encodeDbrHead(layout, value.meta, dst);
  std::uint8_t* values = dst + layout.valueOffset;
  encodeDbrElements(layout, value.elements, 0, value.count, values);
  const std::size_t bytes = std::size_t{value.count} * elementSize(layout.base);
  zero(values + bytes, dbrPadding(layout, value.count));
}

// Appends behind what the vector already holds. Growing it may move its storage, so the address is
// taken after the resize.
void encodeDbr(const DbrLayout& layout, const DbrValue& value, std::vector<std::uint8_t>* out) {
  const std::size_t at = out->size();
  out->resize(at + payloadSize(layout, value.count));
  encodeDbrInto(layout, value, out->data() + at);
}

// Reverses the encoder for a payload of n bytes. The only failure is a payload too short, found
// before anything is stored, so the caller's value is then untouched.
bool decodeDbr(const DbrLayout& layout, std::uint32_t count, const std::uint8_t* p, std::size_t n,
               DbrValue* value) {
  const std::size_t width = elementSize(layout.base);
  const std::size_t bytes = std::size_t{count} * width;
  std::size_t need = layout.valueOffset + bytes;
  // Clients send a string as its text and a NUL, not the whole slot.
  if (layout.base == kString && count > 0) need -= kStringSize - 1;
  // Only the last string may be cut short. One plain string needs a single byte, so "ab" with its
  // NUL, 3 bytes, is accepted; with two strings the first must fill its slot.
  if (n < need) return false;
  DbrMeta m;
  if (layout.hasAlarm()) {
    m.status = wire::get16(p);
    m.severity = wire::get16(p + 2);
  }
  if (layout.hasStamp()) {
    m.seconds = wire::get32(p + 4);
    m.nanoseconds = wire::get32(p + 8);
  }
  if (layout.hasAck()) {
    m.ackt = wire::get16(p + 4);
    m.acks = wire::get16(p + 6);
  }
  if (layout.precisionOffset >= 0) {
    m.precision = static_cast<std::int16_t>(wire::get16(p + layout.precisionOffset));
  }
  if (layout.unitsOffset >= 0) m.units = getText(p + layout.unitsOffset, kUnitsSize);
  for (std::uint8_t i = 0; i < layout.limitCount; ++i) {
    m.limits[i] = getLimit(p + layout.limitsOffset + i * width, layout.base);
  }
  if (layout.enumOffset >= 0) {
    // The count comes from the client and is held to the slots the layout has, which keeps the
    // reads below inside the structure.
    const std::size_t strings =
        std::min<std::size_t>(wire::get16(p + layout.enumOffset), kEnumStrings);
    for (std::size_t i = 0; i < strings; ++i) {
      m.enumStrings.push_back(
          getText(p + layout.enumOffset + 2 + i * kEnumStringSize, kEnumStringSize));
    }
  }
  // Zero-filled, so the part of a string slot the client did not send reads as NULs.
  std::vector<std::uint8_t> elements(bytes, 0);
  const std::uint8_t* values = p + layout.valueOffset;
  // The subtraction cannot wrap, since the length check ensures n is at least valueOffset. Bytes
  // beyond the requested elements, such as padding, are ignored.
  const std::size_t available = std::min(bytes, n - layout.valueOffset);
  if (width == kStringSize || width == 1) {
    if (available) std::memcpy(elements.data(), values, available);
    if (layout.base == kString) {
      for (std::uint32_t i = 0; i < count; ++i) elements[(i + 1) * kStringSize - 1] = 0;
    }
  } else {
    // Reads the full count without consulting the available length: for these widths the check
    // above demanded every element.
    wire::swapElements(elements.data(), values, count, width);
  }
  value->meta = std::move(m);
  value->count = count;
  value->hold.reset();
  value->own(std::move(elements));
  return true;
}

}  // namespace kv::ca
