// A linked device in a temporary database of its own, with the pre-keys it publishes, for the tests of
// the stores that the protocol library calls.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "sardeq/kyberprekey.h"
#include "sardeq/prekey.h"
#include "sardeq/sessioncipher.h"
#include "sardeq/signedprekey.h"
#include "talvex/store/container.h"
#include "testutil.h"

namespace talvex::store::testing {

// Unwraps a Result for setup code that cannot go on without the value: on error the message goes
// to gtest through ADD_FAILURE and the process aborts, so later tests in the binary do not run
// either. ASSERT_* could not be used here, since it only returns from functions returning void.
template <class T>
T must(brimsel::Result<T> r) {
  if (!r.has_value()) {
    ADD_FAILURE() << r.error().message();
    std::abort();
  }
  return std::move(*r);
}
// Overload for calls that return a bare Error: a false Error means success and passes, a set one
// fails the same way as above.
inline void must(const brimsel::Error& err) {
  if (err) {
    ADD_FAILURE() << err.message();
    std::abort();
  }
}

// Identifiers of the tests: the account's own, and two other people's.
inline const UUID kOwnACI = uuid("11111111-1111-4111-8111-111111111111");
inline const UUID kOwnPNI = uuid("22222222-2222-4222-8222-222222222222");
inline const UUID kPersonACI = uuid("a1a1a1a1-0000-4000-8000-000000000001");
inline const UUID kPersonPNI = uuid("b2b2b2b2-0000-4000-8000-000000000002");
inline const UUID kSecondACI = uuid("c3c3c3c3-0000-4000-8000-000000000003");
inline const UUID kSecondPNI = uuid("d4d4d4d4-0000-4000-8000-000000000004");

// Each device owns its own TempDB, so two devices in one test share nothing but what the helpers
// pass between them, such as a bundle or a Wire.
class TestDevice {
 public:
  // With a PNI identity unless pni is nil.
  TestDevice(const UUID& aci, const UUID& pni, int deviceID = 1, uint32_t registrationID = 4242) {
    container = NewStore(tmp.db(), brimsel::Logger());
    must(container->Upgrade(ctx));
    DeviceData d;
    d.ACI = aci;
    d.PNI = pni;
    d.ACIIdentityKeyPair = std::make_shared<const sardeq::IdentityKeyPair>(must(sardeq::GenerateIdentityKeyPair()));
    // Without a PNI the PNI pair stays unset; the IdentityStoreNoPNI test relies on such a device.
    if (!pni.IsNil())
      d.PNIIdentityKeyPair = std::make_shared<const sardeq::IdentityKeyPair>(must(sardeq::GenerateIdentityKeyPair()));
    d.ACIRegistrationID = registrationID;
    // The PNI registration id is the ACI one plus one: 4242 gives 4243 by default, and publish
    // picks the one of the scope.
    d.PNIRegistrationID = registrationID + 1;
    d.DeviceID = deviceID;
    d.Password = "pw";
    must(container->PutDevice(ctx, d));
    // The device is read back so the tests use the DevicePtr the container hands out, whose scoped
    // stores the helpers below call.
    dev = must(container->DeviceByACI(ctx, aci));
  }

  const brimsel::sql::DatabasePtr& db() const { return tmp.db(); }
  ServiceID aci() const { return dev->ACIServiceID(); }
  ServiceID pni() const { return dev->PNIServiceID(); }
  sardeq::Address address(const ServiceID& id) const { return must(id.Address(static_cast<uint64_t>(dev->DeviceID))); }
  sardeq::Address aciAddress() const { return address(aci()); }

  // The own key pair of a scope.
  IdentityKeyPairPtr pair(const ServiceID& scope) const {
    // Any scope other than the own ACI gets the PNI pair, which is empty for a device built with a
    // nil PNI.
    return scope == aci() ? dev->ACIIdentityKeyPair : dev->PNIIdentityKeyPair;
  }

