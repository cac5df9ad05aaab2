// The contact-discovery enclave channel: the client state through the C interface against the enclave side
// of the test service, and against a Noise NK peer and attestation checks written apart with plain OpenSSL
// (openssl_peer.h), so the handshake and the attestation layout are the documented ones.
#include <gtest/gtest.h>

#include <string>

#include "brimsel_native.h"
#include "brimsel_native_server/account.h"
#include "cds/attestation.h"
#include "ffi_util.h"
#include "keys/keys.h"
#include "openssl_peer.h"

using namespace brimsel::test;
namespace peer = brimsel::test::peer;
namespace server = brimsel::native::server;

namespace {

// Every test reads this fixed clock, so the attestation windows and the open-time checks give the
// same result on each run; Client::open uses it when no time is passed.
constexpr uint64_t kNow = 1'800'000'000'000;
// 3'600'000 is 60 × 60 × 1000, so the times compared against the attestation window are
// milliseconds; the fixture's window runs from kNow − kHour to kNow + kHour.
constexpr uint64_t kHour = 3'600'000;

// A client state with its own release.
struct Client {
  // Stays null when creation fails, which AttestationsRefused checks; the destructor passes it to
  // destroy in either case.
  SignalSgxClientState* p = nullptr;
  Client() = default;
  // Copying is deleted so that only one destructor ever hands this handle to destroy.
  Client(const Client&) = delete;
  ~Client() { signal_sgx_client_state_destroy(p); }

  // take() turns the returned error pointer into an Err; the tests read code 0 as success and
  // compare message text on failure.
  Err open(const peer::Bytes& measurement, const peer::Bytes& attestation, uint64_t now = kNow) {
    return take(signal_cds2_client_state_new(&p, borrow(measurement), borrow(attestation), now));
  }
  // The state hands out its first handshake message only once; a second request gets InvalidState,
  // as OutOfOrderUseIsInvalidState shows. A failure here is recorded as a test failure, not
  // returned.
  peer::Bytes initial_request() {
    SignalOwnedBuffer out{};
    EXPECT_EQ(take(signal_sgx_client_state_initial_request(&out, p)).code, 0u);
    return take(out);
  }
  // On success the state becomes established, and only then do send and receive work.
  Err complete(const peer::Bytes& answer) {
    return take(signal_sgx_client_state_complete_handshake(p, borrow(answer)));
  }
  // The ciphertext and the error are returned together so a caller can check either; the first
  // test shows each ciphertext is exactly 16 bytes longer than its plaintext.
  std::pair<peer::Bytes, Err> send(const peer::Bytes& plaintext) {
    SignalOwnedBuffer out{};
    Err e = take(signal_sgx_client_state_established_send(&out, p, borrow(plaintext)));
    return {take(out), e};
  }
  // The decrypt counter only advances on success, so a refused message can be followed by the
  // right one, but an accepted message cannot be taken again.
  std::pair<peer::Bytes, Err> receive(const peer::Bytes& ciphertext) {
    SignalOwnedBuffer out{};
    Err e = take(signal_sgx_client_state_established_recv(&out, p, borrow(ciphertext)));
    return {take(out), e};
  }
};

// Err.code is an unsigned 32-bit value, so the enum is converted before EXPECT_EQ compares them.
constexpr uint32_t code(SignalErrorCode c) { return static_cast<uint32_t>(c); }

// Members are initialized in declaration order, so the enclave exists before attest is called on
// it; each test gets a fresh enclave and a fresh attestation.
struct EnclaveFixture : ::testing::Test {
  server::ContactDiscoveryEnclave enclave = server::ContactDiscoveryEnclave::generate();
  peer::Bytes attestation = *enclave.attest(kNow - kHour, kNow + kHour);
};

}  // namespace

