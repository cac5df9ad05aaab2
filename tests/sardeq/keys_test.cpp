/*
 * Checks the key types end to end: curve public and private keys, identity keys and pairs, and
 * Kyber public keys, through generation, serialization, deserialization, signing and agreement.
 * The helpers in the anonymous namespace generate and unwrap keys, and code() turns a failed
 * Result into the library's ErrorCode so tables of bad inputs can be compared against expected
 * codes. Each test first round-trips a value through its serialized bytes, then feeds truncated,
 * retyped or out-of-range bytes and checks which error comes back and that it is a SignalError.
 */
#include <gtest/gtest.h>

#include "sardeq/identitykey.h"
#include "sardeq/kyberkey.h"
#include "sardeq/privatekey.h"
#include "sardeq/publickey.h"

using namespace sardeq;
using brimsel::Bytes;

namespace {
PrivateKey newPrivate() {
  auto k = GeneratePrivateKey();
  EXPECT_TRUE(k);
  return std::move(*k);
}
// GetPublicKey yields a result whose value is itself tested and dereferenced, so both levels are
// checked and unwrapped here.
PublicKey publicOf(const PrivateKey& k) {
  auto p = k.GetPublicKey();
  EXPECT_TRUE(p && *p);
  return std::move(**p);
}
IdentityKeyPair newPair() {
  auto p = GenerateIdentityKeyPair();
  EXPECT_TRUE(p);
  return std::move(*p);
}
// The library's code of a failed result.
template <class T>
std::optional<ErrorCode> code(const brimsel::Result<T>& r) {
  // A successful result maps to nullopt, so comparing it with an expected code fails visibly
  // instead of passing.
  if (r) return std::nullopt;
  return CodeOf(r.error());
}
}  // namespace

TEST(PublicKeys, SerializedFormAndEquality) {
  const PublicKey pub = publicOf(newPrivate());
  // The serialized form is a type byte followed by the 32 bytes that Bytes() returns, 33 in all.
  const Bytes ser = *pub.Serialize();
  ASSERT_EQ(ser.size(), 33u);
  EXPECT_EQ(ser[0], 0x05);
  EXPECT_EQ(*pub.Bytes(), Bytes(ser.begin() + 1, ser.end()));

  auto back = DeserializePublicKey(ser);
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE(*(*back)->Equal(pub));
  EXPECT_EQ(*(*back)->Serialize(), ser);
  EXPECT_FALSE(*publicOf(newPrivate()).Equal(pub));

  auto copy = pub.Clone();
  ASSERT_TRUE(copy && *copy);
  EXPECT_TRUE(*(*copy)->Equal(pub));
}

TEST(PublicKeys, MalformedBytesAreSignalErrors) {
  const Bytes good = *publicOf(newPrivate()).Serialize();
  // wrongType keeps the length and key bytes and changes only the type byte, so it must fail the
  // type check (BadKeyType). outOfField keeps the right type with all-ones key bytes, so it must
  // fail the value check (InvalidKey).
  Bytes wrongType = good;
  wrongType[0] = 0x06;
  Bytes outOfField(33, 0xff);
  outOfField[0] = 0x05;
  struct Case {
    Bytes in;
    ErrorCode code;
  };
  const Case cases[] = {
      {{}, ErrorCode::InvalidKey},
      {Bytes(good.begin(), good.end() - 1), ErrorCode::InvalidKey},
      {wrongType, ErrorCode::BadKeyType},
      {outOfField, ErrorCode::InvalidKey},
  };
  for (const auto& c : cases) {
    auto r = DeserializePublicKey(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(code(r), c.code);
    // Every refusal, whatever its code, must arrive as a SignalError rather than some other error
    // kind.
    EXPECT_NE(brimsel::as<SignalError>(r.error()), nullptr);
  }
}

TEST(PrivateKeys, SignVerifyAndAgree) {
  const PrivateKey a = newPrivate(), b = newPrivate();
  const PublicKey pa = publicOf(a), pb = publicOf(b);
  const Bytes msg = brimsel::toBytes("pre-key 42");
  const Bytes sig = *a.Sign(msg);
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(*pa.Verify(msg, sig));
  Bytes changed = msg;
  changed[0] ^= 1;
  auto v = pa.Verify(changed, sig);
  ASSERT_TRUE(v);  // false is an answer, not an error
  EXPECT_FALSE(*v);
  EXPECT_FALSE(*pb.Verify(msg, sig));

  // Agreement is symmetric: a's private key with b's public key gives the same 32 bytes as b's
  // private key with a's public key.
  const Bytes ab = *a.Agree(pb), ba = *b.Agree(pa);
  EXPECT_EQ(ab, ba);
  EXPECT_EQ(ab.size(), 32u);

  const Bytes ser = *a.Serialize();
  ASSERT_EQ(ser.size(), 32u);
  auto back = DeserializePrivateKey(ser);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->Serialize(), ser);
  EXPECT_TRUE(*publicOf(*back).Equal(pa));
  EXPECT_EQ(*a.Clone()->Serialize(), ser);

  // A private key serializes to exactly 32 bytes; one byte fewer or one more is refused as
  // InvalidKey.
  EXPECT_EQ(code(DeserializePrivateKey(Bytes(31, 1))), ErrorCode::InvalidKey);
  EXPECT_EQ(code(DeserializePrivateKey(Bytes(33, 1))), ErrorCode::InvalidKey);
}

