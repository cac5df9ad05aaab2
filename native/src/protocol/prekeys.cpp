/*
 * Creates, writes and reads the records of a device's one-time, signed and Kyber pre-keys. Each
 * serialize writes its fields with a wire::Writer in a fixed order, and the matching deserialize
 * reads them back in that order, turning any format, length or key problem into
 * InvalidSerialization. The helpers signature64 and check_pair are shared by the make and
 * deserialize functions.
 */
#include "protocol/prekeys.h"

#include <cstring>

#include "protocol/wire.h"
#include "runtime/error.h"

namespace brimsel::native {

namespace {

// Any length but 64, say a 65-byte input, is refused with InvalidSignature before anything is
// copied.
Array<64> signature64(ByteView s) {
  if (s.size() != 64) fail(SignalErrorCodeInvalidSignature, "signature must be 64 bytes, got " + std::to_string(s.size()));
  Array<64> a;
  std::memcpy(a.data(), s.data(), 64);
  return a;
}

// The error code is the caller's: make passes InvalidKey for bad input, while deserialize passes
// InvalidSerialization because a stored record is then at fault.
void check_pair(const PublicKey& pub, const PrivateKey& priv, SignalErrorCode code) {
  if (!(priv.public_key() == pub)) fail(code, "public key is not the private key's");
}

// Only the 32-byte scalar is stored, matching what serialize writes with scalar().
PrivateKey read_private(wire::Reader& r) { return PrivateKey::deserialize(r.take(32)); }

}  // namespace

// ---- PreKeyRecord ----

PreKeyRecord PreKeyRecord::make(uint32_t id, PublicKey pub, PrivateKey priv) {
  check_pair(pub, priv, SignalErrorCodeInvalidKey);
  return PreKeyRecord{id, std::move(pub), std::move(priv)};
}

Bytes PreKeyRecord::serialize() const {
  wire::Writer w;
  w.u8(kPreKeyRecordFormat);
  w.u32(id);
  w.key(public_key);
  w.bytes(private_key.scalar());
  return w.take();
}

PreKeyRecord PreKeyRecord::deserialize(ByteView data) {
  wire::Reader r(data, SignalErrorCodeInvalidSerialization, "pre-key record");
  if (r.u8() != kPreKeyRecordFormat) r.bad("unknown format");
  const uint32_t id = r.u32();
  PublicKey pub = r.key();
  PrivateKey priv = read_private(r);
  r.end();
  // The pair is checked only after the whole layout has been read, so a record of the wrong length
  // is reported as such first.
  check_pair(pub, priv, SignalErrorCodeInvalidSerialization);
  return PreKeyRecord{id, std::move(pub), std::move(priv)};
}

// ---- SignedPreKeyRecord ----

SignedPreKeyRecord SignedPreKeyRecord::make(uint32_t id, uint64_t timestamp, PublicKey pub, PrivateKey priv,
                                            ByteView signature) {
  check_pair(pub, priv, SignalErrorCodeInvalidKey);
  return SignedPreKeyRecord{id, timestamp, std::move(pub), std::move(priv), signature64(signature)};
}

Bytes SignedPreKeyRecord::serialize() const {
  wire::Writer w;
  w.u8(kSignedPreKeyRecordFormat);
  w.u32(id);
  w.u64(timestamp);
  w.key(public_key);
  w.bytes(private_key.scalar());
  w.bytes(signature);
  return w.take();
}

SignedPreKeyRecord SignedPreKeyRecord::deserialize(ByteView data) {
  wire::Reader r(data, SignalErrorCodeInvalidSerialization, "signed pre-key record");
  if (r.u8() != kSignedPreKeyRecordFormat) r.bad("unknown format");
  const uint32_t id = r.u32();
  const uint64_t ts = r.u64();
  PublicKey pub = r.key();
  PrivateKey priv = read_private(r);
  Array<64> sig = r.array<64>();
  r.end();
  check_pair(pub, priv, SignalErrorCodeInvalidSerialization);
  return SignedPreKeyRecord{id, ts, std::move(pub), std::move(priv), sig};
}

// ---- KyberPreKeyRecord ----

KyberPreKeyRecord KyberPreKeyRecord::make(uint32_t id, uint64_t timestamp, KyberKeyPair pair, ByteView signature) {
  // Unlike the other makes, no key check is done here; only the signature length is enforced.
  return KyberPreKeyRecord{id, timestamp, std::move(pair), signature64(signature)};
}

Bytes KyberPreKeyRecord::serialize() const {
  wire::Writer w;
  w.u8(kKyberPreKeyRecordFormat);
  w.u32(id);
  w.u64(timestamp);
  w.bytes(key_pair.serialize());
  w.bytes(signature);
  return w.take();
}

KyberPreKeyRecord KyberPreKeyRecord::deserialize(ByteView data) {
  wire::Reader r(data, SignalErrorCodeInvalidSerialization, "Kyber pre-key record");
  if (r.u8() != kKyberPreKeyRecordFormat) r.bad("unknown format");
  const uint32_t id = r.u32();
  const uint64_t ts = r.u64();
  // The secret key is taken as a fixed-length slice and parsed only after end(), so layout errors
  // are reported before key errors.
  ByteView secret = r.take(SIGNAL_KYBER_SECRET_KEY_LENGTH);
  Array<64> sig = r.array<64>();
  r.end();
  std::optional<KyberKeyPair> pair;
  // A failure to parse the Kyber key is re-reported through the reader, so it carries
  // InvalidSerialization and the record's name, with the library's message appended.
  try {
    pair.emplace(KyberKeyPair::deserialize(secret));
  } catch (const Error& e) {
    r.bad(std::string("bad Kyber key: ") + e.what());
  }
  return KyberPreKeyRecord{id, ts, std::move(*pair), sig};
}

}  // namespace brimsel::native
