// Watching freed memory for secrets: while a FreedMemoryWatch lives, every block released through
// operator delete on this thread is searched for a byte string before it is freed. The test binary
// replaces the global operator new and delete for this (freed_memory_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brimsel::test {

class FreedMemoryWatch {
 public:
  explicit FreedMemoryWatch(std::vector<uint8_t> secret);
  ~FreedMemoryWatch();
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;
  // How many freed blocks held the secret so far.
  size_t found() const;

 private:
  std::vector<uint8_t> secret_;
};

// Serializes a record once to learn the 32-byte secret at `secret_at`, then again under watch: the second
// time must give the same bytes and leave the secret in no freed block.
template <class Serialize>
void expect_no_secret_left(const char* what, Serialize serialize, size_t secret_at) {
  const std::vector<uint8_t> first = serialize();
  ASSERT_GE(first.size(), secret_at + 32) << what;
  std::vector<uint8_t> again;
  size_t found = 0;
  {
    FreedMemoryWatch watch(std::vector<uint8_t>(first.begin() + static_cast<std::ptrdiff_t>(secret_at),
                                                first.begin() + static_cast<std::ptrdiff_t>(secret_at + 32)));
    again = serialize();
    found = watch.found();
  }
  EXPECT_EQ(again, first) << what;
  EXPECT_EQ(found, 0u) << what << ": the serialized secret was left in freed memory";
}

}  // namespace brimsel::test
