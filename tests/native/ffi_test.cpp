// The C interface: ownership, buffers, errors and every object kind of the keys and addresses.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "brimsel_native.h"
#include "ffi_util.h"
#include "crypto/random.h"
#include "keys/keys.h"
#include "runtime/error.h"

using brimsel::native::Bytes;
using namespace brimsel::test;

namespace {

// One object kind of the interface, seen through its family functions.
struct Kind {
  std::string name;
  // Returns a fresh object that the caller owns and must pass to destroy; every other member takes
  // objects that make or deserialize of the same Kind produced.
  std::function<void*()> make;
  std::function<SignalFfiError*(SignalOwnedBuffer*, const void*)> serialize;
  std::function<SignalFfiError*(void**, SignalBorrowedBuffer)> deserialize;
  std::function<SignalFfiError*(void**, const void*)> clone;
  std::function<SignalFfiError*(void*)> destroy;
};

// Wraps a kind's typed C functions in lambdas over void*, so that one loop can drive every kind.
// Each cast back to T is correct only because a Kind's functions are handed objects that came from
// that same Kind.
template <class T>
Kind kind(std::string name, std::function<void*()> make, SignalFfiError* (*ser)(SignalOwnedBuffer*, const T*),
          SignalFfiError* (*de)(T**, SignalBorrowedBuffer), SignalFfiError* (*cl)(T**, const T*),
          SignalFfiError* (*de_stroy)(T*)) {
  return Kind{std::move(name), std::move(make),
              [ser](SignalOwnedBuffer* o, const void* p) { return ser(o, static_cast<const T*>(p)); },
              [de](void** o, SignalBorrowedBuffer b) { return de(reinterpret_cast<T**>(o), b); },
              [cl](void** o, const void* p) { return cl(reinterpret_cast<T**>(o), static_cast<const T*>(p)); },
              [de_stroy](void* p) { return de_stroy(static_cast<T*>(p)); }};
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
// returning void. On failure it returns null, and the callers' checks catch that.
void* new_private() {
  SignalPrivateKey* k = nullptr;
  EXPECT_EQ(take(signal_privatekey_generate(&k)).code, 0u);
  return k;
}
// Destroys the private key once the public key is taken, so the test shows that the public key
// does not depend on the private key's handle.
void* new_public() {
  auto* priv = static_cast<SignalPrivateKey*>(new_private());
  SignalPublicKey* k = nullptr;
  EXPECT_EQ(take(signal_privatekey_get_public_key(&k, priv)).code, 0u);
  signal_privatekey_destroy(priv);
  return k;
}
// Returns the pair itself; new_kyber_public and new_kyber_secret below destroy it right after
// extracting their part.
void* new_kyber_pair() {
  SignalKyberKeyPair* k = nullptr;
  EXPECT_EQ(take(signal_kyber_key_pair_generate(&k)).code, 0u);
  return k;
}
void* new_kyber_public() {
  auto* kp = static_cast<SignalKyberKeyPair*>(new_kyber_pair());
  SignalKyberPublicKey* k = nullptr;
  EXPECT_EQ(take(signal_kyber_key_pair_get_public_key(&k, kp)).code, 0u);
  signal_kyber_key_pair_destroy(kp);
  return k;
}
void* new_kyber_secret() {
  auto* kp = static_cast<SignalKyberKeyPair*>(new_kyber_pair());
  SignalKyberSecretKey* k = nullptr;
  EXPECT_EQ(take(signal_kyber_key_pair_get_secret_key(&k, kp)).code, 0u);
  signal_kyber_key_pair_destroy(kp);
  return k;
}
// The name and device 7 set here are the ones that Addresses.NameDeviceAndText reads back.
void* new_address() {
  SignalProtocolAddress* a = nullptr;
  EXPECT_EQ(take(signal_address_new(&a, "PNI:0b0c8b2c-8a3e-4b0e-9b7b-9c1c2f0d8e11", 7)).code, 0u);
  return a;
}

// Built afresh on each call, so every test gets its own six Kind values in the same order.
std::vector<Kind> kinds() {
  return {
      kind<SignalProtocolAddress>("address", new_address, signal_address_serialize, signal_address_deserialize,
                                  signal_address_clone, signal_address_destroy),
      kind<SignalPrivateKey>("private key", new_private, signal_privatekey_serialize, signal_privatekey_deserialize,
                             signal_privatekey_clone, signal_privatekey_destroy),
      kind<SignalPublicKey>("public key", new_public, signal_publickey_serialize, signal_publickey_deserialize,
                            signal_publickey_clone, signal_publickey_destroy),
      kind<SignalKyberKeyPair>("kyber key pair", new_kyber_pair, signal_kyber_key_pair_serialize,
                               signal_kyber_key_pair_deserialize, signal_kyber_key_pair_clone,
                               signal_kyber_key_pair_destroy),
      kind<SignalKyberPublicKey>("kyber public key", new_kyber_public, signal_kyber_public_key_serialize,
                                 signal_kyber_public_key_deserialize, signal_kyber_public_key_clone,
                                 signal_kyber_public_key_destroy),
      kind<SignalKyberSecretKey>("kyber secret key", new_kyber_secret, signal_kyber_secret_key_serialize,
                                 signal_kyber_secret_key_deserialize, signal_kyber_secret_key_clone,
                                 signal_kyber_secret_key_destroy),
  };
}

}  // namespace

TEST(Interface, VersionMarker) {
  // The versioned marker function has to be callable, and the version string it marks has to
  // match.
  signal_interface_version_0_106_1();
  EXPECT_STREQ(signal_interface_version(), "0.106.1");
}

// For each kind, serialize, parse and re-serialize must give identical bytes, and so must a clone
// of the parsed object.
TEST(Interface, EveryKindRoundTripsAndClones) {
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    void* obj = k.make();
    ASSERT_NE(obj, nullptr);
    // One output buffer is reused for every serialize call; each take copies it and releases the
    // library's allocation.
    SignalOwnedBuffer b{};
    OK(k.serialize(&b, obj));
    const Bytes first = take(b);
    ASSERT_FALSE(first.empty());

    void* parsed = nullptr;
    OK(k.deserialize(&parsed, borrow(first)));
    OK(k.serialize(&b, parsed));
    // A byte-for-byte match means the parser keeps all that the serializer wrote.
    EXPECT_EQ(take(b), first);

    void* copy = nullptr;
    OK(k.clone(&copy, parsed));
    OK(k.destroy(parsed));  // the clone outlives its original
    OK(k.serialize(&b, copy));
    EXPECT_EQ(take(b), first);

    OK(k.destroy(copy));
    OK(k.destroy(obj));
    // Destroying null must succeed with no error.
    OK(k.destroy(nullptr));
  }
}

