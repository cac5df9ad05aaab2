// ML-KEM-1024 following FIPS 203: algorithms 3-18 with k = 4, eta1 = eta2 = 2, du = 11, dv = 5.
// Coefficients are kept fully reduced in [0, q); arithmetic is plain modular arithmetic on 32-bit values.
#include "crypto/mlkem.h"

#include <algorithm>
#include <cstring>

#include "crypto/hash.h"
#include "crypto/random.h"
#include "runtime/error.h"

namespace brimsel::native::mlkem1024 {

namespace {

// Q is the ML-KEM prime. Every coefficient is kept in [0, Q), so a product of two coefficients
// stays below Q*Q (about 11.1 million) and fits in uint32_t.
constexpr uint32_t Q = 3329;
constexpr size_t N = 256;
constexpr size_t K = kK;
constexpr int DU = 11;
constexpr int DV = 5;
// Twelve bits for each of 256 coefficients is 3072 bits, or 384 bytes. Keys are laid out as K
// consecutive blocks of this size.
constexpr size_t kPolyBytes = 384;  // ByteEncode_12 of one polynomial

using Poly = std::array<uint16_t, N>;
using PolyVec = std::array<Poly, K>;

// Square-and-multiply modulo Q. Reducing b first keeps every product below Q*Q. Example:
// pow_mod(17, 2) takes the e & 1 branch once, on the second pass, and returns 289.
constexpr uint32_t pow_mod(uint32_t b, uint32_t e) {
  uint32_t r = 1;
  b %= Q;
  while (e) {
    if (e & 1) r = r * b % Q;
    b = b * b % Q;
    e >>= 1;
  }
  return r;
}

// Reverses the low 7 bits of i and ignores higher bits. For example, 1 (0000001) becomes 64
// (1000000) and 3 becomes 96.
constexpr uint32_t bitrev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1u) << (6 - b);
  return r;
}

// zeta^BitRev7(i) and zeta^(2 BitRev7(i) + 1), zeta = 17.
constexpr std::array<uint16_t, 128> make_zetas() {
  std::array<uint16_t, 128> z{};
  // Entry i is 17 raised to the bit-reversed index. ntt reads these entries in increasing order
  // and ntt_inverse reads them in decreasing order.
  for (uint32_t i = 0; i < 128; ++i) z[i] = static_cast<uint16_t>(pow_mod(17, bitrev7(i)));
  return z;
}
constexpr std::array<uint16_t, 128> make_gammas() {
  std::array<uint16_t, 128> g{};
  for (uint32_t i = 0; i < 128; ++i) g[i] = static_cast<uint16_t>(pow_mod(17, 2 * bitrev7(i) + 1));
  return g;
}
constexpr auto kZetas = make_zetas();
constexpr auto kGammas = make_gammas();
// Pins two known entries at compile time, so a change to pow_mod, bitrev7 or the base 17 breaks
// the build instead of the results.
static_assert(kZetas[1] == 1729 && kGammas[0] == 17);

template <class T>
void wipe(T& v) {
  // Clears sizeof v bytes through secure_zero. It is used here on fixed arrays and polynomial
  // structs, where sizeof covers all of the data.
  secure_zero(&v, sizeof v);
}

// These helpers expect inputs already in [0, Q). sub adds Q before subtracting so the unsigned
// value cannot wrap: sub(1, 3) = (1 + 3329 - 3) % 3329 = 3327.
inline uint16_t add(uint32_t a, uint32_t b) { return static_cast<uint16_t>((a + b) % Q); }
inline uint16_t sub(uint32_t a, uint32_t b) { return static_cast<uint16_t>((a + Q - b) % Q); }
inline uint16_t mul(uint32_t a, uint32_t b) { return static_cast<uint16_t>(a * b % Q); }