// This walks the whole path: open, initial request, accept by the enclave, completion with its
// answer, then three messages each way over one connection.
TEST_F(EnclaveFixture, HandshakeThenRequestsAndAnswersBothWays) {
  Client c;
  ASSERT_EQ(c.open(enclave.measurement(), attestation).code, 0u);
  const peer::Bytes request = c.initial_request();
  // 48 bytes is a 32-byte ephemeral key plus a 16-byte tag over an empty payload; the answer
  // checked below has the same size.
  EXPECT_EQ(request.size(), 48u);
  auto conn = enclave.accept(attestation, request);
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_EQ(conn->handshake_answer().size(), 48u);
  ASSERT_EQ(c.complete(conn->handshake_answer()).code, 0u);

  // The inputs are a short message, an empty one and one of 70000 bytes; the size check below
  // shows even the largest goes out as one ciphertext of plaintext plus 16.
  for (const peer::Bytes& msg : {peer::str("\x1a\x08\x00\x00\x00\x04\x98\x99\x42\xe8"), peer::Bytes{},
                                 peer::Bytes(70000, 0x5a)}) {
    auto [ct, e] = c.send(msg);
    ASSERT_EQ(e.code, 0u);
    EXPECT_EQ(ct.size(), msg.size() + 16);
    auto got = conn->receive(ct);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, msg);

    // Each reply contains the request it answers, so a reply paired with the wrong request cannot
    // compare equal.
    auto answer = conn->send(peer::cat({peer::str("answer to "), msg}));
    ASSERT_TRUE(answer.has_value());
    auto [pt, e2] = c.receive(*answer);
    ASSERT_EQ(e2.code, 0u);
    EXPECT_EQ(pt, peer::cat({peer::str("answer to "), msg}));
  }
}

TEST_F(EnclaveFixture, MeasurementCommitsToTheAttestedSigningKey) {
  // Layout: 60 signing key(33) not-before(8) not-after(8) handshake key(33) signature(64).
  ASSERT_EQ(attestation.size(), 147u);
  EXPECT_EQ(attestation[0], 0x60);
  const peer::Bytes signing(attestation.begin() + 1, attestation.begin() + 34);
  // The measurement is SHA-256 of a fixed label followed by the 33-byte signing key, so a
  // measurement stands for one signing key.
  EXPECT_EQ(enclave.measurement(), peer::sha256(peer::cat({peer::str("brimsel contact discovery enclave v1"), signing})));
  uint64_t not_before = 0, not_after = 0;
  // Both times are read big-endian by shifting in one byte at a time, most significant first:
  // not-before from offsets 34..41, not-after from 42..49.
  for (int i = 0; i < 8; ++i) {
    not_before = not_before << 8 | attestation[34 + i];
    not_after = not_after << 8 | attestation[42 + i];
  }
  EXPECT_EQ(not_before, kNow - kHour);
  EXPECT_EQ(not_after, kNow + kHour);
  // Byte 50 is the one-byte prefix of the handshake key; the 32 bytes after it, 51..82, are the
  // raw key that EnclaveMatchesAnIndependentNoiseNKInitiator reads.
  EXPECT_EQ(attestation[50], 0x05);
}

