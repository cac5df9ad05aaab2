// The binding of account keys, username hashes and the contact-discovery client state, against the
// library and the enclave side of the test service.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <chrono>
#include <string>

#include "brimsel_native_server/account.h"
#include "sardeq/accountkeys.h"
#include "sardeq/contactdiscovery.h"
#include "sardeq/username.h"

using namespace sardeq;
using brimsel::Bytes;
namespace server = brimsel::native::server;

namespace {

// Exactly 64 characters, all from a-z and 0-9: 10 digits, 26 letters, 10 digits, then 18 letters.
// The malformed cases below are built from this one.
constexpr std::string_view kPool = "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqr";

// Gives nullopt on success and otherwise whatever CodeOf finds in the error. A failure with no
// library code also gives nullopt, so comparing against an ErrorCode holds only when the failure
// carries that code.
template <class T>
std::optional<ErrorCode> code(const brimsel::Result<T>& r) {
  if (r) return std::nullopt;
  return CodeOf(r.error());
}

// HKDF-SHA256 through OpenSSL's own HKDF, written apart from the library.
Bytes opensslHkdf(std::string_view ikm, std::string_view info, size_t n) {
  // A second HKDF computed straight through OpenSSL, so the library's keys are checked against
  // something that does not share its code. The && chain stops at the first step that fails, and
  // ok records whether every step succeeded.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  Bytes out(n);
  size_t len = n;
  const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(ikm.data()),
                                             static_cast<int>(ikm.size())) == 1 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()),
                                              static_cast<int>(info.size())) == 1 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) == 1;
  // Runs on every path, including when a step above failed. OpenSSL's free accepts a null context.
  EVP_PKEY_CTX_free(ctx);
  // A failure is only reported, not fatal. The returned bytes then simply fail the comparison in
  // the caller.
  EXPECT_TRUE(ok);
  return out;
}

template <size_t N>
Bytes bytesOf(const FixedArray<N>& a) {
  return Bytes(a.begin(), a.end());
}

