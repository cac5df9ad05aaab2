/*
 * Builds and opens sealed-sender messages. seal draws one random 32-byte secret M and derives from
 * it an ephemeral key pair and a content key. It encrypts the content once, then gives each
 * recipient key a share: M masked by an X25519 agreement, plus a tag tied to the sender's identity
 * key. sealed_message frames one share for a single device. open_sealed reverses the steps in
 * order: unmask M, check that it rebuilds E, decrypt, parse the inner content, then recompute the
 * tag with the certificate's key. seal_multi groups destinations by service id, calls seal once,
 * and attaches each share to its destination's device entry.
 */
#include "sealed/sealed_sender.h"

#include <algorithm>
#include <set>

#include "crypto/aes.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "protocol/wire.h"
#include "runtime/error.h"

namespace brimsel::native {

namespace {

// Each HKDF use gets its own info text, so the ephemeral key, content key, wrap mask and auth tag
// drawn from the same input come out unrelated.
constexpr std::string_view kEphemeralInfo = "brimsel sealed sender v1 ephemeral key";
constexpr std::string_view kContentInfo = "brimsel sealed sender v1 content key";
constexpr std::string_view kWrapInfo = "brimsel sealed sender v1 key wrap";
constexpr std::string_view kAuthInfo = "brimsel sealed sender v1 sender auth";
// The all-zero nonce is paired with a content key derived from a new random M on each seal call.
constexpr Array<12> kZeroNonce{};
constexpr size_t kGcmTagLength = 16;

// Reinterprets the characters as bytes without copying; the view is valid only while the string it
// points at lives, which holds for these constants.
ByteView view(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// The same four inner types are accepted by make and by deserialize.
bool valid_message_type(uint8_t t) { return t == 2 || t == 3 || t == 7 || t == 8; }

// Deterministic: the same M always yields the same private key, which lets open_sealed check an
// unwrapped M against the E it received.
PrivateKey ephemeral_of(ByteView m) {
  SecretBytes k(hkdf_sha256(m, {}, view(kEphemeralInfo), 32));
  return PrivateKey::deserialize(k);
}

SecretBytes content_key_of(ByteView m) { return SecretBytes(hkdf_sha256(m, {}, view(kContentInfo), 32)); }

// The mask covers both serialized public keys, so unwrapping with another ephemeral or recipient
// key gives a different M.
Array<32> wrap_mask(ByteView dh, const Bytes& ephemeral, const Bytes& recipient) {
  Bytes info = concat(view(kWrapInfo), ephemeral, recipient);
  SecretBytes mask(hkdf_sha256(dh, {}, info, 32));
  Array<32> out{};
  std::copy(mask.data(), mask.data() + 32, out.begin());
  return out;
}

// Keyed by the static sender-recipient agreement and covering the ciphertext hash and both
// identity keys; HKDF is asked for exactly 16 bytes.
Array<16> auth_tag(ByteView dh, const Bytes& ephemeral, const Array<32>& wrapped, const Bytes& sender,
                   const Bytes& recipient, const Array<32>& content_hash) {
  Bytes info = concat(view(kAuthInfo), ephemeral, wrapped, sender, recipient, content_hash);
  Bytes t = hkdf_sha256(dh, {}, info, 16);
  Array<16> out{};
  std::copy(t.begin(), t.end(), out.begin());
  return out;
}

// Every sealed-message failure is reported as InvalidMessage with a shared prefix, and this never
// returns.
[[noreturn]] void bad_sealed(const std::string& why) { fail(SignalErrorCodeInvalidMessage, "sealed message: " + why); }

}  // namespace

// ---- inner content ----

UnidentifiedSenderContent UnidentifiedSenderContent::make(uint8_t message_type, SenderCertificate certificate,
                                                          Bytes contents, uint32_t content_hint, Bytes group_id) {
  // Validation happens here only; the struct can still be built directly with other values.
  if (!valid_message_type(message_type))
    fail(SignalErrorCodeInvalidArgument, "inner message type " + std::to_string(message_type) + " cannot be sealed");
  if (group_id.size() > kMaxGroupIdLength) fail(SignalErrorCodeInvalidArgument, "group id longer than 255 bytes");
  return UnidentifiedSenderContent{message_type, std::move(certificate), std::move(contents), content_hint,
                                   std::move(group_id)};
}

Bytes UnidentifiedSenderContent::serialize() const {
  wire::Writer w;
  w.u8(kUnidentifiedSenderContentFormat);
  w.u8(message_type);
  w.u32(content_hint);
  // make caps group ids at 255 bytes, so for contents built through make this one-byte length is
  // exact.
  w.u8(static_cast<uint8_t>(group_id.size()));
  w.bytes(group_id);
  const Bytes cert = certificate.serialize();
  w.u16(static_cast<uint16_t>(cert.size()));
  w.bytes(cert);
  // The contents carry no length and take the rest of the buffer, so they must be written last.
  w.bytes(contents);
  return w.take();
}

UnidentifiedSenderContent UnidentifiedSenderContent::deserialize(ByteView data) {
  // Fields are read in the order serialize writes them, and reader failures carry the
  // InvalidMessage code with this context text.
  wire::Reader r(data, SignalErrorCodeInvalidMessage, "sealed sender content");
  if (r.u8() != kUnidentifiedSenderContentFormat) r.bad("unknown format");
  const uint8_t type = r.u8();
  if (!valid_message_type(type)) r.bad("unknown inner message type " + std::to_string(type));
  const uint32_t hint = r.u32();
  auto gid = r.take(r.u8());
  Bytes group_id(gid.begin(), gid.end());
  auto cert_bytes = r.take(r.u16());
  std::optional<SenderCertificate> cert;
  // A certificate parse error is re-raised through the reader, so it surfaces as InvalidMessage
  // with the reader's context rather than the certificate's own error.
  try {
    cert.emplace(SenderCertificate::deserialize(cert_bytes));
  } catch (const Error& e) {
    r.bad(e.what());
  }
  // Whatever remains is the inner message; it may be empty.
  auto rest = r.rest();
  return UnidentifiedSenderContent{type, std::move(*cert), Bytes(rest.begin(), rest.end()), hint,
                                   std::move(group_id)};
}

// ---- sealing ----

Sealed seal(const IdentityKeyPair& sender, const std::vector<PublicKey>& recipients, ByteView content) {
  // M is the only per-call secret: e and K both derive from it, so a recipient who recovers M can
  // rebuild both.
  SecretArray<32> m;
  random_fill(std::span<uint8_t>(m.bytes));
  const PrivateKey e = ephemeral_of(m);
  Sealed out{e.public_key(), {}, {}};
  const Bytes eph = out.ephemeral.serialize();
  const SecretBytes k = content_key_of(m);
  // E's serialized form is the associated data, binding the ciphertext to this ephemeral key.
  out.ciphertext = aes256_gcm_encrypt(k, kZeroNonce, eph, content);
  // Each tag includes this hash, so a tag verifies only together with this exact ciphertext.
  const Array<32> content_hash = sha256(out.ciphertext);
  const Bytes sender_pub = sender.public_key.serialize();

  out.shares.reserve(recipients.size());
  for (const auto& b : recipients) {
    const Bytes recipient = b.serialize();
    SealedShare share{};
    // C_i = M xor mask byte by byte; for example M[0] = 0x5a with mask[0] = 0x0f gives C[0] =
    // 0x55, and the recipient's identical mask turns 0x55 back into 0x5a.
    const auto mask = wrap_mask(e.agree(b), eph, recipient);
    for (size_t i = 0; i < 32; ++i) share.wrapped_key[i] = m.bytes[i] ^ mask[i];
    // The tag uses the sender's identity private key rather than e, so it ties the share to the
    // sender rather than to anyone who knows M.
    share.tag = auth_tag(sender.private_key.agree(b), eph, share.wrapped_key, sender_pub, recipient, content_hash);
    out.shares.push_back(share);
  }
  return out;
}

// Only the ciphertext is variable-length, so it goes last and runs to the end of the message.
Bytes sealed_message(const SealedShare& share, const PublicKey& ephemeral, ByteView ciphertext) {
  wire::Writer w;
  w.u8(kSealedMessageFormat);
  w.bytes(share.wrapped_key);
  w.bytes(share.tag);
  w.key(ephemeral);
  w.bytes(ciphertext);
  return w.take();
}

UnidentifiedSenderContent open_sealed(const IdentityKeyPair& recipient, ByteView message) {
  wire::Reader r(message, SignalErrorCodeInvalidMessage, "sealed message");
  if (r.u8() != kSealedMessageFormat) r.bad("unknown format");
  const auto wrapped = r.array<32>();
  const auto tag = r.array<16>();
  const PublicKey ephemeral = r.key();
  const ByteView ciphertext = r.rest();
  // The ciphertext must at least hold the 16-byte GCM tag; shorter input fails before any key
  // agreement.
  if (ciphertext.size() < kGcmTagLength) r.bad("truncated");

  const Bytes eph = ephemeral.serialize();
  const Bytes own = recipient.public_key.serialize();
  SecretArray<32> dh;
  try {
    // An agreement that throws with the received E is reported as InvalidMessage instead of the
    // key library's own error.
    dh = recipient.private_key.agree(ephemeral);
  } catch (const Error&) {
    bad_sealed("unusable ephemeral key");
  }
  const auto mask = wrap_mask(dh, eph, own);
  SecretArray<32> m;
  for (size_t i = 0; i < 32; ++i) m.bytes[i] = wrapped[i] ^ mask[i];
  // Rebuilding E from the unwrapped M and comparing it in constant time rejects a share not made
  // for this identity before anything is decrypted.
  if (!ct_equal(ephemeral_of(m).public_key().serialize(), eph)) bad_sealed("not sealed for this identity");

  const SecretBytes k = content_key_of(m);
  auto plain = aes256_gcm_decrypt(k, kZeroNonce, eph, ciphertext);
  if (!plain) bad_sealed("content does not decrypt");
  SecretBytes content(std::move(*plain));
  // Parsing has to come before sender authentication, because the key the tag is checked against
  // is named by the certificate inside the content.
  UnidentifiedSenderContent usmc = UnidentifiedSenderContent::deserialize(content);

  SecretArray<32> dh_sender;
  try {
    dh_sender = recipient.private_key.agree(usmc.certificate.key());
  } catch (const Error&) {
    bad_sealed("unusable sender key");
  }
  // The recipient's private key with the certificate's public key gives the same agreement the
  // sender formed with a and B; the hash is taken over the ciphertext as received.
  const auto expected = auth_tag(dh_sender, eph, wrapped, usmc.certificate.key().serialize(), own, sha256(ciphertext));
  // Constant-time comparison of the 16-byte tags.
  if (!ct_equal(expected, tag)) bad_sealed("sender authentication failed");
  return usmc;
}

// ---- many devices ----

Bytes MultiRecipientMessage::serialize() const {
  // Counts are cast to 16 and 8 bits; seal_multi refuses more than 65535 recipients or 255 devices
  // per recipient, so counts it produces fit.
  wire::Writer w;
  w.u8(kMultiRecipientMessageFormat);
  w.u16(static_cast<uint16_t>(recipients.size()));
  for (const auto& rcpt : recipients) {
    w.bytes(rcpt.service_id);
    w.u8(static_cast<uint8_t>(rcpt.devices.size()));
    for (const auto& d : rcpt.devices) {
      w.u32(d.device_id);
      w.u32(d.registration_id);
      w.bytes(d.share.wrapped_key);
      w.bytes(d.share.tag);
    }
  }
  w.key(ephemeral);
  w.bytes(ciphertext);
  return w.take();
}

MultiRecipientMessage MultiRecipientMessage::deserialize(ByteView data) {
  wire::Reader r(data, SignalErrorCodeInvalidMessage, "multi-recipient message");
  if (r.u8() != kMultiRecipientMessageFormat) r.bad("unknown format");
  const uint16_t count = r.u16();
  std::vector<Recipient> recipients;
  // The reservation is capped by what the input could hold, since the smallest recipient is 18
  // bytes (17-byte service id plus device count); a large declared count alone cannot force a
  // large allocation.
  recipients.reserve(std::min<size_t>(count, r.remaining() / 18));
  std::set<ServiceIdBytes> seen;
  for (uint16_t i = 0; i < count; ++i) {
    Recipient rcpt;
    rcpt.service_id = r.array<17>();
    // Only kind bytes 0 and 1 are accepted.
    if (rcpt.service_id[0] > 1) r.bad("unknown service id kind");
    // Service ids must be unique across the message, while device ids only need to be unique
    // within one recipient.
    if (!seen.insert(rcpt.service_id).second) r.bad("recipient listed twice");
    const uint8_t devices = r.u8();
    std::set<uint32_t> device_ids;
    for (uint8_t j = 0; j < devices; ++j) {
      Device d{};
      d.device_id = r.u32();
      d.registration_id = r.u32();
      d.share.wrapped_key = r.array<32>();
      d.share.tag = r.array<16>();
      if (!device_ids.insert(d.device_id).second) r.bad("device listed twice");
      rcpt.devices.push_back(d);
    }
    recipients.push_back(std::move(rcpt));
  }
  PublicKey ephemeral = r.key();
  auto ct = r.rest();
  // As in open_sealed, the ciphertext must at least hold a GCM tag.
  if (ct.size() < kGcmTagLength) r.bad("truncated");
  return MultiRecipientMessage{std::move(recipients), std::move(ephemeral), Bytes(ct.begin(), ct.end())};
}

MultiRecipientMessage seal_multi(const IdentityKeyPair& sender, const std::vector<SealedDestination>& destinations,
                                 const std::vector<ServiceIdBytes>& excluded, ByteView content) {
  // Group the destinations by recipient, in order of first appearance.
  std::vector<MultiRecipientMessage::Recipient> recipients;
  std::vector<std::vector<size_t>> members;  // destination indexes of each recipient
  // The key is the (service id, device id) pair, so a device id may repeat under different
  // recipients but not under the same one.
  std::set<std::pair<ServiceIdBytes, uint32_t>> devices;
  for (size_t i = 0; i < destinations.size(); ++i) {
    const auto& d = destinations[i];
    if (!devices.insert({d.service_id, d.device_id}).second)
      fail(SignalErrorCodeInvalidArgument, "device " + service_id_text(d.service_id) + "." +
                                               std::to_string(d.device_id) + " listed twice");
    // The linear search keeps first-appearance order; for example destinations A.1, B.1, A.2 give
    // recipients [A, B] with members [[0, 2], [1]].
    auto it = std::find_if(recipients.begin(), recipients.end(),
                           [&](const auto& r) { return r.service_id == d.service_id; });
    if (it == recipients.end()) {
      recipients.push_back({d.service_id, {}});
      members.emplace_back();
      it = recipients.end() - 1;
    }
    members[static_cast<size_t>(it - recipients.begin())].push_back(i);
  }
  // Excluded recipients are appended after all destinations with no members, so they serialize
  // with a device count of 0.
  for (const auto& x : excluded) {
    if (x[0] > 1) fail(SignalErrorCodeInvalidArgument, "unknown service id kind in the excluded recipients");
    if (std::any_of(recipients.begin(), recipients.end(), [&](const auto& r) { return r.service_id == x; }))
      fail(SignalErrorCodeInvalidArgument, "recipient " + service_id_text(x) + " is both a destination and excluded");
    recipients.push_back({x, {}});
    members.emplace_back();
  }
  // Checked after grouping, so the recipient count includes the excluded entries.
  if (recipients.size() > kMaxMultiRecipients) fail(SignalErrorCodeInvalidArgument, "too many recipients");
  for (const auto& m : members)
    if (m.size() > kMaxDevicesPerRecipient) fail(SignalErrorCodeInvalidArgument, "too many devices for a recipient");

  std::vector<PublicKey> keys;
  keys.reserve(destinations.size());
  for (const auto& d : destinations) keys.push_back(d.identity);
  // seal returns one share per key in the order given, so shares[i] belongs to destinations[i].
  Sealed sealed = seal(sender, keys, content);

  for (size_t r = 0; r < recipients.size(); ++r) {
    for (size_t i : members[r]) {
      const auto& d = destinations[i];
      recipients[r].devices.push_back({d.device_id, d.registration_id, sealed.shares[i]});
    }
  }
  return MultiRecipientMessage{std::move(recipients), std::move(sealed.ephemeral), std::move(sealed.ciphertext)};
}

}  // namespace brimsel::native
