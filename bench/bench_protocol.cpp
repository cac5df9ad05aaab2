// The protocol library through its typed binding, each operation beside the raw primitives of
// OpenSSL and libsodium that it cannot do without, timed in the same run: session set-up,
// encrypt and decrypt, sealing and opening, and ML-KEM-1024. Debian 12's OpenSSL 3.0 and
// libsodium have no ML-KEM, so ML-KEM-1024 stands beside the X25519 agreement it is paired with.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "base/context.h"
#include "bench_util.h"
#include "brimsel_native_server/server.h"
#include "crypto/mlkem.h"
#include "sardeq/identitykey.h"
#include "sardeq/kyberprekey.h"
#include "sardeq/prekey.h"
#include "sardeq/sealedsender.h"
#include "sardeq/sessioncipher.h"
#include "sardeq/signedprekey.h"

using namespace benchutil;
using brimsel::Bytes;
using brimsel::Context;
using brimsel::Error;
using namespace sardeq;

namespace {

// Unwraps a successful Result, or prints its error and ends the benchmark.
template <class T>
T must(brimsel::Result<T> r) {
  if (!r) {
    fprintf(stderr, "bench_protocol: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}
// The same for calls that return only an Error.
void must(const Error& e) {
  if (e) {
    fprintf(stderr, "bench_protocol: %s\n", e.message().c_str());
    std::exit(1);
  }
}

// Every store of one device, in memory, keeping serialized records as a store does.
class Device : public SessionStore,
               public IdentityKeyStore,
               public PreKeyStore,
               public SignedPreKeyStore,
               public KyberPreKeyStore {
 public:
  // Each device parses its service id and generates a fresh identity key pair once; every later
  // session uses that pair.
  Device(const std::string& aci, uint32_t registrationID)
      : id(must(ServiceIDFromString(aci))),
        registration(registrationID),
        pair(std::make_shared<const IdentityKeyPair>(must(GenerateIdentityKeyPair()))) {}

  ServiceID id;
  uint32_t registration;
  std::shared_ptr<const IdentityKeyPair> pair;
  // Sessions are keyed by name and device id, as key() builds them, for example "<aci>.1".
  std::map<std::string, Bytes> sessions;
  std::map<ServiceID, Bytes> identities;
  std::map<uint32_t, Bytes> signedPreKeys, kyberPreKeys;

  Address address() const { return must(id.Address(1)); }
  static std::string key(const Address& a) { return must(a.Name()) + "." + std::to_string(must(a.DeviceID())); }

  // Every load deserializes the stored bytes and every store serializes, so the timed operations
  // include the record encoding a persistent store would do.
  brimsel::Result<std::optional<SessionRecord>> LoadSession(const Context&, const Address& a) override {
    auto it = sessions.find(key(a));
    if (it == sessions.end()) return std::optional<SessionRecord>();
    return std::optional<SessionRecord>(must(DeserializeSessionRecord(it->second)));
  }
  Error StoreSession(const Context&, const Address& a, const SessionRecord& r) override {
    sessions[key(a)] = must(r.Serialize());
    return {};
  }
  brimsel::Result<std::optional<IdentityKey>> GetIdentityKey(const Context&, const ServiceID& s) override {
    auto it = identities.find(s);
    if (it == identities.end()) return std::optional<IdentityKey>();
    return std::optional<IdentityKey>(must(DeserializeIdentityKey(it->second)));
  }
  brimsel::Result<std::shared_ptr<const IdentityKeyPair>> GetIdentityKeyPair(const Context&) override { return pair; }
  brimsel::Result<uint32_t> GetLocalRegistrationID(const Context&) override { return registration; }
  // Every identity is trusted, so no set-up in the loops is stopped by an identity check.
  brimsel::Result<bool> IsTrustedIdentity(const Context&, const ServiceID&, const IdentityKey&, SignalDirection) override {
    return true;
  }
  brimsel::Result<bool> SaveIdentityKey(const Context&, const ServiceID& s, const IdentityKey& k) override {
    identities[s] = must(k.Serialize());
    return false;
  }
  // The bundle from publish carries no one-time pre-key, so these pre-key calls keep and return
  // nothing.
  brimsel::Result<std::optional<PreKeyRecord>> LoadPreKey(const Context&, uint32_t) override {
    return std::optional<PreKeyRecord>();
  }
  Error RemovePreKey(const Context&, uint32_t) override { return {}; }
  Error StorePreKey(const Context&, uint32_t, const PreKeyRecord&) override { return {}; }
  brimsel::Result<std::optional<SignedPreKeyRecord>> LoadSignedPreKey(const Context&, uint32_t id) override {
    auto it = signedPreKeys.find(id);
    if (it == signedPreKeys.end()) return std::optional<SignedPreKeyRecord>();
    return std::optional<SignedPreKeyRecord>(must(DeserializeSignedPreKeyRecord(it->second)));
  }
  Error StoreSignedPreKey(const Context&, uint32_t id, const SignedPreKeyRecord& r) override {
    signedPreKeys[id] = must(r.Serialize());
    return {};
  }
  brimsel::Result<std::optional<KyberPreKeyRecord>> LoadKyberPreKey(const Context&, uint32_t id) override {
    auto it = kyberPreKeys.find(id);
    if (it == kyberPreKeys.end()) return std::optional<KyberPreKeyRecord>();
    return std::optional<KyberPreKeyRecord>(must(DeserializeKyberPreKeyRecord(it->second)));
  }
  // Nothing is marked used, so the last-resort Kyber key stays loadable for each repeated set-up.
  Error MarkKyberPreKeyUsed(const Context&, uint32_t) override { return {}; }
  Error StoreKyberPreKey(const Context&, uint32_t id, const KyberPreKeyRecord& r) override {
    kyberPreKeys[id] = must(r.Serialize());
    return {};
  }

  // Publishes a signed pre-key (id 3) and a last-resort Kyber pre-key (id 11): every set-up
  // from this bundle does the same work.
  PreKeyBundle publish() {
    const auto t = std::chrono::system_clock::now();
    PrivateKey spk = must(GeneratePrivateKey());
    PublicKey spkPub = std::move(*must(spk.GetPublicKey()));
    // The identity key signs the serialized signed pre-key, and below the Kyber key, so the
    // receiver's two signature checks pass.
    const Bytes spkSig = must(pair->privateKey.Sign(must(spkPub.Serialize())));
    signedPreKeys[3] = must(must(NewSignedPreKeyRecordFromPrivateKey(3, t, spk, spkSig)).Serialize());
    KyberKeyPair kyber = must(KyberKeyPairGenerate());
    KyberPublicKey kyberPub = must(kyber.GetPublicKey());
    const Bytes kyberSig = must(pair->privateKey.Sign(must(kyberPub.Serialize())));
    kyberPreKeys[11] = must(must(NewKyberPreKeyRecord(11, t, kyber, kyberSig)).Serialize());
    // Registration id, device 1, no one-time pre-key (id 0, nullopt), signed pre-key 3 and Kyber
    // pre-key 11 with their signatures, and the identity key.
    return must(NewPreKeyBundle(registration, 1, 0, std::nullopt, 3, spkPub, spkSig, 11,
                                std::optional<KyberPublicKey>(std::move(kyberPub)), kyberSig,
                                must(pair->GetIdentityKey())));
  }
};

// Encrypts with the sender's stores, serializes to wire bytes and deserializes them as a receiver
// would. It calls DecryptPreKey while the message still carries session set-up and Decrypt
// otherwise, and returns the recovered plaintext.
Bytes deliver(const Context& ctx, Device& from, Device& to, const Bytes& plaintext) {
  CiphertextMessage m = must(Encrypt(ctx, plaintext, to.address(), from.address(), from, from));
  const Bytes wire = must(m.Serialize());
  if (must(m.MessageType()) == CiphertextMessageType::PreKey) {
    return must(DecryptPreKey(ctx, must(DeserializePreKeyMessage(wire)), from.address(), to.address(), to, to, to,
                              to, to));
  }
  return must(Decrypt(ctx, must(DeserializeMessage(wire)), from.address(), to.address(), to, to));
}

// ---- raw primitives ----
struct Raw {
  // sk and pk form an X25519 pair. msg is 64 bytes with the first set to 1 and the rest 0, signed
  // once in the constructor so verify can check it.
  unsigned char sk[32], pk[32], peer[32], out[32];
  unsigned char edPk[32], edSk[64], sig[64];
  unsigned char msg[64] = {1};
  Bytes aesKey = Bytes(32, 7), iv = Bytes(16, 9), buf = Bytes(256, 5), outBuf = Bytes(512);
  Raw() {
    randombytes_buf(sk, sizeof sk);
    crypto_scalarmult_base(pk, sk);
    // Using pk as a scalar yields a second valid public point, which serves as the peer for agree.
    crypto_scalarmult_base(peer, pk);
    crypto_sign_keypair(edPk, edSk);
    crypto_sign_detached(sig, nullptr, msg, sizeof msg, edSk);
  }
  void agree() {
    // A failing primitive aborts rather than being timed as a fast call.
    if (crypto_scalarmult(out, sk, peer) != 0) std::abort();
  }
  void keygen() {
    randombytes_buf(sk, sizeof sk);
    crypto_scalarmult_base(pk, sk);
  }
  void verify() {
    if (crypto_sign_verify_detached(sig, msg, sizeof msg, edPk) != 0) std::abort();
  }
  void hmac(size_t n) {
    unsigned int len = 0;
    // HMAC-SHA256 over the first n bytes of buf. buf holds 256 bytes, so n may be 160 or 256, and
    // outBuf has room for the 32-byte tag.
    HMAC(EVP_sha256(), aesKey.data(), 32, buf.data(), n, outBuf.data(), &len);
  }
  void aes(const EVP_CIPHER* cipher, size_t n) {
    // The context is created and freed on every call, so each timing includes set-up, as
    // encrypting one message would.
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(c, cipher, nullptr, aesKey.data(), iv.data());
    EVP_EncryptUpdate(c, outBuf.data(), &len, buf.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(c, outBuf.data() + len, &len);
    EVP_CIPHER_CTX_free(c);
  }
};

double us(double ns) { return ns / 1000.0; }

}  // namespace

int main() {
  // libsodium must initialise before randombytes_buf and the key functions in Raw are used.
  if (sodium_init() < 0) return 1;
  const Context ctx;
  Raw raw;
  // Each raw figure is the per-call time nsPerOp reports for the lambda, in nanoseconds, converted
  // to microseconds by us().
  const double x25519 = nsPerOp([&] { raw.agree(); });
  const double keygen = nsPerOp([&] { raw.keygen(); });
  const double verify = nsPerOp([&] { raw.verify(); });
  const double hmac = nsPerOp([&] { raw.hmac(160); });
  const double cbc = nsPerOp([&] { raw.aes(EVP_aes_256_cbc(), 160); });
  const double ctr = nsPerOp([&] { raw.aes(EVP_aes_256_ctr(), 256); });
  const Bytes plaintext(160, 'x');

  // Session set-up: the sender processes the bundle and encrypts, the receiver decrypts the
  // pre-key message (3 agreements and a key pair on one side, 3 agreements on the other, 2
  // signature checks, then the message).
  Device alice("aaaaaaaa-0000-4000-8000-000000000001", 101);
  Device bob("bbbbbbbb-0000-4000-8000-000000000002", 202);
  const PreKeyBundle bundle = bob.publish();
  const double setup = nsPerOp([&] {
    // Both session maps are cleared on every call, so each call builds a session from the bundle
    // instead of reusing the previous one.
    alice.sessions.clear();
    bob.sessions.clear();
    must(ProcessPreKeyBundle(ctx, bundle, bob.address(), alice.address(), alice, alice));
    deliver(ctx, alice, bob, plaintext);
  });
  // The raw floor adds 6 agreements, one key pair, 2 signature checks, AES-256-CBC both ways and 6
  // HMACs of 160 bytes.
  const double setupRaw = 6 * x25519 + keygen + 2 * verify + 2 * cbc + 6 * hmac;
  print({"protocol: session set-up (bundle, first message, its decryption)", us(setup), "us", us(setupRaw),
         "raw: 6 X25519 + key pair + 2 Ed25519 checks + AES + HMAC; ML-KEM not in the raw", false, 1, true});

  // Encrypt and decrypt in an established session (both sides have spoken).
  deliver(ctx, bob, alice, plaintext);
  deliver(ctx, alice, bob, plaintext);
  const double message = nsPerOp([&] { deliver(ctx, alice, bob, plaintext); });
  // Per message the raw floor is CBC encrypt and decrypt plus 6 HMACs.
  const double messageRaw = 2 * cbc + 6 * hmac;
  print({"protocol: encrypt + decrypt one 160-byte message", us(message), "us", us(messageRaw),
         "raw: AES-256-CBC both ways + 6 HMAC-SHA256", false, 1, true});

  // Sealing and opening (the sender's certificate issued by a test authority).
  auto ca = brimsel::native::server::CertificateAuthority::generate();
  const Bytes alicePub = must(alice.pair->GetPublicKey()->Serialize());
  auto issued = ca.issue({"aaaaaaaa-0000-4000-8000-000000000001", "+33612345678", 1, alicePub,
                          static_cast<uint64_t>(4102444800000)});
  if (!issued) return 1;
  const SenderCertificate cert = must(DeserializeSenderCertificate(*issued));
  // The inner message is encrypted once, outside the loop, so only sealing and opening are timed.
  // Opening stops at the unidentified-sender content and does not decrypt the inner message.
  CiphertextMessage inner = must(Encrypt(ctx, plaintext, bob.address(), alice.address(), alice, alice));
  const UnidentifiedSenderMessageContent usmc =
      must(NewUnidentifiedSenderMessageContent(inner, cert, UnidentifiedSenderMessageContentHint::Default, std::nullopt));
  const double seal = nsPerOp([&] {
    const Bytes sealed = must(SealedSenderEncrypt(ctx, usmc, bob.address(), alice));
    (void)must(SealedSenderDecryptToUSMC(ctx, sealed, bob));
  });
  // The raw floor is 4 agreements, one ephemeral key pair, 2 AES-256-CTR passes over 256 bytes and
  // 4 HMACs.
  const double sealRaw = 4 * x25519 + keygen + 2 * ctr + 4 * hmac;
  print({"protocol: seal + open one sealed-sender message", us(seal), "us", us(sealRaw),
         "raw: 4 X25519 + key pair + 2 AES-256-CTR + 4 HMAC", false, 1, true});

  // ML-KEM-1024, ours, beside X25519 (key pair + agreement on each side).
  namespace mlkem = brimsel::native::mlkem1024;
  const mlkem::KeyPair kp = mlkem::generate();
  mlkem::Encapsulation enc = mlkem::encapsulate(kp.encapsulation_key);
  // A new key pair is generated on every call, so the figure covers key generation, encapsulation
  // and decapsulation together.
  const double kem = nsPerOp([&] {
    const mlkem::KeyPair k = mlkem::generate();
    const mlkem::Encapsulation e = mlkem::encapsulate(k.encapsulation_key);
    (void)mlkem::decapsulate(k.decapsulation_key, e.ciphertext);
  });
  (void)enc;
  // Set against two X25519 key pairs and two agreements, one of each per side.
  print({"protocol: ML-KEM-1024 key pair + encapsulate + decapsulate", us(kem), "us", us(2 * keygen + 2 * x25519),
         "raw: X25519 key pair + agreement on each side (no raw ML-KEM in OpenSSL 3.0 or libsodium)", false, 1, true});
  return 0;
}