TEST(Interface, MalformedInputIsAnErrorAndLeavesNoObject) {
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    void* obj = k.make();
    SignalOwnedBuffer b{};
    OK(k.serialize(&b, obj));
    const Bytes good = take(b);
    k.destroy(obj);

    // Empty input and the lone first byte are refused by every kind.
    std::vector<Bytes> bad = {{}, {good[0]}};
    if (k.name == "address") {
      // Any name length is an address; bad ones are a short header and names that are not UTF-8 text.
      bad.push_back(Bytes(good.begin(), good.begin() + 4));
      // Copies of the encoding with the last byte set to 0xff and then to 0, which the parser must
      // both refuse.
      Bytes t = good;
      t.back() = 0xff;
      bad.push_back(t);
      t.back() = 0;
      bad.push_back(t);
    } else {
      // One byte short and one byte extra: every other kind must reject both, so its parser
      // accepts only the exact length.
      bad.push_back(Bytes(good.begin(), good.end() - 1));
      bad.push_back(good);
      bad.back().push_back(0);
    }
    // The format or type byte changed (a private key has none: any 32 bytes are a key).
    if (k.name != "private key") {
      // Flips the top bit of byte 0.
      Bytes t = good;
      t[0] ^= 0x80;
      bad.push_back(t);
    }
    for (const auto& input : bad) {
      // A non-null sentinel, so that the check below shows the failing call wrote null and did not
      // just leave the output alone.
      void* out = reinterpret_cast<void*>(0x1);  // must be cleared
      const Err e = take(k.deserialize(&out, borrow(input)));
      // Every rejection has to carry both a non-zero code and a message.
      EXPECT_NE(e.code, 0u) << "accepted " << input.size() << " bytes";
      EXPECT_FALSE(e.message.empty());
      EXPECT_EQ(out, nullptr);
    }
  }
}