// Milliseconds since the system clock's epoch. The attestation bounds below are given in the same
// unit.
std::chrono::system_clock::time_point at(uint64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace

// Each key must equal HKDF-SHA256 over the pool text with its own info label. The same pool passed
// as std::string or as string_view must give the same keys, and a freshly generated pool must give
// different ones.
TEST(AccountEntropyPool, DerivesStableKeysPerPool) {
  const AccountEntropyPool pool(kPool);
  auto svr = pool.DeriveSVRKey();
  auto backup = pool.DeriveBackupKey();
  ASSERT_TRUE(svr && backup);
  EXPECT_EQ(bytesOf(*svr), opensslHkdf(kPool, "brimsel account entropy pool v1 svr key", 32));
  EXPECT_EQ(bytesOf(backup->Key), opensslHkdf(kPool, "brimsel account entropy pool v1 backup key", 32));
  EXPECT_EQ(*AccountEntropyPool(std::string(kPool)).DeriveSVRKey(), *svr);
  EXPECT_EQ(*AccountEntropyPool(kPool).DeriveBackupKey(), *backup);

  const std::string other = server::generate_account_entropy_pool();
  EXPECT_NE(*AccountEntropyPool(other).DeriveSVRKey(), *svr);
  EXPECT_NE(*AccountEntropyPool(other).DeriveBackupKey(), *backup);
}

TEST(AccountEntropyPool, MalformedPoolIsTheLibrarysError) {
  // Three refused inputs: the empty pool, 63 characters (the first one dropped), and 64 characters
  // with upper-case letters. Both derivations must report InvalidEntropyPool along with the
  // library's message.
  for (std::string_view bad : {std::string_view(), kPool.substr(1), std::string_view("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnopqr")}) {
    const AccountEntropyPool pool(bad);
    auto svr = pool.DeriveSVRKey();
    auto backup = pool.DeriveBackupKey();
    EXPECT_EQ(code(svr), ErrorCode::InvalidEntropyPool);
    EXPECT_EQ(code(backup), ErrorCode::InvalidEntropyPool);
    ASSERT_FALSE(svr);
    const auto* e = brimsel::as<SignalError>(svr.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Message, "invalid account entropy pool: expected 64 characters of a-z and 0-9");
  }
  // A pool with a zero byte inside reaches the library cut short, and so is refused too.
  const std::string with_zero = std::string(kPool.substr(0, 10)) + '\0' + std::string(kPool.substr(11));
  // The string is still 64 characters long: 10 characters, a zero byte, then the 53 after position
  // 10.
  EXPECT_EQ(code(AccountEntropyPool(with_zero).DeriveSVRKey()), ErrorCode::InvalidEntropyPool);
}

TEST(BackupKey, SliceAndDerivations) {
  // An absent key slices to empty bytes, and a present one to its 32 key bytes.
  EXPECT_TRUE(Slice(std::optional<BackupKey>()).empty());
  const BackupKey key = *AccountEntropyPool(kPool).DeriveBackupKey();
  EXPECT_EQ(Slice(std::optional<BackupKey>(key)), bytesOf(key.Key));
  EXPECT_EQ(key.Slice().size(), 32u);

  const ServiceID aci = NewACIServiceID(*UUID::Parse("0b0c8b2c-1d2e-4f30-a1b2-c3d4e5f60718"));
  const ServiceID aci2 = NewACIServiceID(*UUID::Parse("0b0c8b2c-1d2e-4f30-a1b2-c3d4e5f60719"));
  auto id = key.DeriveBackupID(aci);
  ASSERT_TRUE(id);
  EXPECT_EQ(*key.DeriveBackupID(aci), *id);
  EXPECT_NE(*key.DeriveBackupID(aci2), *id);
  // The same UUID as a PNI is refused with InvalidArgument. Only the ACI form derives a backup id
  // here, and the same holds for the EC key below.
  EXPECT_EQ(code(key.DeriveBackupID(NewPNIServiceID(aci.UUID))), ErrorCode::InvalidArgument);

  auto ec = key.DeriveECKey(aci);
  ASSERT_TRUE(ec);
  EXPECT_EQ(*ec->Serialize(), *key.DeriveECKey(aci)->Serialize());
  EXPECT_EQ(code(key.DeriveECKey(NewPNIServiceID(aci.UUID))), ErrorCode::InvalidArgument);

  ASSERT_TRUE(key.DeriveLocalBackupMetadataKey());
  auto media = key.DeriveMediaID("photo.jpg");
  ASSERT_TRUE(media);
  EXPECT_NE(*key.DeriveMediaID("photo2.jpg"), *media);
  // Fourteen bytes with a zero byte after "photo.jpg". The whole view is refused rather than being
  // read as "photo.jpg".
  EXPECT_EQ(code(key.DeriveMediaID(std::string_view("photo.jpg\0.png", 14))), ErrorCode::InvalidArgument);
  auto enc = key.DeriveMediaEncryptionKey(*media);
  auto thumb = key.DeriveThumbnailTransitEncryptionKey(*media);
  ASSERT_TRUE(enc && thumb);
  // The media and thumbnail keys derived from one media id must differ. Deriving again must repeat
  // the same media key.
  EXPECT_NE(*enc, *thumb);
  EXPECT_EQ(*key.DeriveMediaEncryptionKey(*media), *enc);
}

// Hashing ignores letter case: "Alice_B.42" and "alice_b.42" hash alike. The result must equal the
// service's hash of the lower-case form.
TEST(HashUsername, StableAndAsTheServiceKeepsIt) {
  auto h = HashUsername("Alice_B.42");
  ASSERT_TRUE(h);
  EXPECT_EQ(*HashUsername("Alice_B.42"), *h);
  EXPECT_EQ(*HashUsername("alice_b.42"), *h);
  EXPECT_EQ(bytesOf(*h), *server::username_hash("alice_b.42"));
  EXPECT_NE(*HashUsername("alice_b.43"), *h);
  // Each must be refused with InvalidUsername: a leading @, a two-letter name, a one-digit suffix,
  // a suffix of "00", a suffix with a leading zero, and a space.
  for (std::string_view bad : {"@alice_b.42", "al.42", "alice_b.4", "alice_b.00", "alice_b.042", "alice b.42"}) {
    auto r = HashUsername(bad);
    EXPECT_EQ(code(r), ErrorCode::InvalidUsername) << bad;
  }
  // A zero byte would cut the name short for the library; it is refused instead of hashing "alice_b.42".
  EXPECT_EQ(code(HashUsername(std::string_view("alice_b.42\0x", 12))), ErrorCode::InvalidUsername);
}

namespace {
constexpr uint64_t kNow = 1'800'000'000'000;
// The test attestations are valid from kNow - kMinute to kNow + kMinute, a window of 60,000 ms on
// each side of kNow.
constexpr uint64_t kMinute = 60'000;
}  // namespace

// The client must go through these steps in order. First build the state, which checks the
// attestation against the measurement at the given time. Then produce the initial request, pass
// the enclave's answer to CompleteHandshake, and only then send and receive.
TEST(SGXClientState, ExchangeWithTheEnclave) {
  const auto enclave = server::ContactDiscoveryEnclave::generate();
  const Bytes attestation = *enclave.attest(kNow - kMinute, kNow + kMinute);
  auto state = NewCDS2ClientState(enclave.measurement(), attestation, at(kNow));
  ASSERT_TRUE(state) << state.error().message();
  auto request = state->InitialRequest();
  ASSERT_TRUE(request);
  auto conn = enclave.accept(attestation, *request);
  ASSERT_TRUE(conn);
  // CompleteHandshake returns an Error that is empty on success, hence ASSERT_FALSE.
  ASSERT_FALSE(state->CompleteHandshake(conn->handshake_answer()));

  // A lookup, the service's token, its acknowledgement, the entries.
  const Bytes lookup = {0x1a, 0x08, 0, 0, 0, 0x04, 0x98, 0x99, 0x42, 0xe8};
  auto sent = state->EstablishedSend(lookup);
  ASSERT_TRUE(sent);
  // The enclave must decrypt the client's message back to the exact bytes sent. Each later
  // exchange checks the opposite direction or the next message.
  EXPECT_EQ(*conn->receive(*sent), lookup);
  const Bytes token = {0x1a, 0x03, 't', 'o', 'k'};
  EXPECT_EQ(*state->EstablishedReceive(*conn->send(token)), token);
  const Bytes ack = {0x38, 0x01};
  EXPECT_EQ(*conn->receive(*state->EstablishedSend(ack)), ack);
  // Forty-two bytes, each of value 7.
  const Bytes entries(42, 7);
  EXPECT_EQ(*state->EstablishedReceive(*conn->send(entries)), entries);

  Bytes tampered = *conn->send(entries);
  // Flipping the lowest bit of byte 3 of an otherwise valid frame must make the receive fail with
  // InvalidMessage.
  tampered[3] ^= 1;
  EXPECT_EQ(code(state->EstablishedReceive(tampered)), ErrorCode::InvalidMessage);
  // Destroy reports no error, and afterwards the state no longer owns its handle.
  EXPECT_FALSE(state->Destroy());
  EXPECT_FALSE(state->Owns());
}

TEST(SGXClientState, RefusesAnotherMeasurementOrAnExpiredAttestation) {
  const auto enclave = server::ContactDiscoveryEnclave::generate();
  const auto other = server::ContactDiscoveryEnclave::generate();
  const Bytes attestation = *enclave.attest(kNow - kMinute, kNow + kMinute);
  // A measurement from another enclave, or an attestation made by another enclave, must both be
  // refused as InvalidAttestation.
  EXPECT_EQ(code(NewCDS2ClientState(other.measurement(), attestation, at(kNow))), ErrorCode::InvalidAttestation);
  EXPECT_EQ(code(NewCDS2ClientState(enclave.measurement(), *other.attest(kNow - kMinute, kNow + kMinute), at(kNow))),
            ErrorCode::InvalidAttestation);
  // At kNow + kMinute + 1 the time is one millisecond past the end of the window, so the
  // attestation counts as expired.
  auto expired = NewCDS2ClientState(enclave.measurement(), attestation, at(kNow + kMinute + 1));
  EXPECT_EQ(code(expired), ErrorCode::InvalidAttestation);
  EXPECT_EQ(brimsel::as<SignalError>(expired.error())->Message, "attestation has expired");
  // Milliseconds cross exactly: the last valid millisecond is still accepted.
  EXPECT_TRUE(NewCDS2ClientState(enclave.measurement(), attestation, at(kNow + kMinute)));
}

TEST(SGXClientState, RefusedHandshakeAnswer) {
  const auto enclave = server::ContactDiscoveryEnclave::generate();
  const Bytes attestation = *enclave.attest(kNow - kMinute, kNow + kMinute);
  auto state = NewCDS2ClientState(enclave.measurement(), attestation, at(kNow));
  ASSERT_TRUE(state);
  ASSERT_TRUE(state->InitialRequest());
  // Forty-eight bytes of 0x01 are not a valid answer and give InvalidHandshake.
  const brimsel::Error err = state->CompleteHandshake(Bytes(48, 1));
  EXPECT_TRUE(Is(err, ErrorCode::InvalidHandshake));
  // After a failed handshake, sending is refused with InvalidState instead of using a session that
  // was never set up.
  EXPECT_EQ(code(state->EstablishedSend(Bytes{1})), ErrorCode::InvalidState);
}
