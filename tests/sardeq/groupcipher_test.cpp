// Sender keys through the binding: three members exchange group messages; a member without the sender's
// distribution message gets the no-session error, not garbage; Process and ProcessSenderKeyDistributionMessage
// agree; a distribution message describes the stored state; failing stores give their own errors.
#include <gtest/gtest.h>

#include "sardeq/storeutil.h"
#include "sealed_fixture.h"

namespace {

using namespace sealedtest;

// Three members share one distribution UUID. Each member is also its own store, so its senderKeys
// map and counters can be inspected.
struct Group : ::testing::Test {
  Device alice{"9d0652a3-dcc3-4d11-975f-74d61598733f", 1, 101};
  Device bob{"e9b3b6c4-0b0e-4a38-8f2b-6b3f2f3e1d11", 2, 201};
  Device carol{"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", 1, 301};
  const UUID distribution = must(UUID::Parse("5a1c4402-8e10-4c6b-9d2e-0f3177801234"));

  // Makes a distribution message for the member and serializes it. A repeated call describes the
  // state already stored instead of starting a new one.
  Bytes distributionOf(Device& d) {
    return must(must(NewSenderKeyDistributionMessage(Context(), d.address(), distribution, d)).Serialize());
  }
  // Returns an Error that is empty on success, which is why the callers use ASSERT_FALSE.
  Error give(Device& from, Device& to, const Bytes& skdm) {
    const auto m = must(DeserializeSenderKeyDistributionMessage(skdm));
    return ProcessSenderKeyDistributionMessage(Context(), m, from.address(), to);
  }
  // Every group message must report the SenderKey type before it is serialized.
  Bytes send(Device& from, const std::string& text) {
    const CiphertextMessage m = must(GroupEncrypt(Context(), Bytes(text.begin(), text.end()), from.address(), distribution, from));
    EXPECT_EQ(must(m.MessageType()), CiphertextMessageType::SenderKey);
    return must(m.Serialize());
  }
  // Passes a decryption error through unchanged, so its code or sentinel can be checked by the
  // caller.
  brimsel::Result<std::string> read(Device& at, Device& from, const Bytes& message) {
    auto r = GroupDecrypt(Context(), message, from.address(), at);
    if (!r) return std::unexpected(r.error());
    return std::string(r->begin(), r->end());
  }
};

// Every member first gives its distribution message to the two others, six deliveries in all,
// before anyone sends. Two rounds then check that messages after the first still decrypt for every
// other member.
TEST_F(Group, ThreeMembersExchangeMessages) {
  Device* all[] = {&alice, &bob, &carol};
  for (Device* from : all) {
    const Bytes skdm = distributionOf(*from);
    for (Device* to : all) {
      if (to != from) {
        ASSERT_FALSE(give(*from, *to, skdm));
      }
    }
  }
  for (int round = 0; round < 2; ++round) {
    for (Device* from : all) {
      // For example "9d0652a3 #0" for Alice's first message.
      const std::string text = from->id.String().substr(0, 8) + " #" + std::to_string(round);
      const Bytes m = send(*from, text);
      for (Device* to : all) {
        if (to != from) {
          EXPECT_EQ(must(read(*to, *from, m)), text);
        }
      }
    }
  }
}

TEST_F(Group, AMemberWithoutTheDistributionMessageGetsAnErrorNotGarbage) {
  ASSERT_FALSE(give(alice, bob, distributionOf(alice)));
  const Bytes m = send(alice, "for the members");
  EXPECT_EQ(must(read(bob, alice, m)), "for the members");
  // Carol never received Alice's distribution message, so reading must fail with SessionNotFound
  // instead of returning bytes.
  auto r = read(carol, alice, m);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrorCode::SessionNotFound)) << r.error().message();
  EXPECT_EQ(CodeOf(r.error()), ErrorCode::SessionNotFound);
}