// Algorithm 9.
void ntt(Poly& f) {
  // The forward transform starts at index 1, so kZetas[0] is never used here. Each butterfly group
  // takes the next entry.
  size_t i = 1;
  // Seven layers run with len from 128 down to 2. ntt_inverse walks the same table from index 127
  // in the opposite layer order, so the two loops must stay mirror images.
  for (size_t len = 128; len >= 2; len /= 2) {
    for (size_t start = 0; start < N; start += 2 * len) {
      const uint32_t zeta = kZetas[i++];
      for (size_t j = start; j < start + len; ++j) {
        const uint16_t t = mul(zeta, f[j + len]);
        f[j + len] = sub(f[j], t);
        f[j] = add(f[j], t);
      }
    }
  }
}

// Algorithm 10.
void ntt_inverse(Poly& f) {
  size_t i = 127;
  for (size_t len = 2; len <= 128; len *= 2) {
    for (size_t start = 0; start < N; start += 2 * len) {
      const uint32_t zeta = kZetas[i--];
      for (size_t j = start; j < start + len; ++j) {
        const uint16_t t = f[j];
        f[j] = add(t, f[j + len]);
        f[j + len] = mul(zeta, sub(f[j + len], t));
      }
    }
  }
  // 3303 * 128 = 422784 = 127 * 3329 + 1. Multiplying by 3303 therefore divides by 128 modulo Q,
  // which removes the factor the seven inverse layers leave behind.
  for (auto& x : f) x = mul(x, 3303);
}

// Algorithms 11 and 12: h += f * g in the NTT domain.
void multiply_ntts_acc(Poly& h, const Poly& f, const Poly& g) {
  // Treats the 256 coefficients as 128 degree-one pairs and multiplies each pair modulo X^2 -
  // kGammas[i]. The c0 sum is at most 2*Q*Q (about 22 million), so one final % Q is enough.
  for (size_t i = 0; i < 128; ++i) {
    const uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    const uint32_t c0 = (a0 * b0 + (a1 * b1 % Q) * kGammas[i]) % Q;
    const uint32_t c1 = (a0 * b1 + a1 * b0) % Q;
    // Adds into h instead of overwriting it. Callers start h at zero or at the term to be added,
    // as kpke_keygen does by starting t from e[i].
    h[2 * i] = add(h[2 * i], c0);
    h[2 * i + 1] = add(h[2 * i + 1], c1);
  }
}

// Algorithm 5 (ByteEncode_d): out holds 32 d bytes.
void byte_encode(const Poly& f, int d, uint8_t* out) {
  // The output is cleared first because bits are ORed in. Coefficient i's bit j lands at overall
  // bit i*d + j, least significant first, and any bits of a above d are dropped.
  std::memset(out, 0, 32 * static_cast<size_t>(d));
  size_t bit = 0;
  for (size_t i = 0; i < N; ++i) {
    const uint32_t a = f[i];
    for (int j = 0; j < d; ++j, ++bit) out[bit / 8] |= static_cast<uint8_t>(((a >> j) & 1u) << (bit % 8));
  }
}

// Algorithm 6 (ByteDecode_d): reduces modulo q when d = 12, modulo 2^d otherwise.
Poly byte_decode(const uint8_t* in, int d) {
  Poly f{};
  size_t bit = 0;
  for (size_t i = 0; i < N; ++i) {
    uint32_t v = 0;
    for (int j = 0; j < d; ++j, ++bit) v |= static_cast<uint32_t>((in[bit / 8] >> (bit % 8)) & 1u) << j;
    // With d = 12 a 12-bit field up to 4095 is reduced modulo Q, so 3329 decodes to 0.
    // modulus_check depends on this to spot non-canonical encodings.
    f[i] = static_cast<uint16_t>(d == 12 ? v % Q : v);
  }
  return f;
}

// Compress_d and Decompress_d (rounding half up; q is odd, so compression never meets a tie).
inline uint16_t compress(uint32_t x, int d) {
  // Rounds x*2^d/Q to the nearest integer and keeps d bits. For d = 1: x = 832 gives 3328/3329 =
  // 0, x = 833 gives 3330/3329 = 1, and x = 2497 gives 6658/3329 = 2, which is masked to 0. Only
  // values near Q/2 map to 1.
  return static_cast<uint16_t>((((x << d) + Q / 2) / Q) & ((1u << d) - 1));
}
// Scales back by Q/2^d, rounding half up. For example, decompress(1, 1) = (3329 + 1) >> 1 = 1665
// and decompress(0, 1) = 0.
inline uint16_t decompress(uint32_t y, int d) { return static_cast<uint16_t>((y * Q + (1u << (d - 1))) >> d); }

