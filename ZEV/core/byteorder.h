// Explicit big-endian (network order) encoding of integers and floats, so
// bytes written to files and sockets never depend on the host's layout.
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
