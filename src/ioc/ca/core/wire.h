// Big-endian reads and writes of the wire's integers and floats, and element
// arrays swapped between host and wire order in one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kv::ca::wire {

inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void put64(std::uint8_t* p, std::uint64_t v) {
  put32(p, static_cast<std::uint32_t>(v >> 32));
  put32(p + 4, static_cast<std::uint32_t>(v));
}
inline std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}
inline std::uint64_t get64(const std::uint8_t* p) {
  return (std::uint64_t{get32(p)} << 32) | get32(p + 4);
}

inline void putFloat(std::uint8_t* p, float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  put32(p, bits);
}
inline void putDouble(std::uint8_t* p, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  put64(p, bits);
}
inline float getFloat(const std::uint8_t* p) {
  std::uint32_t bits = get32(p);
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}
inline double getDouble(const std::uint8_t* p) {
  std::uint64_t bits = get64(p);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// n elements of width bytes (1, 2, 4 or 8; anything else is copied as is)
// between host and wire order. The swap is its own inverse, so one routine
// serves both directions. src and dst must not overlap.
void swapElements(void* dst, const void* src, std::size_t n, std::size_t width);

}  // namespace kv::ca::wire
