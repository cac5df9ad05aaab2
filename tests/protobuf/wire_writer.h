// Protocol Buffers wire format written by hand, for tests that check the field numbers of a schema
// against bytes made without the generated code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talvex_test {

// An unsigned base-128 varint.
inline std::string Varint(uint64_t v) {
  std::string out;
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    out.push_back(static_cast<char>(v ? b | 0x80 : b));
  } while (v);
  return out;
}

// A field of wire type 0 (varint).
inline std::string FieldVarint(int number, uint64_t v) { return Varint(uint64_t(number) << 3) + Varint(v); }

// A field of wire type 2 (length-delimited: bytes, text, message).
inline std::string FieldBytes(int number, std::string_view b) {
  return Varint((uint64_t(number) << 3) | 2) + Varint(b.size()) + std::string(b);
}

}  // namespace talvex_test
