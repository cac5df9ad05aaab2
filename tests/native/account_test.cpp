// Account keys and username hashes through the C interface, checked against derivations written apart
// with plain OpenSSL calls (openssl_peer.h).
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "brimsel_native.h"
#include "brimsel_native_server/account.h"
#include "ffi_util.h"
#include "hex.h"
#include "openssl_peer.h"

using namespace brimsel::test;
namespace peer = brimsel::test::peer;

namespace {

// Each pool is 64 characters of a-z and 0-9, the form the derivations accept. The second differs
// only in its last character, so the key comparisons show that one character changes every derived
// key.
constexpr char kPool[] = "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz01";
constexpr char kOtherPool[] = "abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz02";

// Copies a fixed-size output into peer::Bytes so it can be compared directly with the OpenSSL-side
// results.
template <size_t N>
peer::Bytes bytes(const std::array<uint8_t, N>& a) {
  return peer::Bytes(a.begin(), a.end());
}

// Derives into a zeroed array. A nonzero code is recorded as a test failure without stopping, so
// the caller still gets the array back.
std::array<uint8_t, 32> svr_key(const char* pool) {
  std::array<uint8_t, 32> out{};
  EXPECT_EQ(take(signal_account_entropy_pool_derive_svr_key(reinterpret_cast<uint8_t(*)[32]>(out.data()), pool)).code,
            0u);
  return out;
}

std::array<uint8_t, 32> backup_key(const char* pool) {
  std::array<uint8_t, 32> out{};
  EXPECT_EQ(
      take(signal_account_entropy_pool_derive_backup_key(reinterpret_cast<uint8_t(*)[32]>(out.data()), pool)).code,
      0u);
  return out;
}

// The fixed form of an ACI.
std::array<uint8_t, 17> aci_fixed(const peer::Bytes& uuid, uint8_t kind = 0) {
  // Byte 0 holds the kind: the tests pass 0 for an ACI and 1 to stand for a PNI. The 16 uuid bytes
  // fill positions 1 to 16.
  std::array<uint8_t, 17> out{};
  out[0] = kind;
  std::copy(uuid.begin(), uuid.end(), out.begin() + 1);
  return out;
}

// HKDF with an empty salt, whose info is the label's bytes followed by the context. For example,
// the backup id uses the label "brimsel backup key v1 backup id" followed by the 16 uuid bytes,
// with 16 bytes out.
peer::Bytes kdf(const peer::Bytes& ikm, std::string_view label, const peer::Bytes& context, size_t n) {
  return peer::hkdf(ikm, {}, peer::cat({peer::str(label), context}), n);
}

}  // namespace

// Both keys are HKDF over the pool's 64 ASCII bytes, with no context; only the label separates
// them.
TEST(AccountKeys, PoolDerivationsMatchAnIndependentHkdf) {
  const peer::Bytes pool = peer::str(kPool);
  EXPECT_EQ(bytes(svr_key(kPool)), kdf(pool, "brimsel account entropy pool v1 svr key", {}, 32));
  EXPECT_EQ(bytes(backup_key(kPool)), kdf(pool, "brimsel account entropy pool v1 backup key", {}, 32));
}

// Derivation is deterministic, and the two labels give different keys from the same pool. A
// freshly generated pool gives a different svr key from the fixed one.
TEST(AccountKeys, SamePoolSameKeysOtherPoolOtherKeys) {
  EXPECT_EQ(svr_key(kPool), svr_key(kPool));
  EXPECT_EQ(backup_key(kPool), backup_key(kPool));
  EXPECT_NE(svr_key(kPool), svr_key(kOtherPool));
  EXPECT_NE(backup_key(kPool), backup_key(kOtherPool));
  EXPECT_NE(svr_key(kPool), backup_key(kPool));
  const std::string fresh = brimsel::native::server::generate_account_entropy_pool();
  EXPECT_NE(svr_key(fresh.c_str()), svr_key(kPool));
}

