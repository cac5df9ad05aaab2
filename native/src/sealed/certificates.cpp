/*
 * Builds, serializes, parses and checks the two certificate kinds. issue makes a certificate with
 * a placeholder signature, signs its certificate part prefixed by a context text (signed_message),
 * and stores the result; serialize appends that signature. deserialize reads through wire::Reader
 * and fails with InvalidCertificate, and a sender certificate embeds a whole server certificate
 * read the same way. validate checks both signatures through a process-wide cache of successful
 * checks, so certificates seen again are not verified again.
 */
#include "sealed/certificates.h"

#include <deque>
#include <mutex>
#include <set>

#include "crypto/hash.h"
#include "protocol/wire.h"
#include "runtime/error.h"
#include "sealed/service_id.h"

namespace brimsel::native {

namespace {

constexpr char kServerCertificateContext[] = "brimsel server certificate v1";
constexpr char kSenderCertificateContext[] = "brimsel sender certificate v1";

Bytes signed_message(const char* context, size_t context_len, ByteView body) {
  Bytes m(context, context + context_len);
  append(m, body);
  return m;
}

template <size_t N>
Bytes signed_message(const char (&context)[N], ByteView body) {
  // N counts the terminator, so it is dropped: "ab" has N = 3 and adds 2 bytes.
  return signed_message(context, N - 1, body);
}

// Certificate signatures already found good. Every sealed message of a sender carries the same
// sender certificate, and the same server certificate, until they are renewed: each signature is
// checked once, not once a message. Only successes are kept, under a SHA-256 digest of the key,
// the signed bytes and the signature, so an entry stands for exactly what was checked.
class VerifiedSignatures {
 public:
  bool verify(const PublicKey& key, ByteView message, ByteView signature) {
    Sha2 h(Sha2::Kind::Sha256);
    const Bytes k = key.serialize();
    // The key length and the 4-byte big-endian message length go first, which fixes where the key
    // ends and the message begins in the hashed input.
    const uint8_t lengths[] = {static_cast<uint8_t>(k.size()), static_cast<uint8_t>(message.size() >> 24),
                               static_cast<uint8_t>(message.size() >> 16), static_cast<uint8_t>(message.size() >> 8),
                               static_cast<uint8_t>(message.size())};
    const Bytes digest = h.update(ByteView(lengths, sizeof lengths)).update(k).update(message).update(signature).finish();
    {
      // The lock covers only the lookup. It is released while key.verify runs, so checks do not
      // wait on one another, and two threads may verify the same signature.
      std::lock_guard lock(mu_);
      if (known_.contains(digest)) return true;
    }
    if (!key.verify(message, signature)) return false;
    std::lock_guard lock(mu_);
    // insert reports false when another thread stored the same digest in the meantime, which keeps
    // order_ free of duplicates.
    if (known_.insert(digest).second) {
      order_.push_back(digest);
      // Entries leave oldest first: the 1025th distinct success drops the first one, whose
      // signature is simply verified again next time.
      if (order_.size() > kKept) {
        known_.erase(order_.front());
        order_.pop_front();
      }
    }
    return true;
  }