TEST(Interface, EveryAcceptedEncodingIsCanonical) {
  // Flip single bits of valid encodings: whatever the parser accepts must serialize back to its input.
  for (const auto& k : kinds()) {
    SCOPED_TRACE(k.name);
    void* obj = k.make();
    SignalOwnedBuffer b{};
    OK(k.serialize(&b, obj));
    const Bytes good = take(b);
    k.destroy(obj);
    // Encodings of up to 200 bytes have every byte tried. Longer ones are sampled: for 1000 bytes
    // the step is 1000 / 97 = 10, so bytes 0, 10, …, 990 are tried, 100 positions.
    const size_t step = good.size() > 200 ? good.size() / 97 : 1;
    for (size_t i = 0; i < good.size(); i += step) {
      // Bit 0 and bit 7 are the lowest and highest bits of each tried byte.
      for (int bit : {0, 7}) {
        Bytes t = good;
        t[i] ^= static_cast<uint8_t>(1 << bit);
        void* parsed = nullptr;
        // A rejected mutation is fine; only accepted ones must serialize back to exactly the
        // mutated bytes.
        if (take(k.deserialize(&parsed, borrow(t))).code != 0) continue;
        OK(k.serialize(&b, parsed));
        EXPECT_EQ(take(b), t) << "byte " << i << " bit " << bit;
        k.destroy(parsed);
      }
    }
  }
}

TEST(Interface, NullsAndWrongKindsAreErrors) {
  auto* priv = static_cast<SignalPrivateKey*>(new_private());
  SignalOwnedBuffer b{};
  // A null output pointer and a null input object each give NullParameter.
  EXPECT_EQ(take(signal_privatekey_serialize(nullptr, priv)).code, SignalErrorCodeNullParameter);
  EXPECT_EQ(take(signal_privatekey_serialize(&b, nullptr)).code, SignalErrorCodeNullParameter);
  // A private key passed where a public key is expected.
  bool eq = true;
  // The library must detect a handle of the wrong kind and answer InvalidHandle, rather than
  // reading it as a public key.
  EXPECT_EQ(take(signal_publickey_equals(&eq, reinterpret_cast<const SignalPublicKey*>(priv),
                                         reinterpret_cast<const SignalPublicKey*>(priv)))
                .code,
            SignalErrorCodeInvalidHandle);
  // A non-empty length with no bytes.
  SignalPublicKey* pub = nullptr;
  // A null base with length 33 is refused as NullParameter, not read.
  EXPECT_EQ(take(signal_publickey_deserialize(&pub, {nullptr, 33})).code, SignalErrorCodeNullParameter);
  SignalProtocolAddress* a = nullptr;
  EXPECT_EQ(take(signal_address_new(&a, nullptr, 1)).code, SignalErrorCodeNullParameter);
  signal_privatekey_destroy(priv);
}

TEST(Interface, ErrorObjects) {
  // Builds an error object with the given code and message; take reads both back and frees it.
  Err e = take(signal_testing_error(80, "no session for the address"));
  EXPECT_EQ(e.code, 80u);
  EXPECT_EQ(e.message, "no session for the address");
  e = take(signal_testing_error(5, nullptr));
  EXPECT_EQ(e.code, 5u);
  EXPECT_EQ(e.message, "");
  // Asking the type of a null error gives 0, and freeing null is accepted.
  EXPECT_EQ(signal_error_get_type(nullptr), 0u);
  signal_error_free(nullptr);
  // A sentinel again: the failing call must set the message output to null.
  const char* m = reinterpret_cast<const char*>(0x1);
  EXPECT_EQ(take(signal_error_get_message(&m, nullptr)).code, SignalErrorCodeNullParameter);
  EXPECT_EQ(m, nullptr);
}

TEST(Interface, ByteStringListsKeepItemsInOrder) {
  const Bytes b1 = {1, 2, 3}, b2 = {4, 5};
  // An empty item, then 3 bytes, then 2 bytes, so the lengths are 0, 3, 2 and the concatenated
  // bytes total 0 + 3 + 2 = 5.
  const SignalBorrowedBuffer items[] = {{nullptr, 0}, borrow(b1), borrow(b2)};
  SignalBytestringArray list{};
  OK(signal_testing_bytestring_array(&list, {items, 3}));
  ASSERT_EQ(list.lengths.length, 3u);
  EXPECT_EQ(list.lengths.base[0], 0u);
  EXPECT_EQ(list.lengths.base[1], 3u);
  EXPECT_EQ(list.lengths.base[2], 2u);
  ASSERT_EQ(list.bytes.length, 5u);
  EXPECT_EQ(Bytes(list.bytes.base, list.bytes.base + 5), (Bytes{1, 2, 3, 4, 5}));
  signal_free_bytestring_array(list);

  // An empty input list gives empty length and byte arrays, which still go through the free call.
  OK(signal_testing_bytestring_array(&list, {nullptr, 0}));
  EXPECT_EQ(list.lengths.length, 0u);
  EXPECT_EQ(list.bytes.length, 0u);
  signal_free_bytestring_array(list);
}