// Two pools generated one after the other are compared, so the generator is expected not to
// repeat.
TEST(AccountKeys, GeneratedPoolsAreWellFormedAndDistinct) {
  const std::string a = brimsel::native::server::generate_account_entropy_pool();
  const std::string b = brimsel::native::server::generate_account_entropy_pool();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  EXPECT_NE(a, b);
}

// Each bad pool breaks one rule: empty, 63 or 65 characters, an uppercase letter, a leading space,
// a non-ASCII letter, or a trailing '-'. Both derivations must report the same code and message.
TEST(AccountKeys, MalformedPoolsFailWithoutAKey) {
  const std::string good = kPool;
  const std::string upper = "A" + good.substr(1);
  const std::string with_space = " " + good.substr(1);
  const std::string accented = "\xc3\xa9" + good.substr(2);  // 64 bytes, 63 characters
  for (const std::string& pool : {std::string(), good.substr(1), good + "a", upper, with_space, accented,
                                  good.substr(0, 63) + "-"}) {
    for (auto derive : {signal_account_entropy_pool_derive_svr_key, signal_account_entropy_pool_derive_backup_key}) {
      std::array<uint8_t, 32> out;
      // The slot is pre-filled with 0xaa so the zero check below proves a failing call writes
      // zeros rather than leaving the slot untouched.
      out.fill(0xaa);
      const Err e = take(derive(reinterpret_cast<uint8_t(*)[32]>(out.data()), pool.c_str()));
      EXPECT_EQ(e.code, static_cast<uint32_t>(SignalErrorCodeInvalidEntropyPool)) << pool;
      EXPECT_EQ(e.message, "invalid account entropy pool: expected 64 characters of a-z and 0-9");
      EXPECT_EQ(out, (std::array<uint8_t, 32>{})) << "the slot is cleared";
    }
  }
  // A null output slot and a null pool are each reported as a null parameter, separately from the
  // pool-format error.
  const Err null_slot = take(signal_account_entropy_pool_derive_svr_key(nullptr, kPool));
  EXPECT_EQ(null_slot.code, static_cast<uint32_t>(SignalErrorCodeNullParameter));
  std::array<uint8_t, 32> out{};
  EXPECT_EQ(take(signal_account_entropy_pool_derive_svr_key(reinterpret_cast<uint8_t(*)[32]>(out.data()), nullptr))
                .code,
            static_cast<uint32_t>(SignalErrorCodeNullParameter));
}