// Algorithm 7: SampleNTT(rho || j || i).
Poly sample_ntt(const uint8_t rho[32], uint8_t j, uint8_t i) {
  // The 34-byte seed is rho followed by j and then i, in the order the caller passes them.
  uint8_t seed[34];
  std::memcpy(seed, rho, 32);
  seed[32] = j;
  seed[33] = i;
  Xof xof(Xof::Kind::Shake128, ByteView(seed, sizeof seed), 5 * 168);
  Poly a{};
  size_t n = 0;
  while (n < N) {
    uint8_t c[3];
    xof.read(c, 3);
    // Each 3 bytes give two 12-bit candidates, and any value at or above Q is rejected. Example:
    // bytes 1, 35, 69 give d1 = 1 + 256*3 = 769 and d2 = 2 + 16*69 = 1106, and both are kept.
    const uint32_t d1 = c[0] + 256u * (c[1] % 16u);
    const uint32_t d2 = c[1] / 16u + 16u * c[2];
    if (d1 < Q) a[n++] = static_cast<uint16_t>(d1);
    // The n < N test stops d2 from writing past the end when d1 has just filled the last slot.
    if (d2 < Q && n < N) a[n++] = static_cast<uint16_t>(d2);
  }
  return a;
}

// Algorithm 8 with eta = 2, fed by PRF_2(s, b) = SHAKE256(s || b, 128).
Poly sample_cbd2(const uint8_t s[32], uint8_t b) {
  uint8_t in[33];
  std::memcpy(in, s, 32);
  in[32] = b;
  // 128 bytes is 1024 bits, which is four bits per coefficient. The seed copy in `in` is wiped
  // right after hashing.
  Bytes buf = shake256(ByteView(in, sizeof in), 128);
  wipe(in);
  Poly f{};
  for (size_t i = 0; i < N; ++i) {
    auto bit = [&](size_t k) -> uint32_t { return (buf[k / 8] >> (k % 8)) & 1u; };
    const uint32_t x = bit(4 * i) + bit(4 * i + 1);
    const uint32_t y = bit(4 * i + 2) + bit(4 * i + 3);
    // x and y each range from 0 to 2, so a coefficient lies in -2..2 stored modulo Q. For example,
    // x = 0 and y = 2 gives 3327.
    f[i] = sub(x, y);
  }
  secure_zero(buf.data(), buf.size());
  return f;
}

using Matrix = std::array<PolyVec, K>;

// Entry [i][j] is sampled with j before i in the seed. kpke_encrypt reads a[j][i] to get the
// transpose without a second matrix.
Matrix expand_a(const uint8_t rho[32]) {
  Matrix a{};
  for (size_t i = 0; i < K; ++i)
    for (size_t j = 0; j < K; ++j) a[i][j] = sample_ntt(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
  return a;
}

// Algorithm 13: K-PKE.KeyGen(d) -> ek (1568 bytes), dk_pke (1536 bytes).
void kpke_keygen(const uint8_t d[32], uint8_t ek[kEncapsulationKeySize], uint8_t dk_pke[K * kPolyBytes]) {
  uint8_t in[33];
  std::memcpy(in, d, 32);
  // The appended byte K is part of the hashed input, so the same d with a different trailing byte
  // yields unrelated rho and sigma.
  in[32] = static_cast<uint8_t>(K);
  auto g = sha3_512(ByteView(in, sizeof in));
  wipe(in);
  const uint8_t* rho = g.data();
  const uint8_t* sigma = g.data() + 32;

  const Matrix a = expand_a(rho);
  // One counter feeds every PRF call: s uses 0-3 and e uses 4-7. Reordering these loops changes
  // every generated key.
  uint8_t n = 0;
  PolyVec s{}, e{};
  for (size_t i = 0; i < K; ++i) s[i] = sample_cbd2(sigma, n++);
  for (size_t i = 0; i < K; ++i) e[i] = sample_cbd2(sigma, n++);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);

  for (size_t i = 0; i < K; ++i) {
    // Starting t at e[i] makes the accumulation produce (A s + e)[i]. Everything stays in the NTT
    // domain, and ek stores t in that domain with rho after it.
    Poly t = e[i];
    for (size_t j = 0; j < K; ++j) multiply_ntts_acc(t, a[i][j], s[j]);
    byte_encode(t, 12, ek + i * kPolyBytes);
  }
  std::memcpy(ek + K * kPolyBytes, rho, 32);
  // dk_pke stores s in the NTT domain. kpke_decrypt multiplies by it directly without a forward
  // transform.
  for (size_t i = 0; i < K; ++i) byte_encode(s[i], 12, dk_pke + i * kPolyBytes);
  wipe(s);
  wipe(e);
  secure_zero(g.data(), g.size());
}