TEST_F(EnclaveFixture, AttestationsRefused) {
  const auto other = server::ContactDiscoveryEnclave::generate();
  peer::Bytes bad_signature = attestation;
  // Offset 100 falls inside the signature, which occupies offsets 83..146.
  bad_signature[100] ^= 1;
  peer::Bytes moved_window = attestation;  // a later expiry than the enclave signed
  // Offset 49 is the last, least significant byte of not-after; the window still covers kNow, so
  // only the signature check can catch the change.
  moved_window[49] ^= 1;
  peer::Bytes other_handshake = attestation;  // another key than the enclave signed
  // Copies the 33-byte signing key over the 33-byte handshake key at offsets 50..82: a well-formed
  // key that the signature does not cover.
  std::copy(attestation.begin() + 1, attestation.begin() + 34, other_handshake.begin() + 50);
  struct Case {
    std::string what;
    peer::Bytes measurement, attestation;
    uint64_t now;
    uint32_t code;
    std::string message;
  };
  const std::string other_measurement = "attestation is for another enclave measurement";
  const std::string bad_sig = "attestation signature does not verify";
  // Two checks run before the signature check: another enclave's validly signed attestation fails
  // on measurement, and a genuine one outside its window fails on time. A wrong length fails on
  // format, and a bad measurement length gives InvalidArgument, not InvalidAttestation.
  for (const Case& c : std::initializer_list<Case>{
           {"another enclave's attestation", enclave.measurement(), *other.attest(kNow - kHour, kNow + kHour), kNow,
            code(SignalErrorCodeInvalidAttestation), other_measurement},
           {"another measurement expected", other.measurement(), attestation, kNow,
            code(SignalErrorCodeInvalidAttestation), other_measurement},
           {"expired", enclave.measurement(), attestation, kNow + kHour + 1, code(SignalErrorCodeInvalidAttestation),
            "attestation has expired"},
           {"not valid yet", enclave.measurement(), attestation, kNow - kHour - 1,
            code(SignalErrorCodeInvalidAttestation), "attestation is not valid yet"},
           {"signature changed", enclave.measurement(), bad_signature, kNow, code(SignalErrorCodeInvalidAttestation),
            bad_sig},
           {"validity changed", enclave.measurement(), moved_window, kNow, code(SignalErrorCodeInvalidAttestation),
            bad_sig},
           {"handshake key changed", enclave.measurement(), other_handshake, kNow,
            code(SignalErrorCodeInvalidAttestation), bad_sig},
           {"truncated", enclave.measurement(), peer::Bytes(attestation.begin(), attestation.end() - 1), kNow,
            code(SignalErrorCodeInvalidAttestation), "attestation is not a contact-discovery attestation"},
           {"empty", enclave.measurement(), {}, kNow, code(SignalErrorCodeInvalidAttestation),
            "attestation is not a contact-discovery attestation"},
           {"short measurement", peer::Bytes(31, 0), attestation, kNow, code(SignalErrorCodeInvalidArgument),
            "enclave measurement must be 32 bytes"},
       }) {
    // Each case gets a fresh client so that its null check sees only this case's open.
    Client client;
    const Err e = client.open(c.measurement, c.attestation, c.now);
    EXPECT_EQ(e.code, c.code) << c.what;
    EXPECT_EQ(e.message, c.message) << c.what;
    EXPECT_EQ(client.p, nullptr) << c.what;
  }
  // The edges of the window are inside it.
  for (uint64_t now : {kNow - kHour, kNow + kHour}) {
    // Both ends of the window are accepted, so the time check includes its bounds.
    Client client;
    EXPECT_EQ(client.open(enclave.measurement(), attestation, now).code, 0u);
  }
}

TEST_F(EnclaveFixture, RefusedHandshakeAnswerLeavesAnUnusableState) {
  Client c;
  ASSERT_EQ(c.open(enclave.measurement(), attestation).code, 0u);
  auto conn = enclave.accept(attestation, c.initial_request());
  ASSERT_TRUE(conn.has_value());
  peer::Bytes answer = conn->handshake_answer();
  // Offsets 32..47 of the 48-byte answer are its tag, so flipping the high bit at offset 40 makes
  // authentication fail.
  answer[40] ^= 0x80;
  const Err e = c.complete(answer);
  EXPECT_EQ(e.code, code(SignalErrorCodeInvalidHandshake));
  EXPECT_EQ(e.message, "enclave handshake answer refused");
  // A refused answer ends the state: even the genuine answer, and any send after it, now get
  // InvalidState.
  EXPECT_EQ(c.complete(conn->handshake_answer()).code, code(SignalErrorCodeInvalidState));
  EXPECT_EQ(c.send(peer::str("x")).second.code, code(SignalErrorCodeInvalidState));
}