TEST(Interface, FailingCallbackIsCode100) {
  // Each run counts up through ctx and returns 0 on the first call, then -1 from the second on; a
  // non-zero return becomes CallbackError.
  auto cb = [](void* ctx) -> int32_t {
    ++*static_cast<int*>(ctx);
    return *static_cast<int*>(ctx) > 1 ? -1 : 0;
  };
  int calls = 0;
  EXPECT_EQ(take(signal_testing_run_callback(cb, &calls)).code, 0u);
  EXPECT_EQ(take(signal_testing_run_callback(cb, &calls)).code, SignalErrorCodeCallbackError);
  EXPECT_EQ(calls, 2);
  // A null callback is refused as NullParameter.
  EXPECT_EQ(take(signal_testing_run_callback(nullptr, &calls)).code, SignalErrorCodeNullParameter);
}

TEST(Keys, SignVerifyAgree) {
  auto* a = static_cast<SignalPrivateKey*>(new_private());
  auto* b = static_cast<SignalPrivateKey*>(new_private());
  SignalPublicKey *pa = nullptr, *pb = nullptr;
  OK(signal_privatekey_get_public_key(&pa, a));
  OK(signal_privatekey_get_public_key(&pb, b));

  SignalOwnedBuffer buf{};
  OK(signal_publickey_serialize(&buf, pa));
  const Bytes ser = take(buf);
  OK(signal_publickey_get_public_key_bytes(&buf, pa));
  // The serialized key is 33 bytes, type byte 0x05 first; the raw key bytes are the same without
  // that byte.
  EXPECT_EQ(take(buf), Bytes(ser.begin() + 1, ser.end()));
  EXPECT_EQ(ser.size(), 33u);
  EXPECT_EQ(ser[0], 0x05);

  const Bytes msg = {'h', 'i'};
  OK(signal_privatekey_sign(&buf, a, borrow(msg)));
  const Bytes sig = take(buf);
  ASSERT_EQ(sig.size(), 64u);
  bool ok = false;
  // Only the signer's key verifies. A different key, a changed message or a too-short signature
  // each set ok to false with no error.
  OK(signal_publickey_verify(&ok, pa, borrow(msg), borrow(sig)));
  EXPECT_TRUE(ok);
  OK(signal_publickey_verify(&ok, pb, borrow(msg), borrow(sig)));
  EXPECT_FALSE(ok);
  Bytes other = msg;
  other[0] ^= 1;
  OK(signal_publickey_verify(&ok, pa, borrow(other), borrow(sig)));
  EXPECT_FALSE(ok);
  OK(signal_publickey_verify(&ok, pa, borrow(msg), borrow(Bytes(5, 0))));  // short signature: false, no error
  EXPECT_FALSE(ok);

  // Agreement is symmetric: a with b's public key gives the same 32 bytes as b with a's public
  // key.
  OK(signal_privatekey_agree(&buf, a, pb));
  const Bytes s1 = take(buf);
  OK(signal_privatekey_agree(&buf, b, pa));
  EXPECT_EQ(take(buf), s1);
  EXPECT_EQ(s1.size(), 32u);

  bool eq = false;
  OK(signal_publickey_equals(&eq, pa, pa));
  EXPECT_TRUE(eq);
  OK(signal_publickey_equals(&eq, pa, pb));
  EXPECT_FALSE(eq);
  int32_t c1 = 0, c2 = 0;
  // compare must be antisymmetric and non-zero for two different keys.
  OK(signal_publickey_compare(&c1, pa, pb));
  OK(signal_publickey_compare(&c2, pb, pa));
  EXPECT_EQ(c1, -c2);
  EXPECT_NE(c1, 0);

  // A low-order public key parses (it is a canonical value) but agreement with it fails.
  Bytes zero(33, 0);
  zero[0] = 0x05;
  SignalPublicKey* low = nullptr;
  OK(signal_publickey_deserialize(&low, borrow(zero)));
  EXPECT_EQ(take(signal_privatekey_agree(&buf, a, low)).code, SignalErrorCodeInvalidKey);
  // take received buf by value, so buf.base still held its last address; this check shows that the
  // failed call itself wrote null into the output.
  EXPECT_EQ(buf.base, nullptr);

  for (void* p : {static_cast<void*>(pa), static_cast<void*>(pb), static_cast<void*>(low)})
    signal_publickey_destroy(static_cast<SignalPublicKey*>(p));
  signal_privatekey_destroy(a);
  signal_privatekey_destroy(b);
}

