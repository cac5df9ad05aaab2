// Serialized records hold keys: what the library frees after serializing them must not hold those keys.
#include "freed_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "brimsel_native.h"
#include "ffi_util.h"
#include "senderkeys/sender_keys.h"

namespace brimsel::test {
namespace {
thread_local const std::vector<uint8_t>* watched = nullptr;
thread_local size_t hits = 0;

void inspect(void* p) noexcept {
  if (p == nullptr || watched == nullptr || watched->empty()) return;
  const size_t n = malloc_usable_size(p);
  if (memmem(p, n, watched->data(), watched->size()) != nullptr) ++hits;
}
}  // namespace

FreedMemoryWatch::FreedMemoryWatch(std::vector<uint8_t> secret) : secret_(std::move(secret)) {
  hits = 0;
  watched = &secret_;
}
FreedMemoryWatch::~FreedMemoryWatch() { watched = nullptr; }
size_t FreedMemoryWatch::found() const { return hits; }

}  // namespace brimsel::test

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept {
  brimsel::test::inspect(p);
  std::free(p);
}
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

}  // namespace
