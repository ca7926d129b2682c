// Explicit big-endian (network order) encoding of integers and floats, and
// the little-endian doubles of peers that take them, so bytes written to
// files and sockets never depend on the host's layout.
#pragma once

#include <bit>
#include <cstdint>

inline void put16be(unsigned char* out, uint16_t value) {
  out[0] = static_cast<unsigned char>(value >> 8);
  out[1] = static_cast<unsigned char>(value);
}

inline void put32be(unsigned char* out, uint32_t value) {
  out[0] = static_cast<unsigned char>(value >> 24);
  out[1] = static_cast<unsigned char>(value >> 16);
  out[2] = static_cast<unsigned char>(value >> 8);
  out[3] = static_cast<unsigned char>(value);
}

// The float's IEEE 754 bits, most significant byte first.
inline void putFloatBe(unsigned char* out, float value) { put32be(out, std::bit_cast<uint32_t>(value)); }

inline uint16_t get16be(const unsigned char* in) {
  return static_cast<uint16_t>((in[0] << 8) | in[1]);
}

inline uint32_t get32be(const unsigned char* in) {
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

inline float getFloatBe(const unsigned char* in) { return std::bit_cast<float>(get32be(in)); }

// The double's IEEE 754 bits, least significant byte first.
inline void putDoubleLe(unsigned char* out, double value) {
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(bits >> (8 * i));
}

inline double getDoubleLe(const unsigned char* in) {
  uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | in[i];
  return std::bit_cast<double>(bits);
}