// Algorithm 14: K-PKE.Encrypt(ek, m, r) -> c (1568 bytes).
void kpke_encrypt(const uint8_t ek[kEncapsulationKeySize], const uint8_t m[32], const uint8_t r[32],
                  uint8_t c[kCiphertextSize]) {
  PolyVec t{};
  // Decoding with d = 12 reduces modulo Q, so coefficients are in range even for a non-canonical
  // key. The public callers run modulus_check before reaching here.
  for (size_t i = 0; i < K; ++i) t[i] = byte_decode(ek + i * kPolyBytes, 12);
  const uint8_t* rho = ek + K * kPolyBytes;
  const Matrix a = expand_a(rho);

  // The counter runs through y (0-3), e1 (4-7) and e2 (8). decapsulate re-encrypts with the same r
  // and must reproduce exactly these draws.
  uint8_t n = 0;
  PolyVec y{}, e1{};
  for (size_t i = 0; i < K; ++i) y[i] = sample_cbd2(r, n++);
  for (size_t i = 0; i < K; ++i) e1[i] = sample_cbd2(r, n++);
  Poly e2 = sample_cbd2(r, n++);
  for (auto& p : y) ntt(p);

  // u = NTT^-1(A^T y) + e1
  for (size_t i = 0; i < K; ++i) {
    Poly u{};
    // Indexing a[j][i] instead of a[i][j] computes A transposed times y.
    for (size_t j = 0; j < K; ++j) multiply_ntts_acc(u, a[j][i], y[j]);
    ntt_inverse(u);
    for (size_t x = 0; x < N; ++x) u[x] = add(u[x], e1[i][x]);
    Poly cu{};
    for (size_t x = 0; x < N; ++x) cu[x] = compress(u[x], DU);
    // Each compressed u takes 32*11 = 352 bytes, so the four of them fill the first 1408 bytes.
    // The 160 bytes of v follow at offset K*32*DU, for 1568 in total.
    byte_encode(cu, DU, c + i * 32 * DU);
  }
  // v = NTT^-1(t^T y) + e2 + Decompress_1(ByteDecode_1(m))
  Poly v{};
  for (size_t i = 0; i < K; ++i) multiply_ntts_acc(v, t[i], y[i]);
  ntt_inverse(v);
  // Each message bit becomes 0 or 1665 after Decompress_1, which puts it near 0 or near Q/2 before
  // the noise is added.
  const Poly mu = byte_decode(m, 1);
  Poly cv{};
  for (size_t x = 0; x < N; ++x) {
    const uint16_t vx = add(add(v[x], e2[x]), decompress(mu[x], 1));
    cv[x] = compress(vx, DV);
  }
  byte_encode(cv, DV, c + K * 32 * DU);
  wipe(y);
  wipe(e1);
  wipe(e2);
  wipe(v);
}