TEST_F(EnclaveFixture, AnswerForAnotherConnectionIsRefused) {
  Client a, b;
  ASSERT_EQ(a.open(enclave.measurement(), attestation).code, 0u);
  ASSERT_EQ(b.open(enclave.measurement(), attestation).code, 0u);
  const peer::Bytes request_a = a.initial_request();
  // b's request is never delivered; it is only made to move b into the state that waits for an
  // answer.
  b.initial_request();
  auto conn_a = enclave.accept(attestation, request_a);
  ASSERT_TRUE(conn_a.has_value());
  // The answer was built against a's ephemeral key, so it cannot authenticate in b's handshake.
  EXPECT_EQ(b.complete(conn_a->handshake_answer()).code, code(SignalErrorCodeInvalidHandshake));
  // A connection opened with another attestation of the same enclave has another prologue.
  const peer::Bytes later = *enclave.attest(kNow, kNow + 2 * kHour);
  Client d;
  ASSERT_EQ(d.open(enclave.measurement(), later).code, 0u);
  auto conn_d = enclave.accept(attestation, d.initial_request());
  // accept fails because the enclave's prologue comes from the older attestation, and the first
  // message's tag covers the prologue.
  EXPECT_FALSE(conn_d.has_value());
}

TEST_F(EnclaveFixture, OutOfOrderUseIsInvalidState) {
  Client c;
  ASSERT_EQ(c.open(enclave.measurement(), attestation).code, 0u);
  EXPECT_EQ(c.send(peer::str("early")).second.code, code(SignalErrorCodeInvalidState));
  // The handshake is not finished, so these contents are refused on state before any decryption.
  EXPECT_EQ(c.receive(peer::Bytes(32, 0)).second.code, code(SignalErrorCodeInvalidState));
  // No initial request has been made yet, so even a well-sized answer is refused.
  EXPECT_EQ(c.complete(peer::Bytes(48, 0)).code, code(SignalErrorCodeInvalidState));
  c.initial_request();
  SignalOwnedBuffer again{};
  // The C function is called directly because the helper expects success and would fail the test.
  EXPECT_EQ(take(signal_sgx_client_state_initial_request(&again, c.p)).code, code(SignalErrorCodeInvalidState));
}

TEST_F(EnclaveFixture, TamperedReplayedOrReorderedMessagesDoNotDecrypt) {
  Client c;
  ASSERT_EQ(c.open(enclave.measurement(), attestation).code, 0u);
  auto conn = enclave.accept(attestation, c.initial_request());
  ASSERT_TRUE(conn.has_value());
  ASSERT_EQ(c.complete(conn->handshake_answer()).code, 0u);

  // These are the enclave's messages 0 and 1 in its sending order.
  const peer::Bytes first = *conn->send(peer::str("first"));
  const peer::Bytes second = *conn->send(peer::str("second"));
  peer::Bytes tampered = first;
  tampered[0] ^= 1;
  // The inputs are a flipped byte, the second message taken first, a copy one byte short, and an
  // empty message. All give the same code and text, and none advances the counter.
  for (const peer::Bytes& bad : {tampered, second, peer::Bytes(first.begin(), first.end() - 1), peer::Bytes{}}) {
    const Err e = c.receive(bad).second;
    EXPECT_EQ(e.code, code(SignalErrorCodeInvalidMessage));
    EXPECT_EQ(e.message, "enclave message does not decrypt");
  }
  // The failed attempts left the counter at the first message, so the genuine first message still
  // decrypts.
  EXPECT_EQ(c.receive(first).first, peer::str("first"));
  // The counter has moved past the first message, so the same ciphertext is refused.
  EXPECT_EQ(c.receive(first).second.code, code(SignalErrorCodeInvalidMessage)) << "a replay";
  EXPECT_EQ(c.receive(second).first, peer::str("second"));
  // The enclave refuses the client's messages the same way.
  const peer::Bytes req = c.send(peer::str("request")).first;
  peer::Bytes bad = req;
  // The last byte belongs to the 16-byte tag.
  bad.back() ^= 1;
  auto refused = conn->receive(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, code(SignalErrorCodeInvalidMessage));
  // The refused message did not advance the enclave's counter either, so the genuine one still
  // opens.
  EXPECT_EQ(*conn->receive(req), peer::str("request"));
}