TEST_F(Group, ProcessAndProcessSenderKeyDistributionMessageHaveTheSameEffect) {
  const Bytes skdm = distributionOf(alice);
  ASSERT_FALSE(give(alice, bob, skdm));
  const auto m = must(DeserializeSenderKeyDistributionMessage(skdm));
  ASSERT_FALSE(m.Process(Context(), alice.address(), carol));
  ASSERT_EQ(bob.senderKeys.size(), 1u);
  // Bob processed the message through give and Carol through Process. Both must have stored
  // identical record bytes.
  EXPECT_EQ(bob.senderKeys.begin()->second, carol.senderKeys.begin()->second);
  const Bytes message = send(alice, "same");
  EXPECT_EQ(must(read(bob, alice, message)), "same");
  EXPECT_EQ(must(read(carol, alice, message)), "same");
}

TEST_F(Group, ADistributionMessageDescribesTheStoredStateWithoutStartingANewOne) {
  const Bytes first = distributionOf(alice);
  // One store write after the first distribution message. A second call must return the same bytes
  // without writing again.
  ASSERT_EQ(alice.senderKeyStores, 1);
  EXPECT_EQ(distributionOf(alice), first);
  EXPECT_EQ(alice.senderKeyStores, 1);
  // Another distribution id is another state.
  const UUID other = must(UUID::Parse("00000000-0000-4000-8000-000000000001"));
  must(NewSenderKeyDistributionMessage(Context(), alice.address(), other, alice));
  // Another distribution id adds a second record alongside the first, for two in all.
  EXPECT_EQ(alice.senderKeys.size(), 2u);
}

TEST_F(Group, EncryptingWithoutAStateIsNoSession) {
  auto r = GroupEncrypt(Context(), Bytes{1}, alice.address(), distribution, alice);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrorCode::SessionNotFound));
}

TEST_F(Group, FailingStoresGiveTheirOwnErrors) {
  const Bytes skdm = distributionOf(alice);
  for (const char* what : {"LoadSenderKey", "StoreSenderKey"}) {
    // Makes the named store method of Bob fail. The error must be the store's own sentinel and
    // carry no library code.
    bob.failOn = what;
    const Error err = give(alice, bob, skdm);
    ASSERT_TRUE(err) << what;
    EXPECT_TRUE(brimsel::is(err, ErrStoreBroken)) << err.message();
    EXPECT_FALSE(CodeOf(err).has_value());
  }
  bob.failOn.clear();
  ASSERT_FALSE(give(alice, bob, skdm));
  const Bytes m = send(alice, "x");
  bob.failOn = "StoreSenderKey";
  // A store failure while decrypting or encrypting comes back as the store's error too.
  EXPECT_TRUE(brimsel::is(read(bob, alice, m).error(), ErrStoreBroken));
  alice.failOn = "LoadSenderKey";
  EXPECT_TRUE(brimsel::is(GroupEncrypt(Context(), Bytes{1}, alice.address(), distribution, alice).error(), ErrStoreBroken));
  // Even after the failures above, no store remains registered.
  EXPECT_EQ(detail::registeredStores(), 0u);
  bob.failOn.clear();
  // The failed attempt did not stop Bob from reading the same message once his store works again.
  EXPECT_EQ(must(read(bob, alice, m)), "x");
}

TEST_F(Group, RecordsRoundTripAndCloneAsTheStoreKeepsThem) {
  ASSERT_FALSE(give(alice, bob, distributionOf(alice)));
  for (Device* d : {&alice, &bob}) {
    const Bytes stored = d->senderKeys.begin()->second;
    const SenderKeyRecord r = must(DeserializeSenderKeyRecord(stored));
    EXPECT_EQ(must(r.Serialize()), stored);
    EXPECT_EQ(must(must(r.Clone()).Serialize()), stored);
  }
  // Malformed bytes and empty input must both fail to deserialize.
  EXPECT_FALSE(DeserializeSenderKeyRecord(Bytes{0x28, 9}).has_value());
  EXPECT_FALSE(DeserializeSenderKeyDistributionMessage(Bytes{}).has_value());
}

}  // namespace