TEST(Keys, PublicKeyParseErrors) {
  struct Case {
    Bytes input;
    uint32_t code;
  };
  // Each case pairs an input with the exact code the parser must report; a type byte of 0x06 is
  // BadKeyType, while the other inputs are InvalidKey.
  Bytes wrong_type(33, 1);
  wrong_type[0] = 0x06;
  Bytes high(33, 0);
  high[0] = 0x05;
  high[32] = 0x80;
  Bytes p_itself(33, 0xff);
  p_itself[0] = 0x05;
  p_itself[1] = 0xed;
  p_itself[32] = 0x7f;
  const Case cases[] = {
      {{}, SignalErrorCodeInvalidKey},
      {wrong_type, SignalErrorCodeBadKeyType},
      {Bytes(32, 5), SignalErrorCodeInvalidKey},
      {high, SignalErrorCodeInvalidKey},
      {p_itself, SignalErrorCodeInvalidKey},
  };
  // The out pointer must stay null on every failure.
  for (const auto& c : cases) {
    SignalPublicKey* k = nullptr;
    EXPECT_EQ(take(signal_publickey_deserialize(&k, borrow(c.input))).code, c.code);
    EXPECT_EQ(k, nullptr);
  }
}

TEST(Keys, IdentityKeyPairRecord) {
  auto* priv = static_cast<SignalPrivateKey*>(new_private());
  SignalPublicKey* pub = nullptr;
  OK(signal_privatekey_get_public_key(&pub, priv));
  SignalOwnedBuffer buf{};
  OK(signal_identitykeypair_serialize(&buf, pub, priv));
  const Bytes rec = take(buf);
  // The record is 66 bytes with format byte 0x01, and it must re-serialize identically after a
  // parse.
  ASSERT_EQ(rec.size(), 66u);
  EXPECT_EQ(rec[0], 0x01);

  SignalPublicKey* pub2 = nullptr;
  SignalPrivateKey* priv2 = nullptr;
  OK(signal_identitykeypair_deserialize(&pub2, &priv2, borrow(rec)));
  bool eq = false;
  OK(signal_publickey_equals(&eq, pub, pub2));
  EXPECT_TRUE(eq);
  OK(signal_identitykeypair_serialize(&buf, pub2, priv2));
  EXPECT_EQ(take(buf), rec);

  // A record whose public key is not its private key's is refused; so is serializing such a pair.
  auto* other = static_cast<SignalPublicKey*>(new_public());
  EXPECT_EQ(take(signal_identitykeypair_serialize(&buf, other, priv)).code, SignalErrorCodeInvalidKey);
  Bytes mixed = rec;
  // Flipping a bit of the private part makes the pair inconsistent. The parse fails with
  // InvalidSerialization and clears both sentinel outputs.
  mixed[40] ^= 0x01;  // inside the private key
  SignalPublicKey* p3 = reinterpret_cast<SignalPublicKey*>(0x1);
  SignalPrivateKey* s3 = reinterpret_cast<SignalPrivateKey*>(0x1);
  EXPECT_EQ(take(signal_identitykeypair_deserialize(&p3, &s3, borrow(mixed))).code,
            SignalErrorCodeInvalidSerialization);
  EXPECT_EQ(p3, nullptr);
  EXPECT_EQ(s3, nullptr);

  signal_publickey_destroy(other);
  signal_publickey_destroy(pub2);
  signal_privatekey_destroy(priv2);
  signal_publickey_destroy(pub);
  signal_privatekey_destroy(priv);
}

