// Devices for the sealed-sender and group tests: one account's identity, in-memory identity, session and
// sender-key stores, sessions opened from bundles, and the test service's certificate authority.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "brimsel_native_server/server.h"
#include "sardeq/groupcipher.h"
#include "sardeq/kyberkey.h"
#include "sardeq/prekey.h"
#include "sardeq/sealedsender.h"
#include "sardeq/sessioncipher.h"

namespace sealedtest {

using brimsel::Bytes;
using brimsel::Context;
using brimsel::Error;
using namespace sardeq;

// Fixture helpers return values and cannot use ASSERT_ macros, so on failure must records the
// message as a gtest failure and aborts the whole process instead of returning.
template <class T>
T must(brimsel::Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().message();
    std::abort();
  }
  return std::move(*r);
}

// check() attaches this sentinel as the cause of every injected failure, so tests can recognise a
// store error with brimsel::is.
inline const brimsel::Sentinel ErrStoreBroken{"store is broken"};

// One device and its stores. Devices of one account share its identity key pair.
class Device : public IdentityKeyStore, public SessionStore, public SenderKeyStore {
 public:
  // A bad aci text aborts. Without accountPair a fresh identity pair is generated, so devices
  // built separately belong to different accounts; passing another device's pair makes them two
  // devices of one account.
  Device(const std::string& aci, uint32_t deviceID, uint32_t registrationID,
         std::shared_ptr<const IdentityKeyPair> accountPair = nullptr)
      : id(must(ServiceIDFromString(aci))),
        deviceID(deviceID),
        registration(registrationID),
        pair(accountPair ? std::move(accountPair) : std::make_shared<const IdentityKeyPair>(must(GenerateIdentityKeyPair()))) {}

  ServiceID id;
  uint32_t deviceID;
  uint32_t registration;
  std::shared_ptr<const IdentityKeyPair> pair;
  // Sessions are keyed by key(address); sender keys add "/" and the distribution UUID text, so one
  // sender can hold several distributions.
  std::map<std::string, Bytes> sessions, senderKeys;
  std::map<ServiceID, Bytes> identities;
  // Names the store method that should fail. GetIdentityKey, GetIdentityKeyPair, LoadSenderKey and
  // StoreSenderKey consult it; the other overrides ignore it.
  std::string failOn;
  // Both counters are bumped before the failure check, so a call that fails is still counted.
  int senderKeyLoads = 0, senderKeyStores = 0;

  Address address() const { return must(id.Address(deviceID)); }
  Bytes publicKey() const { return must(pair->GetPublicKey()->Serialize()); }

  Error check(const std::string& what) {
    // An Error with the ErrStoreBroken cause when `what` matches failOn; the empty Error means
    // success to the callers.
    if (failOn == what) return Error::withCause("store " + what + " failed", ErrStoreBroken);
    return {};
  }
  // For example, an address with name "abc" and device 2 gives the key "abc.2".
  static std::string key(const Address& a) { return must(a.Name()) + "." + std::to_string(must(a.DeviceID())); }

