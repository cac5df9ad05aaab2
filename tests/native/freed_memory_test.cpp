// Serialized records hold keys: what the library frees after serializing them must not hold those keys.
#include "freed_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "brimsel_native.h"
#include "brimsel_native_server/zkgroup_server.h"
#include "crypto/hash.h"
#include "ffi_util.h"
#include "senderkeys/sender_keys.h"
#include "zkgroup/proof.h"
#include "zkgroup/zkgroup.h"

namespace brimsel::test {
namespace {
// Points at the active watch's secret on this thread, or is null when none is active; thread_local
// keeps frees on other threads from counting.
thread_local const std::vector<uint8_t>* watched = nullptr;
thread_local size_t hits = 0;

// Called from operator delete, hence noexcept. malloc_usable_size can be larger than the size
// requested, so the whole usable block is searched, slack included. An empty secret is skipped
// because it would match every block.
void inspect(void* p) noexcept {
  if (p == nullptr || watched == nullptr || watched->empty()) return;
  const size_t n = malloc_usable_size(p);
  if (memmem(p, n, watched->data(), watched->size()) != nullptr) ++hits;
}
}  // namespace

// Resets the count, so found() covers only frees made while this watch lives.
FreedMemoryWatch::FreedMemoryWatch(std::vector<uint8_t> secret) : secret_(std::move(secret)) {
  hits = 0;
  watched = &secret_;
}
// The body clears watched before secret_ is destroyed, so freeing the watch's own copy of the
// secret is neither counted nor searched.
FreedMemoryWatch::~FreedMemoryWatch() { watched = nullptr; }
size_t FreedMemoryWatch::found() const { return hits; }

}  // namespace brimsel::test