// Algorithm 15: K-PKE.Decrypt(dk_pke, c) -> m (32 bytes).
void kpke_decrypt(const uint8_t* dk_pke, const uint8_t c[kCiphertextSize], uint8_t m[32]) {
  Poly acc{};
  for (size_t i = 0; i < K; ++i) {
    Poly u = byte_decode(c + i * 32 * DU, DU);
    // The ciphertext's u is decompressed, then transformed to match the NTT-domain s read from
    // dk_pke.
    for (auto& x : u) x = decompress(x, DU);
    ntt(u);
    Poly s = byte_decode(dk_pke + i * kPolyBytes, 12);
    multiply_ntts_acc(acc, s, u);
    wipe(s);
  }
  ntt_inverse(acc);
  Poly v = byte_decode(c + K * 32 * DU, DV);
  Poly w{};
  // v minus s^T u leaves the message term plus small noise. Compress_1 then rounds each
  // coefficient back to one bit, as in the compress example above.
  for (size_t x = 0; x < N; ++x) w[x] = compress(sub(decompress(v[x], DV), acc[x]), 1);
  byte_encode(w, 1, m);
  wipe(acc);
  wipe(w);
}

// Decodes each 384-byte block, re-encodes it and compares the bytes. A field at or above Q is
// changed by the reduction (3329 re-encodes as 0), so the comparison fails. With polys = 0 it
// returns true.
bool modulus_check(const uint8_t* encoded, size_t polys) {
  uint8_t again[kPolyBytes];
  for (size_t i = 0; i < polys; ++i) {
    const Poly p = byte_decode(encoded + i * kPolyBytes, 12);
    byte_encode(p, 12, again);
    if (std::memcmp(again, encoded + i * kPolyBytes, kPolyBytes) != 0) return false;
  }
  return true;
}

}  // namespace

bool check_encapsulation_key(ByteView ek) {
  // The length is tested first, so modulus_check never reads past a short buffer.
  return ek.size() == kEncapsulationKeySize && modulus_check(ek.data(), K);
}

bool check_decapsulation_key(ByteView dk) {
  if (dk.size() != kDecapsulationKeySize) return false;
  // dk layout: dk_pke (1536 bytes), ek (1568), H(ek) (32) and z (32), for 3168 in total.
  const ByteView ek = dk.subspan(K * kPolyBytes, kEncapsulationKeySize);
  const ByteView h = dk.subspan(K * kPolyBytes + kEncapsulationKeySize, 32);
  const auto hash = sha3_256(ek);
  // The stored hash is compared through ct_equal before either modulus check runs.
  if (!ct_equal(hash, h)) return false;
  return modulus_check(ek.data(), K) && modulus_check(dk.data(), K);
}

Bytes encapsulation_key_of(ByteView dk) {
  // Only the length is checked. The embedded key is copied out without the hash or modulus checks.
  if (dk.size() != kDecapsulationKeySize) fail(SignalErrorCodeInvalidKey, "invalid ML-KEM-1024 decapsulation key");
  const ByteView ek = dk.subspan(K * kPolyBytes, kEncapsulationKeySize);
  return Bytes(ek.begin(), ek.end());
}

KeyPair generate_internal(ByteView d, ByteView z) {
  if (d.size() != 32 || z.size() != 32) fail(SignalErrorCodeInvalidArgument, "ML-KEM seeds must be 32 bytes");
  KeyPair kp;
  kp.encapsulation_key.resize(kEncapsulationKeySize);
  Bytes dk(kDecapsulationKeySize);
  kpke_keygen(d.data(), kp.encapsulation_key.data(), dk.data());
  // Fills dk in the layout check_decapsulation_key and decapsulate read: dk_pke (already written
  // at offset 0), then ek, H(ek) and z.
  std::memcpy(dk.data() + K * kPolyBytes, kp.encapsulation_key.data(), kEncapsulationKeySize);
  const auto h = sha3_256(kp.encapsulation_key);
  std::memcpy(dk.data() + K * kPolyBytes + kEncapsulationKeySize, h.data(), 32);
  std::memcpy(dk.data() + K * kPolyBytes + kEncapsulationKeySize + 32, z.data(), 32);
  kp.decapsulation_key = SecretBytes(std::move(dk));
  return kp;
}

KeyPair generate() {
  SecretArray<32> d, z;
  random_fill(std::span<uint8_t>(d.bytes));
  random_fill(std::span<uint8_t>(z.bytes));
  return generate_internal(d, z);
}