TEST(IdentityKeys, SerializeAndTrySerialize) {
  const IdentityKeyPair pair = newPair();
  auto ik = pair.GetIdentityKey();
  ASSERT_TRUE(ik && ik->publicKey);
  // An identity key serializes to the same bytes as the pair's public key, which is why
  // DeserializeIdentityKey can read it back.
  EXPECT_EQ(*ik->Serialize(), *pair.GetPublicKey()->Serialize());
  EXPECT_EQ(*ik->TrySerialize(), *ik->Serialize());

  auto back = DeserializeIdentityKey(*ik->Serialize());
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back->Equal(*ik));

  // A default IdentityKey holds no key. Both serialize calls fail, and Equal still answers false
  // instead of failing.
  const IdentityKey none;
  EXPECT_FALSE(none.TrySerialize());
  EXPECT_FALSE(none.Serialize());
  EXPECT_FALSE(*none.Equal(*ik));
  EXPECT_FALSE(DeserializeIdentityKey(Bytes(5, 5)));
}

TEST(IdentityKeys, PairRecordRoundTrips) {
  const IdentityKeyPair pair = newPair();
  const Bytes rec = *pair.Serialize();
  auto back = DeserializeIdentityKeyPair(rec);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->publicKey);
  EXPECT_TRUE(*back->publicKey->Equal(*pair.publicKey));
  EXPECT_EQ(*back->Serialize(), rec);
  EXPECT_EQ(*back->GetPrivateKey().Serialize(), *pair.GetPrivateKey().Serialize());

  // The three inputs are empty, one byte short and 66 zero bytes; each must be refused with a
  // SignalError.
  for (const Bytes& bad : {Bytes{}, Bytes(rec.begin(), rec.end() - 1), Bytes(66, 0)}) {
    auto r = DeserializeIdentityKeyPair(bad);
    ASSERT_FALSE(r);
    EXPECT_NE(brimsel::as<SignalError>(r.error()), nullptr);
  }
}

TEST(IdentityKeys, AlternateIdentitySignature) {
  const IdentityKeyPair aci = newPair(), pni = newPair();
  const IdentityKey aciKey = *aci.GetIdentityKey(), pniKey = *pni.GetIdentityKey();
  // The PNI pair signs the ACI identity key, so verification uses the PNI key with the ACI key as
  // the alternate.
  const Bytes sig = *pni.SignAlternateIdentity(aciKey);
  EXPECT_TRUE(*pniKey.VerifyAlternateIdentity(aciKey, sig));
  EXPECT_FALSE(*aciKey.VerifyAlternateIdentity(pniKey, sig));  // the two identities swapped
  Bytes changed = sig;
  changed[10] ^= 1;
  EXPECT_FALSE(*pniKey.VerifyAlternateIdentity(aciKey, changed));
  // Without a key there is nothing to verify with: the library refuses the call.
  EXPECT_FALSE(IdentityKey{}.VerifyAlternateIdentity(aciKey, sig));
}

TEST(KyberKeys, GenerateSerializeDeserialize) {
  auto kp = KyberKeyPairGenerate();
  ASSERT_TRUE(kp);
  auto pub = kp->GetPublicKey();
  ASSERT_TRUE(pub);
  const Bytes ser = *pub->Serialize();
  // The Kyber type byte differs from the curve key's; giving it the curve value at index 0 below
  // yields BadKeyType instead of InvalidKey.
  ASSERT_EQ(ser.size(), 1569u);
  EXPECT_EQ(ser[0], 0x08);
  auto back = DeserializeKyberPublicKey(ser);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back->Serialize(), ser);
  EXPECT_TRUE(kp->GetSecretKey());

  Bytes bad = ser;
  bad[1] = 0xff;
  bad[2] |= 0x0f;  // first coefficient 4095, not below q
  EXPECT_EQ(code(DeserializeKyberPublicKey(bad)), ErrorCode::InvalidKey);
  // Dropping the last byte makes the length wrong, which is refused as InvalidKey.
  EXPECT_EQ(code(DeserializeKyberPublicKey(Bytes(ser.begin(), ser.end() - 1))), ErrorCode::InvalidKey);
  bad = ser;
  bad[0] = 0x05;
  EXPECT_EQ(code(DeserializeKyberPublicKey(bad)), ErrorCode::BadKeyType);
}