// A zero-byte request still gets a unique non-null block, as operator new requires; a failed
// malloc throws bad_alloc.
void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
// All forms allocate with malloc, so that each delete form can hand the block to free.
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
// The block is searched before free, while it can still be read.
void operator delete(void* p) noexcept {
  brimsel::test::inspect(p);
  std::free(p);
}
// Every other delete form forwards here, so each freed block is inspected once.
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace {

using Bytes = std::vector<uint8_t>;
using namespace brimsel::test;

TEST(FreedMemory, SerializedRecordsLeaveNoKeysBehind) {
  SignalPrivateKey* priv = nullptr;
  SignalPublicKey* pub = nullptr;
  OK(signal_privatekey_generate(&priv));
  OK(signal_privatekey_get_public_key(&pub, priv));
  // A fixed 64-byte value passed as the records' signature.
  const Bytes sig(64, 7);

  SignalPreKeyRecord* pre = nullptr;
  OK(signal_pre_key_record_new(&pre, 7, pub, priv));
  // Format, id, public key: the private key follows.
  expect_no_secret_left("pre-key record", [&] {
    SignalOwnedBuffer b{};
    EXPECT_EQ(take(signal_pre_key_record_serialize(&b, pre)).code, 0u);
    return take(b);
  }, 1 + 4 + 33);
  signal_pre_key_record_destroy(pre);

  SignalSignedPreKeyRecord* spk = nullptr;
  // Id 3, with the time as the second number.
  OK(signal_signed_pre_key_record_new(&spk, 3, 1700000000123, pub, priv, borrow(sig)));
  expect_no_secret_left("signed pre-key record", [&] {
    SignalOwnedBuffer b{};
    EXPECT_EQ(take(signal_signed_pre_key_record_serialize(&b, spk)).code, 0u);
    return take(b);
  }, 1 + 4 + 8 + 33);
  signal_signed_pre_key_record_destroy(spk);

  SignalKyberKeyPair* kp = nullptr;
  OK(signal_kyber_key_pair_generate(&kp));
  SignalKyberPreKeyRecord* kyber = nullptr;
  OK(signal_kyber_pre_key_record_new(&kyber, 11, 1700000000456, kp, borrow(sig)));
  // Format, id, time, key type: the secret key follows.
  expect_no_secret_left("Kyber pre-key record", [&] {
    SignalOwnedBuffer b{};
    EXPECT_EQ(take(signal_kyber_pre_key_record_serialize(&b, kyber)).code, 0u);
    return take(b);
  }, 1 + 4 + 8 + 1);
  signal_kyber_pre_key_record_destroy(kyber);
  signal_kyber_key_pair_destroy(kp);

  // A sender-key record of one state with its signing key pair and two kept keys.
  SignalOwnedBuffer pb{};
  OK(signal_publickey_serialize(&pb, pub));
  const Bytes pub_bytes = take(pb);
  OK(signal_privatekey_serialize(&pb, priv));
  const Bytes priv_bytes = take(pb);
  // A ten-byte header built by hand, then 32 marker bytes 0xA0..0xBF, the public key, a 1, the
  // private key, and {0, 2} followed by two entries, each a 4-byte number (1 or 3) and 32 bytes.
  Bytes sk{brimsel::native::kSenderKeyRecordFormat, 1, 0, 0, 0, 9, 0, 0, 0, 5};
  for (int i = 0; i < 32; ++i) sk.push_back(static_cast<uint8_t>(0xA0 + i));
  sk.insert(sk.end(), pub_bytes.begin(), pub_bytes.end());
  sk.push_back(1);
  sk.insert(sk.end(), priv_bytes.begin(), priv_bytes.end());
  sk.insert(sk.end(), {0, 2});
  for (uint8_t it : {1, 3}) {
    sk.insert(sk.end(), {0, 0, 0, it});
    for (int i = 0; i < 32; ++i) sk.push_back(static_cast<uint8_t>(0x10 * it + i));
  }
  SignalSenderKeyRecord* skr = nullptr;
  OK(signal_sender_key_record_deserialize(&skr, borrow(sk)));
  expect_no_secret_left("sender-key record", [&] {
    SignalOwnedBuffer b{};
    EXPECT_EQ(take(signal_sender_key_record_serialize(&b, skr)).code, 0u);
    return take(b);
  }, 10);
  signal_sender_key_record_destroy(skr);

  signal_privatekey_destroy(priv);
  signal_publickey_destroy(pub);
}

// Whether running `f` frees a block that holds `secret`.
template <class F>
size_t left_in_freed_memory(const Bytes& secret, F f) {
  FreedMemoryWatch watch(secret);
  f();
  return watch.found();
}

TEST(FreedMemory, GroupSecretsLeaveNoTraceBehind) {
  namespace zk = brimsel::native::zk;
  // A fixed master key, so every derive call gives the same parameters.
  const Bytes master(32, 0x42);
  auto derive = [&] {
    SignalOwnedBuffer b{};
    EXPECT_EQ(take(signal_group_secret_params_derive_from_master_key(&b, borrow(master))).code, 0u);
    return take(b);
  };
  // Format, master key: then a1, b1, the service id key.
  expect_no_secret_left("group secret params (a1)", derive, 1 + 32);
  expect_no_secret_left("group secret params (uid key)", derive, 1 + 32 * 3);
  const Bytes params = derive();
  // Bytes 33 to 65 are a1, watched below while the parameters are parsed.
  const Bytes a1(params.begin() + 33, params.begin() + 65);

  // Parsing them again (every operation of a group does) re-derives and compares them.
  EXPECT_EQ(left_in_freed_memory(a1, [&] {
              SignalOwnedBuffer b{};
              EXPECT_EQ(take(signal_group_secret_params_get_public_params(&b, borrow(params))).code, 0u);
              (void)take(b);
            }),
            0u)
      << "parsed group secret params left behind";

  // A request context holds the profile key and the request's secret key y (after format and ACI).
  const auto server = brimsel::native::server::ZkServer::generate();
  SignalServerPublicParams* spp = nullptr;
  OK(signal_server_public_params_deserialize(&spp, borrow(server.public_params())));
  const Bytes randomness(32, 0x17), profile_key(32, 0x29);
  // A 17-byte value whose first byte is 0, the form that this call takes here.
  Bytes aci(17, 0x33);
  aci[0] = 0;
  expect_no_secret_left("request context (y)", [&] {
    SignalOwnedBuffer b{};
    EXPECT_EQ(take(signal_profile_key_credential_request_context_new_deterministic(&b, spp, borrow(randomness),
                                                                                    borrow(aci), borrow(profile_key)))
                  .code,
              0u);
    return take(b);
  }, 1 + 16 + 32);
  // The caller's randomness seeds the request's secrets and its proof.
  EXPECT_EQ(left_in_freed_memory(randomness, [&] {
              SignalOwnedBuffer b{};
              EXPECT_EQ(take(signal_profile_key_credential_request_context_new_deterministic(
                                 &b, spp, borrow(randomness), borrow(aci), borrow(profile_key)))
                            .code,
                        0u);
              (void)take(b);
            }),
            0u)
      << "the request's randomness left behind";
  signal_server_public_params_destroy(spp);
}

TEST(FreedMemory, ProofsLeaveNoWitnessNonceSeedOrDigestBehind) {
  namespace zk = brimsel::native::zk;
  // A statement over several scalars, so that the nonce seed grows past its first allocation.
  const zk::Point G1 = zk::Point::generator("freed memory test 1"), G2 = zk::Point::generator("freed memory test 2");
  // Four random scalars, so the statement's nonce seed has several to absorb.
  const std::vector<zk::Scalar> witness = {zk::Scalar::random(), zk::Scalar::random(), zk::Scalar::random(),
                                           zk::Scalar::random()};
  zk::Statement st{"freed memory test", witness.size(), {}};
  for (size_t i = 0; i + 1 < witness.size(); ++i)
    st.add(G1 * witness[i] + G2 * witness[i + 1], {{i, G1}, {i + 1, G2}});
  const Bytes message(40, 5), randomness(32, 9);
  // Each scalar is watched in turn over a fresh proof, and every proof must still verify.
  for (const auto& w : witness) {
    const Bytes secret(w.bytes().begin(), w.bytes().end());
    Bytes proof;
    EXPECT_EQ(left_in_freed_memory(secret, [&] { proof = zk::prove(st, witness, message, randomness); }), 0u)
        << "a witness scalar left behind by the proof's nonce seed";
    EXPECT_TRUE(zk::verify(st, proof, message));
  }

  // The digest a secret scalar is reduced from.
  const std::string label = "freed memory test scalar";
  const Bytes data(48, 0x61);
  brimsel::native::Sha2 h(brimsel::native::Sha2::Kind::Sha512);
  const uint8_t len[2] = {0, static_cast<uint8_t>(label.size())};
  h.update(std::span<const uint8_t>(len, 2));
  h.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
  h.update(data);
  const Bytes digest = h.finish();
  // Only the digest's first 32 bytes are watched.
  EXPECT_EQ(left_in_freed_memory(Bytes(digest.begin(), digest.begin() + 32),
                                 [&] { (void)zk::Scalar::hash(label, data); }),
            0u)
      << "the digest behind a secret scalar left behind";
}

}  // namespace