TEST(Keys, AlternateIdentitySignature) {
  auto* pni = static_cast<SignalPrivateKey*>(new_private());
  auto* aci = static_cast<SignalPrivateKey*>(new_private());
  SignalPublicKey *pni_pub = nullptr, *aci_pub = nullptr;
  OK(signal_privatekey_get_public_key(&pni_pub, pni));
  OK(signal_privatekey_get_public_key(&aci_pub, aci));
  SignalOwnedBuffer buf{};
  OK(signal_identitykeypair_sign_alternate_identity(&buf, pni_pub, pni, aci_pub));
  const Bytes sig = take(buf);
  bool ok = false;
  OK(signal_identitykey_verify_alternate_identity(&ok, pni_pub, aci_pub, borrow(sig)));
  EXPECT_TRUE(ok);
  // Swapping the two identity keys has to fail verification.
  OK(signal_identitykey_verify_alternate_identity(&ok, aci_pub, pni_pub, borrow(sig)));
  EXPECT_FALSE(ok);
  // Not a plain signature over the other key's bytes: it cannot pass for a signed pre-key signature.
  OK(signal_publickey_serialize(&buf, aci_pub));
  const Bytes aci_bytes = take(buf);
  // Verifying the signature as an ordinary one over aci's serialized key must fail too.
  OK(signal_publickey_verify(&ok, pni_pub, borrow(aci_bytes), borrow(sig)));
  EXPECT_FALSE(ok);
  signal_publickey_destroy(pni_pub);
  signal_publickey_destroy(aci_pub);
  signal_privatekey_destroy(pni);
  signal_privatekey_destroy(aci);
}

TEST(Keys, KyberKeysAreConsistent) {
  using namespace brimsel::native;
  // Drives the library's C++ key types directly: lengths match the header constants, and the
  // secret key's public key equals the pair's.
  auto kp = KyberKeyPair::generate();
  EXPECT_EQ(kp.public_key().serialize().size(), size_t{SIGNAL_KYBER_PUBLIC_KEY_LENGTH});
  EXPECT_EQ(kp.serialize().size(), size_t{SIGNAL_KYBER_SECRET_KEY_LENGTH});
  EXPECT_EQ(kp.public_key().serialize()[0], SIGNAL_KYBER_KEY_TYPE);
  EXPECT_TRUE(kp.secret_key().public_key() == kp.public_key());
  auto e = kp.public_key().encapsulate();
  EXPECT_EQ(e.ciphertext.size(), size_t{SIGNAL_KYBER_CIPHERTEXT_LENGTH});
  // Decapsulating the ciphertext yields the shared secret that encapsulate returned.
  EXPECT_EQ(kp.secret_key().decapsulate(e.ciphertext).bytes, e.shared_secret.bytes);
  Bytes wrong = e.ciphertext;
  // Overwriting the first ciphertext byte makes decapsulate throw rather than return a secret.
  wrong[0] = 0x07;
  EXPECT_THROW(kp.secret_key().decapsulate(wrong), Error);

  auto* p1 = static_cast<SignalKyberPublicKey*>(new_kyber_public());
  auto* p2 = static_cast<SignalKyberPublicKey*>(new_kyber_public());
  bool eq = true;
  // Two generated keys differ, and a key equals itself.
  OK(signal_kyber_public_key_equals(&eq, p1, p2));
  EXPECT_FALSE(eq);
  OK(signal_kyber_public_key_equals(&eq, p1, p1));
  EXPECT_TRUE(eq);
  signal_kyber_public_key_destroy(p1);
  signal_kyber_public_key_destroy(p2);
}

TEST(Addresses, NameDeviceAndText) {
  auto* a = static_cast<SignalProtocolAddress*>(new_address());
  const char* name = nullptr;
  OK(signal_address_get_name(&name, a));
  EXPECT_STREQ(name, "PNI:0b0c8b2c-8a3e-4b0e-9b7b-9c1c2f0d8e11");
  signal_free_string(name);
  uint32_t dev = 0;
  OK(signal_address_get_device_id(&dev, a));
  EXPECT_EQ(dev, 7u);
  signal_address_destroy(a);

  SignalProtocolAddress* b = nullptr;
  // An empty name is accepted, and the device id keeps the full 32-bit range.
  OK(signal_address_new(&b, "", 0xffffffffu));
  OK(signal_address_get_device_id(&dev, b));
  EXPECT_EQ(dev, 0xffffffffu);
  signal_address_destroy(b);

  // Each of these byte strings is refused with InvalidUtf8String and yields no address.
  for (const char* bad : {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    SignalProtocolAddress* c = nullptr;
    EXPECT_EQ(take(signal_address_new(&c, bad, 1)).code, SignalErrorCodeInvalidUtf8String) << bad;
    EXPECT_EQ(c, nullptr);
  }
}