 private:
  static constexpr size_t kKept = 1024;
  std::mutex mu_;
  std::set<Bytes> known_;
  std::deque<Bytes> order_;  // oldest first
};

VerifiedSignatures& verified() {
  static auto* v = new VerifiedSignatures();  // never destroyed: checks may run while the process ends
  return *v;
}

}  // namespace

bool valid_phone_number(std::string_view text) {
  if (text.empty()) return true;
  // "+1" passes, while "+" (too short), "1234" (no plus) and a 21-character text fail.
  if (text.size() < 2 || text.size() > kMaxPhoneNumberLength || text[0] != '+') return false;
  for (size_t i = 1; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// ---- ServerCertificate ----

ServerCertificate ServerCertificate::issue(const PrivateKey& trust_root, uint32_t key_id, const PublicKey& key) {
  ServerCertificate c(key_id, key, Array<64>{});
  c.signature_ = trust_root.sign(signed_message(kServerCertificateContext, c.certificate()));
  return c;
}

Bytes ServerCertificate::certificate() const {
  wire::Writer w;
  w.u8(kServerCertificateFormat);
  w.u32(key_id_);
  w.key(key_);
  return w.take();
}

Bytes ServerCertificate::serialize() const {
  Bytes b = certificate();
  append(b, signature_);
  return b;
}

ServerCertificate ServerCertificate::deserialize(ByteView data) {
  wire::Reader r(data, SignalErrorCodeInvalidCertificate, "server certificate");
  if (r.u8() != kServerCertificateFormat) r.bad("unknown format");
  const uint32_t key_id = r.u32();
  PublicKey key = r.key();
  const auto signature = r.array<64>();
  r.end();
  return ServerCertificate(key_id, std::move(key), signature);
}

bool ServerCertificate::signed_by(const PublicKey& trust_root) const {
  return verified().verify(trust_root, signed_message(kServerCertificateContext, certificate()), signature_);
}

// ---- SenderCertificate ----

SenderCertificate SenderCertificate::issue(const PrivateKey& server_key, const ServerCertificate& server,
                                           Fields fields) {
  // validate checks the sender signature against the server certificate's key, so a signature made
  // with any other key would never pass.
  if (!(server_key.public_key() == server.key()))
    fail(SignalErrorCodeInvalidArgument, "the server key is not the key of the server certificate");
  if (!valid_phone_number(fields.phone_number))
    fail(SignalErrorCodeInvalidArgument, "phone number must be empty or \"+\" and 1 to 19 digits");
  SenderCertificate c(std::move(fields), server, Array<64>{});
  c.signature_ = server_key.sign(signed_message(kSenderCertificateContext, c.certificate()));
  return c;
}

std::string SenderCertificate::sender_uuid_text() const { return uuid_text(f_.sender_uuid); }

Bytes SenderCertificate::certificate() const {
  wire::Writer w;
  w.u8(kSenderCertificateFormat);
  w.bytes(f_.sender_uuid);
  w.u32(f_.device_id);
  w.u64(f_.expiration_ms);
  w.key(f_.key);
  // The length fits one byte because valid_phone_number caps it at 20.
  w.u8(static_cast<uint8_t>(f_.phone_number.size()));
  w.bytes(ByteView(reinterpret_cast<const uint8_t*>(f_.phone_number.data()), f_.phone_number.size()));
  // The whole server certificate, including its signature, is inside the signed part, so the
  // sender signature binds it.
  w.bytes(server_.serialize());
  return w.take();
}

Bytes SenderCertificate::serialize() const {
  Bytes b = certificate();
  append(b, signature_);
  return b;
}

SenderCertificate SenderCertificate::deserialize(ByteView data) {
  wire::Reader r(data, SignalErrorCodeInvalidCertificate, "sender certificate");
  if (r.u8() != kSenderCertificateFormat) r.bad("unknown format");
  const auto uuid = r.array<16>();
  const uint32_t device_id = r.u32();
  const uint64_t expiration = r.u64();
  PublicKey key = r.key();
  const uint8_t phone_len = r.u8();
  auto phone_bytes = r.take(phone_len);
  std::string phone(phone_bytes.begin(), phone_bytes.end());
  if (!valid_phone_number(phone)) r.bad("bad phone number");
  std::optional<ServerCertificate> server;
  try {
    // A server certificate has a fixed size, so exactly kServerCertificateLength bytes are cut
    // out. Its errors are reported again with this reader's context.
    server.emplace(ServerCertificate::deserialize(r.take(kServerCertificateLength)));
  } catch (const Error& e) {
    // bad never returns, so server holds a value past this point.
    r.bad(e.what());
  }
  const auto signature = r.array<64>();
  r.end();
  return SenderCertificate(Fields{uuid, std::move(phone), device_id, expiration, std::move(key)}, std::move(*server),
                           signature);
}

// An empty trust-root list always gives false. The expiry is checked only after both signatures
// pass.
bool SenderCertificate::validate(const std::vector<PublicKey>& trust_roots, uint64_t now_ms) const {
  bool chained = false;
  for (const auto& root : trust_roots) {
    if (server_.signed_by(root)) {
      chained = true;
      break;
    }
  }
  if (!chained) return false;
  if (!verified().verify(server_.key(), signed_message(kSenderCertificateContext, certificate()), signature_)) {
    return false;
  }
  // Expiry is inclusive: with expiration 1000, now 1000 passes and now 1001 fails.
  return f_.expiration_ms >= now_ms;
}

}  // namespace brimsel::native
