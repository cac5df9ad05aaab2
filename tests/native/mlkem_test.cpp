// ML-KEM-1024: sizes of the standard, round trips, the input checks and implicit rejection, and one
// known answer. The known answer was produced by an independent implementation (@noble/post-quantum
// 0.7.1, the peer of the node cross-checks) from the seeds below, so it holds without node.
#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "crypto/mlkem.h"
#include "crypto/random.h"
#include "hex.h"
#include "runtime/error.h"

using namespace brimsel::native;
namespace mlkem = brimsel::native::mlkem1024;
using brimsel::test::hex;

namespace {
Bytes seq(uint8_t start, size_t n = 32) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}
Bytes secret_bytes(const SecretBytes& s) { return Bytes(s.data(), s.data() + s.size()); }
}  // namespace

TEST(MlKem1024, SizesAreThoseOfTheStandard) {
  EXPECT_EQ(mlkem::kEncapsulationKeySize, 1568u);
  EXPECT_EQ(mlkem::kDecapsulationKeySize, 3168u);
  EXPECT_EQ(mlkem::kCiphertextSize, 1568u);
  auto kp = mlkem::generate();
  EXPECT_EQ(kp.encapsulation_key.size(), 1568u);
  EXPECT_EQ(kp.decapsulation_key.size(), 3168u);
  auto e = mlkem::encapsulate(kp.encapsulation_key);
  EXPECT_EQ(e.ciphertext.size(), 1568u);
  EXPECT_EQ(e.shared_secret.size(), 32u);
}

TEST(MlKem1024, KnownAnswer) {
  auto kp = mlkem::generate_internal(seq(0x00), seq(0x20));
  EXPECT_EQ(hex(sha256(kp.encapsulation_key)), "c7b8fa0aa471d5ae18922d6ccad5b31e1d84f92ae723abfd13747018740a8530");
  EXPECT_EQ(hex(sha256(kp.decapsulation_key)), "3a2a676c5a242ee683cb6097c8f3e64fbef4d90267f9250ec2beab8f99621fad");
  auto e = mlkem::encapsulate_internal(kp.encapsulation_key, seq(0x40));
  EXPECT_EQ(hex(sha256(e.ciphertext)), "7c89743960f7c3d17bb69572e49de14fe0990c9113a0706963a8f4c7b39afcdf");
  EXPECT_EQ(hex(e.shared_secret.bytes), "0ad8d1ea1b8dd788979b4379581218df9321bdce5567eca42ae6be7d395f1a54");
  EXPECT_EQ(hex(mlkem::decapsulate(kp.decapsulation_key, e.ciphertext).bytes), hex(e.shared_secret.bytes));
  Bytes bad = e.ciphertext;
  bad[0] ^= 1;
  EXPECT_EQ(hex(mlkem::decapsulate(kp.decapsulation_key, bad).bytes),
            "8f2c880890996c587aa500cf8b6da03372de706a9f96075744bb0956ea6fbaac");
}

TEST(MlKem1024, RoundTripsAndRejectsImplicitly) {
  for (int i = 0; i < 4; ++i) {
    auto kp = mlkem::generate();
    auto e = mlkem::encapsulate(kp.encapsulation_key);
    EXPECT_EQ(hex(mlkem::decapsulate(kp.decapsulation_key, e.ciphertext).bytes), hex(e.shared_secret.bytes));

    // Implicit rejection: K-bar = J(z || c) = SHAKE256(z || c, 32), z being the last 32 bytes of dk.
    Bytes bad = e.ciphertext;
    bad[bad.size() - 1 - static_cast<size_t>(i)] ^= 0x10;
    const Bytes dk = secret_bytes(kp.decapsulation_key);
    Bytes zc(dk.end() - 32, dk.end());
    append(zc, bad);
    EXPECT_EQ(hex(mlkem::decapsulate(dk, bad).bytes), hex(shake256(zc, 32)));
  }
}

TEST(MlKem1024, DeterministicFromSeeds) {
  const Bytes d = random_bytes(32), z = random_bytes(32);
  auto a = mlkem::generate_internal(d, z), b = mlkem::generate_internal(d, z);
  EXPECT_EQ(a.encapsulation_key, b.encapsulation_key);
  EXPECT_EQ(secret_bytes(a.decapsulation_key), secret_bytes(b.decapsulation_key));
  EXPECT_EQ(mlkem::encapsulation_key_of(a.decapsulation_key), a.encapsulation_key);
}

TEST(MlKem1024, InputChecks) {
  auto kp = mlkem::generate_internal(seq(1), seq(2));
  const Bytes dk = secret_bytes(kp.decapsulation_key);
  EXPECT_TRUE(mlkem::check_encapsulation_key(kp.encapsulation_key));
  EXPECT_TRUE(mlkem::check_decapsulation_key(dk));

  // Modulus check: a 12-bit coefficient of q = 3329 or more is refused. Coefficient 0 sits in the low
  // 12 bits of the first two bytes; 0xfff there is 4095.
  Bytes ek = kp.encapsulation_key;
  ek[0] = 0xff;
  ek[1] |= 0x0f;
  EXPECT_FALSE(mlkem::check_encapsulation_key(ek));
  EXPECT_THROW(mlkem::encapsulate(ek), Error);
  // The seed rho is not a coefficient: any value passes.
  ek = kp.encapsulation_key;
  ek.back() ^= 0xff;
  EXPECT_TRUE(mlkem::check_encapsulation_key(ek));

  EXPECT_FALSE(mlkem::check_encapsulation_key(Bytes(kp.encapsulation_key.begin(), kp.encapsulation_key.end() - 1)));
  EXPECT_FALSE(mlkem::check_decapsulation_key(Bytes(dk.begin(), dk.end() - 1)));

  // Hash check: the embedded H(ek) must match the embedded ek.
  Bytes bad_dk = dk;
  bad_dk[1536 + 10] ^= 0x01;  // inside the embedded ek
  EXPECT_FALSE(mlkem::check_decapsulation_key(bad_dk));
  bad_dk = dk;
  bad_dk[1536 + 1568] ^= 0x01;  // inside H(ek)
  EXPECT_FALSE(mlkem::check_decapsulation_key(bad_dk));
  auto e = mlkem::encapsulate(kp.encapsulation_key);
  EXPECT_THROW(mlkem::decapsulate(bad_dk, e.ciphertext), Error);
  EXPECT_THROW(mlkem::decapsulate(dk, Bytes(e.ciphertext.begin(), e.ciphertext.end() - 1)), Error);
}