// The client against a responder written from the Noise document with plain OpenSSL, behind an attestation
// made with the library's issuing code for a handshake key whose private half the test holds.
TEST(ContactDiscoveryNoise, ClientMatchesAnIndependentNoiseNKResponder) {
  using namespace brimsel::native;
  // The signing key and the handshake key are separate; the test keeps the handshake private key s
  // so the OpenSSL responder can stand in for the enclave.
  const PrivateKey signing = PrivateKey::generate();
  const peer::Bytes s = peer::random(32);
  const peer::Bytes s_pub = peer::x25519_public(s);
  // from_u wraps the raw 32-byte X25519 value as the library's public key, which the attestation
  // then carries with its prefix.
  const PublicKey handshake_key = PublicKey::from_u(s_pub);
  const peer::Bytes att = cds::Attestation::issue(signing, handshake_key, kNow, kNow + kHour).serialize();
  // The same rule that MeasurementCommitsToTheAttestedSigningKey checks byte by byte: hash of a
  // fixed label and the signing public key.
  const auto m = cds::enclave_measurement(signing.public_key());
  const peer::Bytes measurement(m.begin(), m.end());

  Client c;
  ASSERT_EQ(c.open(measurement, att).code, 0u);
  // The responder takes the attestation as well as s, because the attestation goes into the
  // handshake prologue on both sides.
  auto responder = peer::NoiseNK::responder(att, s);
  ASSERT_TRUE(responder.read(c.initial_request()));
  // The random 32 bytes are the responder's ephemeral private key.
  ASSERT_EQ(c.complete(responder.write(peer::random(32))).code, 0u);
  // The responder's send key is the client's receive key and the other way round.
  auto [send_key, receive_key] = responder.split();

  // Each direction counts from nonce 0 upward by one per message with empty associated data, so
  // the n-th message in each direction uses nonce n.
  for (uint64_t n = 0; n < 3; ++n) {
    const peer::Bytes msg = peer::random(10 + n * 100);
    auto [ct, e] = c.send(msg);
    ASSERT_EQ(e.code, 0u);
    auto opened = peer::aead_open(receive_key, n, {}, ct);
    ASSERT_TRUE(opened.has_value()) << "message " << n;
    EXPECT_EQ(*opened, msg);
    auto [pt, e2] = c.receive(peer::aead_seal(send_key, n, {}, msg));
    ASSERT_EQ(e2.code, 0u);
    EXPECT_EQ(pt, msg);
  }
}

// The enclave side against an initiator written from the Noise document.
TEST_F(EnclaveFixture, EnclaveMatchesAnIndependentNoiseNKInitiator) {
  // The raw 32-byte handshake key at offsets 51..82, after its prefix byte at 50.
  const peer::Bytes rs(attestation.begin() + 51, attestation.begin() + 83);
  auto initiator = peer::NoiseNK::initiator(attestation, rs);
  auto conn = enclave.accept(attestation, initiator.write(peer::random(32)));
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  ASSERT_TRUE(initiator.read(conn->handshake_answer()));
  auto [send_key, receive_key] = initiator.split();
  const peer::Bytes msg = peer::str("\x38\x01");
  // The first transport message in each direction uses nonce 0.
  EXPECT_EQ(*conn->receive(peer::aead_seal(send_key, 0, {}, msg)), msg);
  auto opened = peer::aead_open(receive_key, 0, {}, *conn->send(msg));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, msg);
}