// The backup id and the EC key take the bare uuid as context, without the kind byte. The local
// metadata key takes no context. The media keys are chained: the media id is derived from the file
// name first, and its 15 bytes are then the context for both 64-byte media keys.
TEST(AccountKeys, BackupKeyDerivationsMatchAnIndependentHkdf) {
  const auto key = backup_key(kPool);
  const auto* k = reinterpret_cast<const uint8_t(*)[32]>(key.data());
  const peer::Bytes kb = bytes(key);
  const peer::Bytes uuid = unhex("0b0c8b2c1d2e4f30a1b2c3d4e5f60718");
  const auto aci = aci_fixed(uuid);
  const auto* a = reinterpret_cast<const uint8_t(*)[17]>(aci.data());

  std::array<uint8_t, 16> id{};
  OK(signal_backup_key_derive_backup_id(reinterpret_cast<uint8_t(*)[16]>(id.data()), k, a));
  EXPECT_EQ(bytes(id), kdf(kb, "brimsel backup key v1 backup id", uuid, 16));

  SignalPrivateKey* ec = nullptr;
  OK(signal_backup_key_derive_ec_key(&ec, k, a));
  SignalOwnedBuffer ec_bytes{};
  // The serialized private key equals the 32 HKDF bytes, so the derived bytes are used as the
  // scalar as they stand.
  OK(signal_privatekey_serialize(&ec_bytes, ec));
  EXPECT_EQ(take(ec_bytes), kdf(kb, "brimsel backup key v1 ec key", uuid, 32));
  signal_privatekey_destroy(ec);

  std::array<uint8_t, 32> meta{};
  OK(signal_backup_key_derive_local_backup_metadata_key(reinterpret_cast<uint8_t(*)[32]>(meta.data()), k));
  EXPECT_EQ(bytes(meta), kdf(kb, "brimsel backup key v1 local metadata key", {}, 32));

  std::array<uint8_t, 15> media{};
  OK(signal_backup_key_derive_media_id(reinterpret_cast<uint8_t(*)[15]>(media.data()), k, "photo-1.jpg"));
  EXPECT_EQ(bytes(media), kdf(kb, "brimsel backup key v1 media id", peer::str("photo-1.jpg"), 15));
  const auto* m = reinterpret_cast<const uint8_t(*)[15]>(media.data());

  std::array<uint8_t, 64> enc{}, thumb{};
  OK(signal_backup_key_derive_media_encryption_key(reinterpret_cast<uint8_t(*)[64]>(enc.data()), k, m));
  OK(signal_backup_key_derive_thumbnail_transit_encryption_key(reinterpret_cast<uint8_t(*)[64]>(thumb.data()), k, m));
  EXPECT_EQ(bytes(enc), kdf(kb, "brimsel backup key v1 media encryption key", bytes(media), 64));
  EXPECT_EQ(bytes(thumb), kdf(kb, "brimsel backup key v1 thumbnail transit key", bytes(media), 64));
  // Same key and same context but different labels must give different outputs.
  EXPECT_NE(enc, thumb);
}

// With kind byte 1, both the backup id and the EC key derivation are refused as an invalid
// argument. The EC handle is left null, so there is nothing to destroy.
TEST(AccountKeys, BackupIdsAreForAnAciOnly) {
  const auto key = backup_key(kPool);
  const auto pni = aci_fixed(unhex("0b0c8b2c1d2e4f30a1b2c3d4e5f60718"), 1);
  std::array<uint8_t, 16> id{};
  const Err e = take(signal_backup_key_derive_backup_id(reinterpret_cast<uint8_t(*)[16]>(id.data()),
                                                        reinterpret_cast<const uint8_t(*)[32]>(key.data()),
                                                        reinterpret_cast<const uint8_t(*)[17]>(pni.data())));
  EXPECT_EQ(e.code, static_cast<uint32_t>(SignalErrorCodeInvalidArgument));
  EXPECT_EQ(e.message, "backup keys are derived for an ACI, not a PNI");
  SignalPrivateKey* ec = nullptr;
  EXPECT_EQ(take(signal_backup_key_derive_ec_key(&ec, reinterpret_cast<const uint8_t(*)[32]>(key.data()),
                                                 reinterpret_cast<const uint8_t(*)[17]>(pni.data())))
                .code,
            static_cast<uint32_t>(SignalErrorCodeInvalidArgument));
  EXPECT_EQ(ec, nullptr);
}

// ---- usernames ----

namespace {
// Returns the digest together with the error so the refusal cases can check that the slot stayed
// all zeros.
std::pair<std::array<uint8_t, 32>, Err> hash(const std::string& name) {
  std::array<uint8_t, 32> out{};
  Err e = take(signal_username_hash(reinterpret_cast<uint8_t(*)[32]>(out.data()), name.c_str()));
  return {out, e};
}
// SHA-256 over the label, one zero byte, and the canonical name. The zero byte keeps the label and
// the name from running together.
peer::Bytes expected_hash(const std::string& canonical) {
  return peer::sha256(peer::cat({peer::str("brimsel username hash v1"), peer::Bytes{0}, peer::str(canonical)}));
}
}  // namespace