  brimsel::Result<std::optional<IdentityKey>> GetIdentityKey(const Context&, const ServiceID& s) override {
    if (auto e = check("GetIdentityKey")) return std::unexpected(e);
    auto it = identities.find(s);
    if (it == identities.end()) return std::optional<IdentityKey>();
    // A record is deserialized on every load, so each caller gets its own object built from the
    // stored bytes.
    return std::optional<IdentityKey>(must(DeserializeIdentityKey(it->second)));
  }
  brimsel::Result<std::shared_ptr<const IdentityKeyPair>> GetIdentityKeyPair(const Context&) override {
    if (auto e = check("GetIdentityKeyPair")) return std::unexpected(e);
    return pair;
  }
  brimsel::Result<uint32_t> GetLocalRegistrationID(const Context&) override { return registration; }
  // Trusts every identity in either direction, so no test is refused for an unknown or changed
  // key.
  brimsel::Result<bool> IsTrustedIdentity(const Context&, const ServiceID&, const IdentityKey&,
                                          SignalDirection) override {
    return true;
  }
  // Overwrites any earlier key for the same ServiceID and always returns false.
  brimsel::Result<bool> SaveIdentityKey(const Context&, const ServiceID& s, const IdentityKey& k) override {
    identities[s] = must(k.Serialize());
    return false;
  }
  // A missing session is an empty optional, not an error.
  brimsel::Result<std::optional<SessionRecord>> LoadSession(const Context&, const Address& a) override {
    auto it = sessions.find(key(a));
    if (it == sessions.end()) return std::optional<SessionRecord>();
    return std::optional<SessionRecord>(must(DeserializeSessionRecord(it->second)));
  }
  Error StoreSession(const Context&, const Address& a, const SessionRecord& r) override {
    sessions[key(a)] = must(r.Serialize());
    return {};
  }
  brimsel::Result<std::optional<SenderKeyRecord>> LoadSenderKey(const Context&, const Address& sender,
                                                                const UUID& distributionID) override {
    ++senderKeyLoads;
    if (auto e = check("LoadSenderKey")) return std::unexpected(e);
    auto it = senderKeys.find(key(sender) + "/" + distributionID.String());
    if (it == senderKeys.end()) return std::optional<SenderKeyRecord>();
    return std::optional<SenderKeyRecord>(must(DeserializeSenderKeyRecord(it->second)));
  }
  Error StoreSenderKey(const Context&, const Address& sender, const UUID& distributionID,
                       const SenderKeyRecord& record) override {
    ++senderKeyStores;
    if (auto e = check("StoreSenderKey")) return e;
    senderKeys[key(sender) + "/" + distributionID.String()] = must(record.Serialize());
    return {};
  }

  // Opens a session with `to` from a bundle of its published keys (signed and Kyber pre-keys).
  void openSessionWith(const Device& to) {
    // Fresh signed and Kyber pre-keys are made on every call and signed with `to`'s identity
    // private key over their serialized public forms. `to` is const and its stores are never
    // touched, so only this device's side of the session is stored.
    const PrivateKey spk = must(GeneratePrivateKey());
    const PublicKey spkPub = *must(spk.GetPublicKey());
    const KyberKeyPair kyber = must(KyberKeyPairGenerate());
    const KyberPublicKey kyberPub = must(kyber.GetPublicKey());
    const Bytes spkSig = must(to.pair->GetPrivateKey().Sign(must(spkPub.Serialize())));
    const Bytes kyberSig = must(to.pair->GetPrivateKey().Sign(must(kyberPub.Serialize())));
    // The Kyber key passed in the bundle is a new object rebuilt from kyberPub's serialized bytes.
    const PreKeyBundle bundle =
        must(NewPreKeyBundle(to.registration, to.deviceID, 0, std::nullopt, 1, spkPub, spkSig, 2,
                             std::optional<KyberPublicKey>(must(DeserializeKyberPublicKey(must(kyberPub.Serialize())))),
                             kyberSig, must(to.pair->GetIdentityKey())));
    // This device serves as both session and identity store, so the new session lands in its
    // sessions map under key(to.address()).
    const Error err = ProcessPreKeyBundle(Context(), bundle, to.address(), address(), *this, *this);
    ASSERT_FALSE(err) << err.message();
  }
};

// The test service: a trust root and a server key that issue sender certificates.
struct Service {
  // Every Service generates its own authority, so two Service objects have different trust roots;
  // tests use this to get a root that does not match.
  brimsel::native::server::CertificateAuthority ca = brimsel::native::server::CertificateAuthority::generate();
  // The roots hold the base64 text of this authority's trust-root public key.
  TrustRoots roots{{brimsel::base64Encode(ca.trust_root_public_key())}};

  // The certificate binds the device's UUID, device id and serialized identity public key to the
  // given expiry in milliseconds; a refusal by the authority aborts.
  SenderCertificate certificate(const Device& d, uint64_t expirationMs, const std::string& phone = "+33612345678") {
    auto issued = ca.issue({d.id.UUID.String(), phone, d.deviceID, d.publicKey(), expirationMs});
    if (!issued) {
      ADD_FAILURE() << issued.error().message;
      std::abort();
    }
    return must(DeserializeSenderCertificate(*issued));
  }
};

}  // namespace sealedtest
