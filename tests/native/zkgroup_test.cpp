// Groups and zero-knowledge credentials inside the library, against the service's side of them: ciphertexts
// decrypt only under their group, credentials issued by the service round-trip through presentations that
// the group server accepts only for the right group, member and time, forged or altered ones are refused,
// and group send endorsements become tokens that hold exactly for the endorsed recipients.
#include <gtest/gtest.h>

#include <functional>

#include "brimsel_native_server/zkgroup_server.h"
#include "crypto/random.h"
#include "error_code.h"
#include "ffi_util.h"
#include "runtime/error.h"
#include "zkgroup/proof.h"
#include "zkgroup/zkgroup.h"

namespace brimsel::native::zk {
namespace {

using server::ZkServer;

// A fixed instant, so that every day boundary, redemption time and expiration below is the same on
// every run.
constexpr uint64_t kNow = 1'800'000'000;  // a Unix time in seconds
// Start of the day that contains kNow: kNow rounded down to a multiple of kDay. Auth credentials
// are issued for this day, and expirations are counted in whole days from it.
constexpr uint64_t kToday = kNow - kNow % kDay;

using brimsel::test::code_of;

Uuid uuid(uint8_t seed) {
  Uuid u{};
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(seed * 31 + i);
  return u;
}

// Thirty-two bytes all equal to seed. These serve as master keys and profile keys, and as the
// randomness handed to prove and to the presentation functions, so each output is reproducible.
Bytes fixed(uint8_t seed) { return Bytes(32, seed); }

// Unwraps a server Outcome. A refusal becomes an exception carrying the server's message, so a
// server-side failure in setup stops the test instead of yielding an empty value.
template <class T>
T must(server::Outcome<T> o) {
  if (!o) throw std::runtime_error("server: " + o.error().message);
  return std::move(*o);
}

// Lets EXPECT_EQ compare a server Failure against a SignalErrorCode the same way code_of results
// are compared.
uint32_t failure_code(const server::Failure& f) { return f.code; }

// ---- ristretto255 and proofs ----

TEST(ZkGroupMath, PointsAndScalarsBehaveAsAGroup) {
  // Fresh random scalars on each run. The identities below hold for any pair, so randomness only
  // widens what is exercised.
  const Scalar a = Scalar::random(), b = Scalar::random();
  const Point G = Point::base();
  // Scalar multiplication distributes over scalar addition: G(a + b) equals aG + bG.
  EXPECT_EQ(G * (a + b), G * a + G * b);
  EXPECT_EQ(G * (a * b), (G * a) * b);
  EXPECT_EQ(G * a - G * a, Point());
  // Subtracting G from the identity equals multiplying G by the scalar -1.
  EXPECT_EQ(Point() - G, G * -Scalar::from_u64(1));
  // A default-constructed Scalar is zero, so multiplying by it gives the identity.
  EXPECT_EQ(G * Scalar(), Point());
  EXPECT_EQ(a * a.invert(), Scalar::from_u64(1));
  // Zero has no inverse: invert throws, and code_of reports the error code of the exception thrown
  // by its lambda.
  EXPECT_EQ(code_of([] { (void)Scalar().invert(); }), SignalErrorCodeInvalidArgument);
  // Decoding: canonical encodings only; the identity is all zero.
  EXPECT_EQ(Point::decode(Bytes(32, 0)), Point());
  // Encoding and decoding round-trip for any point produced by scalar multiplication.
  EXPECT_EQ(Point::decode((G * a).bytes()), G * a);
  // Thirty-two 0xff bytes are rejected by decode with InvalidSerialization rather than being
  // reduced into some point.
  Bytes high(32, 0xff);
  EXPECT_EQ(code_of([&] { (void)Point::decode(high); }), SignalErrorCodeInvalidSerialization);
  // Starts from the valid encoding of the base point and changes only bit 7 of its last byte, so
  // any rejection comes from that single bit.
  Bytes top_bit(G.bytes().begin(), G.bytes().end());
  top_bit[31] |= 0x80;  // a valid encoding with the top bit set is not canonical
  EXPECT_EQ(code_of([&] { (void)Point::decode(top_bit); }), SignalErrorCodeInvalidSerialization);
  // The group order itself is not a canonical scalar; one below it is.
  Bytes order = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // The order's exact encoding is refused, so from_canonical does not silently reduce values that
  // are at or above the order.
  EXPECT_EQ(code_of([&] { (void)Scalar::from_canonical(order); }), SignalErrorCodeInvalidSerialization);
  // Lowering the first byte by one yields the order minus one. The expectation on the next line,
  // equal to -1, confirms that the first byte is the least significant.
  order[0] -= 1;
  // The largest canonical scalar is accepted and equals -1 modulo the order.
  EXPECT_EQ(Scalar::from_canonical(order), -Scalar::from_u64(1));
}

TEST(ZkGroupMath, ZeroScalarTest) {
  // Every byte counts, the last as much as the first (the test reads all 32 whatever it finds).
  EXPECT_TRUE(Scalar().is_zero());
  // Zero reached by arithmetic is detected just like a default-constructed zero.
  EXPECT_TRUE((Scalar::from_u64(7) - Scalar::from_u64(7)).is_zero());
  EXPECT_FALSE(Scalar::from_u64(1).is_zero());
  // -1 is the order minus one, whose encoding has many nonzero bytes; it must still not test as
  // zero.
  EXPECT_FALSE((-Scalar::from_u64(1)).is_zero());
  // One set byte at the first, a middle and the last position. from_canonical accepts each one, so
  // any zero result would come from is_zero skipping that byte.
  for (size_t at : {size_t{0}, size_t{15}, size_t{31}}) {
    Bytes b(32, 0);
    b[at] = 1;
    EXPECT_FALSE(Scalar::from_canonical(b).is_zero()) << at;
  }
}

TEST(ZkGroupMath, ProofsHoldOnlyForTheirStatementAndMessage) {
  // Two generators derived from different labels, so the proof cannot rely on a known relation
  // between G and H.
  const Point G = Point::generator("test G"), H = Point::generator("test H");
  const Scalar x = Scalar::random(), y = Scalar::random();
  // Statement named "test" over two variables with no equations yet. add returns the statement,
  // which allows chaining. Each term pairs a variable index with a base: index 0 is x and index 1
  // is y, matching the witness order passed to prove.
  Statement st{"test", 2, {}};
  st.add(G * x + H * y, {{0, G}, {1, H}}).add(H * x, {{0, H}});
  const Bytes message = {1, 2, 3};
  // The witness order {x, y} matches variable indices 0 and 1. fixed(9) supplies the proof's
  // randomness, so the proof bytes are deterministic.
  const Bytes proof = prove(st, {x, y}, message, fixed(9));
  // Proof length depends only on the number of variables, not on the number of equations.
  EXPECT_EQ(proof.size(), proof_length(2));
  EXPECT_TRUE(verify(st, proof, message));
  // The proof is bound to its message: changing only the last byte of the message makes it fail.
  EXPECT_FALSE(verify(st, proof, Bytes{1, 2, 4}));
  Bytes bad = proof;
  // A single flipped bit at byte 40, inside the proof, is enough for rejection.
  bad[40] ^= 1;
  EXPECT_FALSE(verify(st, bad, message));
  // A proof one byte short is refused rather than read partially.
  EXPECT_FALSE(verify(st, Bytes(proof.begin(), proof.end() - 1), message));
  Statement other = st;
  // Same proof, with one left-hand side replaced by another point: the statement is part of what
  // is proven.
  other.equations[1].lhs = H * y;
  EXPECT_FALSE(verify(other, proof, message));
  // A witness that does not fit is never proven.
  EXPECT_EQ(code_of([&] { (void)prove(st, {y, x}, message, fixed(9)); }), SignalErrorCodeInternalError);
}

// ---- group parameters and ciphertexts ----

TEST(ZkGroup, SecretParamsDeriveFromTheMasterKeyAndParseStrictly) {
  // Group secret parameters are derived solely from a 32-byte master key.
  const auto g = GroupSecretParams::derive(fixed(1));
  const Bytes s = g.serialize();
  ASSERT_EQ(s.size(), kGroupSecretParamsLen);
  // Derivation is deterministic, and different master keys give different parameters.
  EXPECT_EQ(GroupSecretParams::derive(fixed(1)).serialize(), s);
  EXPECT_NE(GroupSecretParams::derive(fixed(2)).serialize(), s);
  // Parsing and reserializing yields identical bytes.
  EXPECT_EQ(GroupSecretParams::deserialize(s).serialize(), s);
  const Bytes pub = g.pub.serialize();
  ASSERT_EQ(pub.size(), kGroupPublicParamsLen);
  // The public parameters keep the group identifier through a round trip.
  EXPECT_EQ(GroupPublicParams::deserialize(pub).id, g.pub.id);
  // Flips one bit at the first byte, an interior byte, and byte 288, the last byte of the 289-byte
  // secret encoding. Each corruption is refused at parse time.
  for (size_t at : {size_t(0), size_t(40), size_t(288)}) {
    Bytes bad = s;
    bad[at] ^= 1;
    EXPECT_EQ(code_of([&] { (void)GroupSecretParams::deserialize(bad); }), SignalErrorCodeInvalidSerialization) << at;
  }
  Bytes bad_pub = pub;
  bad_pub[5] ^= 1;  // the identifier no longer matches the points
  EXPECT_EQ(code_of([&] { (void)GroupPublicParams::deserialize(bad_pub); }), SignalErrorCodeInvalidSerialization);
}

TEST(ZkGroup, ServiceIdCiphertextsAreDeterministicAndOpenOnlyUnderTheirGroup) {
  const auto g = GroupSecretParams::derive(fixed(1));
  const auto other = GroupSecretParams::derive(fixed(2));
  // Runs every check for the ACI form and the PNI form of the same UUID.
  for (const auto& id : {aci_fixed(uuid(1)), pni_fixed(uuid(1))}) {
    const Bytes ct = g.encrypt_service_id(id);
    ASSERT_EQ(ct.size(), kCiphertextLen);
    // Encryption is deterministic per group, so the same member always has the same ciphertext
    // within a group.
    EXPECT_EQ(g.encrypt_service_id(id), ct);
    EXPECT_EQ(g.decrypt_service_id(ct), id);
    EXPECT_NE(other.encrypt_service_id(id), ct);
    // Decrypting under another group's parameters fails as a verification failure rather than
    // returning a wrong identifier.
    EXPECT_EQ(code_of([&] { (void)other.decrypt_service_id(ct); }), SignalErrorCodeVerificationFailure);
    // One bit flipped at bytes 3, 40 and 64, the last byte of the 65-byte ciphertext. Only some
    // error is required (code 0 means no exception), since different flips can fail at different
    // stages.
    for (size_t at : {size_t(3), size_t(40), size_t(64)}) {
      Bytes bad = ct;
      bad[at] ^= 1;
      EXPECT_NE(code_of([&] { (void)g.decrypt_service_id(bad); }), SignalErrorCode(0)) << at;
    }
  }
  // The ACI and the PNI of one UUID are different members.
  EXPECT_NE(g.encrypt_service_id(aci_fixed(uuid(1))), g.encrypt_service_id(pni_fixed(uuid(1))));
  // The point of an identifier carries it; a point that carries none, or one of a later counter, gives none.
  for (uint8_t seed = 0; seed < 40; ++seed) {
    // Odd seeds build PNIs and even seeds build ACIs, so both kinds are covered across 40
    // identifiers.
    const ServiceIdBytes id = seed % 2 ? pni_fixed(uuid(seed)) : aci_fixed(uuid(seed));
    const Point p = service_id_point(id);
    // The 17 identifier bytes appear verbatim in the point's encoding, starting at byte 1.
    EXPECT_TRUE(std::equal(id.begin(), id.end(), p.bytes().begin() + 1));
    // The identifier is recovered from the point alone.
    EXPECT_EQ(service_id_of_point(p), id);
  }
  // Neither the base point nor the identity was built from an identifier, so neither yields one.
  EXPECT_EQ(service_id_of_point(Point::base()), std::nullopt);
  EXPECT_EQ(service_id_of_point(Point()), std::nullopt);
  // Point of the all-zero ACI. Its encoding's first byte is the one the loop below advances.
  const Point first = service_id_point(aci_fixed(Uuid{}));
  Bytes later(first.bytes().begin(), first.bytes().end());
  // Tries successive even values for byte 0, starting above the current one; for example, a first
  // byte of 4 gives n = 3 and tries 6, 8, and so on. The loop stops at the first encoding that
  // decodes. That point carries the same identifier bytes but was not the one service_id_point
  // chose.
  for (int n = later[0] / 2 + 1;; ++n) {
    later[0] = static_cast<uint8_t>(n << 1);
    // try_decode returns an empty optional instead of throwing, so the loop can probe candidates.
    if (auto p = Point::try_decode(later)) {
      EXPECT_EQ(service_id_of_point(*p), std::nullopt);
      break;
    }
  }
}

// A profile key ciphertext is bound both to the member's UUID and to the group.
TEST(ZkGroup, ProfileKeyCiphertextsOpenOnlyForTheirMemberAndGroup) {
  const auto g = GroupSecretParams::derive(fixed(1));
  const Bytes key = fixed(7);
  const Bytes ct = g.encrypt_profile_key(key, uuid(1));
  ASSERT_EQ(ct.size(), kCiphertextLen);
  const auto back = g.decrypt_profile_key(ct, uuid(1));
  // The decrypted key is a fixed array; it is copied to Bytes for comparison.
  EXPECT_EQ(Bytes(back.begin(), back.end()), key);
  EXPECT_EQ(code_of([&] { (void)g.decrypt_profile_key(ct, uuid(2)); }), SignalErrorCodeVerificationFailure);
  EXPECT_EQ(code_of([&] { (void)GroupSecretParams::derive(fixed(2)).decrypt_profile_key(ct, uuid(1)); }),
            SignalErrorCodeVerificationFailure);
}

TEST(ZkGroup, BlobsCarryTheirPaddingAndOpenOnlyUnderTheirGroup) {
  const auto g = GroupSecretParams::derive(fixed(1));
  // A five-byte plaintext.
  const Bytes title = {'t', 'i', 't', 'r', 'e'};
  // Padding of none, one byte, and many bytes, to check that the padding length is honoured
  // exactly.
  for (uint32_t padding : {0u, 1u, 100u}) {
    const Bytes ct = g.encrypt_blob(fixed(3), title, padding);
    // Length is 1 + 12 + plaintext + padding + 4 + 16. With the five-byte title this gives 38
    // bytes at padding 0 and 138 at padding 100.
    EXPECT_EQ(ct.size(), 1 + 12 + title.size() + padding + 4 + 16);
    EXPECT_EQ(g.decrypt_blob(ct), title);
    EXPECT_EQ(code_of([&] { (void)GroupSecretParams::derive(fixed(2)).decrypt_blob(ct); }),
              SignalErrorCodeVerificationFailure);
    Bytes bad = ct;
    // Byte 20 lies beyond the first 13 bytes even at padding 0, so this flip alters the part after
    // the header in every case.
    bad[20] ^= 1;
    EXPECT_EQ(code_of([&] { (void)g.decrypt_blob(bad); }), SignalErrorCodeVerificationFailure);
  }
  // An empty plaintext with padding decrypts to empty, not to the padding.
  EXPECT_EQ(g.decrypt_blob(g.encrypt_blob(fixed(3), {}, 5)), Bytes());
  // Different randomness gives different ciphertexts for the same plaintext and group.
  EXPECT_NE(g.encrypt_blob(fixed(3), title, 0), g.encrypt_blob(fixed(4), title, 0));
  // A lone format byte is too short and is refused as a verification failure.
  EXPECT_EQ(code_of([&] { (void)g.decrypt_blob(Bytes{kFmtBlob}); }), SignalErrorCodeVerificationFailure);
}

TEST(ZkGroup, ProfileKeyDerivations) {
  const Bytes key = fixed(7);
  // The commitment depends on both the profile key and the UUID, and is deterministic.
  const Bytes c = profile_key_commitment(key, uuid(1));
  EXPECT_EQ(c.size(), kCommitmentLen);
  EXPECT_EQ(profile_key_commitment(key, uuid(1)), c);
  EXPECT_NE(profile_key_commitment(key, uuid(2)), c);
  EXPECT_NE(profile_key_commitment(fixed(8), uuid(1)), c);
  // The version is a string of lowercase hexadecimal digits with a fixed length. It also depends
  // on the UUID.
  const std::string v = profile_key_version(key, uuid(1));
  EXPECT_EQ(v.size(), kProfileKeyVersionLen);
  EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(profile_key_version(key, uuid(2)), v);
  // The access key is deterministic and differs between profile keys.
  EXPECT_EQ(access_key(key), access_key(key));
  EXPECT_NE(access_key(key), access_key(fixed(8)));
}

// ---- server parameters ----

TEST(ZkServerParams, PublicParamsHaveTheirFixedSizeAndParseStrictly) {
  // Fresh server keys, so every run exercises new parameters.
  const ZkServer server = ZkServer::generate();
  const Bytes pub = server.public_params();
  ASSERT_EQ(pub.size(), kServerPublicParamsLen);
  // Client-side parsing and reserializing reproduces the server's bytes exactly.
  EXPECT_EQ(ServerPublicParams::deserialize(pub).serialize(), pub);
  // Restoring the server from its secret parameters reproduces the same public parameters.
  EXPECT_EQ(must(ZkServer::deserialize(server.secret_params())).public_params(), pub);
  // 672 bytes, one short of the required length, is refused.
  EXPECT_EQ(code_of([&] { (void)ServerPublicParams::deserialize(ByteView(pub).first(672)); }),
            SignalErrorCodeInvalidSerialization);
  // Setting the final byte to 1 is refused, so that byte must stay zero.
  Bytes reserved = pub;
  reserved.back() = 1;
  EXPECT_EQ(code_of([&] { (void)ServerPublicParams::deserialize(reserved); }), SignalErrorCodeInvalidSerialization);
  // Each generation yields different keys.
  EXPECT_NE(ZkServer::generate().public_params(), pub);
}

// ---- credentials ----

struct World {
  // Each World has its own server keys, so a second World acts as an unrelated service in the
  // tests below.
  ZkServer server = ZkServer::generate();
  // The client's view of the service, parsed from the server's published bytes as a client would
  // receive them.
  ServerPublicParams spp = ServerPublicParams::deserialize(server.public_params());
  // Two groups with master keys fixed(1) and fixed(2), used throughout to show that nothing
  // crosses between groups.
  GroupSecretParams group = GroupSecretParams::derive(fixed(1));
  GroupSecretParams other_group = GroupSecretParams::derive(fixed(2));
  Uuid aci = uuid(1), pni = uuid(2);
  Bytes profile_key = fixed(7);
  // Sixteen bytes of 5; only the salt-based (zkc) auth credential uses it.
  Bytes salt = Bytes(16, 5);