  // Stores a signed pre-key, a Kyber pre-key (last-resort or not) and, when asked, a one-time pre-key in
  // the scope's store, and returns the bundle a peer would fetch.
  sardeq::PreKeyBundle publish(const ServiceID& scope, bool oneTime, uint32_t signedID = 3, uint32_t kyberID = 11,
                               uint32_t oneTimeID = 7, bool lastResort = false) {
    // Both pre-keys are signed with the scope's identity private key over their serialized public
    // keys, so the bundle matches the identity key it carries.
    auto store = dev->PreKeyStore(scope);
    auto keys = pair(scope);
    const auto now = std::chrono::system_clock::now();
    sardeq::PrivateKey spk = must(sardeq::GeneratePrivateKey());
    sardeq::PublicKey spkPub = std::move(*must(spk.GetPublicKey()));
    const brimsel::Bytes spkSig = must(keys->privateKey.Sign(must(spkPub.Serialize())));
    must(store->StoreSignedPreKey(ctx, signedID,
                                  must(sardeq::NewSignedPreKeyRecordFromPrivateKey(signedID, now, spk, spkSig))));
    sardeq::KyberKeyPair kyber = must(sardeq::KyberKeyPairGenerate());
    std::optional<sardeq::KyberPublicKey> kyberPub = must(kyber.GetPublicKey());
    const brimsel::Bytes kyberSig = must(keys->privateKey.Sign(must(kyberPub->Serialize())));
    auto kyberRec = must(sardeq::NewKyberPreKeyRecord(kyberID, now, kyber, kyberSig));
    must(lastResort ? store->StoreLastResortKyberPreKey(ctx, kyberID, kyberRec)
                    : store->StoreKyberPreKey(ctx, kyberID, kyberRec));
    std::optional<sardeq::PublicKey> opkPub;
    if (oneTime) {
      // StorePreKey with id 0 stores the record under its own id, oneTimeID, as the storing rule
      // in keys_test checks.
      auto rec = must(sardeq::NewPreKeyRecordFromPrivateKey(oneTimeID, must(sardeq::GeneratePrivateKey())));
      must(store->StorePreKey(ctx, 0, rec));
      opkPub = must(rec.GetPublicKey());
    }
    const uint32_t reg = scope == aci() ? dev->ACIRegistrationID : dev->PNIRegistrationID;
    // Without a one-time key opkPub stays empty, so the bundle carries no one-time pre-key
    // although oneTimeID is still passed.
    return must(sardeq::NewPreKeyBundle(reg, static_cast<uint32_t>(dev->DeviceID), oneTimeID, opkPub, signedID, spkPub,
                                        spkSig, kyberID, kyberPub, kyberSig, must(keys->GetIdentityKey())));
  }

  // Declared first, so it is destroyed last: the temporary database outlives the container and
  // device built on it.
  TempDB tmp;
  brimsel::Context ctx;
  std::shared_ptr<Container> container;
  DevicePtr dev;
};

// A message on the wire: its type and bytes.
struct Wire {
  // Tells receiveAt which deserializer and decrypt call to use: pre-key messages and ordinary ones
  // are handled differently.
  sardeq::CiphertextMessageType type;
  brimsel::Bytes bytes;
};

// Sends from the sender's ACI to the receiver's address `to`.
inline brimsel::Result<Wire> sendTo(const brimsel::Context& ctx, TestDevice& from, const sardeq::Address& to,
                                    std::string_view text) {
  // Always encrypts with the sender's ACI address and ACI stores, whatever scope the receiver's
  // address belongs to; errors are returned so a test can expect a failure.
  auto m = sardeq::Encrypt(ctx, brimsel::view(text), to, from.aciAddress(), *from.dev->ACISessionStore,
                           *from.dev->ACIIdentityStore);
  if (!m) return std::unexpected(m.error());
  return Wire{must(m->MessageType()), must(m->Serialize())};
}

// Decrypts at the receiver's scope `at` a message from the sender's ACI.
inline brimsel::Result<brimsel::Bytes> receiveAt(const brimsel::Context& ctx, TestDevice& at, const ServiceID& scope,
                                                 const sardeq::Address& sender, const Wire& w) {
  // All stores are those of the receiving scope, so a message sent to the PNI address is decrypted
  // with PNI sessions and pre-keys.
  auto sessions = at.dev->SessionStore(scope);
  auto identities = at.dev->IdentityStore(scope);
  auto preKeys = at.dev->PreKeyStore(scope);
  if (w.type == sardeq::CiphertextMessageType::PreKey) {
    auto m = sardeq::DeserializePreKeyMessage(w.bytes);
    if (!m) return std::unexpected(m.error());
    // The one per-scope pre-key store serves all three pre-key store parameters.
    return sardeq::DecryptPreKey(ctx, *m, sender, at.address(scope), *sessions, *identities, *preKeys,
                                 *preKeys, *preKeys);
  }
  auto m = sardeq::DeserializeMessage(w.bytes);
  if (!m) return std::unexpected(m.error());
  return sardeq::Decrypt(ctx, *m, sender, at.address(scope), *sessions, *identities);
}
inline brimsel::Result<brimsel::Bytes> receiveAt(const brimsel::Context& ctx, TestDevice& at, const ServiceID& scope,
                                                 TestDevice& from, const Wire& w) {
  return receiveAt(ctx, at, scope, from.aciAddress(), w);
}

}  // namespace talvex::store::testing
