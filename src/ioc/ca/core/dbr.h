// DBR payloads: the layout of each of the 39 DBR types and their encoding
// to and from big-endian wire bytes. Values are passed around in host byte
// order; only encode and decode see the wire order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol.h"

namespace kv::ca {

enum class Family : std::uint8_t { kPlain, kSts, kTime, kGr, kCtrl, kPutAck, kStsAck, kClassName };

// Where each part of one DBR type sits in its payload. Offsets are from the
// start of the payload; -1 marks a part the type does not have.
struct DbrLayout {
  std::uint16_t type;
  Family family;
  std::uint16_t base;         // element type of the value (dbr::Base)
  std::uint16_t valueOffset;  // first element
  std::int16_t precisionOffset;
  std::int16_t unitsOffset;
  std::int16_t limitsOffset;
  std::uint8_t limitCount;  // 0, 6 (GR) or 8 (CTRL), each of the base type
  std::int16_t enumOffset;  // u16 string count, then 16 strings of 26 bytes

  bool hasAlarm() const {
    return family != Family::kPlain && family != Family::kPutAck && family != Family::kClassName;
  }
  bool hasStamp() const { return family == Family::kTime; }
  bool hasAck() const { return family == Family::kStsAck; }
};

// The layout of a type, or null for a number beyond DBR_CLASS_NAME.
const DbrLayout* dbrLayout(std::uint16_t type);

// Bytes of one element of a base type: 40, 2, 4, 2, 1, 4, 8.
std::size_t elementSize(std::uint16_t base);

// Payload bytes of count elements of a type, padded to 8.
std::size_t payloadSize(const DbrLayout& layout, std::uint32_t count);

inline std::size_t padded8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// What accompanies a value in the richer types. Limits in wire order: upper
// display, lower display, upper alarm, upper warning, lower warning, lower
// alarm, upper control, lower control.
struct DbrMeta {
  std::uint16_t status = 0;
  std::uint16_t severity = 0;
  std::uint32_t seconds = 0;  // since 1990-01-01 UTC
  std::uint32_t nanoseconds = 0;
  std::int16_t precision = 0;
  std::string units;  // at most 7 characters go on the wire
  double limits[8] = {};
  std::vector<std::string> enumStrings;  // at most 16 of at most 25 characters
  std::uint16_t ackt = 0;
  std::uint16_t acks = 0;
};

// A value of one DBR type: count elements of the layout's base type in host
// byte order at elements (null means zeros), and the metadata the type
// carries. elements may point into storage or into what hold keeps alive.
struct DbrValue {
  DbrMeta meta;
  std::uint32_t count = 0;
  const void* elements = nullptr;
  std::vector<std::uint8_t> storage;
  std::shared_ptr<const void> hold;

  DbrValue() = default;
  DbrValue(DbrValue&&) = default;
  DbrValue& operator=(DbrValue&&) = default;
  DbrValue(const DbrValue&) = delete;
  DbrValue& operator=(const DbrValue&) = delete;

  // Takes bytes as the elements.
  void own(std::vector<std::uint8_t> bytes) {
    storage = std::move(bytes);
    elements = storage.data();
  }
};

// The parts of a payload, for writing a large one piece by piece: the head
// (valueOffset bytes of metadata), then elements [first, first + n) of
// elements (null: zeros), then the padding after count elements.
void encodeDbrHead(const DbrLayout& layout, const DbrMeta& meta, std::uint8_t* dst);
void encodeDbrElements(const DbrLayout& layout, const void* elements, std::uint32_t first,
                       std::uint32_t n, std::uint8_t* dst);
std::size_t dbrPadding(const DbrLayout& layout, std::uint32_t count);

// Appends the payload of value as type (payloadSize bytes, zero padded).
void encodeDbr(const DbrLayout& layout, const DbrValue& value, std::vector<std::uint8_t>* out);
// The same into dst, which holds payloadSize(layout, value.count) bytes.
void encodeDbrInto(const DbrLayout& layout, const DbrValue& value, std::uint8_t* dst);

// Decodes count elements of type from n payload bytes at p into value (its
// storage owns the elements). A string value may end early: the missing
// bytes read as NUL. False when the payload is too short for the count.
bool decodeDbr(const DbrLayout& layout, std::uint32_t count, const std::uint8_t* p, std::size_t n,
               DbrValue* value);

}  // namespace kv::ca