  // Issues an auth credential for redemption time rt and receives it on the client. zkc selects
  // the salt-based variant without a PNI; the default is the ACI-and-PNI variant.
  Bytes auth_credential(uint64_t rt = kToday, bool zkc = false) const {
    const Bytes response = zkc ? must(server.issue_auth_credential_zkc(aci, salt, rt))
                               : must(server.issue_auth_credential_with_pni(aci, pni, rt));
    // Both variants produce a response of the same length.
    EXPECT_EQ(response.size(), kAuthResponseLen);
    return zkc ? receive_auth_credential_zkc(spp, aci, salt, rt, response)
               : receive_auth_credential_pni(spp, aci, pni, rt, response);
  }

  // Runs the full profile key credential flow: the client builds a request context, the server
  // issues against the request and the profile key commitment, and the client receives the
  // response, checking the expiration at kNow.
  Bytes profile_credential(uint64_t expiration = kToday + 7 * kDay) const {
    // fixed(4) is the request randomness, so the context, and therefore the request, are
    // reproducible.
    const Bytes context = create_request_context(spp, aci, profile_key, fixed(4));
    const Bytes request = request_of_context(context);
    const Bytes response = must(server.issue_expiring_profile_key_credential(
        request, aci, profile_key_commitment(profile_key, aci), expiration));
    EXPECT_EQ(response.size(), kExpiringResponseLen);
    return receive_expiring_credential(spp, context, response, kNow);
  }
};

TEST(ZkCredentials, AuthCredentialPresentationsHoldForTheirGroupMemberAndDay) {
  World w;
  for (bool zkc : {false, true}) {
    // Labels failures with the variant, since both variants run the same checks.
    SCOPED_TRACE(zkc ? "without a PNI" : "with a PNI");
    const Bytes cred = w.auth_credential(kToday, zkc);
    ASSERT_EQ(cred.size(), kAuthCredentialLen);
    // Presentation randomness fixed(6). The group parameters decide which ciphertexts the
    // presentation carries.
    const Bytes p = create_auth_presentation(w.spp, fixed(6), w.group, cred);
    const Bytes pub = w.group.pub.serialize();
    // On success the server returns the ciphertexts and redemption time it has verified.
    auto ok = w.server.verify_auth_presentation(pub, p, kNow);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->aci_ciphertext, w.group.encrypt_service_id(aci_fixed(w.aci)));
    // The salt-based variant has no PNI, so its PNI ciphertext comes back empty.
    EXPECT_EQ(ok->pni_ciphertext, zkc ? Bytes() : w.group.encrypt_service_id(pni_fixed(w.pni)));
    EXPECT_EQ(ok->redemption_time, kToday);
    // Two presentations of one credential share nothing but what they show.
    const Bytes p2 = create_auth_presentation(w.spp, fixed(16), w.group, cred);
    // New randomness yields entirely different bytes, yet the presentation still verifies.
    EXPECT_NE(p2, p);
    EXPECT_TRUE(w.server.verify_auth_presentation(pub, p2, kNow));

    // Another group.
    auto other = w.server.verify_auth_presentation(w.other_group.pub.serialize(), p, kNow);
    // Public parameters from another group are refused with a verification failure.
    ASSERT_FALSE(other);
    EXPECT_EQ(failure_code(other.error()), SignalErrorCodeVerificationFailure);
    // Built under the other group and checked against this group's public parameters: refused the
    // other way around too.
    const Bytes for_other = create_auth_presentation(w.spp, fixed(6), w.other_group, cred);
    EXPECT_FALSE(w.server.verify_auth_presentation(pub, for_other, kNow));
    // Another member's ciphertext in place of the credential's.
    Bytes swapped = p;
    // Overwrites the 65-byte ACI ciphertext, which starts at byte 9 of the presentation after one
    // format byte and the 8-byte redemption time.
    const Bytes someone = w.group.encrypt_service_id(aci_fixed(uuid(9)));
    std::copy(someone.begin(), someone.end(), swapped.begin() + 9);
    EXPECT_FALSE(w.server.verify_auth_presentation(pub, swapped, kNow));
    // Out of its days.
    EXPECT_FALSE(w.server.verify_auth_presentation(pub, p, kToday + 2 * kDay));
    EXPECT_FALSE(w.server.verify_auth_presentation(pub, p, kToday - kDay - 1));
    EXPECT_TRUE(w.server.verify_auth_presentation(pub, p, kToday + 2 * kDay - 1));
    // A later redemption time written over the presentation's.
    Bytes later = p;
    // Byte 8 is the last byte of the redemption-time field. Flipping its top bit alters the time,
    // which the proof no longer covers.
    later[8] ^= 0x80;
    EXPECT_FALSE(w.server.verify_auth_presentation(pub, later, kNow + 0x80));
    // Forged credentials: the MAC moved, or the credential's identifier changed under its MAC.
    AuthCredential forged = AuthCredential::deserialize(cred);
    // Moving V by the base point invalidates the MAC, even though the client can still build a
    // well-formed presentation.
    forged.V = forged.V + Point::base();
    EXPECT_FALSE(w.server.verify_auth_presentation(
        pub, create_auth_presentation(w.spp, fixed(6), w.group, forged.serialize()), kNow));
    AuthCredential renamed = AuthCredential::deserialize(cred);
    // Changing the ACI under an unchanged MAC is refused, so the MAC binds the identifier.
    renamed.aci = uuid(9);
    EXPECT_FALSE(w.server.verify_auth_presentation(
        pub, create_auth_presentation(w.spp, fixed(6), w.group, renamed.serialize()), kNow));
    // Another service's credential.
    const World elsewhere;
    // A server with other keys refuses a presentation made for this service.
    EXPECT_FALSE(elsewhere.server.verify_auth_presentation(pub, p, kNow));
  }
}

TEST(ZkCredentials, AuthCredentialReceiveChecksTheResponse) {
  World w;
  // One genuine response, received below with each input changed in turn.
  const Bytes response = must(w.server.issue_auth_credential_with_pni(w.aci, w.pni, kToday));
  // Receiving checks the response against the expected redemption time, so a response for today
  // cannot be taken as tomorrow's.
  EXPECT_EQ(code_of([&] { (void)receive_auth_credential_pni(w.spp, w.aci, w.pni, kToday + kDay, response); }),
            SignalErrorCodeVerificationFailure);
  // Another ACI is refused.
  EXPECT_EQ(code_of([&] { (void)receive_auth_credential_pni(w.spp, uuid(9), w.pni, kToday, response); }),
            SignalErrorCodeVerificationFailure);
  // A response of the ACI-and-PNI kind cannot be received as a salt-based one.
  EXPECT_EQ(code_of([&] { (void)receive_auth_credential_zkc(w.spp, w.aci, w.salt, kToday, response); }),
            SignalErrorCodeVerificationFailure);
  const World elsewhere;
  // Another service's public parameters are refused.
  EXPECT_EQ(code_of([&] { (void)receive_auth_credential_pni(elsewhere.spp, w.aci, w.pni, kToday, response); }),
            SignalErrorCodeVerificationFailure);
  const Bytes zkc = must(w.server.issue_auth_credential_zkc(w.aci, w.salt, kToday));
  // A salt-based response is tied to its salt; 16 bytes of 6 instead of 5 fails.
  EXPECT_EQ(code_of([&] { (void)receive_auth_credential_zkc(w.spp, w.aci, Bytes(16, 6), kToday, zkc); }),
            SignalErrorCodeVerificationFailure);
  Bytes truncated = response;
  truncated.pop_back();
  // check_auth_response only checks the shape: one byte short is refused at parse time, while the
  // genuine response passes with code 0.
  EXPECT_EQ(code_of([&] { check_auth_response(truncated); }), SignalErrorCodeInvalidSerialization);
  EXPECT_EQ(code_of([&] { check_auth_response(response); }), SignalErrorCode(0));
}

// A proof of every equation of `st` that the witness satisfies (the others left out).
Bytes prove_what_holds(Statement st, const std::vector<Scalar>& witness, ByteView message) {
  // st is taken by value, so only this copy loses equations. Each equation's terms are evaluated
  // at the witness, starting from the identity, and the equation is dropped if the sum differs
  // from its left side.
  std::erase_if(st.equations, [&](const Equation& eq) {
    Point sum;
    for (const auto& t : eq.terms) sum = sum + t.base * witness[t.var];
    return !(sum == eq.lhs);
  });
  // fixed(3) makes the proof's randomness reproducible.
  return prove(st, witness, message, fixed(3));
}

// What a member holding a genuine credential can make: a presentation whose ciphertexts carry the masked
// halves it likes, with a proof of every equation of the group server's statement that its witness
// satisfies. With the true masked halves nothing is left out and the presentation is the genuine one.
Bytes presentation_with_masked(const World& w, const Bytes& credential, const Bytes& aci_masked,
                               const Bytes& pni_masked) {
  // Uses the genuine credential's MAC and attributes, so the only way the result can differ from
  // the genuine presentation is through the masked halves.
  const AuthCredential cred = AuthCredential::deserialize(credential);
  // The salt-based and ACI-and-PNI credentials use different credential systems and different
  // server keys.
  const CredentialSystem& sys = cred.zkc ? CredentialSystem::auth_zkc() : CredentialSystem::auth_pni();
  const MacPublic& key = cred.zkc ? w.spp.auth_zkc : w.spp.auth_pni;
  // The second attribute is the credential's own point for the salt-based variant and the PNI's
  // point otherwise.
  const Point second = cred.zkc ? cred.zkc_second : service_id_point(pni_fixed(cred.pni));
  const auto M = auth_attributes(sys, cred.aci, second, cred.redemption_time);
  // Blinding scalar shared by every commitment below.
  const Scalar z = Scalar::random();
  // Ciphertext layout: byte 0, the tag in bytes 1 to 32, then the masked half from byte 33. Only
  // the masked half is replaced.
  auto with_masked = [](Bytes ct, const Bytes& masked) {
    std::copy(masked.begin(), masked.end(), ct.begin() + 33);
    return ct;
  };
  AuthPresentation p;
  p.zkc = cred.zkc;
  p.redemption_time = cred.redemption_time;
  p.aci_ciphertext = with_masked(w.group.encrypt_service_id(aci_fixed(cred.aci)), aci_masked);
  if (!cred.zkc) p.pni_ciphertext = with_masked(w.group.encrypt_service_id(pni_fixed(cred.pni)), pni_masked);
  // Each credential part is hidden by adding z times its generator from the credential system.
  p.c.Cx0 = sys.Gx0 * z + cred.U;
  p.c.Cx1 = sys.Gx1 * z + cred.U * cred.t;
  p.c.CV = sys.GV * z + cred.V;
  for (int i = 0; i < 3; ++i) p.c.Cy[i] = sys.Gy[i] * z + M[i];
  // The witness order must match the variable order of auth_presentation_statement; z * t and a1 *
  // z enter negated.
  const std::vector<Scalar> witness = {z, cred.t, -(z * cred.t), w.group.a1, -(w.group.a1 * z)};
  // Wrong masked halves make some equations false. Those are dropped, and what remains is proven
  // over the serialized body as the message.
  p.proof = prove_what_holds(auth_presentation_statement(sys, key, w.group.pub, p, key.I * z), witness,
                             presentation_message(w.group.pub, p.serialize_body()));
  return p.serialize();
}

// The same with a profile key credential: the masked half of the presentation's service id ciphertext.
Bytes profile_presentation_with_masked(const World& w, const Bytes& credential, const Bytes& uid_masked) {
  const ExpiringCredential cred = ExpiringCredential::deserialize(credential);
  const CredentialSystem& sys = CredentialSystem::profile_key();
  // The three attributes are the ACI point, the profile key point and the expiration's time point.
  const std::array<Point, 3> M = {service_id_point(aci_fixed(cred.aci)), profile_key_point(cred.aci, cred.profile_key),
                                  time_point(sys, cred.expiration)};
  const Scalar z = Scalar::random();
  ProfileKeyPresentation p;
  p.expiration = cred.expiration;
  p.uid_ciphertext = w.group.encrypt_service_id(aci_fixed(cred.aci));
  // Replaces only the masked half, starting at byte 33, of the UID ciphertext.
  std::copy(uid_masked.begin(), uid_masked.end(), p.uid_ciphertext.begin() + 33);
  p.profile_key_ciphertext = w.group.encrypt_profile_key(cred.profile_key, cred.aci);
  p.c.Cx0 = sys.Gx0 * z + cred.U;
  p.c.Cx1 = sys.Gx1 * z + cred.U * cred.t;
  p.c.CV = sys.GV * z + cred.V;
  for (int i = 0; i < 3; ++i) p.c.Cy[i] = sys.Gy[i] * z + M[i];
  const Scalar a1 = w.group.a1, b1 = w.group.b1;
  // Both group scalars a1 and b1, each paired with its product with z negated, follow z and t in
  // the statement's variable order.
  const std::vector<Scalar> witness = {z, cred.t, -(z * cred.t), a1, -(a1 * z), b1, -(b1 * z)};
  p.proof = prove_what_holds(profile_presentation_statement(sys, w.spp.profile, w.group.pub, p, w.spp.profile.I * z),
                             witness, presentation_message(w.group.pub, p.serialize_body()));
  return p.serialize();
}

TEST(ZkCredentials, APresentationBindsTheMaskedHalfOfItsCiphertexts) {
  World w;
  const Bytes pub = w.group.pub.serialize();
  for (bool zkc : {false, true}) {
    SCOPED_TRACE(zkc ? "without a PNI" : "with a PNI");
    const Bytes cred = w.auth_credential(kToday, zkc);
    // The masked half is everything from byte 33 onwards.
    auto masked_of = [](const Bytes& ct) { return Bytes(ct.begin() + 33, ct.end()); };
    const Bytes aci_true = masked_of(w.group.encrypt_service_id(aci_fixed(w.aci)));
    const Bytes pni_true = masked_of(w.group.encrypt_service_id(pni_fixed(w.pni)));
    // With the true masked halves nothing is dropped, so this presentation must pass.
    auto genuine = w.server.verify_auth_presentation(pub, presentation_with_masked(w, cred, aci_true, pni_true), kNow);
    ASSERT_TRUE(genuine) << genuine.error().message;
    EXPECT_EQ(w.group.decrypt_service_id(genuine->aci_ciphertext), aci_fixed(w.aci));

    // A masked half that is a group element but not the member's: any point, another member's, another
    // group's. Every client would fail to decrypt such an entry: the group server refuses it.
    const Point random_point = Point::base_mul(Scalar::random());
    const Bytes any_point(random_point.bytes().begin(), random_point.bytes().end());
    const Bytes someone = masked_of(w.group.encrypt_service_id(aci_fixed(uuid(9))));
    const Bytes elsewhere = masked_of(w.other_group.encrypt_service_id(aci_fixed(w.aci)));
    for (const Bytes* bad : {&any_point, &someone, &elsewhere}) {
      // With a PNI present, the other-member case goes into the PNI ciphertext, so both
      // ciphertexts are covered.
      const bool on_pni = !zkc && bad == &someone;  // one case on the PNI's ciphertext
      const Bytes p = presentation_with_masked(w, cred, on_pni ? aci_true : *bad, on_pni ? *bad : pni_true);
      auto refused = w.server.verify_auth_presentation(pub, p, kNow);
      ASSERT_FALSE(refused);
      EXPECT_EQ(failure_code(refused.error()), SignalErrorCodeVerificationFailure) << refused.error().message;
    }
    // A masked half that is no group element does not even parse.
    Bytes garbage = presentation_with_masked(w, cred, aci_true, pni_true);
    // Bytes 42 to 73 are the ACI ciphertext's masked half: 1 + 8 bytes of header, plus the 33
    // bytes before the masked half. Filled with 0xff, they decode to no point.
    std::fill(garbage.begin() + 1 + 8 + 33, garbage.begin() + 1 + 8 + 65, 0xff);
    auto unparsed = w.server.verify_auth_presentation(pub, garbage, kNow);
    ASSERT_FALSE(unparsed);
    // Such a presentation is refused as a parse failure, not as a verification failure.
    EXPECT_EQ(failure_code(unparsed.error()), SignalErrorCodeInvalidSerialization);
  }

  // A profile key presentation binds its service id ciphertext the same way.
  const Bytes cred = w.profile_credential();
  const Bytes uid = w.group.encrypt_service_id(aci_fixed(w.aci));
  auto genuine = w.server.verify_profile_key_presentation(
      pub, profile_presentation_with_masked(w, cred, Bytes(uid.begin() + 33, uid.end())), kNow);
  // The true masked half passes, so the refusal below comes from the swapped half alone.
  ASSERT_TRUE(genuine) << genuine.error().message;
  const Bytes someone = w.group.encrypt_service_id(aci_fixed(uuid(9)));
  auto refused = w.server.verify_profile_key_presentation(
      pub, profile_presentation_with_masked(w, cred, Bytes(someone.begin() + 33, someone.end())), kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(failure_code(refused.error()), SignalErrorCodeVerificationFailure);
}

TEST(ZkCredentials, ProfileKeyCredentialRoundTripAndRefusals) {
  World w;
  // Request context with randomness fixed(4). The request is extracted from it, and the context
  // keeps what is needed to receive the response.
  const Bytes context = create_request_context(w.spp, w.aci, w.profile_key, fixed(4));
  ASSERT_EQ(context.size(), kRequestContextLen);
  const Bytes request = request_of_context(context);
  ASSERT_EQ(request.size(), kRequestLen);
  // Different randomness gives a different context.
  EXPECT_NE(create_request_context(w.spp, w.aci, w.profile_key, fixed(5)), context);

  const Bytes cred = w.profile_credential();
  ASSERT_EQ(cred.size(), kExpiringCredentialLen);
  const Bytes p = create_profile_key_presentation(w.spp, fixed(6), w.group, cred);
  const Bytes pub = w.group.pub.serialize();
  auto ok = w.server.verify_profile_key_presentation(pub, p, kNow);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->uid_ciphertext, w.group.encrypt_service_id(aci_fixed(w.aci)));
  // Only the verified ciphertext is used, and it decrypts under this ACI to the original key.
  const auto key = w.group.decrypt_profile_key(ok->profile_key_ciphertext, w.aci);
  EXPECT_EQ(Bytes(key.begin(), key.end()), w.profile_key);
  const auto parsed = ProfileKeyPresentation::deserialize(p);
  EXPECT_EQ(parsed.uid_ciphertext, ok->uid_ciphertext);

  // Another group's public parameters are refused.
  EXPECT_FALSE(w.server.verify_profile_key_presentation(w.other_group.pub.serialize(), p, kNow));
  // At exactly the expiration (kToday + 7 days, the default in profile_credential) the
  // presentation is refused.
  EXPECT_FALSE(w.server.verify_profile_key_presentation(pub, p, kToday + 7 * kDay));
  Bytes swapped = p;
  const Bytes someone = w.group.encrypt_profile_key(fixed(8), w.aci);
  // Byte 74 is where the profile key ciphertext starts: 1 + 8 expiration bytes, plus the 65-byte
  // UID ciphertext. Another key for the same ACI is swapped in.
  std::copy(someone.begin(), someone.end(), swapped.begin() + 9 + 65);
  EXPECT_FALSE(w.server.verify_profile_key_presentation(pub, swapped, kNow));
  // Forged credentials: the MAC moved, another profile key or a later expiration under the same MAC.
  for (int change = 0; change < 3; ++change) {
    ExpiringCredential forged = ExpiringCredential::deserialize(cred);
    if (change == 0) forged.V = forged.V + Point::base();
    // A profile key whose first byte is 9 and whose remaining bytes are zero.
    if (change == 1) forged.profile_key = Array<32>{9};
    if (change == 2) forged.expiration += kDay;
    EXPECT_FALSE(w.server.verify_profile_key_presentation(
        pub, create_profile_key_presentation(w.spp, fixed(6), w.group, forged.serialize()), kNow))
        << change;
  }

  // Issuing: only for the account and commitment the request proves.
  auto wrong_account = w.server.issue_expiring_profile_key_credential(
      request, uuid(9), profile_key_commitment(w.profile_key, uuid(9)), kToday + kDay);
  // The request proves its account and commitment, so issuing under another ACI fails.
  ASSERT_FALSE(wrong_account);
  EXPECT_EQ(wrong_account.error().code, SignalErrorCodeVerificationFailure);
  // A commitment to another profile key is refused as well.
  EXPECT_FALSE(w.server.issue_expiring_profile_key_credential(request, w.aci,
                                                              profile_key_commitment(fixed(8), w.aci), kToday + kDay));
  // Receiving: the expiration must be a whole day after now, at most 7 days on.
  for (uint64_t bad : {kToday, kToday + 8 * kDay + kDay, kToday + kDay + 1}) {
    const Bytes response = must(w.server.issue_expiring_profile_key_credential(
        request, w.aci, profile_key_commitment(w.profile_key, w.aci), bad));
    EXPECT_EQ(code_of([&] { (void)receive_expiring_credential(w.spp, context, response, kNow); }),
              SignalErrorCodeVerificationFailure)
        << bad;
  }
  // A response for another request.
  const Bytes other_context = create_request_context(w.spp, w.aci, w.profile_key, fixed(5));
  // A valid response, but for the request made from fixed(4), received with the context made from
  // fixed(5).
  const Bytes response = must(w.server.issue_expiring_profile_key_credential(
      request, w.aci, profile_key_commitment(w.profile_key, w.aci), kToday + kDay));
  EXPECT_EQ(code_of([&] { (void)receive_expiring_credential(w.spp, other_context, response, kNow); }),
            SignalErrorCodeVerificationFailure);
}

// ---- group send endorsements ----

TEST(ZkEndorsements, TokensHoldExactlyForTheEndorsedRecipients) {
  World w;
  // Four members that include a PNI, so endorsements cover both identifier kinds.
  const std::vector<ServiceIdBytes> members = {aci_fixed(uuid(1)), aci_fixed(uuid(2)), pni_fixed(uuid(3)),
                                               aci_fixed(uuid(4))};
  std::vector<Bytes> ciphertexts;
  for (const auto& m : members) ciphertexts.push_back(w.group.encrypt_service_id(m));
  const uint64_t expiration = kToday + kDay;
  // One endorsement per member ciphertext, all under a single expiration.
  const Bytes response = must(w.server.issue_group_send_endorsements(ciphertexts, expiration));
  EXPECT_EQ(EndorsementsResponse::deserialize(response).expiration, expiration);

  const auto local = members[0];
  // The result holds one item per member in the given order, followed by the combination.
  const auto items = receive_endorsements(response, members, local, kNow, w.group, w.spp);
  ASSERT_EQ(items.size(), members.size() + 1);
  // The library's own combination leaves the local user out.
  const Bytes others = combine_endorsements({items[1], items[2], items[3]});
  EXPECT_EQ(items.back(), others);
  // Removing the local member's item from the combined total gives the same bytes as combining the
  // other items.
  EXPECT_EQ(remove_endorsement(combine_endorsements({items[0], items[1], items[2], items[3]}), items[0]), others);
  // Combination of all but one == total with that one removed, for every one.
  const Bytes total = combine_endorsements({items[0], items[1], items[2], items[3]});
  for (size_t skip = 0; skip < members.size(); ++skip) {
    std::vector<Bytes> rest;
    for (size_t i = 0; i < members.size(); ++i)
      if (i != skip) rest.push_back(items[i]);
    // Combination is independent of how it is reached.
    EXPECT_EQ(combine_endorsements(rest), remove_endorsement(total, items[skip]));
  }

  // Converts service identifiers to the byte form that the server's verification takes.
  auto recipients = [&](std::vector<ServiceIdBytes> ids) {
    std::vector<Bytes> out;
    for (const auto& id : ids) out.emplace_back(id.begin(), id.end());
    return out;
  };
  // The combination becomes a token under the group parameters, then a full token that carries the
  // expiration.
  const Bytes full = token_to_full_token(endorsement_to_token(items.back(), w.group), expiration);
  EXPECT_EQ(FullToken::deserialize(full).expiration, expiration);
  EXPECT_TRUE(w.server.verify_group_send_full_token(full, recipients({members[1], members[2], members[3]}), kNow));
  // Order does not matter; a non-member added, a member left out or a member twice does.
  EXPECT_TRUE(w.server.verify_group_send_full_token(full, recipients({members[3], members[1], members[2]}), kNow));
  EXPECT_FALSE(w.server.verify_group_send_full_token(
      full, recipients({members[1], members[2], members[3], aci_fixed(uuid(9))}), kNow));
  // A missing member is refused, and so is a duplicated one, so the recipients must form the exact
  // endorsed set.
  EXPECT_FALSE(w.server.verify_group_send_full_token(full, recipients({members[1], members[2]}), kNow));
  EXPECT_FALSE(w.server.verify_group_send_full_token(full, recipients({members[1], members[2], members[3], members[3]}), kNow));
  // One member's own token; expired tokens; another expiration written into the token.
  const Bytes single = token_to_full_token(endorsement_to_token(items[2], w.group), expiration);
  // A single member's own endorsement gives a token for that member alone.
  EXPECT_TRUE(w.server.verify_group_send_full_token(single, recipients({members[2]}), kNow));
  // At the expiration instant the token is refused.
  EXPECT_FALSE(w.server.verify_group_send_full_token(full, recipients({members[1], members[2], members[3]}), expiration));
  const Bytes moved = token_to_full_token(endorsement_to_token(items.back(), w.group), expiration + kDay);
  // An expiration written into the token that differs from the one endorsed is refused.
  EXPECT_FALSE(w.server.verify_group_send_full_token(moved, recipients({members[1], members[2], members[3]}), kNow));
  // A token made with another group's parameters.
  const Bytes wrong_group = token_to_full_token(endorsement_to_token(items.back(), w.other_group), expiration);
  // A token derived under another group's parameters is refused.
  EXPECT_FALSE(
      w.server.verify_group_send_full_token(wrong_group, recipients({members[1], members[2], members[3]}), kNow));
  // No recipient: the sum of no endorsement is the identity, whose token anyone can make without the
  // service's key (and what the combination of nobody's endorsements gives). It admits nothing.
  const Bytes of_nobody = token_to_full_token(concat(Bytes{kFmtToken}, token_of_point(Point())), expiration);
  // Combining an empty list gives exactly that hand-built token.
  EXPECT_EQ(token_to_full_token(endorsement_to_token(combine_endorsements({}), w.group), expiration), of_nobody);
  const auto empty = w.server.verify_group_send_full_token(of_nobody, {}, kNow);
  ASSERT_FALSE(empty);
  // The empty token with no recipients is refused as a verification failure.
  EXPECT_EQ(failure_code(empty.error()), SignalErrorCodeVerificationFailure);
}

TEST(ZkEndorsements, ReceiveRefusesResponsesForOtherMembersGroupsOrTimes) {
  World w;
  const std::vector<ServiceIdBytes> members = {aci_fixed(uuid(1)), aci_fixed(uuid(2))};
  std::vector<Bytes> ciphertexts;
  for (const auto& m : members) ciphertexts.push_back(w.group.encrypt_service_id(m));
  const Bytes response = must(w.server.issue_group_send_endorsements(ciphertexts, kToday + kDay));
  auto refused = [&](const std::function<void()>& f) { return code_of(f) == SignalErrorCodeVerificationFailure; };
  // The same members in another order is refused by the client.
  EXPECT_TRUE(refused([&] { (void)receive_endorsements(response, {members[1], members[0]}, members[0], kNow, w.group, w.spp); }));
  // Listing fewer members than were endorsed is refused.
  EXPECT_TRUE(refused([&] { (void)receive_endorsements(response, {members[0]}, members[0], kNow, w.group, w.spp); }));
  // Another group's parameters are refused.
  EXPECT_TRUE(refused([&] { (void)receive_endorsements(response, members, members[0], kNow, w.other_group, w.spp); }));
  // Receiving at the expiration instant is refused.
  EXPECT_TRUE(refused([&] { (void)receive_endorsements(response, members, members[0], kToday + kDay, w.group, w.spp); }));
  const World elsewhere;
  // Another service's public parameters are refused.
  EXPECT_TRUE(refused([&] { (void)receive_endorsements(response, members, members[0], kNow, w.group, elsewhere.spp); }));
  // An expiration that is not a whole day could single a client out: refused.
  const Bytes odd = must(w.server.issue_group_send_endorsements(ciphertexts, kToday + kDay + 5));
  // Expiration five seconds past a whole day: issued, then refused on receipt.
  EXPECT_TRUE(refused([&] { (void)receive_endorsements(odd, members, members[0], kNow, w.group, w.spp); }));
  // No members: only the (empty) combination.
  const Bytes none = must(w.server.issue_group_send_endorsements({}, kToday + kDay));
  // With no members, the single item is the combination of nothing.
  EXPECT_EQ(receive_endorsements(none, {}, members[0], kNow, w.group, w.spp).size(), 1u);
}

// Endorsing reads only the tag of each member ciphertext: one whose masked half is not a point does
// not stop the others' endorsements, each the same as without it. A tag that is not a point is refused.
TEST(ZkEndorsements, IssuingReadsOnlyTheTagOfEachMember) {
  World w;
  const std::vector<ServiceIdBytes> members = {aci_fixed(uuid(1)), aci_fixed(uuid(2))};
  std::vector<Bytes> ciphertexts;
  for (const auto& m : members) ciphertexts.push_back(w.group.encrypt_service_id(m));
  Bytes bad_mask = ciphertexts[1];
  // The last 32 bytes (the masked half) are set to 0xff, so they are no longer a point.
  std::fill(bad_mask.end() - 32, bad_mask.end(), uint8_t{0xff});
  // Parsing both points of that ciphertext fails.
  EXPECT_EQ(code_of([&] { (void)service_id_ciphertext_points(bad_mask); }), SignalErrorCodeInvalidSerialization);

  const auto alone = EndorsementsResponse::deserialize(must(w.server.issue_group_send_endorsements({ciphertexts[0]}, kToday + kDay)));
  const auto beside = EndorsementsResponse::deserialize(
      must(w.server.issue_group_send_endorsements({ciphertexts[0], bad_mask}, kToday + kDay)));
  ASSERT_EQ(beside.endorsements.size(), 2u);
  // The first member's endorsement is unchanged by the spoiled neighbour.
  EXPECT_EQ(beside.endorsements[0], alone.endorsements[0]);
  // The tag, endorsed as it is, still belongs to the member whose masked half was spoiled.
  const auto both = EndorsementsResponse::deserialize(must(w.server.issue_group_send_endorsements(ciphertexts, kToday + kDay)));
  // The second member's endorsement equals the one issued from its intact ciphertext, so only the
  // tag was read.
  EXPECT_EQ(beside.endorsements[1], both.endorsements[1]);

  Bytes bad_tag = ciphertexts[0];
  // Bytes 1 to 32, the tag, are set to 0xff. This makes the whole issuance fail, not just this
  // member's entry.
  std::fill(bad_tag.begin() + 1, bad_tag.begin() + 33, uint8_t{0xff});
  const auto refused = w.server.issue_group_send_endorsements({bad_tag, ciphertexts[1]}, kToday + kDay);
  ASSERT_FALSE(refused);
  EXPECT_EQ(failure_code(refused.error()), SignalErrorCodeInvalidSerialization);
}

// ---- the C interface ----

TEST(ZkGroupFfi, LengthsAndRoundTripsThroughTheInterface) {
  using brimsel::test::borrow;
  using brimsel::test::take;
  // A single output buffer is reused; take returns its contents before the next call fills it.
  SignalOwnedBuffer out{};
  const Bytes master = fixed(1);
  OK(signal_group_secret_params_derive_from_master_key(&out, borrow(master)));
  const Bytes params = take(out);
  EXPECT_EQ(params.size(), size_t(SIGNAL_GROUP_SECRET_PARAMS_LEN));
  // Secret parameters keep the master key, which is returned unchanged.
  OK(signal_group_secret_params_get_master_key(&out, borrow(params)));
  EXPECT_EQ(take(out), master);

  Bytes pni(17, 0x22);
  // Seventeen bytes with first byte 1. The interface treats this as a PNI, as the refusal below
  // shows.
  pni[0] = 1;
  OK(signal_group_secret_params_encrypt_service_id(&out, borrow(params), borrow(pni)));
  const Bytes ct = take(out);
  OK(signal_group_secret_params_decrypt_service_id(&out, borrow(params), borrow(ct)));
  EXPECT_EQ(take(out), pni);

  // A 31-byte master key is refused as an invalid argument.
  auto err = brimsel::test::take(signal_group_secret_params_derive_from_master_key(&out, borrow(Bytes(31, 1))));
  EXPECT_EQ(err.code, uint32_t(SignalErrorCodeInvalidArgument));
  // A profile key is encrypted for an ACI: a PNI is refused.
  err = brimsel::test::take(signal_group_secret_params_encrypt_profile_key(&out, borrow(params), borrow(fixed(7)), borrow(pni)));
  EXPECT_EQ(err.code, uint32_t(SignalErrorCodeInvalidArgument));

  const ZkServer server = ZkServer::generate();
  // A handle owned by the test and released by signal_server_public_params_destroy at the end.
  SignalServerPublicParams* spp = nullptr;
  const Bytes pub = server.public_params();
  OK(signal_server_public_params_deserialize(&spp, borrow(pub)));
  OK(signal_server_public_params_serialize(&out, spp));
  EXPECT_EQ(take(out), pub);
  SignalServerPublicParams* none = nullptr;
  err = brimsel::test::take(signal_server_public_params_deserialize(&none, borrow(Bytes(pub.begin(), pub.end() - 1))));
  EXPECT_EQ(err.code, uint32_t(SignalErrorCodeInvalidSerialization));
  // On failure the output handle is left null.
  EXPECT_EQ(none, nullptr);

  // Endorsements: the members' items and the combination, as one list.
  Bytes aci(17, 0x11);
  // The ACI form: first byte 0, then 16 bytes of 0x11. The same UUID is encrypted directly below.
  aci[0] = 0;
  const Bytes aci_ct = GroupSecretParams::deserialize(params).encrypt_service_id(aci_fixed(Uuid{
      0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}));
  // One ACI ciphertext and one PNI ciphertext, in that order, to match the service id list passed
  // to the interface.
  const Bytes response = must(server.issue_group_send_endorsements({aci_ct, ct}, kToday + kDay));
  uint64_t expiration = 0;
  OK(signal_group_send_endorsements_response_get_expiration(&expiration, borrow(response)));
  EXPECT_EQ(expiration, kToday + kDay);
  SignalBytestringArray list{};
  OK(signal_group_send_endorsements_response_receive_and_combine_with_service_ids(
      &list, borrow(response), borrow(concat(aci, pni)), borrow(aci), kNow, borrow(params), spp));
  // Two member items plus the combination.
  ASSERT_EQ(list.lengths.length, 3u);
  // Each item here is 33 bytes: item 1 covers bytes 33 to 65 and the combination bytes 66 to 98.
  // With the ACI as the local user, the combination equals the PNI's item.
  const Bytes last(list.bytes.base + 66, list.bytes.base + 99);
  const Bytes second(list.bytes.base + 33, list.bytes.base + 66);
  EXPECT_EQ(last, second);  // the combination leaves the local user out
  // The array's memory is released through the interface.
  signal_free_bytestring_array(list);
  err = brimsel::test::take(signal_group_send_endorsements_response_receive_and_combine_with_service_ids(
      &list, borrow(response), borrow(Bytes(16, 0)), borrow(aci), kNow, borrow(params), spp));
  // Sixteen bytes is not a whole number of 17-byte service ids, so the list is refused.
  EXPECT_EQ(err.code, uint32_t(SignalErrorCodeInvalidArgument));
  OK(signal_group_send_endorsement_to_token(&out, borrow(last), borrow(params)));
  const Bytes token = take(out);
  // An arbitrary expiration, read back from the full token.
  OK(signal_group_send_token_to_full_token(&out, borrow(token), 1234));
  const Bytes full = take(out);
  OK(signal_group_send_full_token_get_expiration(&expiration, borrow(full)));
  EXPECT_EQ(expiration, 1234u);
  // A plain token is not a full token and fails the full-token content check.
  err = brimsel::test::take(signal_group_send_full_token_check_valid_contents(borrow(token)));
  EXPECT_EQ(err.code, uint32_t(SignalErrorCodeInvalidSerialization));
  // Releases the handle deserialized earlier.
  signal_server_public_params_destroy(spp);
}

}  // namespace
}  // namespace brimsel::native::zk