Encapsulation encapsulate_internal(ByteView ek, ByteView m) {
  if (!check_encapsulation_key(ek)) fail(SignalErrorCodeInvalidKey, "invalid ML-KEM-1024 encapsulation key");
  if (m.size() != 32) fail(SignalErrorCodeInvalidArgument, "ML-KEM message must be 32 bytes");
  // (K, r) = G(m || H(ek))
  const auto h = sha3_256(ek);
  uint8_t in[64];
  std::memcpy(in, m.data(), 32);
  std::memcpy(in + 32, h.data(), 32);
  auto g = sha3_512(ByteView(in, sizeof in));
  wipe(in);
  Encapsulation out;
  // The first 32 bytes of G's output are the shared secret, and the last 32 bytes are the
  // randomness r passed to kpke_encrypt.
  std::memcpy(out.shared_secret.data(), g.data(), 32);
  out.ciphertext.resize(kCiphertextSize);
  kpke_encrypt(ek.data(), m.data(), g.data() + 32, out.ciphertext.data());
  secure_zero(g.data(), g.size());
  return out;
}

Encapsulation encapsulate(ByteView ek) {
  SecretArray<32> m;
  random_fill(std::span<uint8_t>(m.bytes));
  return encapsulate_internal(ek, m);
}

SecretArray<32> decapsulate(ByteView dk, ByteView c) {
  if (c.size() != kCiphertextSize) fail(SignalErrorCodeInvalidMessage, "invalid ML-KEM-1024 ciphertext length");
  if (!check_decapsulation_key(dk)) fail(SignalErrorCodeInvalidKey, "invalid ML-KEM-1024 decapsulation key");
  const uint8_t* dk_pke = dk.data();
  const uint8_t* ek = dk.data() + K * kPolyBytes;
  const uint8_t* h = ek + kEncapsulationKeySize;
  const uint8_t* z = h + 32;

  uint8_t m[32];
  kpke_decrypt(dk_pke, c.data(), m);
  uint8_t in[64];
  std::memcpy(in, m, 32);
  std::memcpy(in + 32, h, 32);
  // H(ek) is taken from dk, which check_decapsulation_key has just compared against a fresh hash
  // of the embedded ek.
  auto g = sha3_512(ByteView(in, sizeof in));  // (K', r')
  // K-bar = J(z || c)
  Bytes zc(32 + c.size());
  std::memcpy(zc.data(), z, 32);
  std::memcpy(zc.data() + 32, c.data(), c.size());
  // The rejection key is computed on every call, before the ciphertexts are compared.
  Bytes k_bar = shake256(zc, 32);
  // Only the first 32 bytes, the copy of z, are cleared. The rest of zc is the ciphertext.
  secure_zero(zc.data(), 32);

  Bytes c2(kCiphertextSize);
  // Re-encrypting the recovered m with r' must reproduce c byte for byte for K' to be kept.
  kpke_encrypt(ek, m, g.data() + 32, c2.data());
  // Constant-time: keep K' when c == c', else K-bar.
  uint32_t diff = 0;
  for (size_t i = 0; i < kCiphertextSize; ++i) diff |= static_cast<uint32_t>(c[i] ^ c2[i]);
  // diff is an OR of bytes, so it is at most 255. When diff = 0, diff - 1 is 0xFFFFFFFF, which
  // shifts and masks to 0xff. When diff is 1 to 255, diff - 1 is below 256 and shifts to 0.
  const uint8_t same = static_cast<uint8_t>(((diff - 1u) >> 8) & 0xffu);  // 0xff iff diff == 0
  SecretArray<32> out;
  // A bytewise mask selects K' from g when same is 0xff and K-bar otherwise, with no branch on the
  // comparison result.
  for (size_t i = 0; i < 32; ++i)
    out.bytes[i] = static_cast<uint8_t>((g[i] & same) | (k_bar[i] & static_cast<uint8_t>(~same)));
  wipe(m);
  wipe(in);
  secure_zero(g.data(), g.size());
  secure_zero(k_bar.data(), k_bar.size());
  return out;
}

}  // namespace brimsel::native::mlkem1024
