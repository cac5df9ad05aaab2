// Two devices, each with its own database, talk through the protocol library with every key and session
// kept in the client store, inside the callers' transactions.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "devices.h"

namespace talvex::store {
namespace {

using brimsel::Bytes;
using brimsel::Context;
using brimsel::Error;
using testing::must;
using testing::receiveAt;
using testing::Rows;
using testing::sendTo;
using testing::TestDevice;
using testing::Wire;
using testing::uuid;

const UUID kAliceACI = uuid("a11ce000-0000-4000-8000-000000000001");
const UUID kAlicePNI = uuid("a11ce000-0000-4000-8000-000000000002");
const UUID kBobACI = uuid("b0b00000-0000-4000-8000-000000000001");
const UUID kBobPNI = uuid("b0b00000-0000-4000-8000-000000000002");
const UUID kCarolACI = uuid("ca201000-0000-4000-8000-000000000001");

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

Wire send(TestDevice& from, const sardeq::Address& to, std::string_view body) {
  return must(sendTo(from.ctx, from, to, body));
}
std::string receive(TestDevice& at, const ServiceID& scope, TestDevice& from, const Wire& w) {
  return text(must(receiveAt(at.ctx, at, scope, from, w)));
}

int64_t count(TestDevice& d, std::string_view table) {
  return testing::Int(d.db(), "SELECT count(*) FROM " + std::string(table));
}

struct Scope {
  const char* name;
  bool pni;
  bool oneTime;
};

class TwoDevices : public ::testing::TestWithParam<Scope> {};

TEST_P(TwoDevices, SessionFromBundleThenMessagesBothWaysOutOfOrderAndReplays) {
  const Scope p = GetParam();
  TestDevice alice(kAliceACI, kAlicePNI, 1, 100);
  TestDevice bob(kBobACI, kBobPNI, 2, 200);
  const ServiceID bobScope = p.pni ? bob.pni() : bob.aci();
  const sardeq::Address bobAddr = bob.address(bobScope);

  {
    sardeq::PreKeyBundle bundle = bob.publish(bobScope, p.oneTime);
    must(sardeq::ProcessPreKeyBundle(alice.ctx, bundle, bobAddr, alice.aciAddress(), *alice.dev->ACISessionStore,
                                     *alice.dev->ACIIdentityStore));
  }
  // The new session is listed for sending, and bob's identity is known to alice.
  auto tuples = must(alice.dev->ACISessionStore->AllSessionsForServiceID(alice.ctx, bobScope));
  ASSERT_EQ(tuples.size(), 1u);
  EXPECT_EQ(tuples[0].DeviceID, 2);
  EXPECT_EQ(must(tuples[0].Record.GetRemoteRegistrationID()), p.pni ? 201u : 200u);
  EXPECT_EQ(Rows(alice.db(), "SELECT their_service_id, trust_level FROM talvex_identity_keys"),
            std::vector<std::string>{bobScope.String() + "|TRUSTED_UNVERIFIED"});

  const int64_t kyberBefore = count(bob, "talvex_kyber_pre_keys");
  Wire first = send(alice, bobAddr, "bonjour");
  EXPECT_EQ(first.type, sardeq::CiphertextMessageType::PreKey);
  EXPECT_EQ(receive(bob, bobScope, alice, first), "bonjour");
  // The one-time pre-key and the (one-time) Kyber pre-key are used up; the session is stored in the scope
  // the message was addressed to.
  EXPECT_EQ(count(bob, "talvex_pre_keys"), 1);  // the signed pre-key stays
  EXPECT_EQ(count(bob, "talvex_kyber_pre_keys"), kyberBefore - 1);
  EXPECT_EQ(Rows(bob.db(), "SELECT service_id, their_service_id, their_device_id FROM talvex_sessions"),
            std::vector<std::string>{bobScope.String() + "|" + alice.aci().String() + "|1"});

  // Bob answers from the scope that holds the session.
  auto bobSessions = bob.dev->SessionStore(bobScope);
  auto bobIdentity = bob.dev->IdentityStore(bobScope);
  auto answer = must(sardeq::Encrypt(bob.ctx, brimsel::view("salut"), alice.aciAddress(), bobAddr, *bobSessions,
                                     *bobIdentity));
  Wire r1{must(answer.MessageType()), must(answer.Serialize())};
  EXPECT_EQ(r1.type, sardeq::CiphertextMessageType::Whisper);
  EXPECT_EQ(text(must(receiveAt(alice.ctx, alice, alice.aci(), bobAddr, r1))), "salut");

  // Out of order within the bound.
  std::vector<Wire> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(send(alice, bobAddr, "m" + std::to_string(i)));
  for (int i : {3, 0, 4, 1, 2}) EXPECT_EQ(receive(bob, bobScope, alice, batch[i]), "m" + std::to_string(i));

  // A replay: refused, and the stored session is unchanged.
  const auto before = Rows(bob.db(), "SELECT record FROM talvex_sessions");
  auto again = receiveAt(bob.ctx, bob, bobScope, alice, batch[1]);
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(again.error().message().find("message with old counter"), std::string::npos) << again.error().message();
  EXPECT_EQ(Rows(bob.db(), "SELECT record FROM talvex_sessions"), before);
}

INSTANTIATE_TEST_SUITE_P(Scopes, TwoDevices,
                         ::testing::Values(Scope{"AciWithOneTimePreKey", false, true},
                                           Scope{"AciWithoutOneTimePreKey", false, false},
                                           Scope{"PniWithOneTimePreKey", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Cipher, UnknownSessionIsCode80) {
  TestDevice alice(kAliceACI, kAlicePNI);
  TestDevice bob(kBobACI, kBobPNI, 2);
  TestDevice carol(kCarolACI, UUID{}, 3);
  auto none = sendTo(alice.ctx, alice, carol.aciAddress(), "x");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(sardeq::Is(none.error(), sardeq::ErrorCode::SessionNotFound));

  // Carol gets a Signal message of a session she never had.
  sardeq::PreKeyBundle bundle = bob.publish(bob.aci(), true);
  must(sardeq::ProcessPreKeyBundle(alice.ctx, bundle, bob.aciAddress(), alice.aciAddress(), *alice.dev->ACISessionStore,
                                   *alice.dev->ACIIdentityStore));
  Wire w = send(alice, bob.aciAddress(), "hello");
  EXPECT_EQ(receive(bob, bob.aci(), alice, w), "hello");
  Wire whisper = must(sendTo(bob.ctx, bob, alice.aciAddress(), "r"));
  EXPECT_EQ(receive(alice, alice.aci(), bob, whisper), "r");
  Wire next = send(alice, bob.aciAddress(), "for bob");
  ASSERT_EQ(next.type, sardeq::CiphertextMessageType::Whisper);
  auto got = receiveAt(carol.ctx, carol, carol.aci(), alice, next);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(sardeq::CodeOf(got.error()), sardeq::ErrorCode::SessionNotFound);
}

// A decryption inside a transaction that is rolled back leaves sessions, pre-keys and identities as they
// were, so the same message can be decrypted on its next delivery.
TEST(Cipher, RolledBackDecryptionChangesNothing) {
  TestDevice alice(kAliceACI, kAlicePNI);
  TestDevice bob(kBobACI, kBobPNI, 2);
  sardeq::PreKeyBundle bundle = bob.publish(bob.aci(), true);
  must(sardeq::ProcessPreKeyBundle(alice.ctx, bundle, bob.aciAddress(), alice.aciAddress(), *alice.dev->ACISessionStore,
                                   *alice.dev->ACIIdentityStore));
  Wire first = send(alice, bob.aciAddress(), "un");

  auto snapshot = [&] {
    std::vector<std::string> all;
    for (auto table : {"talvex_sessions", "talvex_pre_keys", "talvex_kyber_pre_keys", "talvex_identity_keys"})
      for (auto& r : Rows(bob.db(), std::string("SELECT * FROM ") + table)) all.push_back(r);
    return all;
  };
  auto decryptThenFail = [&](const Wire& w) {
    std::string plaintext;
    Error err = bob.dev->DoDecryptionTxn(bob.ctx, [&](const Context& tx) -> Error {
      auto pt = receiveAt(tx, bob, bob.aci(), alice, w);
      if (!pt) return pt.error();
      plaintext = text(*pt);
      return brimsel::newError("event handler failed");
    });
    EXPECT_EQ(err.message(), "event handler failed");
    return plaintext;
  };

  const auto before = snapshot();
  EXPECT_EQ(decryptThenFail(first), "un");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(receive(bob, bob.aci(), alice, first), "un");

  // The same for a Signal message on the established session.
  EXPECT_EQ(receive(alice, alice.aci(), bob, must(sendTo(bob.ctx, bob, alice.aciAddress(), "ok"))), "ok");
  Wire second = send(alice, bob.aciAddress(), "deux");
  const auto established = snapshot();
  EXPECT_EQ(decryptThenFail(second), "deux");
  EXPECT_EQ(snapshot(), established);
  EXPECT_EQ(receive(bob, bob.aci(), alice, second), "deux");
}

// A failing store makes the operation return the store's own error (here the database's), and the
// caller's transaction undoes the writes made before it.
TEST(Cipher, FailingStoreReturnsItsOwnErrorAndTheTransactionUndoesTheRest) {
  TestDevice alice(kAliceACI, kAlicePNI);
  TestDevice bob(kBobACI, kBobPNI, 2);
  sardeq::PreKeyBundle bundle = bob.publish(bob.aci(), true);
  must(sardeq::ProcessPreKeyBundle(alice.ctx, bundle, bob.aciAddress(), alice.aciAddress(), *alice.dev->ACISessionStore,
                                   *alice.dev->ACIIdentityStore));
  Wire first = send(alice, bob.aciAddress(), "x");
  testing::Exec(bob.db(),
                "CREATE TRIGGER no_sessions BEFORE INSERT ON talvex_sessions "
                "BEGIN SELECT RAISE(ABORT, 'sessions are read-only'); END;");
  Error err = bob.dev->DoDecryptionTxn(bob.ctx, [&](const Context& tx) -> Error {
    auto pt = receiveAt(tx, bob, bob.aci(), alice, first);
    return pt ? Error() : pt.error();
  });
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("sessions are read-only"), std::string::npos) << err.message();
  EXPECT_NE(brimsel::as<brimsel::sql::SqliteError>(err), nullptr);
  EXPECT_EQ(brimsel::as<sardeq::SignalError>(err), nullptr);
  // The identity saved before the failing write is gone with the transaction.
  EXPECT_EQ(count(bob, "talvex_identity_keys"), 0);
  EXPECT_EQ(count(bob, "talvex_pre_keys"), 2);
}

// The buffer keeps a plaintext under the hash of its ciphertext, written in the decryption's transaction:
// a second delivery of the same ciphertext is answered from it instead of being decrypted again (which
// the protocol would refuse, its key being used up).
TEST(Cipher, EventBufferDecryptsTheSameCiphertextOnce) {
  TestDevice alice(kAliceACI, kAlicePNI);
  TestDevice bob(kBobACI, kBobPNI, 2);
  sardeq::PreKeyBundle bundle = bob.publish(bob.aci(), true);
  must(sardeq::ProcessPreKeyBundle(alice.ctx, bundle, bob.aciAddress(), alice.aciAddress(), *alice.dev->ACISessionStore,
                                   *alice.dev->ACIIdentityStore));

  int decryptions = 0;
  auto deliver = [&](const Wire& w, uint64_t serverTimestamp) -> brimsel::Result<Bytes> {
    CiphertextHash hash;
    SHA256(w.bytes.data(), w.bytes.size(), hash.data());
    auto buffered = bob.dev->EventBuffer->GetBufferedEvent(bob.ctx, hash);
    if (!buffered) return std::unexpected(buffered.error());
    if (*buffered && (*buffered)->Plaintext) return *(*buffered)->Plaintext;
    Bytes out;
    Error err = bob.dev->DoDecryptionTxn(bob.ctx, [&](const Context& tx) -> Error {
      ++decryptions;
      auto pt = receiveAt(tx, bob, bob.aci(), alice, w);
      if (!pt) return pt.error();
      if (auto e = bob.dev->EventBuffer->PutBufferedEvent(tx, hash, *pt, serverTimestamp))
        return brimsel::wrap("failed to save decrypted event to buffer", e);
      out = std::move(*pt);
      return {};
    });
    if (err) return std::unexpected(err);
    return out;
  };

  Wire w1 = send(alice, bob.aciAddress(), "une fois");
  EXPECT_EQ(text(must(deliver(w1, 1000))), "une fois");
  EXPECT_EQ(text(must(deliver(w1, 1000))), "une fois");
  EXPECT_EQ(decryptions, 1);
  // Without the buffer the protocol refuses the second decryption.
  auto direct = receiveAt(bob.ctx, bob, bob.aci(), alice, w1);
  ASSERT_FALSE(direct.has_value());

  // A decryption whose buffer write fails is undone with it: the envelope decrypts on its next delivery.
  Wire w2 = send(alice, bob.aciAddress(), "deux");
  testing::Exec(bob.db(),
                "CREATE TRIGGER no_buffer BEFORE INSERT ON talvex_event_buffer "
                "BEGIN SELECT RAISE(ABORT, 'buffer full'); END;");
  auto failed = deliver(w2, 2000);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("failed to save decrypted event to buffer"), std::string::npos);
  testing::Exec(bob.db(), "DROP TRIGGER no_buffer;");
  EXPECT_EQ(text(must(deliver(w2, 2000))), "deux");

  // Once handled, the plaintext is cleared: a redelivery finds the row without plaintext.
  CiphertextHash h2;
  SHA256(w2.bytes.data(), w2.bytes.size(), h2.data());
  must(bob.dev->EventBuffer->ClearBufferedEventPlaintext(bob.ctx, h2));
  auto row = must(bob.dev->EventBuffer->GetBufferedEvent(bob.ctx, h2));
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(row->Plaintext.has_value());
  EXPECT_EQ(row->ServerTimestamp, 2000u);
}

// A changed identity key archives that account's sessions and is reported once the transaction that
// made the change has committed, never when it was rolled back.
TEST(Cipher, IdentityChangeIsReportedAfterCommit) {
  TestDevice alice(kAliceACI, kAlicePNI);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ServiceID> reported;
  alice.dev->SetIdentityChangeCallback([&](const ServiceID& id) {
    std::lock_guard lock(mu);
    reported.push_back(id);
    cv.notify_all();
  });

  {
    TestDevice bob(kBobACI, kBobPNI, 2);
    sardeq::PreKeyBundle bundle = bob.publish(bob.aci(), false);
    must(sardeq::ProcessPreKeyBundle(alice.ctx, bundle, bob.aciAddress(), alice.aciAddress(),
                                     *alice.dev->ACISessionStore, *alice.dev->ACIIdentityStore));
  }
  // Bob reinstalls: same account, new identity key.
  TestDevice bob(kBobACI, kBobPNI, 2);
  sardeq::PreKeyBundle fresh = bob.publish(bob.aci(), false);
  const auto before = Rows(alice.db(), "SELECT * FROM talvex_identity_keys");

  bool committed = false;
  Error err = alice.dev->DoDecryptionTxn(alice.ctx, [&](const Context& tx) -> Error {
    if (auto e = sardeq::ProcessPreKeyBundle(tx, fresh, bob.aciAddress(), alice.aciAddress(),
                                             *alice.dev->ACISessionStore, *alice.dev->ACIIdentityStore))
      return e;
    return brimsel::newError("rolled back");
  });
  EXPECT_EQ(err.message(), "rolled back");
  EXPECT_EQ(Rows(alice.db(), "SELECT * FROM talvex_identity_keys"), before);

  err = alice.dev->DoDecryptionTxn(alice.ctx, [&](const Context& tx) -> Error {
    if (auto e = sardeq::ProcessPreKeyBundle(tx, fresh, bob.aciAddress(), alice.aciAddress(),
                                             *alice.dev->ACISessionStore, *alice.dev->ACIIdentityStore))
      return e;
    alice.db()->afterCommit(tx, [&] {
      std::lock_guard lock(mu);
      committed = true;
    });
    std::lock_guard lock(mu);
    EXPECT_TRUE(reported.empty());  // not before the commit
    return {};
  });
  ASSERT_FALSE(err) << err.message();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !reported.empty(); }));
  EXPECT_TRUE(committed);
  EXPECT_EQ(reported, std::vector<ServiceID>{bob.aci()});
  lock.unlock();

  // The new session works; the old state is archived in the same record.
  Wire w = send(alice, bob.aciAddress(), "nouvelle clé");
  EXPECT_EQ(receive(bob, bob.aci(), alice, w), "nouvelle clé");
}

}  // namespace
}  // namespace talvex::store