// The canonical form is the name lowercased. The cases reach the limits: a 32-character nickname,
// a 9-digit discriminator, and a 2-digit one with a leading zero. The service-side function must
// give the same digest.
TEST(UsernameHash, MatchesAnIndependentHashOfTheCanonicalForm) {
  struct Case {
    std::string name, canonical;
  };
  for (const Case& c : std::initializer_list<Case>{{"alice.01", "alice.01"},
                                                   {"Alice_B.42", "alice_b.42"},
                                                   {"ABC.10", "abc.10"},
                                                   {"x_9.123456789", "x_9.123456789"},
                                                   {"abcdefghijklmnopqrstuvwxyz012345.99", "abcdefghijklmnopqrstuvwxyz012345.99"},
                                                   {"007.07", "007.07"}}) {
    auto [h, e] = hash(c.name);
    ASSERT_EQ(e.code, 0u) << c.name << ": " << e.message;
    EXPECT_EQ(bytes(h), expected_hash(c.canonical)) << c.name;
    EXPECT_EQ(hash(c.name).first, h) << "stable: " << c.name;
    auto server = brimsel::native::server::username_hash(c.name);
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(*server, bytes(h)) << "the service keeps the same hash";
  }
  EXPECT_EQ(hash("Alice.01").first, hash("aLICE.01").first);
  EXPECT_NE(hash("alice.01").first, hash("alice.02").first);
  // The dot's position is part of the hashed input, so moving it changes the hash even though the
  // characters are the same.
  EXPECT_NE(hash("alice.10").first, hash("alice1.0").first);
}

TEST(UsernameHash, RefusesWhatTheServiceRefuses) {
  struct Case {
    std::string name, message;
  };
  const std::string no_disc = "username has no discriminator (nickname.digits)";
  const std::string nick_len = "username nickname must be 3 to 32 characters";
  const std::string nick_chars = "username nickname may only hold letters a-z, digits and _";
  const std::string disc_digits = "username discriminator must be 2 to 9 digits";
  // The rules as these cases show them: the nickname is 3 to 32 characters of a-z, digits or _.
  // The discriminator is 2 to 9 digits and not all zeros, and only a 2-digit one may start with 0
  // (compare 01 with 007). The name is split at its first dot, so alice.01.02 fails on the
  // discriminator 01.02.
  for (const Case& c : std::initializer_list<Case>{
           {"", no_disc},
           {"alice", no_disc},
           {"@alice.01", nick_chars},
           {"al.01", nick_len},
           {".01", nick_len},
           {"abcdefghijklmnopqrstuvwxyz0123456.01", nick_len},
           {"ali-ce.01", nick_chars},
           {"ali ce.01", nick_chars},
           {"al\xc3\xa9x.01", nick_chars},
           {"alice.1", disc_digits},
           {"alice.", disc_digits},
           {"alice.1234567890", disc_digits},
           {"alice.1a", disc_digits},
           {"alice.01.02", disc_digits},
           {"alice.+12", disc_digits},
           {"alice.00", "username discriminator must not be zero"},
           {"alice.000", "username discriminator must not be zero"},
           {"alice.007", "username discriminator of more than two digits must not start with 0"},
       }) {
    auto [h, e] = hash(c.name);
    EXPECT_EQ(e.code, static_cast<uint32_t>(SignalErrorCodeInvalidUsername)) << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(h, (std::array<uint8_t, 32>{})) << c.name;
    auto server = brimsel::native::server::username_hash(c.name);
    ASSERT_FALSE(server.has_value()) << c.name;
    EXPECT_EQ(server.error().code, static_cast<uint32_t>(SignalErrorCodeInvalidUsername));
  }
  std::array<uint8_t, 32> out{};
  // A byte that is not valid UTF-8 is reported with its own code, before the username rules apply.
  // The literal is split so the hex escape \xff does not swallow the following "ce" as more hex
  // digits.
  EXPECT_EQ(take(signal_username_hash(reinterpret_cast<uint8_t(*)[32]>(out.data()), "al\xff" "ce.01")).code,
            static_cast<uint32_t>(SignalErrorCodeInvalidUtf8String));
}
